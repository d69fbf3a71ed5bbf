"""Collision scene on the Panda, per call, next to the same work through Pinocchio's and Coal's own
Python bindings in the same run. Ratios = _vesprin time / bindings time (below 1: _vesprin faster).

is_robot_colliding: collision-free and colliding configurations, with an empty OctoMap and with
octrees of about 10^3 and 10^5 occupied voxels (blocks in front of the robot). The bindings
route is computeCollisions over the SRDF-thinned pairs (stopping at the first), then Coal's
collide of every robot geometry against an octree of the same voxels, stopping at the first.
Target: at least as fast as the bindings on every row, under 100 us for the collision-free Panda
with the empty map.

get_geometries_from_vesprin with two attached objects (a box on the hand and a hinged URDF object
on link 7) next to the same placements through Pinocchio's bindings; both sides make fresh
Pinocchio data for every call, as the export does.

Lock waits of the model under four query threads: four scenes over one Panda model, each with a
floor map (and, in a second round, 40 crates far from everything, which make each query about
ten times longer), each queried without pause by a thread of its own (colliding_geometry_names
at the zero configuration); meanwhile the main thread times forward_kinematics, add_frame and
build_from_urdf on that model (median and max of the waits), next to the same call with no
query running. Target: no call waits for more than the queries already running (a few
milliseconds), where a lock that lets readers overtake a waiting writer gave waits of seconds.

The OctoMap files are made by the test-only _octomap_files module of the build tree."""

import pathlib
import statistics
import sys
import tempfile
import threading
import time

import coal
import numpy as np
import pinocchio as pin

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))  # the project root, for tools/

import talmuir  # noqa: E402
from _vesprin import Vesprin  # noqa: E402
from timing import parse_arguments, per_call_seconds, ratio_legend  # noqa: E402
from tools import octomap_files  # noqa: E402
from tools.pinocchio_reference import collision_reference  # noqa: E402
from tools.robots import DATA_DIR, PANDA  # noqa: E402

HINGED_OBJECT = str(DATA_DIR / "hinged_object.urdf")
HAND_T_BOX = np.eye(4)
HAND_T_BOX[2, 3] = 0.1
LINK7_T_OBJECT = np.eye(4)
LINK7_T_OBJECT[0, 3] = 0.05
MARGIN = 0.005


def checkerboard(lower, upper, resolution):
    """Centres of every other voxel of a block, as on a 3-D chessboard: no eight siblings are all
    occupied, so the octree keeps every voxel as a leaf of its own."""
    axes = [np.arange(lo + resolution / 2, hi, resolution) for lo, hi in zip(lower, upper)]
    grid = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1)
    indices = np.indices(grid.shape[:3]).sum(axis=0)
    return grid[indices % 2 == 0].reshape(-1, 3)


# Voxel blocks in front of the robot, which part of its reach runs into.
MAPS = {
    "empty map": (np.zeros((0, 3)), 0.05),
    "~1e3 voxels": (checkerboard((0.4, -0.25, 0.3), (0.52, 0.25, 0.58), 0.02), 0.02),
    "~1e5 voxels": (checkerboard((0.4, -0.5, 0.0), (0.6, 0.5, 1.0), 0.01), 0.01),
}


def bindings_route(octree_points, resolution):
    """is_robot_colliding through Pinocchio's and Coal's own Python bindings."""
    model, data, geometry, geometry_data = collision_reference(PANDA.urdf, PANDA.package_dir,
                                                               PANDA.srdf, MARGIN)
    octree = coal.makeOctree(octree_points, resolution)
    identity = coal.Transform3s()
    request = coal.CollisionRequest()
    request.security_margin = MARGIN
    shapes = [g.geometry for g in geometry.geometryObjects]

    def colliding(q):
        if pin.computeCollisions(model, data, geometry, geometry_data, q, True):
            return True
        for shape, placement in zip(shapes, geometry_data.oMg):
            result = coal.CollisionResult()
            coal.collide(shape, coal.Transform3s(placement.rotation, placement.translation),
                         octree, identity, request, result)
            if result.isCollision():
                return True
        return False

    return model, colliding


