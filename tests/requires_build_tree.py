"""Skip-or-fail for the tests that need the build tree (the C++ tests, the test-only modules);
tools/build_tree.py finds the tree.

Locally, a missing build tree skips those tests and says why. Where TARVEX_REQUIRE_BUILD_TREE is
set (CI sets it), it fails them instead, so that a green run cannot hide them."""

import os

import pytest

from tools.build_tree import import_test_module


def missing(reason):
    """Skips the calling test, or fails it where a build tree is required."""
    if os.environ.get("TARVEX_REQUIRE_BUILD_TREE"):
        pytest.fail(f"{reason} (a build tree is required here)")
    pytest.skip(reason)


def load_test_module(name):
    """The test-only module `name` of the build tree, or a skip (a failure where required)."""
    try:
        return import_test_module(name)
    except ModuleNotFoundError as error:
        missing(str(error))
