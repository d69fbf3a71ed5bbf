"""Collision queries of the scene: the OctoMap and its accessors, the five test phases against
Pinocchio's and Coal's own Python bindings, the matrix and touch links on real robots, the order
and de-duplication of reported names, and every refusal with its message."""

import math
import pathlib

import coal
import numpy as np
import pinocchio as pin
import pytest

from _vesprin import AllowedCollisionMatrix, Vesprin
from tools import octomap_files
from tools.pinocchio_reference import collision_reference
from tools.robots import PANDA, TWO_LINK_ARM, UR5
from vesprin_scenes import (HINGED_OBJECT, NO_COLLISION_OBJECT, SHARED_FRAME_NAME, box_args,
                            built_model, pose, rot_x, world_T_frame)

NAN = float("nan")
INF = float("inf")
CHECKER = "CollisionChecker: "
RESOLUTION = 0.01
# Two-link arm at q = 0: link2's box (0.05 x 0.05 x 0.36) is centred at (0, 0, 0.82), its +x face
# at x = 0.025. This voxel spans x in [0.03, 0.04]: 0.005 from that face and far from all else.
# The arm's own closest pair (base and link1) is 0.02 apart, so margins below that test the voxel.
NEAR_LINK2 = (0.0305, 0.0005, 0.8205)

# Every test here writes or reads OctoMap files through the build tree's test module.
pytestmark = pytest.mark.usefixtures("octomap_module")


@pytest.fixture(scope="module")
def maps(tmp_path_factory):
    """OctoMap files made once per module: an empty map and single voxels."""
    directory = tmp_path_factory.mktemp("maps")
    return {
        "empty": octomap_files.write(directory / "empty.bt", np.zeros((0, 3))),
        "near_link2": octomap_files.write(directory / "near_link2.bt", [NEAR_LINK2], RESOLUTION),
        "far": octomap_files.write(directory / "far.bt", [(2.0, 2.0, 2.0)], resolution=0.05),
    }


def robot_scene(robot, octomap_path, margin):
    model = built_model(robot.urdf, robot.package_dir, robot.srdf)
    scene = Vesprin(model)
    scene.set_octomap(octomap_path, margin)
    return model, scene


# --- against Pinocchio's computeCollisions -----------------------------------------------------

def pinocchio_collisions(robot, margin):
    """Pinocchio's own answer: (is colliding, colliding names in pair order, each once)."""
    model, data, geometry, geometry_data = collision_reference(robot.urdf, robot.package_dir,
                                                               robot.srdf, margin)

    def answer(q):
        colliding = pin.computeCollisions(model, data, geometry, geometry_data, q, False)
        names = []
        for index, pair in enumerate(geometry.collisionPairs):
            if geometry_data.collisionResults[index].isCollision():
                for geometry_index in (pair.first, pair.second):
                    name = geometry.geometryObjects[geometry_index].name
                    if name not in names:
                        names.append(name)
        return colliding, names

    return model, answer


@pytest.mark.parametrize("margin", [0.0, 0.005])
@pytest.mark.parametrize("robot", [PANDA, UR5], ids=lambda r: r.name)
def test_self_collision_matches_pinocchio(robot, margin, maps):
    _, scene = robot_scene(robot, maps["empty"], margin)
    reference_model, reference = pinocchio_collisions(robot, margin)
    rng = np.random.default_rng(7)
    # The Panda folds onto itself less often than the UR5: more draws, plus folded ones.
    configurations = [rng.uniform(reference_model.lowerPositionLimit,
                                  reference_model.upperPositionLimit) for _ in range(120)]
    outcomes = []
    for q in configurations:
        colliding, names = reference(q)
        assert scene.is_robot_colliding(q) == colliding
        assert scene.colliding_geometry_names(q) == names
        outcomes.append(colliding)
    assert any(outcomes) and not all(outcomes)


