"""Loads the test-only module that reaches inside a Corvend (built next to the C++ tests)."""

import importlib
import pathlib
import sys

import build_tree


def load():
    """Returns the _corvend_probe module; skips the calling test when no build tree has it (fails
    it where a build tree is required)."""
    import _corvend

    module_dir = pathlib.Path(_corvend.__file__).resolve().parent
    candidates = [module_dir.parent / "test_python"]
    candidates += [tree / "test_python" for tree in build_tree.trees("test_python")]
    for directory in candidates:
        if any(directory.glob("_corvend_probe*.so")):
            if str(directory) not in sys.path:
                sys.path.insert(0, str(directory))
            return importlib.import_module("_corvend_probe")
    build_tree.missing("the _corvend_probe test module was not built")
