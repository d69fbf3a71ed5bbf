"""Demo step: the collision scene (_vesprin) on the UR5: an OctoMap with an obstacle in front of
the robot, a box attached to the tool, a collision-free and a colliding configuration, and the
geometries that collide.

The OctoMap file examples/data/ur5_obstacle.bt holds the voxels of obstacle_points() at
OBSTACLE_RESOLUTION in OctoMap's binary format; the tests rebuild it with the OctoMap library and
check that it is still the same file."""

import pathlib
import sys

import numpy as np

import talmuir
from _vesprin import Vesprin

OBSTACLE_MAP = pathlib.Path(__file__).resolve().parent / "data" / "ur5_obstacle.bt"
# A wall of voxels 0.7 m in front of the robot: 0.1 m thick, 0.5 m wide and high.
OBSTACLE_LOWER, OBSTACLE_UPPER, OBSTACLE_RESOLUTION = (0.7, -0.1, 0.0), (0.8, 0.4, 0.5), 0.025

# The box rides 0.07 m ahead of the tool flange; it may touch the last link it is mounted on.
TOOL_T_BOX = np.array([[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.07],
                       [0.0, 0.0, 0.0, 1.0]])
BOX_SIZE = [0.06, 0.06, 0.12]
CONFIGURATIONS = {
    "lifted": np.array([0.0, -1.5, 1.5, -0.3, 1.4, 0.0]),
    "reaching": np.array([0.0, -1.2, 1.5, -0.3, 1.4, 0.0]),  # the box pokes into the wall
}


def obstacle_points():
    """Centre of every voxel of the wall."""
    axes = [np.arange(lo + OBSTACLE_RESOLUTION / 2, hi, OBSTACLE_RESOLUTION)
            for lo, hi in zip(OBSTACLE_LOWER, OBSTACLE_UPPER)]
    return np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3)


def collision_step(model, tool_frame="tool0"):
    print("\n== Collision scene (_vesprin)")
    scene = Vesprin(model)
    scene.set_octomap(str(OBSTACLE_MAP), collision_margin=0.005)
    print(f"OctoMap: {scene.octomap_size} nodes at {scene.octomap_resolution} m")
    names = scene.attach_collision_object("tool_box", tool_frame, ["wrist_3_link"], TOOL_T_BOX,
                                          BOX_SIZE)
    print(f"attached to {tool_frame}:", ", ".join(names))
    for name, q in CONFIGURATIONS.items():
        print(f"{name}: q = {q}")
        print("  colliding:", scene.is_robot_colliding(q))
        print("  colliding geometries:", scene.colliding_geometry_names(q))
    return scene


def main():
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))  # the project root
    from tools.robots import UR5  # locates the robot descriptions installed by the set-up

    np.set_printoptions(precision=4, suppress=True)
    model = talmuir.KinematicModel()
    model.build_from_urdf(UR5.urdf, UR5.package_dir, UR5.srdf)
    collision_step(model, UR5.tool_frame)


if __name__ == "__main__":
    main()
