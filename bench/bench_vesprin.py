"""Scene geometry export on the Panda with two attached objects (a box on the hand and a hinged
URDF object on link 7), per call, next to the same placements computed through Pinocchio's own
Python bindings. Both sides make fresh Pinocchio data for every call, as the export does, so that
no call sees placements left by another."""

import pathlib
import statistics
import sys
import time

import numpy as np
import pinocchio as pin

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))  # the project root, for tools/

import talmuir  # noqa: E402
from _vesprin import Vesprin  # noqa: E402
from tools.robots import DATA_DIR, PANDA  # noqa: E402

HINGED_OBJECT = str(DATA_DIR / "hinged_object.urdf")
HAND_T_BOX = np.eye(4)
HAND_T_BOX[2, 3] = 0.1
LINK7_T_OBJECT = np.eye(4)
LINK7_T_OBJECT[0, 3] = 0.05


def per_call_seconds(call, configurations, rounds=7):
    """Median over rounds of the mean time of one call over all configurations."""
    call(configurations[0])
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for q in configurations:
            call(q)
        times.append((time.perf_counter() - start) / len(configurations))
    return statistics.median(times)


def main():
    model = talmuir.KinematicModel()
    model.build_from_urdf(PANDA.urdf, PANDA.package_dir, PANDA.srdf)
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
                      for _ in range(200)]
    records = scene.get_geometries_from_vesprin(configurations[0])
    reference = pinocchio_placements(configurations[0])
    worst = max(np.abs(r.world_T_geometry - p).max() for r, p in zip(records, reference))

    ours = per_call_seconds(scene.get_geometries_from_vesprin, configurations)
    placements = per_call_seconds(pinocchio_placements, configurations)
    with_vertices = per_call_seconds(lambda q: pinocchio_placements(q, True), configurations)
    data_seconds = per_call_seconds(lambda q: robot.createData(), configurations)
    vertices = sum(r.vertices.shape[0] for r in records)

    print(f"Panda, {len(records)} geometries ({vertices} mesh vertices), two attached objects; "
          f"largest placement difference {worst:.1e}")
    print(f"  _vesprin get_geometries_from_vesprin        {ours * 1e6:9.1f} us/call")
    print(f"  pinocchio placements only                   {placements * 1e6:9.1f} us/call"
          f"   ratio {placements / ours:5.2f}x")
    print(f"  pinocchio placements + mesh vertex arrays   {with_vertices * 1e6:9.1f} us/call"
          f"   ratio {with_vertices / ours:5.2f}x")
    print("  (ratio = pinocchio time / _vesprin time; above 1 means _vesprin is faster)")
    print(f"  of which building a fresh pinocchio Data   {data_seconds * 1e6:9.1f} us/call")


if __name__ == "__main__":
    main()
