#!/usr/bin/env bash
# Builds the extension module (editable install into the interpreter) and, in the same CMake
# build tree, the C++ unit tests. ccache makes a fresh clone reuse earlier objects.
# ZELKRA_UNITY_LIBRARY_BUILD=ON compiles each library folder in unity batches: a cold build
# takes much less CPU (CI and the quickstart set it, with 16 sources a batch); a one-file edit
# then rebuilds its whole batch; ZELKRA_UNITY_TEST_BATCH_SIZE sets the test files a batch (8; CI
# uses 16). ZELKRA_BUILD_BENCH=OFF leaves the benchmarks out,
# ZELKRA_BUILD_TESTS=OFF the C++ tests (the quickstart builds the module alone).
# ZELKRA_UNSANITIZED_TESTS_ONLY=ON (CI) builds only the C++ test binaries whose tests run
# unsanitized (scripts/test_split.sh): the sanitizer tree builds and runs the others.
# ZELKRA_KEEP_SYMBOLS=ON links and installs the modules with their symbol tables (for profilers).
# ZELKRA_BUILD_DIR names the build tree (build/tree). The build prints a progress line at every
# tenth of its steps; its whole output is kept in the tree's build.log, and its tail is shown
# when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
source scripts/ccache_env.sh
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
tree=${ZELKRA_BUILD_DIR:-build/tree}
source scripts/test_split.sh
test_binaries=
if unsanitized_tests_only; then
  test_binaries=$unsanitized_test_binaries
fi
keep_symbols=${ZELKRA_KEEP_SYMBOLS:-OFF}
install_strip=true
if [ "$keep_symbols" = ON ]; then
  install_strip=false
fi
mkdir -p "$tree"
log="$tree/build.log"
# Prints "N of M steps" when the build passes another tenth of Ninja's steps.
show_progress() {
  local line shown=0 tenth step
  while IFS= read -r line; do
    [[ $line =~ ^[[:space:]]*\[([0-9]+)/([0-9]+)\]\  ]] || continue
    step=${BASH_REMATCH[1]}
    tenth=$((step * 10 / BASH_REMATCH[2]))
    if [ "$tenth" -gt "$shown" ]; then
      shown=$tenth
      echo "build:   $step of ${BASH_REMATCH[2]} steps"
    fi
  done
}
echo "build: configuring and compiling $tree ($CMAKE_BUILD_PARALLEL_LEVEL jobs; log in $log)"
set +e
"$PYTHON" -m pip install -v --disable-pip-version-check --root-user-action=ignore --no-build-isolation --no-deps \
  -C build-dir="$tree" -C cmake.define.ZELKRA_BUILD_TESTS=${ZELKRA_BUILD_TESTS:-ON} \
  -C cmake.define.ZELKRA_BUILD_BENCH=${ZELKRA_BUILD_BENCH:-ON} -C cmake.define.ZELKRA_WARNINGS_AS_ERRORS=${ZELKRA_WARNINGS_AS_ERRORS:-ON} \
  -C cmake.define.ZELKRA_UNITY_LIBRARY_BUILD=${ZELKRA_UNITY_LIBRARY_BUILD:-OFF} \
  -C cmake.define.ZELKRA_KEEP_SYMBOLS=$keep_symbols -C install.strip=$install_strip \
  -C cmake.define.ZELKRA_UNITY_LIBRARY_BATCH_SIZE=${ZELKRA_UNITY_LIBRARY_BATCH_SIZE:-8} \
  -C cmake.define.ZELKRA_UNITY_TEST_BATCH_SIZE=${ZELKRA_UNITY_TEST_BATCH_SIZE:-8} \
  -C cmake.define.ZELKRA_TEST_BINARIES="$test_binaries" -e . 2>&1 |
  tee "$log" | show_progress
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  tail -n 80 "$log" >&2
  echo "build: failed (exit $status); the whole output is in $log" >&2
  exit "$status"
fi
echo "build: installed the module into $PYTHON (editable, from $tree)"
