"""Runs the C++ tests that the build compiled next to the modules."""

import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _build_trees():
    # The set-up's build tree (build/<wheel tag>) and a developer's build/dev, whichever exist.
    return [p.parent for p in ROOT.glob("build/*/CTestTestfile.cmake")]


@pytest.mark.skipif(shutil.which("ctest") is None, reason="ctest is not installed")
def test_cpp_suites_pass():
    trees = _build_trees()
    if not trees:
        pytest.skip("no build tree with C++ tests; run scripts/setup.sh")
    newest = max(trees, key=lambda p: (p / "CTestTestfile.cmake").stat().st_mtime)
    listed = subprocess.run(["ctest", "--test-dir", str(newest), "-N"], capture_output=True,
                            text=True, check=True)
    if "Total Tests: 0" in listed.stdout:
        pytest.skip("no C++ tests registered")
    run = subprocess.run(["ctest", "--test-dir", str(newest), "--output-on-failure"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
