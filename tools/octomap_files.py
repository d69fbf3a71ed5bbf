"""OctoMap files for the collision tests and benchmarks, made by the test-only _octomap_files
module over the OctoMap library (built next to the C++ tests): points become occupied voxels."""

import numpy as np

from tools.build_tree import import_test_module


def load():
    """The _octomap_files module; ModuleNotFoundError when no build tree has it."""
    return import_test_module("_octomap_files")


def write(path, points, resolution=0.02):
    """A binary OctoMap at `path` with an occupied voxel at each point; returns the path as str."""
    points = np.asarray(points, dtype=float).reshape(-1, 3)
    load().write_binary(str(path), points, resolution)
    return str(path)


def voxel_centre(point, resolution):
    """Centre of the voxel that holds `point` (voxels span [k r, (k + 1) r) on each axis)."""
    return (np.floor(np.asarray(point, dtype=float) / resolution) + 0.5) * resolution
