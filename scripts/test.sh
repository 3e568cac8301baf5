#!/usr/bin/env bash
# The test command: set up the machine for the tests (scripts/setup.sh), build the module with
# the C++ tests, then run every C++ and Python test.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
export PYTHON
scripts/setup.sh
"$PYTHON" scripts/check_test_names.py
"$PYTHON" scripts/check_unity_names.py
"$PYTHON" scripts/check_settings.py
scripts/build.sh
"$PYTHON" scripts/check_includes.py --build-dir build/tree
# Every system library the configured tree links comes from a package that the build set-up
# (scripts/setup_build.sh) installs, so the quickstart and `pip install .` build on a fresh
# machine too.
"$PYTHON" scripts/check_build_deps.py --cmake-cache build/tree/CMakeCache.txt
ctest --test-dir build/tree --output-on-failure -j "$(nproc)" --no-tests=error
"$PYTHON" -m pytest -q tests "$@"
