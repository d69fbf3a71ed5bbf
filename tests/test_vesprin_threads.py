"""The scene under threads and a changing model: queries release the interpreter lock, one scene
serves one query at a time while other threads change it, scenes over one model run side by side,
the model's own calls are not starved by queries of scenes over it, and frames added to the model
(or a new build) after the OctoMap was set are picked up."""

import threading
import time

import coal
import numpy as np
import pinocchio as pin
import pytest

from _vesprin import Vesprin
from tools import octomap_files
from tools.pinocchio_reference import collision_reference
from interpreter_lock import count_for
from tools.robots import PANDA, UR5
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


# --- the model's own calls while scenes over it are queried --------------------------------------

# A floor of voxels 2 cm under the Panda's base, which some of its reach runs into, and crates on
# racks far from the robot, the floor and each other: every query also tests each crate against
# the robot and the other crates (about a millisecond a query), but no crate ever collides.
FLOOR_RESOLUTION = 0.02
FLOOR_MARGIN = 0.005
RACK_COUNT = 40


def world_T_rack(index):
    return pose(translation=(5.0 + 0.5 * (index % 8), 0.5 * (index // 8), 5.0))


@pytest.fixture(scope="module")
def panda_floor(tmp_path_factory):
    axis = np.arange(-0.6, 0.6, FLOOR_RESOLUTION) + FLOOR_RESOLUTION / 2
    points = np.array([(x, y, -0.03) for x in axis for y in axis])
    path = octomap_files.write(tmp_path_factory.mktemp("maps") / "floor.bt", points,
                               FLOOR_RESOLUTION)
    return path, points


def floor_reference(points):
    """Colliding names as Pinocchio's and Coal's own bindings find them (every self-colliding
    pair in pair order, then every robot geometry that touches the floor, each name once), and
    whether any geometry touches the floor."""
    model, data, geometry, geometry_data = collision_reference(
        PANDA.urdf, PANDA.package_dir, PANDA.srdf, FLOOR_MARGIN)
    octree = coal.makeOctree(points, FLOOR_RESOLUTION)
    request = coal.CollisionRequest()
    request.security_margin = FLOOR_MARGIN
    request.num_max_contacts = 1

    def answer(q):
        pin.computeCollisions(model, data, geometry, geometry_data, q, False)  # places geometries
        names = []
        for index, pair in enumerate(geometry.collisionPairs):
            if geometry_data.collisionResults[index].isCollision():
                names += [geometry.geometryObjects[i].name for i in (pair.first, pair.second)]
        on_floor = []
        for geometry_object, placement in zip(geometry.geometryObjects, geometry_data.oMg):
            result = coal.CollisionResult()
            coal.collide(geometry_object.geometry,
                         coal.Transform3s(placement.rotation, placement.translation), octree,
                         coal.Transform3s(), request, result)
            if result.isCollision():
                on_floor.append(geometry_object.name)
        return list(dict.fromkeys(names + on_floor)), bool(on_floor)

    return model, answer


def test_model_calls_are_not_starved_by_queries_of_four_scenes_over_it(panda_floor):
    path, points = panda_floor
    model = built_model(PANDA.urdf, PANDA.package_dir, PANDA.srdf)
    for index in range(RACK_COUNT):
        model.add_frame("universe", f"rack_{index}", world_T_rack(index))
    scenes = [Vesprin(model) for _ in range(4)]
    for scene in scenes:
        scene.set_octomap(path, FLOOR_MARGIN)
        for index in range(RACK_COUNT):
            scene.attach_collision_object(f"crate_{index}", f"rack_{index}", [], np.eye(4),
                                          [0.1, 0.1, 0.1])

    # Configurations of each kind, chosen by the reference alone.
    reference_model, reference = floor_reference(points)
    rng = np.random.default_rng(21)
    by_kind = {"free": [], "self": [], "floor": []}
    for _ in range(2000):
        q = rng.uniform(reference_model.lowerPositionLimit, reference_model.upperPositionLimit)
        names, on_floor = reference(q)
        kind = "floor" if on_floor else "self" if names else "free"
        if len(by_kind[kind]) < 3:
            by_kind[kind].append((q, names))
        if all(len(found) == 3 for found in by_kind.values()):
            break
    cases = [case for found in by_kind.values() for case in found]
    assert len(cases) == 9, {kind: len(found) for kind, found in by_kind.items()}

    stop = threading.Event()
    running = [threading.Event() for _ in scenes]
    errors = []

    def querying(scene, running):
        # The deadline only ends a run whose model calls are starved, so that it fails instead
        # of hanging; a sound run stops long before.
        deadline = time.monotonic() + 60.0
        try:
            while not stop.is_set() and time.monotonic() < deadline:
                for q, names in cases:
                    assert scene.colliding_geometry_names(q) == names
                    running.set()
        except BaseException as error:  # noqa: BLE001 - handed to the main thread
            errors.append(error)
            running.set()

    threads = [threading.Thread(target=querying, args=(scene, event))
               for scene, event in zip(scenes, running)]
    for thread in threads:
        thread.start()
    waits = []
    poses = []
    try:
        for event in running:
            assert event.wait(60.0), "a query thread never completed a query"
        for index in range(6):
            q = cases[index][0]
            start = time.perf_counter()
            poses.append((q, model.forward_kinematics(q, "panda_hand")))
            waits.append(("forward_kinematics", time.perf_counter() - start))
            hand_T_tcp = pose(translation=(0.0, 0.0, 0.01 * index))
            start = time.perf_counter()
            model.add_frame("panda_hand", f"tcp_{index}", hand_T_tcp)
            waits.append(("add_frame", time.perf_counter() - start))
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    if errors:
        raise errors[0]
    assert max(seconds for _, seconds in waits) < 0.1, waits

    # Answers afterwards: the scenes still match the reference, the model's poses Pinocchio's.
    for scene in scenes:
        for q, names in cases:
            assert scene.colliding_geometry_names(q) == names
    data = reference_model.createData()
    hand = reference_model.getFrameId("panda_hand")
    for q, world_T_hand in poses:
        pin.framesForwardKinematics(reference_model, data, q)
        np.testing.assert_allclose(world_T_hand, data.oMf[hand].homogeneous, atol=1e-12)
    q = cases[0][0]
    pin.framesForwardKinematics(reference_model, data, q)
    for index in range(6):
        expected = data.oMf[hand].homogeneous @ pose(translation=(0.0, 0.0, 0.01 * index))
        np.testing.assert_allclose(model.forward_kinematics(q, f"tcp_{index}"), expected,
                                   atol=1e-12)
