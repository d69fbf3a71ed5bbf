"""Where the build tree of the installed modules is, for the tests that need more than the
modules themselves: the C++ test executables and the test-only _corvend_probe module.

Locally, a missing build tree skips those tests and says why. Where TARVEX_REQUIRE_BUILD_TREE is
set (CI sets it), it fails them instead, so that a green run cannot hide them."""

import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def trees(marker):
    """Build trees under build/ that hold `marker` (a glob), newest first: the set-up's
    build/<wheel tag> and a developer's build/dev, whichever exist."""
    found = {p.parent for p in ROOT.glob(f"build/*/{marker}")}
    return sorted(found, key=lambda p: p.stat().st_mtime, reverse=True)


def missing(reason):
    """Skips the calling test, or fails it where a build tree is required."""
    if os.environ.get("TARVEX_REQUIRE_BUILD_TREE"):
        pytest.fail(f"{reason} (a build tree is required here)")
    pytest.skip(reason)
