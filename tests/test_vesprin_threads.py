"""The scene under threads and a changing model: queries release the interpreter lock, one scene
serves one query at a time while other threads change it, scenes over one model run side by side,
and frames added to the model (or a new build) after the OctoMap was set are picked up."""

import threading
import time

import numpy as np
import pinocchio as pin
import pytest

from _vesprin import Vesprin
from tools import octomap_files
from tools.pinocchio_reference import collision_reference
from interpreter_lock import count_for
from tools.robots import UR5
from vesprin_scenes import HINGED_OBJECT, box_args, built_model, pose

FAR = pose(translation=(0.0, 0.0, 10.0))  # an object far from everything else

# Every test here writes or reads OctoMap files through the build tree's test module.
pytestmark = pytest.mark.usefixtures("octomap_module")


@pytest.fixture(scope="module")
def empty_map(tmp_path_factory):
    return octomap_files.write(tmp_path_factory.mktemp("maps") / "empty.bt", np.zeros((0, 3)))


@pytest.fixture(scope="module")
def ur5_map(tmp_path_factory):
    """Voxels in front of the UR5, which some of its configurations reach."""
    rng = np.random.default_rng(5)
    points = rng.uniform((0.2, -0.4, 0.0), (0.6, 0.4, 0.6), (200, 3))
    return octomap_files.write(tmp_path_factory.mktemp("maps") / "ur5.bt", points, 0.05)


def run_threads(functions, seconds):
    """Runs each function(stop_event) in a thread of its own until `seconds` have passed; returns
    what each returned and re-raises the first exception a thread raised."""
    stop = threading.Event()
    outcomes = [None] * len(functions)
    errors = []

    def body(index, function):
        try:
            outcomes[index] = function(stop)
        except BaseException as error:  # noqa: BLE001 - handed to the main thread
            errors.append(error)
            stop.set()

    threads = [threading.Thread(target=body, args=(i, f)) for i, f in enumerate(functions)]
    for thread in threads:
        thread.start()
    stop.wait(seconds)
    stop.set()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return outcomes


def ur5_scene(ur5_map, model=None):
    model = model or built_model(UR5.urdf, UR5.package_dir, UR5.srdf)
    scene = Vesprin(model)
    scene.set_octomap(ur5_map, 0.005)
    scene.attach_collision_object("hand_box", "tool0", [], pose(translation=(0.0, 0.0, 0.1)),
                                  [0.05, 0.05, 0.05])
    return model, scene


def ur5_configurations(count=24, seed=11):
    rng = np.random.default_rng(seed)
    return [rng.uniform(-3.0, 3.0, 6) for _ in range(count)]


def querying(scene, configurations, expected):
    def loop(stop):
        rounds = 0
        while not stop.is_set() or rounds == 0:
            for q, names in zip(configurations, expected):
                assert scene.colliding_geometry_names(q) == names
                assert scene.is_robot_colliding(q) == bool(names)
            rounds += 1
        return rounds
    return loop


# --- the model changes after the OctoMap was set -----------------------------------------------

def test_frame_added_after_set_octomap_serves_as_parent(empty_map):
    model = built_model()
    scene = Vesprin(model)
    scene.set_octomap(empty_map, 0.0)
    assert scene.is_robot_colliding([0.0, 0.0]) is False
    # Many frames, so that the checker's data made before would be far too small for them.
    for index in range(40):
        model.add_frame("universe", f"extra_{index}", pose(translation=(5.0, 0.0, index)))
    model.add_frame("universe", "late", pose(translation=(0.0, 0.0, 0.3)))
    # A box around link1's cylinder, on the frame added last.
    scene.attach_collision_object(**box_args(name="late_box", parent_frame_name="late",
                                             bounding_box_size=[0.1, 0.1, 0.1]))
    assert scene.is_robot_colliding([0.0, 0.0]) is True
    assert scene.colliding_geometry_names([0.0, 0.0]) == [
        "link1_0", "attached/late_box/bounding_box"]


def test_rebuilt_model_is_queried_as_it_now_is(empty_map):
    model = built_model()
    scene = Vesprin(model)
    scene.set_octomap(empty_map, 0.03)
    assert scene.is_robot_colliding([0.0, 0.0]) is True  # base and link1 are 0.02 apart
    model.build_from_urdf(HINGED_OBJECT, "")  # a robot of one joint now
    with pytest.raises(ValueError) as error:
        scene.is_robot_colliding([0.0, 0.0])
    assert str(error.value) == "CollisionChecker: expected 1 generalized coordinates, got 2."
    # Pinocchio's own answer for the new robot: its plate and flap are 0.025 apart.
    reference = collision_reference(HINGED_OBJECT, margin=0.03)
    assert pin.computeCollisions(*reference, np.array([0.4]), True)
    assert scene.colliding_geometry_names([0.4]) == ["plate_0", "flap_0"]


# --- the interpreter lock ------------------------------------------------------------------------