def collision_rows(model, count, directory):
    rng = np.random.default_rng(1)
    reference = pin.buildModelFromUrdf(PANDA.urdf)
    draws = [rng.uniform(reference.lowerPositionLimit, reference.upperPositionLimit)
             for _ in range(max(40 * count, 1000))]
    for label, (points, resolution) in MAPS.items():
        scene = Vesprin(model)
        scene.set_octomap(octomap_files.write(pathlib.Path(directory) / "map.bt", points,
                                              resolution), MARGIN)
        _, bindings = bindings_route(points, resolution)
        free = [q for q in draws if not scene.is_robot_colliding(q)][:count]
        colliding = [q for q in draws if scene.is_robot_colliding(q)][:count]
        for kind, configurations in (("free", free), ("colliding", colliding)):
            assert configurations, f"no {kind} configuration drawn for {label}"
            assert all(bindings(q) == (kind == "colliding") for q in configurations)
            ours = per_call_seconds(scene.is_robot_colliding, configurations)
            theirs = per_call_seconds(bindings, configurations)
            print(f"  is_robot_colliding {label:12} {kind:9} ({len(points):6} voxels)"
                  f"  _vesprin {ours * 1e6:8.1f} us   bindings {theirs * 1e6:8.1f} us"
                  f"   ratio {ours / theirs:5.2f}")


def export_rows(model, count):
    scene = Vesprin(model)
    scene.attach_collision_object("box", "panda_hand", [], HAND_T_BOX, [0.05, 0.05, 0.1])
    scene.attach_collision_object("hinge", "panda_link7", [], LINK7_T_OBJECT, HINGED_OBJECT, "",
                                  [0.3])

    robot = pin.buildModelFromUrdf(PANDA.urdf)
    robot_geometry = pin.buildGeomFromUrdf(robot, PANDA.urdf, pin.COLLISION,
                                           package_dirs=[PANDA.package_dir])
    hinge = pin.buildModelFromUrdf(HINGED_OBJECT)
    hinge_geometry = pin.buildGeomFromUrdf(hinge, HINGED_OBJECT, pin.COLLISION)
    hand_id, link7_id = robot.getFrameId("panda_hand"), robot.getFrameId("panda_link7")
    box_in_hand, object_in_link7 = pin.SE3(HAND_T_BOX), pin.SE3(LINK7_T_OBJECT)
    hinge_q = np.array([0.3])

    def pinocchio_placements(q, with_vertices=False):
        data, geometry_data = robot.createData(), robot_geometry.createData()
        pin.framesForwardKinematics(robot, data, q)
        pin.updateGeometryPlacements(robot, data, robot_geometry, geometry_data)
        placements = [m.homogeneous for m in geometry_data.oMg]
        placements.append((data.oMf[hand_id] * box_in_hand).homogeneous)
        hinge_data, hinge_geometry_data = hinge.createData(), hinge_geometry.createData()
        pin.updateGeometryPlacements(hinge, hinge_data, hinge_geometry, hinge_geometry_data,
                                     hinge_q)
        world_T_object = data.oMf[link7_id] * object_in_link7
        placements += [(world_T_object * m).homogeneous for m in hinge_geometry_data.oMg]
        if with_vertices:
            for geometry in robot_geometry.geometryObjects:
                if hasattr(geometry.geometry, "vertices"):
                    geometry.geometry.vertices()
        return placements

    rng = np.random.default_rng(1)
    configurations = [rng.uniform(robot.lowerPositionLimit, robot.upperPositionLimit)
                      for _ in range(count)]
    records = scene.get_geometries_from_vesprin(configurations[0])
    reference = pinocchio_placements(configurations[0])
    worst = max(np.abs(r.world_T_geometry - p).max() for r, p in zip(records, reference))

    ours = per_call_seconds(scene.get_geometries_from_vesprin, configurations)
    placements = per_call_seconds(pinocchio_placements, configurations)
    with_vertices = per_call_seconds(lambda q: pinocchio_placements(q, True), configurations)
    data_seconds = per_call_seconds(lambda q: robot.createData(), configurations)
    vertices = sum(r.vertices.shape[0] for r in records)

    print(f"Export: {len(records)} geometries ({vertices} mesh vertices), two attached objects; "
          f"largest placement difference {worst:.1e}")
    print(f"  _vesprin get_geometries_from_vesprin        {ours * 1e6:9.1f} us/call")
    print(f"  pinocchio placements only                   {placements * 1e6:9.1f} us/call"
          f"   ratio {ours / placements:5.2f}")
    print(f"  pinocchio placements + mesh vertex arrays   {with_vertices * 1e6:9.1f} us/call"
          f"   ratio {ours / with_vertices:5.2f}")
    print(f"  of which building a fresh pinocchio Data   {data_seconds * 1e6:9.1f} us/call")