def test_margin_is_the_checkers_own(maps):
    # The model was built with a margin of its own; the scene's queries use the OctoMap's.
    model = built_model(UR5.urdf, UR5.package_dir, UR5.srdf)
    _, reference_0 = pinocchio_collisions(UR5, 0.0)
    _, reference_big = pinocchio_collisions(UR5, 0.05)
    scene = Vesprin(model)
    rng = np.random.default_rng(3)
    for q in (rng.uniform(-3.0, 3.0, 6) for _ in range(200)):
        if reference_0(q)[0] != reference_big(q)[0]:
            break
    else:
        pytest.fail("no configuration between the two margins")
    scene.set_octomap(maps["empty"], 0.0)
    assert scene.is_robot_colliding(q) is False
    scene.set_octomap(maps["empty"], 0.05)
    assert scene.is_robot_colliding(q) is True


# --- against Coal's octree ---------------------------------------------------------------------

def coal_reference(urdf, q, geometry_name, points, margin, world_T_octomap=np.eye(4)):
    """Whether the robot geometry collides with voxels at `points`, by Coal's own bindings."""
    model = pin.buildModelFromUrdf(urdf)
    geometry = pin.buildGeomFromUrdf(model, urdf, pin.COLLISION)
    data, geometry_data = model.createData(), pin.GeometryData(geometry)
    pin.framesForwardKinematics(model, data, np.asarray(q, dtype=float))
    pin.updateGeometryPlacements(model, data, geometry, geometry_data)
    index = geometry.getGeometryId(geometry_name)
    placement = geometry_data.oMg[index]
    octree = coal.makeOctree(np.asarray(points, dtype=float).reshape(-1, 3), RESOLUTION)
    request = coal.CollisionRequest()
    request.security_margin = margin
    request.num_max_contacts = 1
    result = coal.CollisionResult()
    coal.collide(geometry.geometryObjects[index].geometry,
                 coal.Transform3s(placement.rotation, placement.translation), octree,
                 coal.Transform3s(world_T_octomap[:3, :3], world_T_octomap[:3, 3]), request, result)
    return result.isCollision()


@pytest.mark.parametrize("margin,expected", [(0.0, False), (0.004, False), (0.008, True)])
def test_voxel_near_a_link_is_found_within_the_margin(maps, margin, expected):
    scene = Vesprin(built_model())
    scene.set_octomap(maps["near_link2"], margin)
    assert coal_reference(TWO_LINK_ARM, [0.0, 0.0], "link2_0", [NEAR_LINK2], margin) is expected
    assert scene.is_robot_colliding([0.0, 0.0]) is expected
    assert scene.colliding_geometry_names([0.0, 0.0]) == (["link2_0"] if expected else [])


def test_octree_moved_by_world_T_octomap(maps):
    scene = Vesprin(built_model())
    scene.set_octomap(maps["near_link2"], 0.008)
    moved = pose(translation=(0.05, 0.0, 0.0))
    assert coal_reference(TWO_LINK_ARM, [0.0, 0.0], "link2_0", [NEAR_LINK2], 0.008, moved) is False
    scene.set_world_T_octomap(moved)
    assert scene.is_robot_colliding([0.0, 0.0]) is False
    # Moved back towards the link, past it: the voxel now overlaps the box itself.
    onto = pose(translation=(-0.01, 0.0, 0.0))
    assert coal_reference(TWO_LINK_ARM, [0.0, 0.0], "link2_0", [NEAR_LINK2], 0.0, onto) is True
    scene.set_world_T_octomap(onto)
    assert scene.colliding_geometry_names([0.0, 0.0]) == ["link2_0"]


def test_octree_placed_at_set_octomap(maps):
    scene = Vesprin(built_model())
    scene.set_octomap(maps["near_link2"], 0.0, pose(translation=(-0.01, 0.0, 0.0)))
    assert scene.colliding_geometry_names([0.0, 0.0]) == ["link2_0"]


@pytest.mark.parametrize("points,resolution", [
    (np.zeros((0, 3)), 0.05),
    ([NEAR_LINK2], 0.02),
    ([NEAR_LINK2], 0.1),
    (np.random.default_rng(0).uniform(-1.0, 1.0, (300, 3)), 0.013),
], ids=["empty", "one voxel", "one coarse voxel", "300 voxels"])
def test_size_and_resolution_are_the_librarys(tmp_path, points, resolution):
    path = octomap_files.write(tmp_path / "map.bt", points, resolution)
    size, file_resolution, _ = octomap_files.load().read_binary(path)
    scene = Vesprin(built_model())
    scene.set_octomap(path)
    assert scene.octomap_size == size
    assert scene.octomap_resolution == file_resolution
    assert math.isclose(scene.octomap_resolution, resolution, rel_tol=1e-6)


