"""Runs the C++ tests that the build compiled next to the modules."""

import shutil
import subprocess

import build_tree


def test_cpp_suites_pass():
    if shutil.which("ctest") is None:
        build_tree.missing("ctest is not installed")
    trees = build_tree.trees("CTestTestfile.cmake")
    if not trees:
        build_tree.missing("no build tree with C++ tests; run scripts/setup.sh")
    newest = max(trees, key=lambda p: (p / "CTestTestfile.cmake").stat().st_mtime)
    listed = subprocess.run(["ctest", "--test-dir", str(newest), "-N"], capture_output=True,
                            text=True, check=True)
    if "Total Tests: 0" in listed.stdout:
        build_tree.missing("no C++ tests registered")
    run = subprocess.run(["ctest", "--test-dir", str(newest), "--output-on-failure"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
