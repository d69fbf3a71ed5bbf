"""Scene geometry export: every robot and attached geometry placed for one configuration,
checked against Pinocchio's own Python bindings and against hand-worked poses and shapes."""

import gc

import coal
import numpy as np
import pinocchio as pin
import pytest

from _vesprin import Vesprin
from tools.robots import REAL_ROBOTS, TWO_LINK_ARM
from vesprin_scenes import (HINGED_OBJECT, NO_COLLISION_OBJECT, PRIMITIVE_SHAPES, WEDGE_MESH,
                            box_args, built_model, mesh_args, pose, rot_x, rot_z, urdf_args,
                            world_T_frame)

EXPORT = "Vesprin::get_geometries_from_vesprin: "


def translation(x, y, z):
    return pose(translation=(x, y, z))


def by_name(records):
    return {record.name: record for record in records}


@pytest.mark.parametrize("robot", REAL_ROBOTS, ids=lambda r: r.name)
def test_export_matches_pinocchio(robot):
    model = built_model(robot.urdf, robot.package_dir, robot.srdf)
    scene = Vesprin(model)
    parent_T_object = pose(rot_x(0.3), (0.01, 0.02, 0.1))
    scene.attach_collision_object(**box_args(parent_frame_name=robot.tool_frame,
                                             parent_T_object=parent_T_object))

    ref_model = pin.buildModelFromUrdf(robot.urdf)
    ref_geometry = pin.buildGeomFromUrdf(ref_model, robot.urdf, pin.COLLISION,
                                         package_dirs=[robot.package_dir])
    rng = np.random.default_rng(7)
    q = rng.uniform(ref_model.lowerPositionLimit, ref_model.upperPositionLimit)
    ref_data, ref_geometry_data = ref_model.createData(), ref_geometry.createData()
    pin.framesForwardKinematics(ref_model, ref_data, q)
    pin.updateGeometryPlacements(ref_model, ref_data, ref_geometry, ref_geometry_data)

    records = scene.get_geometries_from_vesprin(q)
    robot_records, (box,) = records[:-1], records[-1:]
    assert [r.name for r in robot_records] == [g.name for g in ref_geometry.geometryObjects]
    for record, ref, ref_placement in zip(robot_records, ref_geometry.geometryObjects,
                                          ref_geometry_data.oMg):
        np.testing.assert_allclose(record.world_T_geometry, ref_placement.homogeneous, rtol=0,
                                   atol=1e-12)
        shape = ref.geometry
        if isinstance(shape, coal.BVHModelBase):
            assert record.geometry_type == "mesh"
            assert record.vertices.shape == (shape.num_vertices, 3)
            assert record.triangles.shape == (shape.num_tris, 3)
            np.testing.assert_allclose(record.vertices, shape.vertices(), rtol=0, atol=1e-12)
            for k in (0, shape.num_tris // 2, shape.num_tris - 1):
                triangle = shape.tri_indices(k)
                assert list(record.triangles[k]) == [triangle[0], triangle[1], triangle[2]]
        else:
            assert record.geometry_type == "box"
            np.testing.assert_allclose(record.size, 2 * shape.halfSide, rtol=0, atol=1e-15)

    world_T_tool = ref_data.oMf[ref_model.getFrameId(robot.tool_frame)].homogeneous
    np.testing.assert_allclose(box.world_T_geometry, world_T_tool @ parent_T_object, rtol=0,
                               atol=1e-12)
    assert box.name == "attached/box/bounding_box"


def test_box_object_exports_its_corners_and_outward_triangles(scene):
    q = [0.3, -0.8]
    parent_T_object = pose(rot_z(0.5), (0.0, 0.1, 0.2))
    scene.attach_collision_object(**box_args(parent_T_object=parent_T_object,
                                             bounding_box_size=[0.1, 0.2, 0.3]))
    box = scene.get_geometries_from_vesprin(q)[-1]
    assert (box.name, box.geometry_type) == ("attached/box/bounding_box", "mesh")
    assert box.vertices.shape == (36, 3) and box.triangles.shape == (12, 3)
    np.testing.assert_array_equal(box.triangles, np.arange(36).reshape(12, 3))
    # Corner k has signs (x, y, z) as below; triangles in face order -z, +z, -y, +x, +y, -x.
    signs = np.array([[-1, -1, -1], [1, -1, -1], [1, 1, -1], [-1, 1, -1],
                      [-1, -1, 1], [1, -1, 1], [1, 1, 1], [-1, 1, 1]])
    corner_triangles = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                        1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]
    np.testing.assert_allclose(box.vertices, signs[corner_triangles] * [0.05, 0.1, 0.15],
                               rtol=0, atol=1e-15)
    for a, b, c in box.vertices.reshape(12, 3, 3):
        outward = np.cross(b - a, c - a)
        assert np.dot(outward, (a + b + c) / 3) > 0
    assert not box.size.any() and box.radius == 0 and box.length == 0
    np.testing.assert_allclose(box.world_T_geometry,
                               world_T_frame(TWO_LINK_ARM, q, "tool") @ parent_T_object,
                               rtol=0, atol=1e-12)


