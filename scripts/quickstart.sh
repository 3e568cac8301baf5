#!/usr/bin/env bash
# The quickstart command: install what building and running the module need (compiler, the
# libraries it links, pyarrow; scripts/setup_build.sh), build the module alone into the
# interpreter ($PYTHON, else python3), and run examples/quickstart.py. The tests' set-up and the
# C++ tests and benchmarks belong to the test command (scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
export PYTHON
scripts/setup_build.sh
# The libraries compile in unity batches of sixteen (far less CPU for a cold build) in their own
# tree, so the developers' tree (build/tree) keeps its settings. A compiler newer than the one
# the code is checked with may warn where ours does not: warnings do not stop this build.
ZELKRA_BUILD_DIR=build/quickstart ZELKRA_BUILD_TESTS=OFF ZELKRA_BUILD_BENCH=OFF \
  ZELKRA_UNITY_LIBRARY_BUILD=ON ZELKRA_UNITY_LIBRARY_BATCH_SIZE=16 ZELKRA_WARNINGS_AS_ERRORS=OFF \
  scripts/build.sh
echo "quickstart: running examples/quickstart.py"
exec "$PYTHON" examples/quickstart.py
