"""Runs the C++ tests of the build tree whose modules the suite imports (build/dev when
PYTHONPATH points into it, the set-up's tree for the installed modules); the test id and every
message name that tree."""

import importlib.util
import pathlib
import shutil
import subprocess

import pytest

import requires_build_tree
from tools.build_tree import ROOT, imported_modules_tree


def shown(path):
    """`path` relative to the project root where it lies inside it."""
    path = pathlib.Path(path)
    return str(path.relative_to(ROOT)) if path.is_relative_to(ROOT) else str(path)


TREE = imported_modules_tree()


@pytest.mark.parametrize("tree", [TREE], ids=[shown(TREE) if TREE else "no-build-tree"])
def test_cpp_suites_pass(tree):
    if tree is None:
        spec = importlib.util.find_spec("talmuir")
        origin = spec.origin if spec is not None else None
        requires_build_tree.missing(
            f"no build tree in {ROOT / 'build'}/ built the imported talmuir "
            f"({origin or 'not found'}); run scripts/setup.sh, or put a build tree's python/ "
            "on PYTHONPATH")
    if shutil.which("ctest") is None:
        requires_build_tree.missing("ctest is not installed")
    if not (tree / "CTestTestfile.cmake").is_file():
        requires_build_tree.missing(f"{shown(tree)} has no C++ tests (TARVEX_BUILD_CPP_TESTS off)")
    listed = subprocess.run(["ctest", "--test-dir", str(tree), "-N"], capture_output=True,
                            text=True, check=True)
    if "Total Tests: 0" in listed.stdout:
        requires_build_tree.missing(f"no C++ tests registered in {shown(tree)}")
    print(f"C++ tests of {tree}")
    run = subprocess.run(["ctest", "--test-dir", str(tree), "--output-on-failure"],
                         capture_output=True, text=True)
    assert run.returncode == 0, f"C++ tests of {tree} failed:\n{run.stdout}{run.stderr}"
