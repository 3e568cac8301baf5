"""scripts/check_test_split.py: every C++ test runs in one of the trees CI splits them between."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "check_test_split.py"
spec = importlib.util.spec_from_file_location("check_test_split", SCRIPT)
check = importlib.util.module_from_spec(spec)
sys.modules["check_test_split"] = check
spec.loader.exec_module(check)
Tree = check.Tree

# The ordinary tree builds a.bin (its crash test runs there) and leaves b.bin out; the sanitizer
# tree builds both and runs all but the crash test.
LISTED = {"A.Plain": "a.bin", "A.Crash": "a.bin", "B.Plain": "b.bin"}
ORDINARY = Tree("ordinary", {"A.Plain": "a.bin", "A.Crash": "a.bin"}, {"A.Crash"}, {"b.bin"})
SANITIZED = Tree("sanitized", LISTED, {"A.Plain", "B.Plain"}, set())

CASES = [
    ("each test runs in one tree", [ORDINARY, SANITIZED], []),
    ("a test both trees leave out",
     [Tree("ordinary", ORDINARY.listed, set(), {"b.bin"}), SANITIZED],
     ["A.Crash (of a.bin, listed by ordinary) runs in no tree"]),
    ("a test excluded where only its binary is built",
     [ORDINARY, Tree("sanitized", LISTED, {"A.Plain"}, set())],
     ["B.Plain (of b.bin, listed by sanitized) runs in no tree"]),
    ("a left-out binary that no other tree builds",
     [ORDINARY, Tree("sanitized", ORDINARY.listed, {"A.Plain"}, set())],
     ["b.bin is left out of ordinary and has no tests in another tree: its tests run nowhere"]),
    ("one tree that runs everything", [Tree("all", LISTED, set(LISTED), set())], []),
]


@pytest.mark.parametrize("trees,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_findings(trees, expected):
    assert check.findings(trees) == expected


# Two trees of a tiny CMake project with plain CTest tests: "ordinary" builds only the crash
# test's binary and names the other in unbuilt_tests.txt, "sanitized" builds both.
PROJECT = """cmake_minimum_required(VERSION 3.20)
project(tiny NONE)
enable_testing()
add_test(NAME Crash.Kill COMMAND "${PROJECT_BINARY_DIR}/crash_tests")
if(ORDINARY)
  file(WRITE "${PROJECT_BINARY_DIR}/unbuilt_tests.txt" "plain_tests\\n")
else()
  add_test(NAME Plain.Works COMMAND "${PROJECT_BINARY_DIR}/plain_tests")
  file(WRITE "${PROJECT_BINARY_DIR}/unbuilt_tests.txt" "\\n")
endif()
"""


def test_the_listings_come_from_ctest(tmp_path):
    (tmp_path / "CMakeLists.txt").write_text(PROJECT)
    for tree, options in [("ordinary", ["-DORDINARY=ON"]), ("sanitized", [])]:
        subprocess.run(["cmake", "-S", str(tmp_path), "-B", str(tmp_path / tree), *options],
                       check=True, capture_output=True)
        for binary in ("crash_tests", "plain_tests"):
            (tmp_path / tree / binary).write_text("#!/bin/sh\n")
            (tmp_path / tree / binary).chmod(0o755)

    def run(*arguments: str) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, str(SCRIPT), *arguments], capture_output=True,
                              text=True, cwd=tmp_path)

    result = run("--runs-only", "ordinary", "Crash", "--runs-all-but", "sanitized", "Crash")
    assert (result.returncode, result.stderr) == (0, "")
    assert "each of the 2 tests runs in a tree" in result.stdout
    result = run("--runs-only", "ordinary", "Crash", "--runs-all-but", "sanitized", "Crash|Plain")
    assert (result.returncode, result.stderr) == (
        1, "check_test_split: Plain.Works (of plain_tests, listed by sanitized) runs in no tree\n")
    result = run("--runs-only", "ordinary", "Crash")
    assert result.returncode == 1
    assert ("plain_tests is left out of ordinary and has no tests in another tree"
            in result.stderr)
    result = run("--runs-only", "missing", "Crash")
    assert result.returncode == 1 and "missing/unbuilt_tests.txt is missing" in result.stderr