def obj_vertices_and_faces(path):
    vertices, faces = [], []
    for line in open(path):
        fields = line.split()
        if fields and fields[0] == "v":
            vertices.append([float(x) for x in fields[1:4]])
        elif fields and fields[0] == "f":
            faces.append([int(x) - 1 for x in fields[1:4]])
    return np.array(vertices), faces


@pytest.mark.parametrize("scale", [None, [0.5, 2.0, 3.0]], ids=["default", "per axis"])
def test_mesh_object_is_scaled(scene, scale):
    if scale is None:  # five arguments: the mesh overload at scale (1, 1, 1)
        names = scene.attach_collision_object("m", "tool", [], np.eye(4), WEDGE_MESH)
        scale = [1.0, 1.0, 1.0]
    else:
        names = scene.attach_collision_object(**mesh_args(name="m", mesh_scale=scale))
    assert names == ["attached/m/mesh"]
    assert scene.attached_collision_object("m").source_type == "mesh"
    mesh = scene.get_geometries_from_vesprin([0.0, 0.0])[-1]
    assert (mesh.name, mesh.geometry_type) == ("attached/m/mesh", "mesh")

    file_vertices, file_faces = obj_vertices_and_faces(WEDGE_MESH)
    expected = file_vertices * scale

    def triangle_set(vertices, triangles):
        return {frozenset(tuple(np.round(vertices[i], 12)) for i in t) for t in triangles}

    assert triangle_set(mesh.vertices, mesh.triangles) == triangle_set(expected, file_faces)
    assert {tuple(v) for v in np.round(mesh.vertices, 12)} == {
        tuple(v) for v in np.round(expected, 12)}


def test_articulated_object_follows_its_configuration(scene):
    q = [-0.4, 0.6]
    parent_T_object = pose(rot_x(0.2), (0.0, 0.0, 0.05))
    scene.attach_collision_object(**urdf_args(parent_T_object=parent_T_object))
    world_T_object = world_T_frame(TWO_LINK_ARM, q, "tool") @ parent_T_object
    for hinge in [0.0, 0.7, -2.5]:
        scene.set_attached_object_configuration("hinge", [hinge])
        records = by_name(scene.get_geometries_from_vesprin(q))
        plate, flap = records["attached/hinge/plate_0"], records["attached/hinge/flap_0"]
        np.testing.assert_allclose(plate.world_T_geometry, world_T_object @ translation(0, 0, 0.01),
                                   rtol=0, atol=1e-12)
        np.testing.assert_allclose(
            flap.world_T_geometry,
            world_T_object @ translation(0, 0, 0.05) @ pose(rot_z(hinge)) @ translation(0.2, 0, 0),
            rtol=0, atol=1e-12)
        assert flap.geometry_type == "box"
        np.testing.assert_allclose(flap.size, [0.3, 0.04, 0.01], rtol=0, atol=1e-15)
        np.testing.assert_allclose(plate.size, [0.1, 0.1, 0.02], rtol=0, atol=1e-15)


