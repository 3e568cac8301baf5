"""Every Cypher case file (tests/cypher/**/*.test, format in tests/cypher/format.test) run
through Client.cypher, the way a Python program runs a statement.

- tests/cypher/driver: every block, in file order, on one fresh namespace per file, as the C++
  statement driver runs them: "statement ok" must succeed, a "query" block's rows and an
  "error" block's whole message must be those of Client.cypher.
- the other folders: each "query" and "error" block on a fresh namespace after the file's
  "statement ok" blocks before it; rows are compared, and an error's first line (its "hint:"
  line belongs to the parser's diagnostic, which Python does not show). Skipped, with the
  reason: "parse" blocks (the syntax-tree dump has no Python surface) and EXPLAIN blocks planned
  against a "stats" block or a "manifest" fixture (a client plans with its own namespace's
  statistics and tables, which a test cannot set to those).
"""

import decimal
import itertools
import json
import math
import pathlib
from dataclasses import dataclass, field

import pytest

from zelkra import Client

ROOT = pathlib.Path(__file__).resolve().parent / "cypher"
_namespaces = itertools.count()


@dataclass
class Case:
    kind: str  # statement, parse, query, error, stats
    file: pathlib.Path
    line: int
    statement: str = ""
    expected: list = field(default_factory=list)
    params: dict = field(default_factory=dict)
    manifest: str | None = None
    rowsort: bool = False
    setup: list = field(default_factory=list)
    stats: str = ""

    def where(self):
        return f"{self.file.relative_to(ROOT)}:{self.line}"


DIRECTIVES = {"statement ok": "statement", "parse": "parse", "query": "query",
              "query rowsort": "query", "error": "error", "stats": "stats"}


def read_case_file(path):
    """The blocks of one case file, as the C++ reader (query/testing/cypher_case_file.h) reads
    them."""
    lines = path.read_text().splitlines()
    cases, setup, stats = [], [], ""
    i = 0
    while i < len(lines):
        head = lines[i]
        if not head or head.startswith("#"):
            i += 1
            continue
        if head not in DIRECTIVES:
            raise ValueError(f"{path}:{i + 1}: unknown directive {head!r}")
        case = Case(DIRECTIVES[head], path, i + 1, rowsort=head == "query rowsort",
                    setup=list(setup), stats=stats)
        i += 1
        while i < len(lines):
            if lines[i].startswith("params "):
                case.params.update(json.loads(lines[i][7:]))
            elif lines[i].startswith("manifest "):
                case.manifest = lines[i][9:]
            else:
                break
            i += 1
        statement, separator = [], False
        while i < len(lines) and lines[i]:
            if lines[i] == "----":
                separator = True
                i += 1
                break
            if not lines[i].startswith("#"):
                statement.append(lines[i])
            i += 1
        if separator:
            while i < len(lines) and lines[i]:
                case.expected.append(lines[i])
                i += 1
        case.statement = "\n".join(statement)
        if case.kind == "stats":
            stats = case.statement
        if case.kind == "statement":
            setup.append(case.statement)
        cases.append(case)
    return cases


def float_text(value):
    """A float's cell text: the shortest digits, positional, ".0" added to integral values."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    text = repr(value)
    if "e" in text:
        text = format(decimal.Decimal(text), "f")
    return text if "." in text else text + ".0"


def describe(value):
    """The debug text that the C++ runner gives a value inside a cell (test_runtime_values.h)."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return float_text(value)
    if isinstance(value, str):
        return f"'{value}'"
    if isinstance(value, list):
        return "[" + ", ".join(describe(v) for v in value) + "]"
    if isinstance(value, dict) and value.get("_kind") == "node":
        return f"Node({value['id']})"
    if isinstance(value, dict) and value.get("_kind") == "rel":
        return f"Rel({value['edge_type']} {value['src']}->{value['dst']})"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{k}: {describe(v)}" for k, v in value.items()) + "}"
    if isinstance(value, bytes):
        return f"Bytes({len(value)})"
    raise AssertionError(f"no cell text for {value!r}")


def cell_text(value):
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return value
    return describe(value)


def row_lines(result, rowsort):
    lines = [" | ".join(cell_text(row[c]) for c in result.columns) for row in result.rows()]
    return sorted(lines) if rowsort else lines


def outcome_text(client, case):
    try:
        client.cypher(case.statement, case.params)
    except (ValueError, RuntimeError) as e:
        return str(e)
    return "(succeeded)"


def check_block(client, case):
    if case.kind == "statement":
        client.cypher(case.statement, case.params)
    elif case.kind == "query":
        result = client.cypher(case.statement, case.params)
        expected = sorted(case.expected) if case.rowsort else case.expected
        assert row_lines(result, case.rowsort) == expected, case.statement
    elif case.kind == "error":
        assert [outcome_text(client, case)] == case.expected, case.statement


def fresh_client():
    return Client(f"memory://cases{next(_namespaces)}")


def case_files(folder=None):
    files = sorted(ROOT.rglob("*.test"))
    driver = ROOT / "driver"
    if folder == "driver":
        return [f for f in files if driver in f.parents]
    return [f for f in files if driver not in f.parents]


@pytest.mark.parametrize("path", case_files("driver"), ids=lambda p: str(p.relative_to(ROOT)))
def test_driver_case_file(path):
    client = fresh_client()
    for case in read_case_file(path):
        if case.kind in ("parse", "stats"):
            pytest.fail(f"{case.where()}: the driver's case files hold no {case.kind} block")
        try:
            check_block(client, case)
        except Exception as e:
            raise AssertionError(f"{case.where()}: {e}") from e


def other_cases():
    for path in case_files():
        for case in read_case_file(path):
            if case.kind in ("query", "error"):
                yield pytest.param(case, id=case.where())


def skip_reason(case):
    explain = case.statement.lstrip().upper().startswith("EXPLAIN")
    if explain and (case.stats or case.manifest):
        return "planned against a stats block or manifest fixture, which a client cannot take"
    if ";" in case.statement:
        return ("a call takes one statement and reports a `;` as left over "
                "(tests/cypher/driver/statements.test), where the parser alone reads on")
    return None


@pytest.mark.parametrize("case", list(other_cases()))
def test_case_block(case):
    reason = skip_reason(case)
    if reason:
        pytest.skip(reason)
    client = fresh_client()
    for statement in case.setup:
        client.cypher(statement)
    if case.kind == "error":
        # The first line: a parse error's "hint:" line is not part of the message.
        assert outcome_text(client, case) == case.expected[0], case.statement
    else:
        check_block(client, case)
