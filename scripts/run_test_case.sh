#!/bin/sh
# Runs one GoogleTest case for ctest: `run_test_case.sh BINARY --gtest_filter=CASE ARGS...`
# (the sanitizer tree puts it before every test command, see ZELKRA_TEST_LAUNCHER in
# cmake/ZelkraArea.cmake). When ZELKRA_GROUPED_PASSES names a folder where
# scripts/run_test_groups.py recorded that this case passed in one process with the other cases
# of its binary, and that record is newer than the binary, the case is reported as passed
# without starting the binary again. Anything else (no record, a failed or crashed grouped run,
# a case that did not pass there, other arguments) runs the command as it is.
if [ -n "${ZELKRA_GROUPED_PASSES:-}" ] && [ $# -ge 2 ]; then
  case "$2" in
    --gtest_filter=*)
      passes="$ZELKRA_GROUPED_PASSES/${1##*/}.passed"
      if [ "$passes" -nt "$1" ] && grep -qxF -- "${2#--gtest_filter=}" "$passes"; then
        echo "${2#--gtest_filter=}: passed in the grouped run of ${1##*/} (logs beside $passes)"
        exit 0
      fi
      ;;
  esac
fi
exec "$@"
