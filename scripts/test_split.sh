# Which C++ tests run where when CI splits them between its two trees, sourced by
# scripts/test.sh, scripts/sanitize.sh and .ci/run. The sanitizer tree (scripts/sanitize.sh)
# builds every test binary and runs every test but those named by unsanitized_tests; with
# ZELKRA_UNSANITIZED_TESTS_ONLY set (CI), the ordinary tree builds only the binaries of
# unsanitized_test_binaries and runs only the tests of unsanitized_tests.
# The crash tests kill child processes in a loop over a local store: slow under the sanitizer.
# Neither sanitizer's runtime starts threads reliably in the child of a multi-threaded fork
# (ThreadSanitizer refuses, AddressSanitizer's new threads may never run when the machine is
# busy): the pools' and the manifest hint's fork tests run unsanitized only.
unsanitized_tests='CrashRecovery|CrashDuringCommitThenFaultDuringRecovery/local|AForkedChild'
# The binaries of those tests, and the storage binaries whose cloud-store cases
# tests/test_cloud_stores.py runs against the emulators. scripts/check_test_split.py fails when
# a test would run in neither tree.
unsanitized_test_binaries=zelkra_core_runtime_tests,zelkra_storage_manifest_tests
unsanitized_test_binaries+=,zelkra_storage_writer_crash_tests,zelkra_storage_cloud_tests

# Whether ZELKRA_UNSANITIZED_TESTS_ONLY asks for the ordinary tree's share alone.
unsanitized_tests_only() {
  case "${ZELKRA_UNSANITIZED_TESTS_ONLY:-OFF}" in
    ON) return 0 ;;
    OFF) return 1 ;;
    *) echo "ZELKRA_UNSANITIZED_TESTS_ONLY=$ZELKRA_UNSANITIZED_TESTS_ONLY: ON or OFF" >&2; exit 2 ;;
  esac
}
