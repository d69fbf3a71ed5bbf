#!/usr/bin/env bash
# Installs everything the toolkit needs on a fresh Debian 12 or 13 machine, then builds and
# installs the seven extension modules into the interpreter given by $PYTHON (default python3).
# Safe to run again: it installs only what is missing and rebuilds incrementally.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
# pip and apt run quietly; one line per stage tells a long build from a hang.
stage() { echo "setup: $*"; }

stage "system packages"

# NLopt and Orocos KDL come from Debian; Pinocchio, Coal, OctoMap, Eigen and Boost come from the
# PyPI wheels below and are the only copies the Pinocchio-based modules compile against.
debian_packages=(g++ libnlopt-cxx-dev liborocos-kdl-dev)
missing=()
for package in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

stage "Python packages"
"$PYTHON" -m pip install --quiet -r requirements/test.txt
# No build isolation: the modules must be compiled against the very wheels installed above, whose
# shared libraries they load at run time.
stage "building the seven modules (a few minutes on 2 cores)"
"$PYTHON" -m pip install --quiet --no-build-isolation --no-deps .
stage "done"
