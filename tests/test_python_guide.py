"""The examples of docs/python.md run as written and print what the guide shows.

The guide's conventions: every ```python block is an example. It runs with a fresh module
namespace in a fresh empty working directory, after the ```python setup blocks above it in the
same "## " section (each of those runs first, in order, in the same namespace). A ```text block
right after an example holds everything the example prints; when the example raises, the last
line is "ExceptionType: message" of the exception and the example stops there (a warning counts
as raised). An example with no result block must print nothing and raise nothing (its checks
are asserts).
"""

import contextlib
import io
import pathlib
import re
import warnings
from dataclasses import dataclass, field

import pytest

GUIDE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "python.md"
FENCE = re.compile(r"^```([^\n]*)\n(.*?)^```[ \t]*$", re.DOTALL | re.MULTILINE)


@dataclass
class Example:
    line: int
    code: str
    expected: str = ""
    setup: list = field(default_factory=list)  # (line, code) of the section's set-up blocks


def read_guide(text):
    """The examples of a guide, each with the set-up blocks of its section above it."""
    blocks = []
    for match in FENCE.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        blocks.append((match.group(1).strip(), match.group(2), line, match.start(), match.end()))
    section_starts = [m.start() for m in re.finditer(r"^## ", text, re.MULTILINE)]

    def section(offset):
        return sum(1 for start in section_starts if start <= offset)

    examples, setup, setup_section = [], [], None
    i = 0
    while i < len(blocks):
        info, body, line, start, end = blocks[i]
        if info == "text":
            raise ValueError(f"docs/python.md:{line}: a result block without an example above it")
        if info.split(" ", 1)[0] != "python":
            i += 1
            continue
        if section(start) != setup_section:
            setup, setup_section = [], section(start)
        if info == "python setup":
            setup.append((line, body))
            i += 1
            continue
        if info != "python":
            raise ValueError(f"docs/python.md:{line}: unknown block kind {info!r}")
        example = Example(line, body, setup=list(setup))
        following = blocks[i + 1] if i + 1 < len(blocks) else None
        if following and following[0] == "text" and not text[end:following[3]].strip():
            example.expected = following[1]
            i += 1
        examples.append(example)
        i += 1
    return examples


def run_example(example):
    """What the example prints, with "ExceptionType: message" last when it raises."""
    namespace = {"__name__": "__guide__"}
    out = io.StringIO()
    with contextlib.redirect_stdout(out), warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            for line, code in example.setup + [(example.line, example.code)]:
                exec(compile(code, f"docs/python.md:{line}", "exec"), namespace)
        except Exception as e:  # noqa: BLE001 - the guide shows the failure's text
            print(f"{type(e).__name__}: {e}")
    return out.getvalue()


EXAMPLES = read_guide(GUIDE.read_text())


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda e: f"python.md:{e.line}")
def test_guide_example(example, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert run_example(example).rstrip("\n") == example.expected.rstrip("\n"), example.code


def test_guide_documents_every_method():
    # Each public method of Client has a heading, each member of QueryResult a row of its table.
    from zelkra import Client, QueryResult

    text = GUIDE.read_text()
    headed = set(re.findall(r"`Client\.(\w+)\(", "\n".join(
        line for line in text.splitlines() if line.startswith("### "))))
    result_section = text[text.index("### `QueryResult`"):]
    result_section = result_section[:result_section.index("\n## ")]
    tabled = set(re.findall(r"^\| `(\w+)", result_section, re.MULTILINE))
    for cls, documented in ((Client, headed), (QueryResult, tabled)):
        public = {name for name in dir(cls) if not name.startswith("_")}
        assert public - documented == set(), cls.__name__


def known_procedures():
    """The procedures the executor runs, as its own refusals of an unknown name list them."""
    from zelkra import Client

    client = Client("memory://guide-procedures")
    names = []
    for call, prefix in [("algo.none()", ""), ("db.none()", ""), ("search.none({})", ""),
                         ("db.index.vector.none('i', 1, [1.0])", "db.index.vector.")]:
        with pytest.raises(ValueError) as failure:
            client.cypher(f"CALL {call}")
        listed = re.search(r"\((?:supported|available): ([^)]*)\)", str(failure.value)).group(1)
        names += [prefix + name for name in listed.split(", ")]
    return names


def test_guide_documents_every_procedure():
    # Every procedure the executor runs has a heading and an example that calls it.
    text = GUIDE.read_text()
    names = known_procedures()
    assert "algo.pagerank" in names and "db.index.vector.queryNodes" in names
    for name in names:
        assert re.search(rf"^#{{3,4}} `{re.escape(name)}\b", text, re.MULTILINE), name
        assert any(re.search(rf"\bCALL {re.escape(name)}\(", e.code) for e in EXAMPLES), name


@pytest.mark.parametrize("text, message", [
    ("```text\n1\n```\n", "a result block without an example above it"),
    ("```python run\nprint(1)\n```\n", "unknown block kind"),
])
def test_guide_reader_refuses_malformed_blocks(text, message):
    with pytest.raises(ValueError, match=message):
        read_guide(text)


def test_guide_reader_scopes_setup_to_its_section():
    text = ("## A\n```python setup\nx = 1\n```\n```python\nprint(x)\n```\n```text\n1\n```\n"
            "```python\nassert x\n```\nprose\n```text\nlost\n```\n")
    with pytest.raises(ValueError, match="without an example"):
        read_guide(text)
    text = text.replace("prose\n```text\nlost\n```\n", "## B\n```python\nprint(2)\n```\n")
    assert [(e.code, e.expected, e.setup) for e in read_guide(text)] == [
        ("print(x)\n", "1\n", [(2, "x = 1\n")]),
        ("assert x\n", "", [(2, "x = 1\n")]),
        ("print(2)\n", "", []),
    ]


def test_example_failure_is_shown_as_its_last_line():
    example = Example(1, "print('before')\nraise ValueError('bad')\nprint('after')\n")
    assert run_example(example) == "before\nValueError: bad\n"
