"""Collision scene through Python: the allowed-collision matrix, attaching and detaching objects,
their records and configurations, the checks and messages of every input, and object lifetimes."""

import gc
import math
import subprocess
import sys
import weakref

import numpy as np
import pinocchio as pin
import pytest

import _vesprin
import talmuir
from _vesprin import AllowedCollisionMatrix, Vesprin
from tools.robots import DATA_DIR, TWO_LINK_ARM
from vesprin_scenes import (HINGED_OBJECT, NO_COLLISION_OBJECT, box_args, built_model, mesh_args, pose, rot_x,
                            rot_z, urdf_args)

ATTACH = "Vesprin::attach_collision_object: "
NAN = float("nan")
INF = float("inf")


# --- module --------------------------------------------------------------------------------------

def test_importing_vesprin_alone_imports_talmuir_and_accepts_its_models():
    code = (
        "import sys, _vesprin\n"
        "assert 'talmuir' in sys.modules\n"
        "assert not hasattr(_vesprin, 'KinematicModel')\n"
        "model = sys.modules['talmuir'].KinematicModel()\n"
        f"model.build_from_urdf({TWO_LINK_ARM!r}, '')\n"
        "print(_vesprin.Vesprin(model).num_collision_geometries)\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)})
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "4"


def test_failed_talmuir_import_fails_the_module_import():
    code = (
        "import sys\n"
        "sys.modules['talmuir'] = None\n"
        "try:\n"
        "    import _vesprin\n"
        "except ImportError as error:\n"
        "    print(repr(error), type(error.__cause__).__name__)\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)})
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "ImportError('initialization failed') ModuleNotFoundError"


@pytest.mark.parametrize("record_class", ["AttachedCollisionObject", "GeometryFromVesprin"])
def test_records_cannot_be_constructed(record_class):
    with pytest.raises(TypeError):
        getattr(_vesprin, record_class)()


# --- allowed-collision matrix ------------------------------------------------------------------

# (entries set in order, one edit or None, expected get_entry answers, expected len)
MATRIX_CASES = {
    "pair found in either order": (
        [("A", "B", True)], None, [("B", "A", True), ("A", "B", True)], 1),
    "second set from the other side overwrites": (
        [("A", "B", True), ("B", "A", False)], None, [("A", "B", False), ("B", "A", False)], 1),
    "a name paired with itself": ([("A", "A", True)], None, [("A", "A", True)], 1),
    "remove_entry in the other order": (
        [("A", "B", True)], ("remove_entry", "B", "A"), [("A", "B", None)], 0),
    "remove_name drops the name on either side": (
        [("A", "B", True), ("C", "A", True), ("A", "A", True), ("B", "C", True)],
        ("remove_name", "A"),
        [("B", "C", True), ("A", "B", None), ("A", "C", None), ("A", "A", None)], 1),
    "remove_name of a prefix or an empty name removes nothing": (
        [("ab", "c", True)], ("remove_name", "a"), [("c", "ab", True)], 1),
    "empty names remove nothing": ([("A", "B", True)], ("remove_entry", "", "A"),
                                   [("A", "B", True), ("", "A", None)], 1),
    "empty name in remove_name": ([("A", "B", True)], ("remove_name", ""), [("A", "B", True)], 1),
    "letter case makes two names": (
        [("a", "A", True), ("b", "b", True)], None,
        [("A", "a", True), ("a", "a", None), ("B", "b", None)], 2),
    "a name and its prefix are two names": (
        [("ab", "a", True)], None, [("a", "ab", True), ("a", "a", None), ("ab", "ab", None)], 1),
    "names outside ASCII compare by their bytes": (
        [("\u00e9", "z", True), ("z", "e\u0301", False)], None,
        [("z", "\u00e9", True), ("e\u0301", "z", False), ("e", "z", None)], 2),
    "clear empties and allows refilling": (
        [("A", "B", True), ("B", "C", False)], ("clear",), [("A", "B", None)], 0),
}


@pytest.mark.parametrize("entries, edit, answers, length", MATRIX_CASES.values(),
                         ids=MATRIX_CASES.keys())
def test_matrix(entries, edit, answers, length):
    matrix = AllowedCollisionMatrix()
    for first, second, allowed in entries:
        matrix.set_entry(first, second, allowed)
    if edit:
        getattr(matrix, edit[0])(*edit[1:])
    for first, second, expected in answers:
        assert matrix.get_entry(first, second) is expected
        assert matrix.allows(first, second) is (expected is True)
    assert len(matrix) == length
    assert bool(matrix) is (length > 0)
    matrix.set_entry("X", "Y")  # allowed defaults to True and the matrix stays usable
    assert matrix.get_entry("Y", "X") is True


@pytest.mark.parametrize("first, second", [("", "B"), ("A", ""), ("", "")])
def test_matrix_refuses_empty_names(first, second):
    matrix = AllowedCollisionMatrix()
    matrix.set_entry("A", "B")
    with pytest.raises(ValueError) as error:
        matrix.set_entry(first, second, False)
    assert str(error.value) == "AllowedCollisionMatrix body names must not be empty."
    assert len(matrix) == 1 and matrix.get_entry("A", "B") is True


def test_scene_keeps_its_own_copy_of_the_matrix(arm):
    given = AllowedCollisionMatrix()
    given.set_entry("link1", "link2")
    scene = Vesprin(arm, given)
    given.set_entry("base_link", "link2")
    given.remove_entry("link1", "link2")
    own = scene.allowed_collision_matrix
    assert own.allows("link1", "link2") and own.get_entry("base_link", "link2") is None
    own.set_entry("tool", "box")
    assert scene.allowed_collision_matrix.allows("box", "tool")
    assert given.get_entry("tool", "box") is None
    assert len(Vesprin(arm).allowed_collision_matrix) == 0


# --- attaching -----------------------------------------------------------------------------------

def test_unbuilt_model_makes_no_scene():
    with pytest.raises(RuntimeError) as error:
        Vesprin(talmuir.KinematicModel())
    assert str(error.value) == "KinematicModel: call build_from_urdf() before using this object."


def test_bounding_box_record(scene):
    parent_T_object = pose(rot_z(0.4), (0.01, 0.02, 0.03))
    names = scene.attach_collision_object(
        **box_args(touch_links=["link2", "c", "a", "link2"], parent_T_object=parent_T_object))
    assert names == ["attached/box/bounding_box"]
    record = scene.attached_collision_object("box")
    assert record.name == "box" and record.parent_frame_name == "tool"
    assert record.source_type == "bounding_box"
    assert record.touch_links == ["a", "c", "link2"]
    assert record.geometry_names == names
    assert record.configuration.shape == (0,)
    np.testing.assert_array_equal(record.parent_T_object, parent_T_object)
    assert scene.has_attached_collision_object("box")
    assert not scene.has_attached_collision_object("bo")


def test_overloads_are_chosen_by_position(scene):
    assert scene.attach_collision_object("b", "tool", [], np.eye(4), [0.1, 0.1, 0.1]) == [
        "attached/b/bounding_box"]
    assert scene.attach_collision_object("m", "tool", [], np.eye(4), mesh_args()["mesh_path"]) == [
        "attached/m/mesh"]
    assert scene.attach_collision_object("u", "tool", (), np.eye(4), urdf_args()["urdf_path"],
                                         "") == ["attached/u/plate_0", "attached/u/flap_0"]
    assert scene.attach_collision_object("s", "tool", [], np.eye(4), mesh_args()["mesh_path"],
                                         [2.0, 2.0, 2.0]) == ["attached/s/mesh"]
    assert [scene.attached_collision_object(n).source_type for n in "bmus"] == [
        "bounding_box", "mesh", "urdf", "mesh"]
    np.testing.assert_array_equal(scene.attached_collision_object("u").configuration, [0.0])
    assert scene.num_attached_collision_objects == 4
    assert scene.num_collision_geometries == 4 + 1 + 1 + 2 + 1


def reflection():
    return pose(np.diag([1.0, 1.0, -1.0]))


def with_entry(row, column, value, matrix=None):
    matrix = np.eye(4) if matrix is None else matrix.copy()
    matrix[row, column] = value
    return matrix


SIDES = ATTACH + "bounding_box_size must contain three finite positive side lengths."
NAME = ATTACH + "name must not be empty."
TAKEN = ATTACH + "object 'taken' is already attached."
FRAME = ATTACH + "parent frame 'nope' does not exist."
FINITE = ATTACH + "parent_T_object must contain only finite values."
HOMOGENEOUS = ATTACH + "parent_T_object must be a homogeneous 4x4 transform."
ORTHONORMAL = ATTACH + "parent_T_object rotation must be orthonormal."
TOUCH = ATTACH + "touch link names must not be empty."
MISSING = str(DATA_DIR / "missing.file")
SCALE = ATTACH + "mesh_scale must contain three finite positive values."

# (valid arguments with some spoiled, expected error type, expected message); where two inputs
# are bad, the message shows which check comes first.
ATTACH_ERRORS = {
    "box side 0 before empty name": (box_args(name="", bounding_box_size=[0, 1, 1]),
                                     ValueError, SIDES),
    "box side -1 before name in use": (box_args(name="taken", bounding_box_size=[1, -1, 1]),
                                       ValueError, SIDES),
    "box side -0": (box_args(bounding_box_size=[1, 1, -0.0]), ValueError, SIDES),
    "box side NaN": (box_args(bounding_box_size=[NAN, 1, 1]), ValueError, SIDES),
    "box side infinite": (box_args(bounding_box_size=[1, INF, 1]), ValueError, SIDES),
    "empty name before missing frame": (box_args(name="", parent_frame_name="nope"),
                                        ValueError, NAME),
    "name in use before missing frame": (box_args(name="taken", parent_frame_name="nope"),
                                         ValueError, TAKEN),
    "missing frame before bad transform": (
        box_args(parent_frame_name="nope", parent_T_object=with_entry(0, 0, NAN)),
        ValueError, FRAME),
    "NaN before bottom row and rotation": (
        box_args(parent_T_object=with_entry(3, 3, 0.0, with_entry(1, 3, NAN, reflection()))),
        ValueError, FINITE),
    "infinite translation": (box_args(parent_T_object=with_entry(0, 3, INF)), ValueError, FINITE),
    "bottom row ends in 0": (box_args(parent_T_object=with_entry(3, 3, 0.0)),
                             ValueError, HOMOGENEOUS),
    "bottom row 1e-6 off": (box_args(parent_T_object=with_entry(3, 0, 1e-6)),
                            ValueError, HOMOGENEOUS),
    "bottom row 1e-8 off": (box_args(parent_T_object=with_entry(3, 3, 1 + 1e-8)),
                            ValueError, HOMOGENEOUS),
    "bottom row before rotation": (box_args(parent_T_object=with_entry(3, 1, 0.5, reflection())),
                                   ValueError, HOMOGENEOUS),
    "reflection": (box_args(parent_T_object=reflection()), ValueError, ORTHONORMAL),
    "rotation scaled by 1 + 1e-6": (box_args(parent_T_object=pose(np.eye(3) * (1 + 1e-6))),
                                    ValueError, ORTHONORMAL),
    "shear": (box_args(parent_T_object=with_entry(0, 1, 0.01)), ValueError, ORTHONORMAL),
    # det 1, but R^T R is 2e-7 off the identity on two diagonal entries
    "stretched along x, shrunk along y by 1e-7": (
        box_args(parent_T_object=pose(np.diag([1 + 1e-7, 1 / (1 + 1e-7), 1.0]))),
        ValueError, ORTHONORMAL),
    # R^T R passes (1.9e-14 <= 3e-14), the determinant is 1.2e-7 off
    "scaled by 1 + 4e-8": (box_args(parent_T_object=pose(np.eye(3) * (1 + 4e-8))),
                           ValueError, ORTHONORMAL),
    "bad transform before empty touch link": (
        box_args(touch_links=[""], parent_T_object=reflection()), ValueError, ORTHONORMAL),
    "empty touch link": (box_args(touch_links=["a", ""]), ValueError, TOUCH),
    "missing URDF before empty name": (urdf_args(name="", urdf_path=MISSING), ValueError,
                                       ATTACH + "URDF does not exist: " + MISSING),
    "URDF path names a directory": (urdf_args(urdf_path=str(DATA_DIR)), ValueError,
                                    ATTACH + "URDF does not exist: " + str(DATA_DIR)),
    "URDF name in use": (urdf_args(name="taken"), ValueError, TAKEN),
    "URDF frame missing": (urdf_args(parent_frame_name="nope"), ValueError, FRAME),
    "URDF configuration size": (urdf_args(configuration=[0.0, 0.0]), ValueError,
                                ATTACH + "expected 1 object coordinates, got 2."),
    "URDF configuration NaN": (urdf_args(configuration=[NAN]), ValueError,
                               ATTACH + "object configuration must contain only finite values."),
    "URDF without collision elements": (
        urdf_args(urdf_path=NO_COLLISION_OBJECT), RuntimeError,
        ATTACH + "object 'hinge' contains no collision geometry."),
    "missing mesh before bad scale and name": (
        mesh_args(name="", mesh_path=MISSING, mesh_scale=[1, 1, 0]), ValueError,
        ATTACH + "mesh does not exist: " + MISSING),
    "mesh scale 0 before empty name": (mesh_args(name="", mesh_scale=[1, 1, 0]),
                                       ValueError, SCALE),
    "mesh scale before the file is read": (mesh_args(mesh_path=HINGED_OBJECT, mesh_scale=[1, 1, 0]),
                                           ValueError, SCALE),
    "mesh scale NaN": (mesh_args(mesh_scale=[1, NAN, 1]), ValueError, SCALE),
    "mesh scale negative": (mesh_args(mesh_scale=[-1, 1, 1]), ValueError, SCALE),
    "mesh name in use": (mesh_args(name="taken"), ValueError, TAKEN),
    "mesh bad transform": (mesh_args(parent_T_object=reflection()), ValueError, ORTHONORMAL),
}


@pytest.mark.parametrize("args, error_type, message", ATTACH_ERRORS.values(),
                         ids=ATTACH_ERRORS.keys())
def test_attach_refusals_leave_the_scene_unchanged(scene, args, error_type, message):
    scene.attach_collision_object(**box_args(name="taken", bounding_box_size=[1, 2, 3]))
    with pytest.raises(error_type) as error:
        scene.attach_collision_object(**args)
    assert str(error.value) == message
    assert scene.attached_collision_object_names == ["taken"]
    assert scene.num_collision_geometries == 5
    taken = scene.attached_collision_object("taken")
    assert taken.source_type == "bounding_box" and taken.geometry_names == [
        "attached/taken/bounding_box"]


def test_unreadable_mesh_fails_in_the_loader(scene, tmp_path):
    not_a_mesh = tmp_path / "broken.obj"
    not_a_mesh.write_text("not a mesh\n")
    with pytest.raises(ValueError):
        scene.attach_collision_object(**mesh_args(mesh_path=str(not_a_mesh)))
    assert scene.num_attached_collision_objects == 0


def test_paths_follow_symbolic_links(scene, tmp_path):
    (tmp_path / "wedge.obj").symlink_to(mesh_args()["mesh_path"])
    (tmp_path / "dangling.obj").symlink_to(tmp_path / "nothing.obj")
    assert scene.attach_collision_object(**mesh_args(mesh_path=str(tmp_path / "wedge.obj"))) == [
        "attached/wedge/mesh"]
    dangling = str(tmp_path / "dangling.obj")
    with pytest.raises(ValueError) as error:
        scene.attach_collision_object(**mesh_args(name="d", mesh_path=dangling))
    assert str(error.value) == ATTACH + "mesh does not exist: " + dangling


def test_unreadable_path_status_is_the_file_system_error(scene, tmp_path):
    too_long = str(tmp_path / ("x" * 300))  # one name longer than any file system allows
    with pytest.raises(RuntimeError) as error:
        scene.attach_collision_object(**urdf_args(urdf_path=too_long))
    assert "status" in str(error.value) and "does not exist" not in str(error.value)
    assert scene.num_attached_collision_objects == 0


SPINNER = """<?xml version="1.0"?>
<robot name="spinner">
  <link name="base"><collision><geometry><sphere radius="0.01"/></geometry></collision></link>
  <joint name="spin" type="continuous">
    <parent link="base"/><child link="wheel"/><axis xyz="0 0 1"/>
  </joint>
  <link name="wheel"><collision><geometry><sphere radius="0.02"/></geometry></collision></link>
  <joint name="lift" type="prismatic">
    <parent link="wheel"/><child link="top"/><axis xyz="0 0 1"/>
    <limit lower="0.1" upper="0.3" effort="1" velocity="1"/>
  </joint>
  <link name="top"/>
</robot>
"""


def test_urdf_object_without_configuration_takes_the_neutral_one(scene, tmp_path):
    spinner = tmp_path / "spinner.urdf"
    spinner.write_text(SPINNER)
    scene.attach_collision_object(**urdf_args(name="s", urdf_path=str(spinner)))
    # A continuous joint's neutral coordinates are (cos 0, sin 0), not zeros.
    neutral = pin.neutral(pin.buildModelFromUrdf(str(spinner)))
    np.testing.assert_array_equal(neutral, [1.0, 0.0, 0.0])
    np.testing.assert_array_equal(scene.attached_collision_object("s").configuration, neutral)
    with pytest.raises(ValueError) as error:
        scene.attach_collision_object(**urdf_args(name="t", urdf_path=str(spinner),
                                                  configuration=[0.0, 0.0]))
    assert str(error.value) == ATTACH + "expected 3 object coordinates, got 2."


@pytest.mark.parametrize("parent_T_object", [
    with_entry(3, 0, 1e-12),                           # within the relative 1e-9
    with_entry(3, 3, 1 + 1e-10),
    pose(rot_x(0.3) * (1 + 1e-9), (0.1, 0.2, 0.3)),   # within 1e-7, kept as given
    pose(np.diag([1 + 3e-8, 1 / (1 + 3e-8), 1.0])),
], ids=["bottom row 1e-12 off", "bottom row 1e-10 off", "rotation 1e-9 off",
        "rotation stretched 3e-8 with det 1"])
def test_nearly_rigid_transforms_are_accepted_unchanged(scene, parent_T_object):
    scene.attach_collision_object(**box_args(parent_T_object=parent_T_object))
    stored = scene.attached_collision_object("box").parent_T_object
    np.testing.assert_array_equal(stored[:3], parent_T_object[:3])
    np.testing.assert_array_equal(stored[3], [0.0, 0.0, 0.0, 1.0])


def test_parent_frame_added_after_the_scene_was_made():
    model = built_model()
    scene = Vesprin(model)
    model.add_frame("tool", "gripper_tip", pose(translation=(0.0, 0.0, 0.1)))
    assert scene.attach_collision_object(**box_args(parent_frame_name="gripper_tip")) == [
        "attached/box/bounding_box"]


# --- detaching, configurations, lookups ----------------------------------------------------------

def test_detach_forgets_the_object_and_its_matrix_entries(scene, arm):
    scene.attach_collision_object(**box_args())
    matrix = scene.allowed_collision_matrix
    for first, second in [("box", "link1"), ("box", "box"), ("x", "y"),
                          ("attached/box/bounding_box", "link1")]:
        matrix.set_entry(first, second)
    scene.detach_collision_object("box")
    assert not scene.has_attached_collision_object("box")
    assert scene.num_attached_collision_objects == 0
    assert scene.num_collision_geometries == 4
    assert matrix.get_entry("box", "link1") is None and matrix.get_entry("box", "box") is None
    assert matrix.allows("x", "y") and matrix.allows("attached/box/bounding_box", "link1")
    scene.attach_collision_object(**box_args())
    assert scene.has_attached_collision_object("box")


@pytest.mark.parametrize("call, message", [
    (lambda s: s.detach_collision_object("ghost"),
     "Vesprin::detach_collision_object: object 'ghost' is not attached."),
    (lambda s: s.attached_collision_object("ghost"),
     "Vesprin::attached_collision_object: object 'ghost' is not attached."),
    (lambda s: s.set_attached_object_configuration("ghost", []),
     "Vesprin::set_attached_object_configuration: object 'ghost' is not attached."),
    (lambda s: s.set_attached_object_configuration("box", [0.0]),
     "Vesprin::set_attached_object_configuration: expected 0 coordinates, got 1."),
    (lambda s: s.set_attached_object_configuration("hinge", [0.0, 1.0]),
     "Vesprin::set_attached_object_configuration: expected 1 coordinates, got 2."),
    (lambda s: s.set_attached_object_configuration("hinge", [INF]),
     "Vesprin::set_attached_object_configuration: configuration must contain only finite "
     "values."),
])
def test_calls_on_objects_refused(scene, call, message):
    scene.attach_collision_object(**box_args())
    scene.attach_collision_object(**urdf_args(configuration=[0.5]))
    with pytest.raises(ValueError) as error:
        call(scene)
    assert str(error.value) == message
    assert scene.attached_collision_object_names == ["box", "hinge"]
    np.testing.assert_array_equal(scene.attached_collision_object("hinge").configuration, [0.5])


def test_configuration_updates_show_through_earlier_views(scene):
    scene.attach_collision_object(**urdf_args())
    record = scene.attached_collision_object("hinge")
    view = record.configuration
    scene.set_attached_object_configuration("hinge", np.array([[0.25]]))
    assert view[0] == 0.25 and record.configuration[0] == 0.25
    scene.attach_collision_object(**box_args())
    scene.set_attached_object_configuration("box", [])  # boxes take only an empty one


def test_names_come_in_byte_order(scene):
    for name in ["b", "\u00e9", "B", "z", "a", "ab"]:
        scene.attach_collision_object(**box_args(name=name))
    assert scene.attached_collision_object_names == ["B", "a", "ab", "b", "z", "\u00e9"]


# --- lifetimes -----------------------------------------------------------------------------------

def test_scene_outlives_the_last_python_reference_to_its_model():
    model = built_model()
    model_alive = weakref.ref(model)
    scene = Vesprin(model)
    del model
    gc.collect()
    assert model_alive() is not None
    scene.attach_collision_object(**box_args())
    assert len(scene.get_geometries_from_vesprin([0.1, 0.2])) == 5
    del scene
    gc.collect()
    assert model_alive() is None


@pytest.mark.parametrize("take", [
    lambda scene: scene.allowed_collision_matrix,
    lambda scene: scene.attached_collision_object("box"),
], ids=["matrix", "record"])
def test_objects_taken_from_a_scene_keep_it_alive(arm, take):
    scene = Vesprin(arm)
    scene.attach_collision_object(**box_args())
    scene_alive = weakref.ref(scene)
    taken = take(scene)
    del scene
    gc.collect()
    assert scene_alive() is not None
    del taken
    gc.collect()
    assert scene_alive() is None


def test_record_held_across_detach_and_reattach_under_the_same_name(scene):
    scene.attach_collision_object(**urdf_args(name="thing", configuration=[0.5]))
    old = scene.attached_collision_object("thing")
    old_view = old.configuration
    scene.detach_collision_object("thing")
    scene.attach_collision_object(**box_args(name="thing"))
    gc.collect()
    # The detached record stays as it was; the new one is a different record.
    assert old.source_type == "urdf" and old.geometry_names == [
        "attached/thing/plate_0", "attached/thing/flap_0"]
    np.testing.assert_array_equal(old_view, [0.5])
    new = scene.attached_collision_object("thing")
    assert new.source_type == "bounding_box" and new.configuration.shape == (0,)
    with pytest.raises(ValueError):
        scene.set_attached_object_configuration("thing", [0.7])
    assert old.configuration[0] == 0.5


def test_record_and_its_views_outlive_the_scene(arm):
    scene = Vesprin(arm)
    scene.attach_collision_object(**urdf_args(configuration=[0.3]))
    view = scene.attached_collision_object("hinge").configuration
    del scene
    gc.collect()
    np.testing.assert_array_equal(view, [0.3])


# --- conversions of inputs and results -----------------------------------------------------------

@pytest.mark.parametrize("q", [[0.1, 0.2], (0.1, 0.2), np.array([0.1, 0.2]),
                               np.array([[0.1], [0.2]]), np.array([0.1, 0.2], dtype=np.float32)],
                         ids=["list", "tuple", "1-D array", "(n, 1) array", "float32"])
def test_configurations_accepted(scene, q):
    assert len(scene.get_geometries_from_vesprin(q)) == 4


@pytest.mark.parametrize("q", [0.1, np.array([[0.1, 0.2]]), np.zeros((2, 1, 1)), "ab"],
                         ids=["number", "(1, n) array", "3-D array", "str"])
def test_configurations_refused_before_any_work(scene, q):
    with pytest.raises(TypeError):
        scene.get_geometries_from_vesprin(q)


@pytest.mark.parametrize("change", [
    dict(parent_T_object=np.eye(4).ravel()),
    dict(parent_T_object=np.eye(3)),
    dict(parent_T_object=np.eye(4)[None]),
    dict(touch_links="link1"),
    dict(bounding_box_size=[0.1, 0.2]),
    dict(bounding_box_size=np.array([[0.1, 0.2, 0.3]])),
], ids=["(16,) transform", "3x3 transform", "(1, 4, 4) transform", "lone str as touch links",
        "two sides", "(1, 3) sides"])
def test_attach_arguments_refused_by_shape(scene, change):
    with pytest.raises(TypeError):
        scene.attach_collision_object(**box_args(**change))
    assert scene.num_attached_collision_objects == 0


def test_attach_arguments_accepted_by_shape(scene):
    scene.attach_collision_object(**box_args(parent_T_object=np.eye(4).tolist(),
                                             bounding_box_size=np.array([[0.1], [0.2], [0.3]])))
    scene.attach_collision_object(**mesh_args(mesh_scale=(2, 2, 2)))
    scene.attach_collision_object(**urdf_args(configuration=np.array([[0.1]])))
    assert scene.num_attached_collision_objects == 3


def test_record_arrays_are_read_only_and_the_transform_a_copy(scene):
    scene.attach_collision_object(**urdf_args(configuration=[0.4]))
    record = scene.attached_collision_object("hinge")
    with pytest.raises(ValueError):
        record.configuration[0] = 1.0
    copy = record.parent_T_object
    copy[0, 3] = 5.0
    assert record.parent_T_object[0, 3] == 0.0
    geometry = scene.get_geometries_from_vesprin([0.0, 0.0])[0]
    for field in ["world_T_geometry", "vertices", "triangles", "size"]:
        array = getattr(geometry, field)
        assert not array.flags.writeable
        with pytest.raises(ValueError):
            array[...] = 0
    assert math.isfinite(geometry.radius) and math.isfinite(geometry.length)


@pytest.mark.parametrize("corner", ["nan 0 0", "0 inf 0", "0 0 -inf", "1e39 0 0"],
                         ids=["NaN", "infinity", "minus infinity", "beyond float range"])
def test_mesh_with_non_finite_vertices_is_refused(scene, tmp_path, corner):
    # Coal never finishes a test against such a shape, and the export would hand the NaN on.
    path = tmp_path / "bad.obj"
    path.write_text(f"v 0 0 0\nv {corner}\nv 0 1 0\nf 1 2 3\n")
    scene.attach_collision_object(**box_args(name="kept"))
    with pytest.raises(ValueError) as error:
        scene.attach_collision_object(**mesh_args(mesh_path=str(path)))
    assert str(error.value) == f"{ATTACH}mesh vertices must contain only finite values: {path}"
    assert scene.attached_collision_object_names == ["kept"]
    assert scene.num_collision_geometries == 5
