"""scripts/run_test_groups.py and scripts/run_test_case.sh: a test binary's quick cases run in one
process, ctest reports each case, and a case that did not pass there runs on its own."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parent.parent / "scripts"
LAUNCHER = str(SCRIPTS / "run_test_case.sh")

# A stand-in for a GoogleTest binary: lists its cases, runs the ones its filter names, writes
# GoogleTest's JSON report, and appends its filter to starts.txt at every start. Cases named in
# FAIL fail; a case named in LEAK passes but its process exits with 23 at the end, as a leak
# found by the sanitizer's check at exit would.
FAKE = """#!{python}
import json, os, sys
from pathlib import Path
CASES = {cases!r}
FAIL, LEAK = {fail!r}, {leak!r}
here = Path(__file__).parent
args = sys.argv[1:]
if "--gtest_list_tests" in args:
    for suite in dict.fromkeys(c.split(".")[0] for c in CASES):
        print(suite + ".")
        for case in CASES:
            if case.startswith(suite + "."):
                print("  " + case.split(".", 1)[1])
    sys.exit(0)
selected = next(a for a in args if a.startswith("--gtest_filter=")).split("=", 1)[1].split(":")
with open(here / "starts.txt", "a") as starts:
    starts.write(":".join(selected) + "\\n")
suites = {{}}
for case in selected:
    failed = case in FAIL
    print(("[  FAILED  ] " if failed else "[       OK ] ") + case)
    suite, name = case.split(".", 1)
    entry = {{"name": name, "status": "RUN", "result": "COMPLETED"}}
    if failed:
        entry["failures"] = [{{"failure": "expected 1, got 2"}}]
    suites.setdefault(suite, []).append(entry)
for a in args:
    if a.startswith("--gtest_output=json:"):
        Path(a.split(":", 1)[1]).write_text(json.dumps(
            {{"testsuites": [{{"name": s, "testsuite": c}} for s, c in suites.items()]}}))
if any(case in FAIL for case in selected):
    sys.exit(1)
sys.exit(23 if any(case in LEAK for case in selected) else 0)
"""

# The cases are discovered at test time through the launcher, as in the sanitizer tree; the
# long case has a cost, so it stays out of the grouped runs.
PROJECT = """cmake_minimum_required(VERSION 3.20)
project(tiny NONE)
enable_testing()
include(GoogleTest)
add_executable(fake_tests IMPORTED)
set_target_properties(fake_tests PROPERTIES IMPORTED_LOCATION "${PROJECT_BINARY_DIR}/fake_tests"
                      CROSSCOMPILING_EMULATOR "${LAUNCHER}")
gtest_discover_tests(fake_tests DISCOVERY_MODE PRE_TEST)
file(WRITE "${PROJECT_BINARY_DIR}/costs.cmake" "set_tests_properties(Slow.Case PROPERTIES COST 50)")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${PROJECT_BINARY_DIR}/costs.cmake")
"""

CASES = ["Plain.One", "Plain.Two", "Other.Three", "Slow.Case"]


def make_tree(tmp_path: Path, fail=(), leak=()) -> Path:
    source = tmp_path / "project"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(PROJECT)
    tree = tmp_path / "tree"
    subprocess.run(["cmake", "-S", str(source), "-B", str(tree), f"-DLAUNCHER={LAUNCHER}"],
                   check=True, capture_output=True)
    fake = tree / "fake_tests"
    fake.write_text(FAKE.format(python=sys.executable, cases=CASES, fail=list(fail),
                                leak=list(leak)))
    fake.chmod(0o755)
    return tree


def run(tree: Path, *extra: str) -> tuple[str, dict[str, str], list[str]]:
    """Groups, then ctest: (the grouping's summary, {case: ctest's verdict}, processes started
    by the grouped runs and by ctest, one filter each)."""
    env = dict(os.environ, ZELKRA_GROUPED_PASSES=str(tree / "passes"))
    starts = tree / "starts.txt"
    starts.unlink(missing_ok=True)
    grouping = subprocess.run(
        [sys.executable, str(SCRIPTS / "run_test_groups.py"), "--tree", str(tree), "--passes",
         str(tree / "passes"), "--launcher", LAUNCHER, "-j", "2", "--", *extra],
        env=env, capture_output=True, text=True, check=True)
    ctest = subprocess.run(["ctest", "--test-dir", str(tree), "-j", "2", *extra], env=env,
                           capture_output=True, text=True)
    verdicts = dict(re.findall(r"Test +#\d+: (\S+) \.+\**\s*(Passed|Failed)", ctest.stdout))
    return grouping.stdout, verdicts, starts.read_text().split()


def test_quick_cases_run_in_one_process_and_ctest_reports_each(tmp_path):
    tree = make_tree(tmp_path)
    summary, verdicts, starts = run(tree)
    assert verdicts == dict.fromkeys(CASES, "Passed")
    # One start for the three quick cases, one for the long case under ctest.
    assert sorted(starts) == ["Plain.One:Plain.Two:Other.Three", "Slow.Case"]
    assert "3 of 3 cases passed in 1 grouped runs over 1 binaries (0 runs failed)" in summary
    # ctest's filters reach the grouping: only what ctest runs is grouped.
    _, verdicts, starts = run(tree, "-R", "Plain")
    assert verdicts == {"Plain.One": "Passed", "Plain.Two": "Passed"}
    assert starts == ["Plain.One:Plain.Two"]


@pytest.mark.parametrize("fail,leak,failed", [
    (["Plain.Two"], [], {"Plain.Two"}),
    ([], ["Other.Three"], {"Other.Three"}),
], ids=["a failing case", "a leak found at exit"])
def test_a_failed_grouped_run_leaves_every_case_to_run_alone(tmp_path, fail, leak, failed):
    summary, verdicts, starts = run(make_tree(tmp_path, fail, leak))
    assert verdicts == {case: "Failed" if case in failed else "Passed" for case in CASES}
    assert sorted(starts) == sorted(["Plain.One:Plain.Two:Other.Three", *CASES])
    assert "0 of 3 cases passed in 1 grouped runs over 1 binaries (1 runs failed)" in summary


def test_a_binary_rebuilt_after_its_grouped_run_runs_each_case(tmp_path):
    tree = make_tree(tmp_path)
    run(tree)
    env = dict(os.environ, ZELKRA_GROUPED_PASSES=str(tree / "passes"))
    (tree / "starts.txt").unlink()
    time.sleep(0.01)
    (tree / "fake_tests").touch()
    subprocess.run(["ctest", "--test-dir", str(tree)], env=env, check=True, capture_output=True)
    assert sorted((tree / "starts.txt").read_text().split()) == sorted(CASES)
    # Without the variable (a developer's ctest) every case starts the binary too.
    (tree / "starts.txt").unlink()
    env.pop("ZELKRA_GROUPED_PASSES")
    subprocess.run(["ctest", "--test-dir", str(tree)], env=env, check=True, capture_output=True)
    assert sorted((tree / "starts.txt").read_text().split()) == sorted(CASES)