def test_empty_map_collides_with_nothing(maps):
    scene = Vesprin(built_model())
    scene.set_octomap(maps["empty"], 0.01)
    assert scene.octomap_size == 0
    assert scene.colliding_geometry_names([0.0, 0.0]) == []


# --- loading -----------------------------------------------------------------------------------

def truncated(tmp_path):
    points = np.random.default_rng(1).uniform(-1.0, 1.0, (500, 3))
    data = pathlib.Path(octomap_files.write(tmp_path / "whole.bt", points)).read_bytes()
    path = tmp_path / "truncated.bt"
    path.write_bytes(data[: len(data) * 2 // 3])
    return str(path), RuntimeError, CHECKER + "failed to read binary OctoMap: " + str(path)


def general_format(tmp_path):
    path = str(tmp_path / "general.ot")
    octomap_files.load().write_general(path, np.array([NEAR_LINK2]), RESOLUTION)
    return path, RuntimeError, CHECKER + "failed to read binary OctoMap: " + path


def plain_text(tmp_path):
    path = tmp_path / "notes.bt"
    path.write_text("# Octomap OcTree binary file\nid OcTree\nsize 3\nres 0.1\ndata\n")
    return str(path), RuntimeError, CHECKER + "failed to read binary OctoMap: " + str(path)


def bad_resolution(tmp_path):
    path = tmp_path / "zero_res.bt"
    path.write_bytes(b"# Octomap OcTree binary file\nid OcTree\nsize 0\nres 0\ndata\n")
    return str(path), RuntimeError, CHECKER + "failed to read binary OctoMap: " + str(path)


def handmade(tmp_path, name, size, nodes):
    """A binary OctoMap file written byte by byte: OctoMap's header, then the node codes."""
    path = tmp_path / name
    header = f"# Octomap OcTree binary file\nid OcTree\nsize {size}\nres 0.1\ndata\n"
    path.write_bytes(header.encode() + nodes)
    return str(path)


# Node codes, two bits per child: 3 (binary 11) = the child has children, 2 = occupied leaf.
INNER_CHILD_0 = b"\x03\x00"
OCCUPIED_CHILD_0 = b"\x02\x00"


def deep_nesting(tmp_path):
    # Every child of every node claims children: OctoMap's reader would recurse until the stack
    # overflows.
    path = handmade(tmp_path, "deep.bt", 1000, b"\xff" * 2_000_000)
    return path, RuntimeError, CHECKER + "failed to read binary OctoMap: " + path


def one_level_too_deep(tmp_path):
    path = handmade(tmp_path, "too_deep.bt", 18, INNER_CHILD_0 * 17 + OCCUPIED_CHILD_0)
    return path, RuntimeError, CHECKER + "failed to read binary OctoMap: " + path


def missing(tmp_path):
    path = str(tmp_path / "missing.bt")
    return path, ValueError, CHECKER + "OctoMap file does not exist: " + path


def directory(tmp_path):
    return str(tmp_path), ValueError, CHECKER + "OctoMap file does not exist: " + str(tmp_path)


@pytest.mark.parametrize("make_case", [missing, directory, truncated, general_format, plain_text,
                                       bad_resolution, deep_nesting, one_level_too_deep])
def test_failed_load_keeps_the_previous_octree(maps, tmp_path, make_case):
    scene = Vesprin(built_model())
    scene.set_octomap(maps["near_link2"], 0.008)
    size = scene.octomap_size
    path, error_type, message = make_case(tmp_path)
    with pytest.raises(error_type) as error:
        scene.set_octomap(path, 0.008)
    assert str(error.value) == message
    assert scene.has_octomap and scene.octomap_size == size
    assert scene.octomap_resolution == pytest.approx(RESOLUTION)
    assert scene.colliding_geometry_names([0.0, 0.0]) == ["link2_0"]


def test_deepest_octree_a_file_can_hold_is_read(tmp_path):
    # Inner nodes at depths 0 to 15, an occupied voxel at depth 16: 17 nodes.
    path = handmade(tmp_path, "deepest.bt", 17, INNER_CHILD_0 * 15 + OCCUPIED_CHILD_0)
    assert octomap_files.load().read_binary(path) == (17, 0.1, 1)
    scene = Vesprin(built_model())
    scene.set_octomap(path)
    assert scene.octomap_size == 17


@pytest.mark.parametrize("arguments,error_type,message", [
    (dict(collision_margin=-0.001), ValueError,
     CHECKER + "collision_margin must be finite and non-negative."),
    (dict(collision_margin=NAN), ValueError,
     CHECKER + "collision_margin must be finite and non-negative."),
    (dict(collision_margin=INF), ValueError,
     CHECKER + "collision_margin must be finite and non-negative."),
    (dict(world_T_octomap=pose(translation=(NAN, 0.0, 0.0))), ValueError,
     CHECKER + "world_T_octomap must contain only finite values."),
    (dict(world_T_octomap=np.diag([1.0, 1.0, 1.0, 0.0])), ValueError,
     CHECKER + "world_T_octomap must be a homogeneous 4x4 transform."),
    (dict(world_T_octomap=np.diag([1.0, 1.0, -1.0, 1.0])), ValueError,
     CHECKER + "world_T_octomap rotation must be orthonormal."),
], ids=["negative margin", "NaN margin", "infinite margin", "NaN transform", "not homogeneous",
        "reflection"])
def test_refused_set_octomap_keeps_the_previous_one(maps, arguments, error_type, message):
    scene = Vesprin(built_model())
    with pytest.raises(error_type) as error:
        scene.set_octomap(maps["far"], **arguments)
    assert str(error.value) == message
    assert not scene.has_octomap
    scene.set_octomap(maps["near_link2"], 0.008)
    with pytest.raises(error_type):
        scene.set_octomap(maps["far"], **arguments)
    assert scene.octomap_resolution == pytest.approx(RESOLUTION)
    assert scene.colliding_geometry_names([0.0, 0.0]) == ["link2_0"]


def test_margin_zero_and_negative_zero_are_accepted(maps):
    scene = Vesprin(built_model())
    for margin in (0.0, -0.0):
        scene.set_octomap(maps["near_link2"], margin)
        assert scene.is_robot_colliding([0.0, 0.0]) is False


def test_robot_without_collision_geometry_gets_no_octomap(maps):
    scene = Vesprin(built_model(NO_COLLISION_OBJECT))
    with pytest.raises(ValueError) as error:
        scene.set_octomap(maps["empty"])
    assert str(error.value) == CHECKER + "the supplied KinematicModel has no collision geometry."
    assert not scene.has_octomap


def test_octomap_path_with_a_nul_is_refused(maps):
    scene = Vesprin(built_model())
    with pytest.raises(ValueError) as error:
        scene.set_octomap(maps["empty"] + "\0junk")
    assert str(error.value) == CHECKER + "octomap_path must not contain a NUL character."


def test_refused_world_T_octomap_keeps_the_pose(maps):
    scene = Vesprin(built_model())
    scene.set_octomap(maps["near_link2"], 0.008)
    with pytest.raises(ValueError) as error:
        scene.set_world_T_octomap(pose(translation=(NAN, 0.0, 0.0)))
    assert str(error.value) == CHECKER + "world_T_octomap must contain only finite values."
    assert scene.colliding_geometry_names([0.0, 0.0]) == ["link2_0"]


# --- without an OctoMap, and bad configurations ------------------------------------------------

@pytest.mark.parametrize("call,method", [
    (lambda s: s.is_robot_colliding([0.0]), "is_robot_colliding"),
    (lambda s: s.colliding_geometry_names([NAN, 0.0, 0.0]), "colliding_geometry_names"),
    (lambda s: s.set_world_T_octomap(np.full((4, 4), NAN)), "set_world_T_octomap"),
    (lambda s: s.octomap_size, "octomap_size"),
    (lambda s: s.octomap_resolution, "octomap_resolution"),
])
def test_no_octomap_is_reported_before_any_argument(scene, call, method):
    assert scene.has_octomap is False
    with pytest.raises(RuntimeError) as error:
        call(scene)
    assert str(error.value) == f"Vesprin::{method}: no OctoMap has been set."


@pytest.mark.parametrize("q,message", [
    ([0.0], CHECKER + "expected 2 generalized coordinates, got 1."),
    ([0.0, 0.0, 0.0], CHECKER + "expected 2 generalized coordinates, got 3."),
    ([0.0, NAN], CHECKER + "q_rad must contain only finite values."),
    ([INF, 0.0], CHECKER + "q_rad must contain only finite values."),
])
@pytest.mark.parametrize("method", ["is_robot_colliding", "colliding_geometry_names"])
def test_bad_configurations_refused(maps, q, message, method):
    scene = Vesprin(built_model())
    scene.set_octomap(maps["near_link2"], 0.008)
    with pytest.raises(ValueError) as error:
        getattr(scene, method)(q)
    assert str(error.value) == message


def test_bad_object_is_reported_even_when_the_robot_collides(maps):
    model = built_model()
    scene = Vesprin(model)
    scene.set_octomap(maps["near_link2"], 0.008)
    scene.attach_collision_object(**box_args(name="lost", parent_frame_name="tool"))
    model.build_from_urdf(HINGED_OBJECT, "")  # the same model, now without the frame "tool"
    with pytest.raises(ValueError) as error:
        scene.is_robot_colliding([0.0])
    assert str(error.value) == (
        CHECKER + "parent frame 'tool' for attached object 'lost' does not exist.")


# --- a parent frame name that several frames share -------------------------------------------

# The fixed joint "bar" and the link "tip" sit here at q = 0, 0.7 m above the link "bar" and
# clear of every robot geometry.
AT_FIXED_JOINT_BAR = (0.0, 0.0, 0.9)


def pinocchio_ambiguity_report(urdf, frame_name):
    """What Pinocchio's own Python bindings say of a name that several frames share."""
    with pytest.raises(ValueError) as error:
        pin.buildModelFromUrdf(urdf).getFrameId(frame_name)
    return str(error.value)


@pytest.mark.parametrize("method", ["is_robot_colliding", "colliding_geometry_names",
                                    "get_geometries_from_vesprin"])
def test_parent_frame_name_shared_by_a_link_and_a_joint_raises_the_model_librarys_error(
        tmp_path, method):
    scene = Vesprin(built_model(SHARED_FRAME_NAME))
    scene.set_octomap(octomap_files.write(tmp_path / "m.bt", [AT_FIXED_JOINT_BAR]), 0.0)
    # Meant for the fixed joint, where it meets the voxel; placed on the link it would touch
    # nothing and the query would answer "free".
    scene.attach_collision_object("box", "bar", [], np.eye(4), [0.03, 0.03, 0.03])
    with pytest.raises(ValueError) as error:
        getattr(scene, method)([0.0])
    assert "Several frames match the filter" in str(error.value)
    assert str(error.value) == pinocchio_ambiguity_report(SHARED_FRAME_NAME, "bar")


def test_unshared_frame_name_beside_a_shared_one_carries_its_object(tmp_path):
    scene = Vesprin(built_model(SHARED_FRAME_NAME))
    scene.set_octomap(octomap_files.write(tmp_path / "m.bt", [AT_FIXED_JOINT_BAR]), 0.0)
    scene.attach_collision_object("box", "tip", [], np.eye(4), [0.03, 0.03, 0.03])
    assert scene.colliding_geometry_names([0.0]) == ["attached/box/bounding_box"]
    assert scene.is_robot_colliding([0.0]) is True
    q = [0.4]
    parent_T_object = pose(rot_x(0.3), (0.05, 0.0, 0.02))
    scene.detach_collision_object("box")
    scene.attach_collision_object("box", "tip", [], parent_T_object, [0.1, 0.1, 0.1])
    (record,) = [r for r in scene.get_geometries_from_vesprin(q) if r.name.startswith("attached/")]
    np.testing.assert_allclose(record.world_T_geometry,
                               world_T_frame(SHARED_FRAME_NAME, q, "tip") @ parent_T_object,
                               rtol=0, atol=1e-12)


# --- phases, order and de-duplication on the two-link arm --------------------------------------

def test_phase_order_and_each_name_once(tmp_path):
    model = built_model()
    scene = Vesprin(model)
    # Folded: link2 comes down onto link1 (a robot pair).
    folded = [0.0, 2.6]
    # Box a sits on link1's cylinder (robot with object); boxes b and c overlap each other away
    # from the robot (object with object); a voxel sits on the base (robot with octree) and one
    # on box c (object with octree).
    scene.attach_collision_object(**box_args(name="a", parent_frame_name="link1",
                                             parent_T_object=pose(translation=(0.0, 0.0, 0.3)),
                                             bounding_box_size=[0.1, 0.1, 0.05]))
    scene.attach_collision_object(**box_args(name="b", parent_frame_name="universe",
                                             parent_T_object=pose(translation=(1.0, 0.0, 0.0)),
                                             bounding_box_size=[0.2, 0.2, 0.2]))
    scene.attach_collision_object(**box_args(name="c", parent_frame_name="base_link",
                                             parent_T_object=pose(translation=(1.1, 0.0, 0.0)),
                                             bounding_box_size=[0.2, 0.2, 0.2]))
    voxels = [(0.1, 0.1, 0.05), (1.2, 0.0, 0.1)]
    scene.set_octomap(octomap_files.write(tmp_path / "m.bt", voxels), 0.0)
    names = scene.colliding_geometry_names(folded)
    assert names == ["link1_0", "link2_0",              # robot pair
                     "attached/a/bounding_box",         # link1 with a (link1 already listed)
                     "attached/b/bounding_box", "attached/c/bounding_box",  # b with c
                     "base_link_0"]                     # base with the octree; c already listed
    assert scene.is_robot_colliding(folded) is True


def test_self_collision_alone_decides_with_an_empty_map(maps):
    scene = Vesprin(built_model())
    scene.set_octomap(maps["empty"], 0.0)
    assert scene.is_robot_colliding([0.0, 2.6]) is True
    assert scene.is_robot_colliding([0.0, 0.0]) is False


# --- matrix and touch links on real robots -----------------------------------------------------

def test_allowed_pairs_clear_a_self_collision_but_not_the_octree(maps, tmp_path):
    model, scene = robot_scene(PANDA, maps["empty"], 0.0)
    reference_model, reference = pinocchio_collisions(PANDA, 0.0)
    geometry = pin.buildGeomFromUrdf(reference_model, PANDA.urdf, pin.COLLISION,
                                     package_dirs=[PANDA.package_dir])
    rng = np.random.default_rng(7)
    while True:
        q = rng.uniform(reference_model.lowerPositionLimit, reference_model.upperPositionLimit)
        if reference(q)[0]:
            break
    names = scene.colliding_geometry_names(q)
    assert names

    def link(name):
        return reference_model.frames[
            geometry.geometryObjects[geometry.getGeometryId(name)].parentFrame].name

    matrix = scene.allowed_collision_matrix
    links = [link(name) for name in names]
    for first in links:
        for second in links:
            matrix.set_entry(first, second)
    assert scene.is_robot_colliding(q) is False
    assert scene.colliding_geometry_names(q) == []

    # A voxel on the surface of the first reported geometry is still found: the matrix speaks of
    # bodies, not of the environment.
    record = next(r for r in scene.get_geometries_from_vesprin(q) if r.name == names[0])
    corner = record.world_T_geometry[:3, :3] @ record.vertices[0] + record.world_T_geometry[:3, 3]
    scene.set_octomap(octomap_files.write(tmp_path / "on_link.bt", [corner], 0.02), 0.0)
    assert names[0] in scene.colliding_geometry_names(q)
    assert scene.is_robot_colliding(q) is True


UR5_FREE = np.array([0.0, -1.2, 1.5, -0.3, 1.4, 0.0])


@pytest.mark.parametrize("touch_links,expected", [
    ([], ["wrist_3_link_0", "attached/hand_box/bounding_box"]),
    (["wrist_3_link"], []),
    (["wrist_2_link", "elsewhere"], ["wrist_3_link_0", "attached/hand_box/bounding_box"]),
])
def test_box_on_the_tool_touches_the_last_link_only_when_allowed(maps, touch_links, expected):
    _, scene = robot_scene(UR5, maps["empty"], 0.0)
    assert scene.colliding_geometry_names(UR5_FREE) == []
    scene.attach_collision_object("hand_box", "tool0", touch_links, np.eye(4), [0.06, 0.06, 0.06])
    assert scene.colliding_geometry_names(UR5_FREE) == expected


def test_matrix_entry_for_link_and_object_clears_the_overlap(maps):
    _, scene = robot_scene(UR5, maps["empty"], 0.0)
    scene.attach_collision_object("hand_box", "tool0", [], np.eye(4), [0.06, 0.06, 0.06])
    scene.allowed_collision_matrix.set_entry("hand_box", "wrist_3_link")
    assert scene.is_robot_colliding(UR5_FREE) is False
    scene.allowed_collision_matrix.set_entry("wrist_3_link", "hand_box", False)
    assert scene.is_robot_colliding(UR5_FREE) is True


AWAY = pose(translation=(0.0, 0.0, 0.5))  # half a metre past the tool, clear of the arm


@pytest.mark.parametrize("second_frame,touch_links,allow,colliding", [
    ("tool0", [], False, False),                 # same frame: never tested
    ("wrist_3_link-tool0_fixed_joint", [], False, True),  # another frame at the same place
    ("wrist_3_link-tool0_fixed_joint", ["first"], False, False),
    ("wrist_3_link-tool0_fixed_joint", [], True, False),
])
def test_overlapping_objects(maps, second_frame, touch_links, allow, colliding):
    _, scene = robot_scene(UR5, maps["empty"], 0.0)
    scene.attach_collision_object("first", "tool0", [], AWAY, [0.1, 0.1, 0.1])
    scene.attach_collision_object("second", second_frame, touch_links, AWAY @ pose(
        translation=(0.05, 0.0, 0.0)), [0.1, 0.1, 0.1])
    if allow:
        scene.allowed_collision_matrix.set_entry("second", "first")
    assert scene.is_robot_colliding(UR5_FREE) is colliding
    expected = ["attached/first/bounding_box", "attached/second/bounding_box"] if colliding else []
    assert scene.colliding_geometry_names(UR5_FREE) == expected


def test_scene_matrix_given_at_construction(maps):
    matrix = AllowedCollisionMatrix()
    matrix.set_entry("link1", "link2")
    scene = Vesprin(built_model(), matrix)
    scene.set_octomap(maps["empty"], 0.0)
    assert scene.is_robot_colliding([0.0, 2.6]) is False
    matrix.clear()  # the scene keeps its copy
    assert scene.is_robot_colliding([0.0, 2.6]) is False
    scene.allowed_collision_matrix.clear()
    assert scene.is_robot_colliding([0.0, 2.6]) is True


def test_articulated_object_follows_its_configuration(maps):
    model = built_model()
    scene = Vesprin(model)
    scene.set_octomap(maps["empty"], 0.0)
    # The flap points along x, clear of link1; turned a quarter it sweeps through link1.
    scene.attach_collision_object("hinge", "universe", [], pose(translation=(0.0, -0.2, 0.35)),
                                  HINGED_OBJECT, "", [0.0])
    assert scene.colliding_geometry_names([0.0, 0.0]) == []
    scene.set_attached_object_configuration("hinge", [math.pi / 2])
    assert scene.colliding_geometry_names([0.0, 0.0]) == ["link1_0", "attached/hinge/flap_0"]


def test_demo_octomap_is_what_the_library_makes_of_its_points(tmp_path):
    # The demo ships its OctoMap file; it must stay the file the OctoMap library writes for the
    # demo's obstacle.
    import importlib.util

    demo_path = pathlib.Path(__file__).resolve().parent.parent / "examples" / "demo_collision.py"
    found = importlib.util.spec_from_file_location("demo_collision", demo_path)
    demo = importlib.util.module_from_spec(found)
    found.loader.exec_module(demo)
    fresh = octomap_files.write(tmp_path / "obstacle.bt", demo.obstacle_points(),
                                demo.OBSTACLE_RESOLUTION)
    assert pathlib.Path(fresh).read_bytes() == demo.OBSTACLE_MAP.read_bytes()
