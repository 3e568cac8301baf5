"""A WHERE condition of the columnar pipeline that reads the properties of several nodes of a
match (`(c.city = 'doha' OR b.likes <= 300)`, NOT, XOR, IN and Null tests over the nodes of one or
more hops, of one type or several) is tested as a mask on the nodes' values, not on a row bound
per match (ZELKRA_FILTER_NODE_MASKS), and a mask reads a node not built yet in its cells: the
scanned node's, or a far node's kept whole (ZELKRA_MASK_NODE_CELLS). Hand-written conditions and
random shapes of the shape grammar answer as with both switches off and as the row road
(ZELKRA_COLUMNAR=0), on the random graphs of the shape differential test: in the memtable, and
flushed with rewrites and deletes over it."""

import re

import pytest

import cypher_shape_grammar as grammar
from test_cypher_shape_differential import SIZES, answer, build
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

NODE_MASKS = "Columnar.filter_node_masks"
NODE_CELLS = "Columnar.mask_node_cells"
OFF = {"ZELKRA_FILTER_NODE_MASKS": "0", "ZELKRA_MASK_NODE_CELLS": "0"}
# Far nodes kept whole from the first partner met, so that masks read their cells.
KEPT = {"ZELKRA_EXPAND_TARGET_SCAN_MINIMUM": "1"}
ROWS = {"ZELKRA_COLUMNAR": "0"}
SWITCHES = [*OFF, *KEPT, *ROWS]

PATTERNS = [
    "MATCH (a:User)-[:FOLLOWS|LIKES]->(b)",
    "MATCH (a)-[:FOLLOWS|LIKES]->(b:Post)<-[:LIKES]-(c:User)",
    "MATCH (a:User)-[:FOLLOWS]-(b:User)-[:FOLLOWS|LIKES]->(c)",
    "MATCH (a:User)<-[:FOLLOWS]-(b) WITH b MATCH (b)-[:LIKES]->(c)",
]
# (condition over the nodes of a pattern of three nodes, whether it is a mask when it reads
# several nodes: not a comparison of two properties, nor one that can fail); a pattern of two
# reads `b` for `c`.
CONDITIONS = [
    ("(c.city = 'doha' OR b.likes <= 300)", True),
    ("(c.age > 40 XOR b.score < 5) AND c.name IS NULL", True),
    ("NOT (b.age <> c.age)", False),
    ("NOT (c.score >= 50.5 AND b.lang IN ['en', 'fr', null])", True),
    ("(a.age < 30 OR c.city STARTS WITH 'r') AND b.score IS NOT NULL", True),
    ("(b.likes <= 500 OR c.likes > 900 OR a.city IN ['oslo', 'rome'])", True),
    ("NOT (a.id <> 3 AND c.score = 2.5)", True),
    ("(c.city = 'lima' OR b.age + 1 > 30)", False),
]
RETURNS = [
    ("RETURN count(*) AS n, min(a.id) AS m", False),
    ("RETURN avg(b.score) AS s, max(c.id) AS m", False),
    ("RETURN c.id AS k, count(*) AS n ORDER BY n DESC, k LIMIT 5", True),
    ("RETURN a.id AS x, b.id AS y, c.id AS z ORDER BY x, y, z LIMIT 9", True),
]


def hand_written():
    cases = []
    for p, pattern in enumerate(PATTERNS):
        for i, (condition, several) in enumerate(CONDITIONS):
            text, ret = condition, RETURNS[(p + i) % len(RETURNS)]
            if "(c" not in pattern and "(c)" not in pattern:
                text = text.replace("c.", "b.").replace("b.likes", "a.age")
                ret = (ret[0].replace("c.", "b."), ret[1])
            if "WITH b" in pattern:
                text = text.replace("a.", "b.")
                ret = (ret[0].replace("a.", "b."), ret[1])
            mask = several and len(set(re.findall(r"\b([abc])\.", text))) > 1
            cases.append((f"{pattern} WHERE {text} {ret[0]}", ret[1], mask))
    return cases


@pytest.fixture(scope="module", params=["memtable", "mixed"])
def graph(request, tmp_path_factory):
    root = tmp_path_factory.mktemp(request.param)
    uri = f"file://{root}?ns=g"
    client = Client(uri)
    build(21, request.param, [client])
    return client, uri


def test_hand_written_conditions_answer_as_the_row_road(graph, monkeypatch):
    client, _ = graph
    differing = []
    for query, ordered, _ in hand_written():
        want = answer(client, query, ordered, monkeypatch, ROWS)
        assert not isinstance(want, str), (query, want)
        for env in ({}, KEPT, OFF, {**OFF, **KEPT}):
            for name in SWITCHES:
                monkeypatch.delenv(name, raising=False)
            got = answer(client, query, ordered, monkeypatch, env)
            if isinstance(got, str) or not grammar.same_rows(got, want):
                differing.append(f"{env}: {query}\n  {str(got)[:200]}\n  {str(want)[:200]}")
    assert not differing, "\n".join(differing)


def test_masks_over_several_nodes_are_taken(graph, monkeypatch):
    """The conditions over several nodes are masks, read in kept far cells with the far nodes
    kept whole; neither with the switches off, nor for a condition that can fail."""
    _, uri = graph
    cases = hand_written()
    steps = [("cypher", query) for query, _, _ in cases]
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)
    for name, value in KEPT.items():
        monkeypatch.setenv(name, value)
    out = probe.cypher_profile_events(uri, steps, [NODE_MASKS, NODE_CELLS])
    for (query, _, mask), (_, events) in zip(cases, out):
        assert (events[NODE_MASKS] > 0) == mask, query
    assert sum(events[NODE_CELLS] for _, events in out) > 5
    for name, value in OFF.items():
        monkeypatch.setenv(name, value)
    out = probe.cypher_profile_events(uri, steps, [NODE_MASKS, NODE_CELLS])
    assert not any(any(events.values()) for _, events in out)


def test_grammar_shapes_answer_as_with_the_switches_off(graph, monkeypatch):
    """Random shapes of the grammar (of which some test a condition over several nodes as a
    mask) answer as with both switches off and as their plain forms on the row road."""
    client, uri = graph
    shapes = grammar.shapes(77, 90, SIZES)
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)
    out = probe.cypher_profile_events(uri, [("cypher", s.render("zelkra")) for s in shapes],
                                      [NODE_MASKS])
    assert sum(1 for _, events in out if events[NODE_MASKS] > 0) >= 3
    differing = []
    for shape in shapes:
        query = shape.render("zelkra")
        want = answer(client, shape.render("plain"), shape.ordered, monkeypatch, ROWS)
        for env in ({}, KEPT, OFF):
            for name in SWITCHES:
                monkeypatch.delenv(name, raising=False)
            got = answer(client, query, shape.ordered, monkeypatch, env)
            if isinstance(want, str) or isinstance(got, str) or not grammar.same_rows(got, want):
                differing.append(f"{env}: {query}\n  {str(got)[:200]}\n  {str(want)[:200]}")
    assert not differing, "\n".join(differing)
