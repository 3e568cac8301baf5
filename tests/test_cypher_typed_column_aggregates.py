"""Aggregates over a scan's columns (count, count(x), sum, avg, min, max; ungrouped, or grouped by
a text or an integer key) add a column of numbers of one kind with a loop over its typed memory.
Every answer equals, float bits included, the same query with those loops off
(ZELKRA_TYPED_COLUMN_AGGREGATES=0), with the columnar pipeline off (ZELKRA_COLUMNAR=0), and on
the row road (each property read `p.x` written `[p.x][0]`), on random nodes of several labels
(some of two) over several flushed tables whose id ranges follow each other or overlap, small
row groups, a memtable over them, cold and warm: integers, floats of very different magnitudes
(a float sum's rounding depends on the order it adds them), -0.0 and 0.0, a property of integers
and floats mixed, nulls."""

import random
import re
import struct

import pytest

from environment_settings import environment
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

TYPED = "LabelColumnScan.typed_aggregate"
ANSWER = "LabelColumnScan.answer"

QUERIES = [
    "MATCH (p:A) RETURN count(*) AS n, count(p.i) AS c, sum(p.i) AS s, avg(p.i) AS a, "
    "min(p.i) AS lo, max(p.i) AS hi",
    "MATCH (p:A) RETURN count(p.f) AS c, sum(p.f) AS s, avg(p.f) AS a, min(p.f) AS lo, "
    "max(p.f) AS hi",
    "MATCH (p:B) RETURN count(p.m) AS c, sum(p.m) AS s, avg(p.m) AS a, min(p.m) AS lo, "
    "max(p.m) AS hi, count(p.k) AS t",
    "MATCH (p:A) RETURN p.k AS k, count(*) AS n, avg(p.f) AS a, min(p.i) AS lo, max(p.f) AS hi, "
    "sum(p.m) AS s",
    "MATCH (p:A) WHERE p.i >= 10 AND p.i < 60 RETURN p.k AS k, count(*) AS n, sum(p.f) AS s, "
    "min(p.f) AS lo, max(p.i) AS hi",
    "MATCH (p:C) RETURN p.g AS g, sum(p.f) AS s, max(p.i) AS hi, count(p.m) AS c, min(p.m) AS m",
    "MATCH (p) RETURN max(p.f) AS hi, avg(p.i) AS a",
    "MATCH (p) RETURN count(*) AS n, avg(p.f) AS a, sum(p.i) AS s",
    "MATCH (p) RETURN p.k AS k, count(*) AS n, avg(p.f) AS a, min(p.i) AS lo",
    "MATCH (p) WHERE p.f > 0.5 RETURN p.g AS g, sum(p.i) AS s, min(p.f) AS lo, max(p.m) AS hi",
]
MAGNITUDES = [1e16, 1.0, 3.3, 1e-3, 7e15, 0.1]


def plain(query):
    return re.sub(r"\bp\.(\w+)", r"[p.\1][0]", query)


def node_id(i):
    return f"00000000-0000-4000-8000-{i:012d}"


def exact(value):
    """The value with floats as their bits, so that equal answers are equal bit for bit."""
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, dict):
        return tuple(sorted((k, exact(v)) for k, v in value.items()))
    if isinstance(value, list):
        return [exact(v) for v in value]
    return (type(value).__name__, value)


def answer(client, query, settings=None):
    with environment(settings or {}):
        try:
            return "rows", sorted(exact(row) for row in client.cypher(query).rows())
        except Exception as error:  # the same failure on every road
            return "error", f"{type(error).__name__}: {error}"


def properties(rng, i):
    props = {
        "i": rng.choice([rng.randrange(-50, 100), rng.randrange(-50, 100),
                         rng.choice([1, -1]) * 2**40, None]),
        "f": rng.choice([rng.choice(MAGNITUDES) * rng.choice([1, -1]), -0.0, 0.0,
                         rng.random() * 100, None]),
        "m": rng.choice([rng.randrange(-5, 5), rng.randrange(-5, 5) + 0.25, 1e16, None]),
        "k": rng.choice(["a", "b", "c", "", None]),
        "g": rng.choice([rng.randrange(4), None]),
    }
    return {k: v for k, v in props.items() if v is not None}


def check(client, state):
    for query in QUERIES:
        typed = answer(client, query)
        assert typed[0] == "rows", (state, query, typed)
        for settings, text in (({"ZELKRA_TYPED_COLUMN_AGGREGATES": "0"}, query),
                               ({"ZELKRA_COLUMNAR": "0"}, query), ({}, plain(query))):
            assert answer(client, text, settings) == typed, (state, query, settings)


@pytest.mark.parametrize("layout,row_group_rows", [
    ("blocks", None), ("blocks", "700"), ("overlapping", None), ("overlapping", "700")])
def test_typed_loops_give_the_answers_of_the_cell_and_row_roads(tmp_path, monkeypatch, layout,
                                                                 row_group_rows):
    if row_group_rows:
        monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", row_group_rows)
        monkeypatch.setenv("ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES", "3000")
    rng = random.Random(f"{layout}{row_group_rows}")
    per_round = 2500

    def label_of(i):
        return "ABC"[min(i // 3000, 2)] if layout == "blocks" else "ABC"[i % 3]

    uri = f"file://{tmp_path}?ns=typed"
    client = Client(uri)
    written = []
    for r in range(3):
        # Blocks: each table, and each label, a run of ids of its own (the labels' parts then
        # merge in id order); else random ids, every table over the same range.
        if layout == "blocks":
            ids = range(r * per_round, (r + 1) * per_round)
        else:
            ids = rng.sample(range(10**6), per_round)
        written += ids
        for label in ("A", "B", "C"):
            rows = [{"id": node_id(i), **properties(rng, i)} for i in ids if label_of(i) == label]
            client.merge_nodes(label, rows)
        client.commit()
        client.flush()
    check(client, "tables, cold")
    check(client, "tables, warm")
    # A memtable over the tables: rewrites, second labels, deletes, new nodes.
    for i in rng.sample(written, 300) + list(range(10**6, 10**6 + 50)):
        roll = rng.random()
        if roll < 0.2:
            client.tombstone_node(label_of(i), node_id(i))
        elif roll < 0.4:
            client.upsert_node_with_labels(["A", "B"], node_id(i), properties(rng, i))
        else:
            client.upsert_node(label_of(i), node_id(i), properties(rng, i))
    client.commit()
    check(client, "memtable over tables")
    del client
    # The typed loops answer where the columns hold numbers of one kind (tables that follow each
    # other; merged overlapping tables give decoded values), and not when switched off; the
    # column road answers either way.
    steps = [("cypher", QUERIES[0]), ("cypher", QUERIES[3])]
    typed = 1 if layout == "blocks" else 0
    for (_, events) in probe.cypher_profile_events(uri, steps, [TYPED, ANSWER]):
        assert events[ANSWER] == 1 and events[TYPED] >= typed
    monkeypatch.setenv("ZELKRA_TYPED_COLUMN_AGGREGATES", "0")
    for (_, events) in probe.cypher_profile_events(uri, steps, [TYPED, ANSWER]):
        assert events == {TYPED: 0, ANSWER: 1}
