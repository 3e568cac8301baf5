#!/usr/bin/env bash
# The test command: set up the machine for the tests (scripts/setup.sh), build the module with
# the C++ tests, then run every C++ and Python test. ZELKRA_UNSANITIZED_TESTS_ONLY=ON (CI, which
# runs the other C++ tests in the sanitizer tree) builds and runs only the C++ tests that must
# run unsanitized (scripts/test_split.sh), and leaves the check of the compiled includes, which
# needs both trees, to CI.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
export PYTHON
source scripts/test_split.sh
ctest_filter=()
include_check=(--build-dir build/tree)
if unsanitized_tests_only; then
  ctest_filter=(-R "$unsanitized_tests")
  include_check=(--text-only)
fi
scripts/setup.sh
"$PYTHON" scripts/check_test_names.py
"$PYTHON" scripts/check_unity_names.py
"$PYTHON" scripts/check_settings.py
scripts/build.sh
"$PYTHON" scripts/check_includes.py "${include_check[@]}"
# Every system library the configured tree links comes from a package that the build set-up
# (scripts/setup_build.sh) installs, so the quickstart and `pip install .` build on a fresh
# machine too.
"$PYTHON" scripts/check_build_deps.py --cmake-cache build/tree/CMakeCache.txt
ctest --test-dir build/tree --output-on-failure -j "$(nproc)" --no-tests=error "${ctest_filter[@]}"
"$PYTHON" -m pytest -q tests "$@"