def test_urdf_primitives_export_their_kinds_and_sizes(scene):
    q = [0.2, 0.1]
    scene.attach_collision_object(**urdf_args(name="p", urdf_path=PRIMITIVE_SHAPES))
    records = by_name(scene.get_geometries_from_vesprin(q))
    world_T_object = world_T_frame(TWO_LINK_ARM, q, "tool")
    # (geometry, kind, size, radius, length, pose in the object frame)
    expected = [
        ("holder_0", "box", [0.1, 0.2, 0.3], 0.0, 0.0, translation(0.1, 0, 0)),
        ("holder_1", "cylinder", [0, 0, 0], 0.02, 0.4, pose(rot_x(np.pi / 2), (0, 0.1, 0))),
        ("holder_2", "sphere", [0, 0, 0], 0.05, 0.0, translation(0, 0, 0.1)),
        ("holder_3", "capsule", [0, 0, 0], 0.03, 0.25,
         pose(np.array([[0.0, 0, 1], [0, 1, 0], [-1, 0, 0]]), (-0.1, 0, 0))),
    ]
    for geometry, kind, size, radius, length, object_T_geometry in expected:
        record = records["attached/p/" + geometry]
        assert record.geometry_type == kind
        np.testing.assert_allclose(record.size, size, rtol=0, atol=1e-15)
        assert record.radius == pytest.approx(radius, abs=1e-15)
        assert record.length == pytest.approx(length, abs=1e-15)
        assert record.vertices.size == 0 and record.triangles.size == 0
        np.testing.assert_allclose(record.world_T_geometry, world_T_object @ object_T_geometry,
                                   rtol=0, atol=1e-12)


def test_records_outlive_the_scene(arm):
    scene = Vesprin(arm)
    scene.attach_collision_object(**box_args())
    records = scene.get_geometries_from_vesprin([0.0, 0.0])
    vertices = records[-1].vertices
    del scene, records
    gc.collect()
    assert vertices.shape == (36, 3)


def test_robot_without_collision_geometry_exports_nothing():
    scene = Vesprin(built_model(NO_COLLISION_OBJECT))
    assert scene.num_collision_geometries == 0
    assert scene.get_geometries_from_vesprin([]) == []


@pytest.mark.parametrize("q, message", [
    ([0.0], EXPORT + "expected 2 robot coordinates, got 1."),
    ([0.0, 0.0, 0.0], EXPORT + "expected 2 robot coordinates, got 3."),
    ([0.0, float("nan")], EXPORT + "robot configuration must contain only finite values."),
    ([float("-inf"), 0.0], EXPORT + "robot configuration must contain only finite values."),
])
def test_export_refuses_bad_configurations(scene, q, message):
    with pytest.raises(ValueError) as error:
        scene.get_geometries_from_vesprin(q)
    assert str(error.value) == message


def test_object_whose_parent_frame_left_the_model_is_reported():
    model = built_model()
    scene = Vesprin(model)
    scene.attach_collision_object(**box_args(name="keep", parent_frame_name="universe"))
    scene.attach_collision_object(**box_args(name="lost", parent_frame_name="tool"))
    # The same KinematicModel rebuilt as a robot without the frame "tool" (but with "universe").
    model.build_from_urdf(HINGED_OBJECT, "")
    with pytest.raises(ValueError) as error:
        scene.get_geometries_from_vesprin([0.0])
    assert str(error.value) == (
        EXPORT + "parent frame 'tool' for attached object 'lost' does not exist.")
    scene.detach_collision_object("lost")
    assert [r.name for r in scene.get_geometries_from_vesprin([0.0])] == [
        "plate_0", "flap_0", "attached/keep/bounding_box"]
