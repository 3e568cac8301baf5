"""The examples of docs/cypher.md run through Client.cypher and give the results the guide shows.

The guide's conventions: a ```cypher block followed by a ```text block is an example; the text
block holds the result, a header line of column names and one line per row (cells separated by
"|", spaces around it ignored; values as in the Cypher case files: text bare, NULL for null,
lists and maps in Cypher's notation), or the one line "ExceptionType: message" of a statement
that fails. A ```cypher block with no result after it sets the example graph up: it runs before
every example after it. Each example runs on a fresh in-memory namespace, so its writes reach no
other example. An example block may hold several statements, each but the last ending its line
with ";": they run in turn, and the text shows the last one's result. The info string
`cypher params={...}` gives the example's parameters as JSON.
"""

import itertools
import json
import pathlib
import re
from dataclasses import dataclass, field

import pytest

from test_cypher_case_files import cell_text
from zelkra import Client

GUIDE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "cypher.md"
FENCE = re.compile(r"^```([^\n]*)\n(.*?)^```[ \t]*$", re.DOTALL | re.MULTILINE)
_namespaces = itertools.count()


@dataclass
class Example:
    line: int
    statements: list
    expected: list
    params: dict = field(default_factory=dict)
    setup: list = field(default_factory=list)


def split_statements(text):
    """The statements of a block: each line ending with ";" closes one."""
    statements, current = [], []
    for line in text.splitlines():
        if line.rstrip().endswith(";"):
            current.append(line.rstrip()[:-1])
            statements.append("\n".join(current).strip())
            current = []
        else:
            current.append(line)
    last = "\n".join(current).strip()
    if last:
        statements.append(last)
    return statements


def read_guide(text):
    """The examples of a guide, each with the set-up statements above it."""
    blocks = []
    for match in FENCE.finditer(text):
        info = match.group(1).strip()
        line = text.count("\n", 0, match.start()) + 1
        blocks.append((info, match.group(2), line, match.start(), match.end()))
    examples, setup = [], []
    i = 0
    while i < len(blocks):
        info, body, line, _, end = blocks[i]
        language = info.split(" ", 1)[0]
        if language == "text":
            raise ValueError(f"docs/cypher.md:{line}: a result block without an example above it")
        if language != "cypher":
            i += 1
            continue
        params = {}
        if info != "cypher":
            options = info[len("cypher"):].strip()
            if not options.startswith("params="):
                raise ValueError(f"docs/cypher.md:{line}: unknown option {options!r}")
            params = json.loads(options[len("params="):])
        following = blocks[i + 1] if i + 1 < len(blocks) else None
        if following and following[0] == "text" and not text[end:following[3]].strip():
            examples.append(Example(line, split_statements(body),
                                    following[1].splitlines(), params, list(setup)))
            i += 2
        else:
            setup.extend(split_statements(body))
            i += 1
    return examples


def cells(line):
    # Leading spaces belong to the first cell: EXPLAIN indents an operator's inputs.
    return re.split(r"\s*\|\s*", line.rstrip())


def outcome(client, example):
    """The lines of what the example's last statement gives: its header and rows, or its
    error."""
    try:
        for statement in example.statements[:-1]:
            client.cypher(statement, example.params)
        result = client.cypher(example.statements[-1], example.params)
    except (ValueError, RuntimeError, TypeError) as e:
        return [f"{type(e).__name__}: {e}"]
    rows = [[cell_text(row[c]) for c in result.columns] for row in result.rows()]
    return [list(result.columns)] + rows


def expected_lines(example):
    if len(example.expected) == 1 and re.match(r"^\w+Error: ", example.expected[0]):
        return example.expected
    return [cells(line) for line in example.expected]


EXAMPLES = read_guide(GUIDE.read_text())


def test_guide_shows_an_example_in_every_section():
    # The sections a reader looks for each hold at least one example that runs.
    lines = GUIDE.read_text().splitlines()
    starts = [i + 1 for i, line in enumerate(lines) if line.startswith("## ")]
    sections = {lines[start - 1][3:]: (start, end)
                for start, end in zip(starts, starts[1:] + [len(lines) + 1])}
    for heading in ("Clauses", "Expressions", "Functions", "Schema commands", "EXPLAIN",
                    "What is refused"):
        start, end = sections[heading]
        assert any(start < e.line < end for e in EXAMPLES), heading


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda e: f"cypher.md:{e.line}")
def test_guide_example(example):
    client = Client(f"memory://guide{next(_namespaces)}")
    for statement in example.setup:
        client.cypher(statement)
    assert outcome(client, example) == expected_lines(example), "\n".join(example.statements)


@pytest.mark.parametrize("text, message", [
    ("```text\n1\n```\n", "a result block without an example above it"),
    ("```cypher limit=3\nRETURN 1\n```\n```text\n1\n```\n", "unknown option"),
])
def test_guide_reader_refuses_malformed_blocks(text, message):
    with pytest.raises(ValueError, match=message):
        read_guide(text)


def test_guide_reader_pairs_examples_with_results_and_setup():
    text = ("```cypher\nCREATE (:A);\nCREATE (:B)\n```\n\nprose\n\n"
            "```cypher params={\"x\": 1}\nRETURN $x AS x\n```\n\n```text\nx\n1\n```\n"
            "```cypher\nRETURN 2\n```\nprose between\n```text\n2\n```\n")
    with pytest.raises(ValueError, match="without an example"):
        read_guide(text)
    examples = read_guide(text.replace("prose between\n", ""))
    assert [(e.statements, e.expected, e.params, e.setup) for e in examples] == [
        (["RETURN $x AS x"], ["x", "1"], {"x": 1}, ["CREATE (:A)", "CREATE (:B)"]),
        (["RETURN 2"], ["2"], {}, ["CREATE (:A)", "CREATE (:B)"]),
    ]