# A floor of 5 mm voxels, 1 m by 1 m, just under the robot's base.
FLOOR_RESOLUTION = 0.005
QUERY_THREADS = 4


def floor_points():
    axis = np.arange(-0.5, 0.5, FLOOR_RESOLUTION) + FLOOR_RESOLUTION / 2
    return np.array([(x, y, -FLOOR_RESOLUTION / 2) for x in axis for y in axis])


def model_calls(model):
    """The timed calls of the model, each a function of the call's index."""
    q = np.zeros(model.nq())
    hand_T_tcp = np.eye(4)
    return {
        "forward_kinematics": lambda index: model.forward_kinematics(q, "panda_hand"),
        "add_frame": lambda index: model.add_frame("panda_hand", f"tcp_{index}", hand_T_tcp),
        "build_from_urdf": lambda index: model.build_from_urdf(PANDA.urdf, PANDA.package_dir,
                                                               PANDA.srdf, MARGIN),
    }


def timed_calls(call, count, offset):
    seconds = []
    for index in range(count):
        start = time.perf_counter()
        call(offset + index)
        seconds.append(time.perf_counter() - start)
    return seconds


def attach_crates(scene, count):
    """Boxes 0.5 m apart, 5 m from the robot, on the two frames that every build of the Panda
    keeps fixed in the world: each query tests them against the robot and against each other."""
    for index in range(count):
        world_T_crate = np.eye(4)
        world_T_crate[:3, 3] = (5.0 + 0.5 * (index % 8), 0.5 * (index // 8), 5.0)
        scene.attach_collision_object(f"crate_{index}", ("universe", "panda_link0")[index % 2],
                                      [], world_T_crate, [0.1, 0.1, 0.1])


def lock_wait_rows(count, directory, crates):
    path = octomap_files.write(pathlib.Path(directory) / "floor.bt", floor_points(),
                               FLOOR_RESOLUTION)
    model = talmuir.KinematicModel()
    model.build_from_urdf(PANDA.urdf, PANDA.package_dir, PANDA.srdf, MARGIN)
    scenes = [Vesprin(model) for _ in range(QUERY_THREADS)]
    for scene in scenes:
        scene.set_octomap(path, MARGIN)
        attach_crates(scene, crates)
    q = np.zeros(model.nq())
    query_seconds = per_call_seconds(scenes[0].colliding_geometry_names, [q] * 20)

    alone = {name: timed_calls(call, count, 0) for name, call in model_calls(model).items()}

    stop = threading.Event()
    running = [threading.Event() for _ in scenes]

    def querying(scene, started):
        # Ends a run whose calls are starved, so that the script finishes and shows the waits.
        deadline = time.monotonic() + 60.0
        while not stop.is_set() and time.monotonic() < deadline:
            scene.colliding_geometry_names(q)
            started.set()

    threads = [threading.Thread(target=querying, args=(scene, started), daemon=True)
               for scene, started in zip(scenes, running)]
    for thread in threads:
        thread.start()
    try:
        for started in running:
            started.wait()
        waits = {name: timed_calls(call, count, count)
                 for name, call in model_calls(model).items()}
    finally:
        stop.set()
        for thread in threads:
            thread.join()

    print(f"Model calls under {QUERY_THREADS} query threads (scenes over one Panda model, "
          f"floor of {len(floor_points())} voxels, {crates} crates; one query "
          f"{query_seconds * 1e6:.0f} us alone)")
    for name in alone:
        print(f"  {name:18}  alone median {statistics.median(alone[name]) * 1e3:8.3f} ms"
              f"   under queries median {statistics.median(waits[name]) * 1e3:8.3f} ms"
              f"  max {max(waits[name]) * 1e3:8.3f} ms")


def main():
    arguments = parse_arguments(__doc__.splitlines()[0])
    model = talmuir.KinematicModel()
    model.build_from_urdf(PANDA.urdf, PANDA.package_dir, PANDA.srdf)
    print(f"Panda, collision margin {MARGIN} m")
    print(ratio_legend("_vesprin", "the bindings"))
    with tempfile.TemporaryDirectory() as directory:
        collision_rows(model, 5 if arguments.quick else 200, directory)
    export_rows(model, 5 if arguments.quick else 200)
    with tempfile.TemporaryDirectory() as directory:
        for crates in (0, 40):
            lock_wait_rows(2 if arguments.quick else 20, directory, crates)


if __name__ == "__main__":
    main()
