"""Which build tree the C++ tests and the test-only modules come from: the one that built the
imported modules, not whichever tree was configured last."""

import importlib.machinery
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import requires_build_tree
from tools import build_tree

ROOT = build_tree.ROOT

SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]


def fake_tree(root, name, test_passes, configured_at):
    """A configured build tree under root/build/ with one C++ test, which passes or fails, and a
    stand-in talmuir in its python/ (found by the import machinery, never loaded)."""
    tree = root / "build" / name
    (tree / "python").mkdir(parents=True)
    (tree / "CMakeCache.txt").write_text("")
    (tree / "python" / f"talmuir{SUFFIX}").write_bytes(b"")
    outcome = "pass" if test_passes else f"raise SystemExit('the C++ test of {name} failed')"
    (tree / "CTestTestfile.cmake").write_text(
        f'add_test([=[{name}_check]=] "{sys.executable}" "-c" "{outcome}")\n')
    for path in (tree / "CTestTestfile.cmake", tree):
        os.utime(path, (configured_at, configured_at))
    return tree


def project_copy(root):
    """The files tests/test_cpp.py runs with: itself, the helper modules of tests/ and tools/."""
    (root / "tests").mkdir()
    for helper in (ROOT / "tests").glob("*.py"):
        if not helper.name.startswith("test_") and helper.name != "conftest.py":
            shutil.copy(helper, root / "tests")
    shutil.copy(ROOT / "tests" / "test_cpp.py", root / "tests")
    shutil.copytree(ROOT / "tools", root / "tools", ignore=shutil.ignore_patterns("__pycache__"))
    (root / "pytest.ini").write_text("[pytest]\n")


@pytest.mark.parametrize("imported_passes", [False, True], ids=["imported-fails",
                                                                "imported-passes"])
def test_cpp_tests_run_in_the_tree_of_the_imported_modules(tmp_path, imported_passes):
    """build/dev's modules are imported; build/setup was configured after it, and its C++ test
    gives the opposite verdict. The outcome must be build/dev's, and the output must say so."""
    if shutil.which("ctest") is None:
        requires_build_tree.missing("ctest is not installed")
    project_copy(tmp_path)
    imported = fake_tree(tmp_path, "dev", imported_passes, configured_at=1_000_000_000)
    fake_tree(tmp_path, "setup", not imported_passes, configured_at=1_000_000_600)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(imported / "python"), str(tmp_path)]))
    run = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-rA",
                          "tests/test_cpp.py"], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=120)
    output = run.stdout + run.stderr
    assert run.returncode == (0 if imported_passes else 1), output
    assert "test_cpp_suites_pass[build/dev]" in output, output
    assert f"C++ tests of {imported}" in output, output
    if not imported_passes:
        assert "the C++ test of dev failed" in output, output
    assert "setup_check" not in output, output


def module_file(name):
    spec = importlib.util.find_spec(name)
    return pathlib.Path(spec.origin)


def test_an_installed_module_is_traced_to_the_tree_that_built_it(tmp_path):
    """An installed module lies outside every tree (site-packages) and is stripped: the tree
    whose python/ holds the same build is the one, however old."""
    talmuir, other = module_file("talmuir"), module_file("ombrel")
    assert build_tree.gnu_build_id(talmuir)
    assert build_tree.gnu_build_id(talmuir) != build_tree.gnu_build_id(other)
    built_it = fake_tree(tmp_path, "wheel", True, configured_at=1_000_000_000)
    shutil.copy(talmuir, built_it / "python" / f"talmuir{SUFFIX}")
    newer = fake_tree(tmp_path, "dev", True, configured_at=1_000_000_600)
    shutil.copy(other, newer / "python" / f"talmuir{SUFFIX}")

    installed = tmp_path / "site-packages" / f"talmuir{SUFFIX}"
    installed.parent.mkdir()
    shutil.copy(talmuir, installed)
    if shutil.which("strip"):
        subprocess.run(["strip", str(installed)], check=True)
    assert build_tree.tree_of_module(installed, tmp_path) == built_it
    shutil.copy(other, installed)
    assert build_tree.tree_of_module(installed, tmp_path) == newer
    # Built by none of them: no tree, rather than the newest.
    shutil.copy(module_file("_vesprin"), installed)
    assert build_tree.tree_of_module(installed, tmp_path) is None
