"""Where the build tree of the modules is, for what needs more than the modules themselves: the
C++ test executables and the test-only modules (_corvend_probe, _octomap_files) that the build
puts in test_python/, never installed."""

import importlib
import importlib.util
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def trees(marker):
    """Build trees under build/ that hold `marker` (a glob), newest first: the set-up's
    build/<wheel tag> and a developer's build/dev, whichever exist."""
    found = {p.parent for p in ROOT.glob(f"build/*/{marker}")}
    return sorted(found, key=lambda p: p.stat().st_mtime, reverse=True)


def import_test_module(name):
    """Imports the test-only module `name` from the build tree whose modules are the ones
    imported (a developer's build on PYTHONPATH), else from the newest build tree that has it.
    Raises ModuleNotFoundError when none has it."""
    candidates = []
    spec = importlib.util.find_spec("talmuir")
    if spec is not None and spec.origin:
        candidates.append(pathlib.Path(spec.origin).resolve().parent.parent / "test_python")
    candidates += [tree / "test_python" for tree in trees("test_python")]
    for directory in candidates:
        if any(directory.glob(f"{name}*.so")):
            if str(directory) not in sys.path:
                sys.path.insert(0, str(directory))
            return importlib.import_module(name)
    raise ModuleNotFoundError(f"the {name} test module was not built (no build tree has it)",
                              name=name)
