#!/usr/bin/env python3
"""Fails when a C++ test would run in none of the build trees that CI splits the tests between.

CI builds the C++ tests in two trees (scripts/test_split.sh): the ordinary tree builds only some
test binaries and runs the tests its filter selects (--runs-only TREE PATTERN, ctest -R); the
sanitizer tree builds the others too and runs every test but those its filter excludes
(--runs-all-but TREE PATTERN, ctest -E). Each tree's tests and the tests each run selects come
from ctest's own listing of the built tree (ctest --show-only). Every test that some tree lists
must be selected by some tree's run. A test binary that a tree's configuration left out (listed
in its unbuilt_tests.txt, see ZELKRA_TEST_BINARIES) must have tests listed by another tree:
otherwise its tests would be in no listing at all.

Prints each finding and exits 1 when there is one.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path, PurePath


@dataclass
class Tree:
    name: str
    listed: dict[str, str]  # every test of the tree: its binary
    run: set[str]  # the tests the tree's run selects
    unbuilt: set[str]  # test binaries its configuration left out


def findings(trees: list[Tree]) -> list[str]:
    """The tests no tree runs and the left-out binaries no tree builds."""
    bad = []
    run = set().union(*(tree.run for tree in trees))
    listed = {test: (tree.name, binary) for tree in reversed(trees)
              for test, binary in tree.listed.items()}
    for test in sorted(set(listed) - run):
        name, binary = listed[test]
        bad.append(f"{test} (of {binary}, listed by {name}) runs in no tree")
    for tree in trees:
        for binary in sorted(tree.unbuilt):
            if not any(binary in other.listed.values() for other in trees if other is not tree):
                bad.append(f"{binary} is left out of {tree.name} and has no tests in another "
                           f"tree: its tests run nowhere")
    return bad


def test_launcher(tree: Path) -> str:
    """The program the tree starts its test binaries through (ZELKRA_TEST_LAUNCHER), or ""."""
    cache = tree / "CMakeCache.txt"
    if cache.is_file():
        for line in cache.read_text().splitlines():
            if line.startswith("ZELKRA_TEST_LAUNCHER:"):
                return line.partition("=")[2]
    return ""


def ctest_listing(tree: Path, *filters: str) -> dict[str, str]:
    """{test: binary name} of the tests ctest would run in `tree` with these filters."""
    result = subprocess.run(["ctest", "--test-dir", str(tree), "--show-only=json-v1", *filters],
                            capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"check_test_split: ctest cannot list the tests of {tree}:\n{result.stderr}")
    launcher = test_launcher(tree)
    listing = {}
    for test in json.loads(result.stdout)["tests"]:
        # A test whose program is missing has no command.
        command = test.get("command", ["(missing program)"])
        if launcher and command[0] == launcher and len(command) > 1:
            command = command[1:]
        listing[test["name"]] = PurePath(command[0]).name
    return listing


def read_tree(tree: Path, flag: str, pattern: str) -> Tree:
    unbuilt = tree / "unbuilt_tests.txt"
    if not unbuilt.is_file():
        sys.exit(f"check_test_split: {unbuilt} is missing: configure and build {tree} first")
    return Tree(str(tree), ctest_listing(tree), set(ctest_listing(tree, flag, pattern)),
                set(unbuilt.read_text().split()))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs-only", nargs=2, action="append", default=[],
                        metavar=("TREE", "PATTERN"),
                        help="a built tree whose run selects the tests matching PATTERN")
    parser.add_argument("--runs-all-but", nargs=2, action="append", default=[],
                        metavar=("TREE", "PATTERN"),
                        help="a built tree whose run excludes the tests matching PATTERN")
    arguments = parser.parse_args(argv)
    trees = [read_tree(Path(tree), "-R", pattern) for tree, pattern in arguments.runs_only]
    trees += [read_tree(Path(tree), "-E", pattern) for tree, pattern in arguments.runs_all_but]
    if not trees:
        parser.error("name at least one tree")
    bad = findings(trees)
    for line in bad:
        print(f"check_test_split: {line}", file=sys.stderr)
    if not bad:
        print(f"check_test_split: each of the {len(set().union(*(t.listed for t in trees)))} "
              f"tests runs in a tree")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
