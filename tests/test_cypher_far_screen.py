"""Far nodes kept whole for a hop whose WHERE tests them alone are kept only where the test passes
(ZELKRA_FAR_SCREEN): the labels' column scans test the cells before they read the ids, and a far
node without a label is kept from one scan of every node that tests the cells first. Every
answer (rows, order where ordered, errors) equals the answer with that switch off and the answer
of the row road (ZELKRA_COLUMNAR=0).

The graphs are the shape differential's (User and Post nodes, FOLLOWS and LIKES relationships,
compacted, or flushed with rewrites, relationship deletes and node deletes in the memtable over
it), with nodes of two labels, of a third label and, in one graph, of no label, written over
them. The far filters pass none (a contradiction on one property, a prefix no text has), few,
many or all of the far nodes, read missing properties and Nulls, over one or two hops, to far
nodes with and without a label."""

import random

import pytest

import cypher_shape_grammar as grammar
from test_cypher_optional_far_kept import add_other_labels, answers_with, node_key
from test_cypher_shape_differential import SIZES, build
from zelkra import Client

pytest.importorskip("zelkra._conversion_probe")

SCREENED = "Columnar.far_kept_screened"
EVERY_NODE = "Columnar.far_screen_every_node"
ROADS = {"on": {}, "off": {"ZELKRA_FAR_SCREEN": "0"}, "row": {"ZELKRA_COLUMNAR": "0"}}
STARTS = ["(a:User)", "(a:Post)", "(a)", "(a:User) WHERE a.id >= 10 AND a.id < 40"]
HOPS = ["--", "-[:LIKES]->", "<-[:FOLLOWS]-", "-[:FOLLOWS|LIKES]-", "<-[:LIKES]-"]
FAR_LABELS = ["", "", ":User", ":Post"]
# Conditions on the far node alone: passing none, few, many, all; Nulls and missing properties.
WHERES = [
    "c.name STARTS WITH 'p' AND c.name IS NULL",
    "c.name STARTS WITH 'zz'",
    "c.age = 3",
    "c.name IS NULL",
    "c.name IS NOT NULL",
    "c.name STARTS WITH 'ada' OR c.lang = 'en'",
    "NOT c.name ENDS WITH '3'",
    "c.city CONTAINS 'o' XOR c.age < 40",
    "c.age >= 18 AND c.title IS NULL",
    "c.score > 5.0",
    "c.id >= 0",
    "c.tag IN ['t1', 't2'] OR c.likes < 100",
]
RETURNS = [
    ("RETURN DISTINCT c.age AS c0", False),
    ("RETURN c.name AS c0, a.id AS c1 ORDER BY c0, c1 LIMIT 9", True),
    ("RETURN count(*) AS n, count(c.score) AS m", False),
    ("RETURN c.city AS k, count(*) AS n ORDER BY k", True),
    ("RETURN c AS node, a.id AS k ORDER BY k, node.id LIMIT 12", True),
    ("RETURN a.id AS k, c.id AS far", False),
]


def add_unlabelled(client, rng):
    """Nodes without a label, some of them passing the far filters, with relationships to and
    from the graph's nodes, written in the memtable over it."""
    total = SIZES["User"] + SIZES["Post"]
    for i in range(total + 20, total + 30):
        props = {"id": i, "name": rng.choice(["ada7", "pam1", None]), "age": rng.choice([3, 50])}
        client.upsert_node_with_labels([], node_key(i), {k: v for k, v in props.items()
                                                        if v is not None})
        for _ in range(5):
            other = rng.randrange(total)
            kind = rng.choice(["FOLLOWS", "LIKES"])
            src, dst = (i, other) if rng.random() < 0.5 else (other, i)
            client.upsert_edge(kind, node_key(src), node_key(dst), {})
    client.commit()


def far_query(rng):
    start = rng.choice(STARTS)
    where = rng.choice(WHERES)
    far = rng.choice(FAR_LABELS)
    body, ordered = rng.choice(RETURNS)
    if rng.random() < 0.5:
        pattern = f"MATCH {start.split(' WHERE')[0]}{rng.choice(HOPS)}(c{far})"
    else:
        pattern = f"MATCH {start.split(' WHERE')[0]}{rng.choice(HOPS)}(b){rng.choice(HOPS)}(c{far})"
    start_where = start.split(" WHERE ")[1] if " WHERE " in start else None
    condition = f"{start_where} AND ({where})" if start_where else where
    return f"{pattern} WHERE {condition} {body}", ordered


@pytest.fixture(scope="module", params=["compacted", "mixed", "unlabelled"])
def store(request, tmp_path_factory):
    root = tmp_path_factory.mktemp(f"farscreen{request.param}")
    uri = f"file://{root}?ns=g"
    client = Client(uri)
    build(23, "compacted" if request.param == "compacted" else "mixed", [client])
    add_other_labels(client, random.Random(7))
    if request.param == "unlabelled":
        add_unlabelled(client, random.Random(11))
    del client
    return uri, request.param


def answers(uri, qs, monkeypatch, env, event):
    """Each query's answer (or error) under `env`, and how many queries showed `event`. Far nodes
    are kept whole from the first partner met, as on a large graph."""
    small = {"ZELKRA_EXPAND_TARGET_SCAN_MINIMUM": "1", "ZELKRA_FAR_FIRST_MINIMUM": "1000000"}
    return answers_with(uri, qs, monkeypatch, {**small, **env},
                        ("ZELKRA_FAR_SCREEN", "ZELKRA_COLUMNAR"), event)


@pytest.mark.parametrize("seed", [5, 41])
def test_screened_far_nodes_answer_as_the_plain_roads(store, seed, monkeypatch):
    uri, kind = store
    rng = random.Random(seed)
    qs = [far_query(rng) for _ in range(60)]
    event = EVERY_NODE if kind == "unlabelled" else SCREENED
    got = {road: answers(uri, qs, monkeypatch, env, event) for road, env in ROADS.items()}
    for i, (query, _) in enumerate(qs):
        want = got["row"][0][i]
        assert grammar.same_rows(got["off"][0][i], want), query
        assert grammar.same_rows(got["on"][0][i], want), query
    # The screened keep is taken by many drawn queries, and never with the switch off.
    assert got["on"][1] >= 5, got["on"][1]
    assert got["off"][1] == 0
    # Filters passing none and passing some are both met.
    lists = [a for a in got["row"][0] if isinstance(a, list)]
    assert any(not a for a in lists) and any(a for a in lists)
