"""Hops to a labelled far node whose properties are read, where many partners are of another
label or of none (`(a)--(b:User)`, `(a)-[:LIKES]-(b:User)`, a hop after WITH DISTINCT), answer
the same when the columnar pipeline screens the partners by their labels before reading them
(ZELKRA_FAR_LABEL_FIRST) as with the screen off and as on the row road (ZELKRA_COLUMNAR=0).

The graphs are the shape differential's: User and Post nodes, FOLLOWS and LIKES relationships,
compacted, or flushed with rewrites, relationship deletes and node deletes (some leaving their
relationships dangling) in the memtable over it. The queries are random shapes of the grammar
and random starts over id ranges with one or two hops to labelled targets."""

import random

import pytest

import cypher_shape_grammar as grammar
from test_cypher_shape_differential import SIZES, build
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

EVENT = "Columnar.far_label_first"
ROADS = {"on": {}, "off": {"ZELKRA_FAR_LABEL_FIRST": "0"}, "row": {"ZELKRA_COLUMNAR": "0"}}
HOPS = ["--", "-[:LIKES]-", "-[:FOLLOWS|LIKES]-", "<--", "-->", "-[:FOLLOWS]-"]
RETURNS = [
    "RETURN avg({v}.score) AS s, count(*) AS n",
    "RETURN {v}.name AS k, count(*) AS n ORDER BY k LIMIT 5",
    "RETURN DISTINCT {v}.id AS k ORDER BY k",
    "RETURN {v}.id AS k, {v}.score AS s ORDER BY k DESC LIMIT 7",
]


def range_query(rng):
    """A start over an id range (a label or none), one hop to a labelled target whose properties
    are read, then maybe WITH DISTINCT of it and one more hop to a labelled target."""
    total = SIZES["User"] + SIZES["Post"]
    low = rng.randrange(total)
    start = rng.choice(["", ":User", ":Post"])
    far = rng.choice(["User", "Post"])
    text = (f"MATCH (a{start}){rng.choice(HOPS)}(b:{far}) WHERE a.id >= {low} "
            f"AND a.id < {low + rng.randrange(5, total)}")
    if rng.random() < 0.4:
        text += f" AND b.score <> {rng.randrange(100)}.0"
    v = "b"
    if rng.random() < 0.5:
        second = rng.choice(["User", "Post"])
        text += f" WITH DISTINCT b MATCH (b){rng.choice(HOPS)}(c:{second})"
        v = rng.choice(["b", "c"])
    return text + " " + rng.choice(RETURNS).format(v=v)


def queries(seed):
    rng = random.Random(seed)
    out = [(q, " ORDER BY " in q) for q in (range_query(rng) for _ in range(40))]
    for shape in grammar.shapes(seed, 60, SIZES):
        out.append((shape.render("zelkra"), shape.ordered))
    return out


@pytest.fixture(scope="module", params=["compacted", "mixed"])
def store(request, tmp_path_factory):
    root = tmp_path_factory.mktemp(f"farlabel{request.param}")
    uri = f"file://{root}?ns=g"
    client = Client(uri)
    build(31, request.param, [client])
    return uri, client


def answers(uri, qs, monkeypatch, env):
    """Each query's answer (or error) under `env`, and the far nodes the screen dropped."""
    for name in ("ZELKRA_FAR_LABEL_FIRST", "ZELKRA_COLUMNAR"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    out, dropped = [], 0
    for query, ordered in qs:
        try:
            [(result, totals)] = probe.cypher_profile_totals(uri, [("cypher", query)], [EVENT])
            out.append(grammar.normal_rows([list(r.values()) for r in result.rows()], ordered))
        except Exception as error:  # noqa: BLE001 (an error is an answer, compared as such)
            out.append(f"{type(error).__name__}: {error}")
            continue
        dropped += totals[EVENT][1]
    return out, dropped


def test_screened_far_nodes_answer_as_unscreened(store, monkeypatch):
    uri, client = store
    del client
    qs = queries(7)
    got = {road: answers(uri, qs, monkeypatch, env) for road, env in ROADS.items()}
    for i, (query, _) in enumerate(qs):
        want = got["row"][0][i]
        assert grammar.same_rows(got["off"][0][i], want), query
        assert grammar.same_rows(got["on"][0][i], want), query
    # The screen ran and dropped far nodes; off, it never runs.
    assert got["on"][1] > 0
    assert got["off"][1] == 0
