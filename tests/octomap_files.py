"""OctoMap files for the collision tests, made by the test-only _octomap_files module over the
OctoMap library (built next to the C++ tests): points become occupied voxels."""

import importlib
import pathlib
import sys

import numpy as np

import build_tree


def load():
    """Returns the _octomap_files module; skips the calling test when no build tree has it (fails
    it where a build tree is required)."""
    import _vesprin

    module_dir = pathlib.Path(_vesprin.__file__).resolve().parent
    candidates = [module_dir.parent / "test_python"]
    candidates += [tree / "test_python" for tree in build_tree.trees("test_python")]
    for directory in candidates:
        if any(directory.glob("_octomap_files*.so")):
            if str(directory) not in sys.path:
                sys.path.insert(0, str(directory))
            return importlib.import_module("_octomap_files")
    build_tree.missing("the _octomap_files test module was not built")


def write(path, points, resolution=0.02):
    """A binary OctoMap at `path` with an occupied voxel at each point; returns the path as str."""
    points = np.asarray(points, dtype=float).reshape(-1, 3)
    load().write_binary(str(path), points, resolution)
    return str(path)


def voxel_centre(point, resolution):
    """Centre of the voxel that holds `point` (voxels span [k r, (k + 1) r) on each axis)."""
    return (np.floor(np.asarray(point, dtype=float) / resolution) + 0.5) * resolution
