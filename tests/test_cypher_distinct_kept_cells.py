"""A `RETURN DISTINCT` after hops whose items read properties of far nodes kept whole as flat cells
(`MATCH (a) OPTIONAL MATCH (a)<-[:FOLLOWS]-(b) RETURN DISTINCT b.city, b.age`) reads each distinct
match's far values in the kept cells, without building the far node's value
(ZELKRA_DISTINCT_KEPT_CELLS); the tally of distinct matches loads its memory some matches ahead
(ZELKRA_TALLY_PREFETCH), which changes no answer. Every answer (rows, first-seen order where
unordered is compared sorted, ORDER BY order, errors) equals the answer with both switches off and
the row road's (ZELKRA_COLUMNAR=0): an optional hop's missing far node gives nulls, a property a
far node lacks or holds as null is null, texts, integers and floats of one property stay apart.

The graphs are those of test_cypher_optional_far_kept (the shape differential's, with nodes of two
labels and of a third label written over them)."""

import random

import pytest

import cypher_shape_grammar as grammar
from test_cypher_optional_far_kept import add_other_labels, answers_with
from test_cypher_shape_differential import SIZES, build
from zelkra import Client

EVENT = "Columnar.distinct_kept_cells"
ROADS = {"on": {}, "off": {"ZELKRA_DISTINCT_KEPT_CELLS": "0", "ZELKRA_TALLY_PREFETCH": "0"},
         "row": {"ZELKRA_COLUMNAR": "0"}}
SWITCHES = ("ZELKRA_DISTINCT_KEPT_CELLS", "ZELKRA_TALLY_PREFETCH", "ZELKRA_COLUMNAR")
HOPS = ["<-[:FOLLOWS]-", "-[:LIKES]->", "--", "-[:FOLLOWS|LIKES]-", "<--"]
ITEMS = ["b.city", "b.age", "b.lang", "b.score", "b.title", "b.tag", "b.id", "b.name"]


def distinct_query(rng):
    """DISTINCT over one to three far properties (maybe one of the start's), after one hop or an
    optional one, from a whole scan or an id range, maybe ordered with a limit."""
    total = SIZES["User"] + SIZES["Post"]
    start = rng.choice(["", ":User", ":Post"])
    text = f"MATCH (a{start})"
    if rng.random() < 0.3:
        low = rng.randrange(total)
        text += f" WHERE a.id >= {low} AND a.id < {low + rng.randrange(10, total)}"
    optional = rng.random() < 0.7
    text += f" {'OPTIONAL MATCH' if optional else 'MATCH'} (a){rng.choice(HOPS)}(b)"
    items = rng.sample(ITEMS, rng.randrange(1, 4))
    if rng.random() < 0.2:
        items.append("a.city")
    aliases = [f"c{i}" for i in range(len(items))]
    text += " RETURN DISTINCT " + ", ".join(f"{e} AS {a}" for e, a in zip(items, aliases))
    if rng.random() < 0.5:
        order = ", ".join(f"{a} {rng.choice(['ASC', 'DESC'])}" for a in aliases)
        return f"{text} ORDER BY {order} LIMIT {rng.choice([5, 40, 200])}", True
    return text, False


@pytest.fixture(scope="module", params=["compacted", "mixed"])
def store(request, tmp_path_factory):
    root = tmp_path_factory.mktemp(f"distinctkept{request.param}")
    uri = f"file://{root}?ns=g"
    client = Client(uri)
    build(23, request.param, [client])
    add_other_labels(client, random.Random(8))
    del client
    return uri


@pytest.mark.parametrize("seed", [4, 41])
def test_distinct_far_cells_read_in_place_answer_as_the_plain_roads(store, seed, monkeypatch):
    rng = random.Random(seed)
    qs = [distinct_query(rng) for _ in range(60)]
    # Far nodes are kept whole from the first batch on, as on a large graph.
    extra = {"ZELKRA_EXPAND_TARGET_SCAN_MINIMUM": "1"}
    got = {road: answers_with(store, qs, monkeypatch, {**extra, **env}, SWITCHES, EVENT)
           for road, env in ROADS.items()}
    for i, (query, _) in enumerate(qs):
        want = got["row"][0][i]
        assert grammar.same_rows(got["off"][0][i], want), query
        assert grammar.same_rows(got["on"][0][i], want), query
    assert got["on"][1] >= 15, got["on"][1]
    assert got["off"][1] == 0
