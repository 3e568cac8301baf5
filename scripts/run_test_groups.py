#!/usr/bin/env python3
"""Runs the quick GoogleTest cases of a build tree a few dozen to a process, ahead of ctest.

ctest starts a process for every case; under the sanitizers each start (loading the runtime and
the shared libraries, registering the binary's cases, the leak check at exit) costs more CPU
than most cases themselves. This script takes the cases that ctest would run with the given
filter arguments (ctest --show-only), leaves out those with a COST (the long ones, which ctest
starts first and runs side by side) and those with properties that a shared process could not
honour, and runs the rest of each binary in processes of up to CHUNK cases, several at a time.
When such a process exits with status 0 (every case it ran passed and the leak check at exit
found nothing), the cases it reports as passed are added to PASSES/BINARY.passed, one name a
line; scripts/run_test_case.sh then reports each of them to ctest as passed instead of running
it again. A process that fails, crashes or times out records nothing: its cases run one by one
under ctest as they would without this script, so a failure shows with its case's own output.

Prints a line for each process that recorded nothing, and a summary."""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

# Properties that a case run in a shared process keeps: gtest_discover_tests sets both on every
# case; the working directory is part of the group's key.
SHAREABLE = {"SKIP_REGULAR_EXPRESSION", "WORKING_DIRECTORY"}
# The longest --gtest_filter one process gets (Linux takes 128 KiB per argument).
FILTER_LIMIT = 60_000
# The most cases one process runs: runs this short let the binaries with many cases spread over
# the cores.
CHUNK = 40


def ctest_cases(tree: Path, filters: list[str]) -> list[dict]:
    result = subprocess.run(["ctest", "--test-dir", str(tree), "--show-only=json-v1", *filters],
                            capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"run_test_groups: ctest cannot list the tests of {tree}:\n{result.stderr}")
    return json.loads(result.stdout)["tests"]


def groups(cases: list[dict], launcher: str) -> dict[tuple, list[str]]:
    """{(binary, working directory, arguments after the filter): [case names]}."""
    grouped: dict[tuple, list[str]] = {}
    for case in cases:
        command = case.get("command", [])
        if len(command) < 3 or command[0] != launcher:
            continue
        binary, selector, *rest = command[1:]
        if not selector.startswith("--gtest_filter="):
            continue
        properties = {p["name"]: p["value"] for p in case.get("properties", [])}
        if set(properties) - SHAREABLE:
            continue
        key = (binary, properties.get("WORKING_DIRECTORY", ""), tuple(rest))
        grouped.setdefault(key, []).append(selector.removeprefix("--gtest_filter="))
    return grouped


def chunks(names: list[str]) -> list[list[str]]:
    """The cases in runs of at most CHUNK cases, each filter under FILTER_LIMIT characters."""
    out: list[list[str]] = [[]]
    size = 0
    for name in names:
        if out[-1] and (len(out[-1]) == CHUNK or size + len(name) + 1 > FILTER_LIMIT):
            out.append([])
            size = 0
        out[-1].append(name)
        size += len(name) + 1
    return out


def passed_cases(report: Path) -> list[str]:
    """The cases GoogleTest's JSON report shows as run to the end without a failure."""
    passed = []
    for suite in json.loads(report.read_text())["testsuites"]:
        for case in suite["testsuite"]:
            if (case.get("status") == "RUN" and case.get("result") == "COMPLETED"
                    and not case.get("failures")):
                passed.append(f"{suite['name']}.{case['name']}")
    return passed


def run_chunk(key: tuple, number: int, names: list[str], passes: Path,
              timeout: float) -> tuple[list[str], str | None]:
    """Runs some cases of one binary in one process: (the cases that passed, why none count).
    `number` tells the run's log and report apart from the others'."""
    binary, workdir, rest = key
    name = Path(binary).name
    log = passes / f"{name}.{number}.log"
    report = passes / f"{name}.{number}.json"
    command = [binary, "--gtest_filter=" + ":".join(names), *rest, f"--gtest_output=json:{report}"]
    with open(log, "w") as out:
        try:
            status = subprocess.run(command, cwd=workdir or None, stdout=out,
                                    stderr=subprocess.STDOUT, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return [], f"{name}: a grouped run took over {timeout:.0f} s (log in {log})"
    if status != 0:
        return [], f"{name}: a grouped run exited with status {status} (log in {log})"
    if not report.is_file():
        return [], f"{name}: a grouped run wrote no report (log in {log})"
    return passed_cases(report), None


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tree", required=True, type=Path, help="the built tree")
    parser.add_argument("--passes", required=True, type=Path,
                        help="folder for the lists of passed cases (emptied first)")
    parser.add_argument("--launcher", required=True,
                        help="the program the tree's test commands start with")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--timeout", type=float, default=600.0,
                        help="seconds one grouped process may take")
    parser.add_argument("filters", nargs=argparse.REMAINDER,
                        help="ctest's filter arguments, after --")
    arguments = parser.parse_args(argv)
    filters = arguments.filters[1:] if arguments.filters[:1] == ["--"] else arguments.filters
    passes = arguments.passes
    shutil.rmtree(passes, ignore_errors=True)
    passes.mkdir(parents=True, exist_ok=True)
    grouped = groups(ctest_cases(arguments.tree, filters), arguments.launcher)
    # Binaries with the most cases first, so that the last runs to finish are short ones.
    runs = [(key, selected)
            for key, names in sorted(grouped.items(), key=lambda item: -len(item[1]))
            for selected in chunks(names)]
    passed: dict[str, list[str]] = {}
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max(1, arguments.jobs)) as pool:
        futures = [pool.submit(run_chunk, key, number, selected, passes, arguments.timeout)
                   for number, (key, selected) in enumerate(runs)]
        for (key, _), future in zip(runs, futures):
            cases, why = future.result()
            passed.setdefault(Path(key[0]).name, []).extend(cases)
            if why:
                failed += 1
                print(f"run_test_groups: {why}; its cases run one by one")
    for binary, cases in passed.items():
        # Written whole, then renamed: a reader never sees a partial list.
        temporary = passes / f"{binary}.passed.tmp"
        temporary.write_text("".join(f"{case}\n" for case in cases))
        os.replace(temporary, passes / f"{binary}.passed")
    cases = sum(len(names) for names in grouped.values())
    print(f"run_test_groups: {sum(map(len, passed.values()))} of {cases} cases passed in "
          f"{len(runs)} grouped runs over {len(grouped)} binaries ({failed} runs failed)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
