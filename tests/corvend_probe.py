"""Loads the test-only module that reaches inside a Corvend (built next to the C++ tests)."""

import importlib
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def load():
    """Returns the _corvend_probe module, or skips the calling test when no build tree has it."""
    import _corvend

    module_dir = pathlib.Path(_corvend.__file__).resolve().parent
    trees = sorted(ROOT.glob("build/*/test_python"), key=lambda p: p.stat().st_mtime, reverse=True)
    for directory in [module_dir.parent / "test_python", *trees]:
        if any(directory.glob("_corvend_probe*.so")):
            if str(directory) not in sys.path:
                sys.path.insert(0, str(directory))
            return importlib.import_module("_corvend_probe")
    pytest.skip("the _corvend_probe test module was not built")
