#!/usr/bin/env bash
# Builds the extension module (editable install into the interpreter) and, in the same CMake
# build tree, the C++ unit tests. ccache makes a fresh clone reuse earlier objects.
# ZELKRA_UNITY_LIBRARY_BUILD=ON compiles each library folder in unity batches: a cold build
# takes much less CPU (CI sets it, with 16 sources a batch); a one-file edit then rebuilds its
# whole batch. ZELKRA_BUILD_BENCH=OFF leaves the benchmarks out.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
source scripts/ccache_env.sh
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
"$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation --no-deps \
  -C build-dir=build/tree -C cmake.define.ZELKRA_BUILD_TESTS=ON \
  -C cmake.define.ZELKRA_BUILD_BENCH=${ZELKRA_BUILD_BENCH:-ON} -C cmake.define.ZELKRA_WARNINGS_AS_ERRORS=${ZELKRA_WARNINGS_AS_ERRORS:-ON} \
  -C cmake.define.ZELKRA_UNITY_LIBRARY_BUILD=${ZELKRA_UNITY_LIBRARY_BUILD:-OFF} \
  -C cmake.define.ZELKRA_UNITY_LIBRARY_BATCH_SIZE=${ZELKRA_UNITY_LIBRARY_BATCH_SIZE:-8} -e .
