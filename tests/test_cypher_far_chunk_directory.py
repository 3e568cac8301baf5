"""Hops whose far nodes the columnar pipeline keeps whole as cells (every node of the target's
label, or of every label for a target without one) find each far node's chunk through a directory
of the chunks' last ids (ZELKRA_FAR_CHUNK_DIRECTORY), and answer as with the directory off (the
chunks' last ids halved) and as on the row road (ZELKRA_COLUMNAR=0).

The graphs hold two to four labels, nodes of several labels, ids from runs of a sequence and
random ones (so one label's chunks hold ids spread unevenly and different labels' chunks
interleave), flushed tables of small row groups (one of them over the others' key ranges), and a
memtable of rewrites, deletes and new nodes over them; one graph also holds nodes without a label. The
queries are whole-graph expansions with a far node, a middle node or a start without a label, and
random shapes of tests/cypher_shape_grammar.py on the shape differential's graph."""

import random
import uuid

import pytest

import cypher_shape_grammar as grammar
from environment_settings import environment, set_switches
from test_cypher_shape_differential import SIZES, build as build_shapes
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

EVENT = "Columnar.far_chunk_directory"
ROADS = {"on": {"ZELKRA_FAR_CHUNK_DIRECTORY": None, "ZELKRA_COLUMNAR": None},
         "off": {"ZELKRA_FAR_CHUNK_DIRECTORY": "0", "ZELKRA_COLUMNAR": None},
         "row": {"ZELKRA_FAR_CHUNK_DIRECTORY": None, "ZELKRA_COLUMNAR": "0"}}
# Far nodes are kept whole from the first few met.
KEEP_EARLY = {"ZELKRA_EXPAND_TARGET_SCAN_MINIMUM": "8"}


def node_ids(rng, count):
    """Runs of a sequence (from random starts) mixed with random ids, each once."""
    out, seen = [], set()
    while len(out) < count:
        if rng.random() < 0.5:
            start = rng.getrandbits(120)
            run = [start + k for k in range(rng.randrange(5, 200))]
        else:
            run = [rng.getrandbits(128)]
        for n in run:
            if n not in seen and len(out) < count:
                seen.add(n)
                out.append(n)
    return [str(uuid.UUID(int=n)) for n in out]


def node_props(rng, i):
    values = {"k": i, "x": rng.choice([rng.randrange(-20, 20), None, 1.5, "t"]),
              "s": rng.choice([f"s{rng.randrange(30)}", None])}
    return {k: v for k, v in values.items() if v is not None}


def build(uri, seed, labels, unlabelled, overlap):
    """Three flushed tables of disjoint key ranges (row groups of 60 rows: many chunks per
    label), with `overlap` a fourth over all of them, then a memtable of rewrites, deletes and
    new nodes."""
    rng = random.Random(seed)
    client = Client(uri)
    ids = node_ids(rng, 1000)
    kept, fresh = sorted(ids[:900], key=uuid.UUID), ids[900:]

    def labels_of():
        if unlabelled and rng.random() < 0.1:
            return []
        return rng.sample(labels, 2) if rng.random() < 0.2 else [rng.choice(labels)]

    parts = [kept[0:300], kept[300:600], kept[600:900]]
    if overlap:
        parts.append(rng.sample(kept, 120))
    with environment({"ZELKRA_ROW_WINDOW_ROWS": "30", "ZELKRA_NODE_SST_ROW_GROUP_ROWS": "60"}):
        for part in parts:
            for i, node in enumerate(part):
                client.upsert_node_with_labels(labels_of(), node, node_props(rng, i))
            for _ in range(700):
                rel = rng.choice(["R", "S"])
                client.upsert_edge(rel, rng.choice(part), rng.choice(kept), {"w": 1})
            client.commit()
            client.flush()
    for node in fresh:
        client.upsert_node_with_labels(labels_of(), node, node_props(rng, 7))
    for node in rng.sample(kept, 60):
        client.upsert_node_with_labels(labels_of(), node, node_props(rng, 3))
    for _ in range(300):
        client.upsert_edge(rng.choice(["R", "S"]), rng.choice(ids), rng.choice(ids), {"w": 2})
    for node in rng.sample(kept, 40):
        client.tombstone_node(rng.choice(labels), node)
    client.commit()
    return client


def whole_graph_queries(rng, labels):
    out = []
    for _ in range(14):
        start = rng.choice([""] + [f":{label}" for label in labels])
        far = rng.choice(["", "", f":{rng.choice(labels)}"])
        hop = rng.choice(["-[:R]->", "<-[:R]-", "-[:R|S]-", "--"])
        out += [
            (f"MATCH (a{start}){hop}(b{far}) RETURN b.x AS x, count(*) AS n", False),
            (f"MATCH (a{start}){hop}(b{far}) RETURN sum(b.k) AS s, count(b.s) AS n, "
             "min(b.s) AS m", False),
            (f"MATCH (a{start}){hop}(b{far}) RETURN b.k AS k, b.s AS s ORDER BY k DESC, s "
             "LIMIT 9", True),
            (f"MATCH (a){hop}(b{far})-[:S]->(c) WHERE b.x IS NOT NULL "
             "RETURN c.s AS s, count(*) AS n", False),
            (f"MATCH (a{start})-[:R]->(b)-[:S]-(c{far}) RETURN DISTINCT c.k AS k ORDER BY k "
             "LIMIT 12", True),
        ]
    return out


def answers(uri, queries, monkeypatch, road):
    """Each query's answer (or error) on `road`, and how often the directory was built."""
    set_switches(monkeypatch, {**KEEP_EARLY, **ROADS[road]})
    out, built = [], 0
    for query, ordered in queries:
        try:
            [(result, events)] = probe.cypher_profile_events(uri, [("cypher", query)], [EVENT])
        except Exception as error:  # noqa: BLE001 (an error is an answer, compared as such)
            out.append(f"{type(error).__name__}: {error}")
            continue
        out.append(grammar.normal_rows([list(r.values()) for r in result.rows()], ordered))
        built += events[EVENT]
    return out, built


def check_roads(uri, queries, monkeypatch):
    got = {road: answers(uri, queries, monkeypatch, road) for road in ROADS}
    for i, (query, _) in enumerate(queries):
        want = got["row"][0][i]
        assert grammar.same_rows(got["off"][0][i], want), query
        assert grammar.same_rows(got["on"][0][i], want), query
    # The directory was built for kept far nodes; off, never.
    assert got["on"][1] > 0
    assert got["off"][1] == 0


@pytest.mark.parametrize("seed,labels,unlabelled,overlap", [
    (3, ["A", "B"], False, False), (11, ["A", "B", "C"], False, True),
    (19, ["A", "B", "C", "D"], True, False)])
def test_kept_far_nodes_answer_as_without_directory(tmp_path, monkeypatch, seed, labels,
                                                    unlabelled, overlap):
    uri = f"file://{tmp_path}/store?ns=g"
    client = build(uri, seed, labels, unlabelled, overlap)
    del client
    check_roads(uri, whole_graph_queries(random.Random(seed), labels), monkeypatch)


def test_grammar_shapes_answer_as_without_directory(tmp_path, monkeypatch):
    uri = f"file://{tmp_path}/store?ns=g"
    client = Client(uri)
    build_shapes(37, "mixed", [client])
    del client
    queries = [(s.render("zelkra"), s.ordered) for s in grammar.shapes(37, 80, SIZES)]
    check_roads(uri, queries, monkeypatch)
