#!/usr/bin/env bash
# The C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer, in their own ccached build
# tree (build/asan; no Python module). Extra arguments go to ctest (e.g. -R Wal); --build-only
# as the first argument builds the tree and runs nothing (CI builds it while the test command
# runs, then runs its tests). ZELKRA_SANITIZE=thread builds build/tsan with ThreadSanitizer
# instead and runs the tests of the threaded parts (cache, pools, writer, client threads). Warnings are not
# errors here: the sanitizers make GCC report false maybe-uninitialized cases in libstdc++.
# CXXFLAGS from the environment are added to the tree's compile flags.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
source scripts/ccache_env.sh
build_only=false
if [ "${1:-}" = --build-only ]; then
  build_only=true
  shift
fi

mode=${ZELKRA_SANITIZE:-address}
case "$mode" in
  address)
    tree=build/asan
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    # GCC checks each memory access through a call into the runtime instead of inline code:
    # the same checks, for about an eighth less compiler time in this tree. Without the
    # points-to analysis a test batch compiles in a tenth to a sixth less time (a library
    # batch 6% less); the sanitizers check the same accesses.
    compile_flags="--param=asan-instrumentation-with-call-threshold=0 -fno-tree-pta"
    # The test binaries link as position-dependent executables, with gold where it is there:
    # a link takes under half the CPU time of a PIE linked by ld.bfd (about a second less for
    # each of these ~100 MB binaries), and each test process starts in about three quarters of
    # the time (fewer relocations to apply and pages to copy). Reports keep their file:line.
    link_flags="-no-pie"
    if command -v ld.gold >/dev/null; then
      link_flags+=" -fuse-ld=gold"
    fi
    # The tests that run unsanitized only, in the ordinary tree: see scripts/test_split.sh (the
    # in-memory store's crash sweep stays in).
    source scripts/test_split.sh
    exclude=$unsanitized_tests
    filter=()
    # Each test binary first runs its quick cases in one process (scripts/run_test_groups.py);
    # ctest then starts only the long cases and those of a failed grouped run: 1,700 sanitized
    # process starts and leak checks become about a hundred.
    launcher=$PWD/scripts/run_test_case.sh
    ;;
  thread)
    tree=build/tsan
    flags="-fsanitize=thread"
    compile_flags=""
    link_flags=""
    # Arrow comes uninstrumented from the pyarrow wheel: ThreadSanitizer reports its reference
    # counts as races, so tests that read through Arrow stay out of this run; the fork test
    # stays out as above.
    exclude='CrashRecovery|NodeSst|Parquet|LabelScan|RangeSourceInputFile|AForkedChild'
    filter=(-R 'Cache|Pool|ThreadPool|Writer|Session|Range|Hybrid|Disk|Lru|Unique|Memtable')
    launcher=""
    ;;
  *) echo "sanitize: unknown ZELKRA_SANITIZE=$mode (address or thread)" >&2; exit 2 ;;
esac

# -g1: line tables and function names, all that the sanitizers' stack traces print, for about
# a third less compiler time than full debug information. Test code stays at -O1: at -O0 the
# inline functions it instantiates (value copies, container walks) replace the libraries'
# optimised copies at link time, which slows several tests severalfold and overflows the
# stack in the deep-value tests; unity batches larger than 8 files save under 3%. The libraries
# compile as unity batches of 8 too (cmake/ZelkraArea.cmake): a cold build of this tree from
# an empty compiler cache took 2,044 CPU seconds instead of 2,703 (the library objects 42% less).
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS="$flags $compile_flags ${CXXFLAGS:-}" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags $link_flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" \
  -DZELKRA_BUILD_MODULE=OFF -DZELKRA_BUILD_TESTS=ON -DZELKRA_BUILD_BENCH=OFF \
  -DZELKRA_UNITY_LIBRARY_BUILD=ON -DZELKRA_UNITY_LIBRARY_BATCH_SIZE=16 \
  -DZELKRA_UNITY_TEST_BATCH_SIZE=16 -DZELKRA_WARNINGS_AS_ERRORS=OFF \
  -DZELKRA_TEST_LAUNCHER="$launcher" >/dev/null
cmake --build "$tree" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
if $build_only; then
  exit 0
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
if [ -n "$launcher" ]; then
  export ZELKRA_GROUPED_PASSES=$PWD/$tree/grouped-passes
  "$PYTHON" scripts/run_test_groups.py --tree "$tree" --passes "$ZELKRA_GROUPED_PASSES" \
    --launcher "$launcher" -j "$(nproc)" -- -E "$exclude" "${filter[@]}" "$@"
fi
ctest --test-dir "$tree" --output-on-failure -j "$(nproc)" --no-tests=error -E "$exclude" \
  "${filter[@]}" "$@"