def test_python_runs_during_a_query(empty_map):
    scene = Vesprin(built_model())
    scene.set_octomap(empty_map, 0.0)
    # Hundreds of objects on three frames: a query tests every pair of them (a tenth of a second
    # or more).
    for index in range(600):
        scene.attach_collision_object(**box_args(
            name=f"o{index:03d}", parent_frame_name=("universe", "base_link", "link1")[index % 3],
            parent_T_object=pose(translation=(2.0 + 0.001 * index, 0.0, 0.0)),
            bounding_box_size=[0.1, 0.1, 0.1]))
    outcome = {}
    query = threading.Thread(
        target=lambda: outcome.setdefault("names", scene.colliding_geometry_names([0.0, 0.0])))
    query.start()
    # The counting window starts once the query is under way and ends before it does: a query
    # that kept the interpreter lock would hold this thread until it had finished.
    time.sleep(0.01)
    counter = count_for(0.03)
    assert query.is_alive()
    query.join()
    assert len(outcome["names"]) == 600
    assert counter > 1000


# --- one scene, several threads ------------------------------------------------------------------

def test_two_threads_query_while_a_third_changes_the_scene(ur5_map):
    _, scene = ur5_scene(ur5_map)
    configurations = ur5_configurations()
    expected = [scene.colliding_geometry_names(q) for q in configurations]
    assert any(expected) and not all(expected)

    def changing(stop):
        changes = 0
        matrix = scene.allowed_collision_matrix
        while not stop.is_set():
            # None of these changes what the queries find: the object is far from everything,
            # and the matrix entries name nothing in the scene.
            scene.attach_collision_object(**box_args(name="far", parent_frame_name="base_link",
                                                     parent_T_object=FAR))
            matrix.set_entry("far", "nowhere")
            scene.set_attached_object_configuration("far", [])
            scene.get_geometries_from_vesprin(configurations[changes % len(configurations)])
            scene.detach_collision_object("far")
            matrix.set_entry("unrelated", "names", changes % 2 == 0)
            changes += 1
        return changes

    rounds = run_threads([querying(scene, configurations, expected),
                          querying(scene, configurations, expected), changing], 0.2)
    assert all(count > 0 for count in rounds)


def test_four_scenes_over_one_model_match_a_serial_run(ur5_map):
    model = built_model(UR5.urdf, UR5.package_dir, UR5.srdf)
    scenes = [ur5_scene(ur5_map, model)[1] for _ in range(4)]
    for index, scene in enumerate(scenes):  # each scene a little different
        scene.set_world_T_octomap(pose(translation=(0.0, 0.05 * index, 0.0)))
    configurations = ur5_configurations(seed=12)
    expected = [[scene.colliding_geometry_names(q) for q in configurations] for scene in scenes]
    rounds = run_threads([querying(scene, configurations, names)
                          for scene, names in zip(scenes, expected)], 0.2)
    assert all(count > 0 for count in rounds)


def test_exports_while_another_thread_attaches_and_detaches(ur5_map):
    _, scene = ur5_scene(ur5_map)
    q = ur5_configurations(1)[0]
    far = box_args(name="far", parent_frame_name="tool0", parent_T_object=FAR)
    without_far = [record.name for record in scene.get_geometries_from_vesprin(q)]
    scene.attach_collision_object(**far)
    with_far = [record.name for record in scene.get_geometries_from_vesprin(q)]
    scene.detach_collision_object("far")

    def exporting(stop):
        exports = 0
        while not stop.is_set() or exports == 0:
            names = [record.name for record in scene.get_geometries_from_vesprin(q)]
            assert names in (without_far, with_far)
            exports += 1
        return exports

    def changing(stop):
        changes = 0
        while not stop.is_set():
            scene.attach_collision_object(**far)
            scene.detach_collision_object("far")
            changes += 1
        return changes

    counts = run_threads([exporting] * 4 + [changing], 0.2)
    assert all(count > 0 for count in counts)


@pytest.mark.parametrize("method", ["get_geometries_from_vesprin", "colliding_geometry_names"])
def test_model_grows_while_other_threads_read_it(ur5_map, method):
    model, scene = ur5_scene(ur5_map)
    configurations = ur5_configurations(seed=13)
    expected = [getattr(scene, method)(q) for q in configurations]
    if method == "get_geometries_from_vesprin":
        expected = [[(r.name, r.world_T_geometry.tobytes()) for r in records]
                    for records in expected]

    def reading(stop):
        reads = 0
        while not stop.is_set() or reads == 0:
            for q, answer in zip(configurations, expected):
                result = getattr(scene, method)(q)
                if method == "get_geometries_from_vesprin":
                    result = [(r.name, r.world_T_geometry.tobytes()) for r in result]
                assert result == answer
            reads += 1
        return reads

    def growing(stop):
        added = 0
        while not stop.is_set() and added < 2000:
            model.add_frame("tool0", f"grown_{added}", pose(translation=(0.0, 0.0, 0.01)))
            added += 1
        return added

    counts = run_threads([reading, reading, growing], 0.2)
    assert all(count > 0 for count in counts)


def test_model_rebuilt_while_another_thread_queries(ur5_map):
    model, scene = ur5_scene(ur5_map)
    configurations = ur5_configurations(seed=14)
    expected = [scene.colliding_geometry_names(q) for q in configurations]

    def rebuilding(stop):
        builds = 0
        while not stop.is_set():
            model.build_from_urdf(UR5.urdf, UR5.package_dir, UR5.srdf)
            builds += 1
        return builds

    counts = run_threads([querying(scene, configurations, expected), rebuilding], 0.2)
    assert all(count > 0 for count in counts)
