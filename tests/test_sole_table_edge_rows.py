"""out_edges and in_edges build the dicts of a node's edges that one table alone holds straight
from that table's rows (ZELKRA_SOLE_TABLE_EDGE_ROWS=0 makes a version of each edge first): on a
random graph with hubs, properties of every kind (plain scalars at the limits of the one-pass
reading, floats, bytes, vectors, texts beyond ASCII and with escapes, empty maps), edges deleted
and rewritten in newer tables and in the memtable, both directions answer what a Python model of
the writes holds, and exactly the same (dicts, key order, value types, edge order) with the switch
on and off, in the client that wrote and in a reopened one; the rows road is taken only when the
switch is on, and no read falls back to the record road."""

import random

import pytest

from test_edge_plain_texts import edge_reads_child, scalar_properties
from test_lookup_node_text import node, plain_properties, runs_by_road

SWITCH = "ZELKRA_SOLE_TABLE_EDGE_ROWS"
ROADS = ["EdgeReader.sole_table_rows", "edges_of.text_fallback"]

CHILD = edge_reads_child(ROADS)


def properties(rng):
    roll = rng.random()
    if roll < 0.5:
        return scalar_properties(rng)
    if roll < 0.9:
        return plain_properties(rng)
    return {}


def hub_steps(seed, ids, hubs):
    """The nodes and the hubs' edges (to and from most nodes) in one flushed table, then rounds
    of edge writes, rewrites and deletes, each committed, all but the last flushed, that leave
    some hubs' edges in that table alone and spread others over newer tables and the memtable;
    and the model of the edges they leave."""
    rng = random.Random(seed)
    edges = {}
    writes = [["upsert_node", "P", n, {}] for n in ids]
    for h, hub in enumerate(hubs):
        for n in rng.sample(ids, len(ids) * 3 // 4):
            src, dst = (hub, n) if h % 2 == 0 else (n, hub)
            props = properties(rng)
            writes.append(["upsert_edge", "K", src, dst, props])
            edges[(src, dst)] = props
    steps = [{"writes": writes, "flush": True}]
    # The first two hubs' edges stay in the first table alone.
    others = [n for n in ids if n not in hubs[:2]]
    for round_ in range(3):
        writes = []
        for _ in range(150):
            src, dst, roll = rng.choice(others), rng.choice(others), rng.random()
            if roll < 0.3:
                # A rewrite or a delete of a written edge, a hub's among them; past 0.85, a delete
                # of an edge that may not exist, whose tombstone row a table then holds alone.
                src, dst = rng.choice([e for e in edges if hubs[0] not in e and hubs[1] not in e])
            if roll < 0.2 or 0.3 <= roll < 0.85:
                props = properties(rng)
                writes.append(["upsert_edge", "K", src, dst, props])
                edges[(src, dst)] = props
            else:
                writes.append(["tombstone_edge", "K", src, dst])
                edges.pop((src, dst), None)
        steps.append({"writes": writes, "flush": round_ < 2})
    return steps, edges


@pytest.mark.parametrize("seed", [6, 23])
def test_sole_table_rows_answer_as_the_versions_and_the_model(tmp_path, seed):
    pytest.importorskip("zelkra._conversion_probe")
    ids = [node(seed * 1000 + i) for i in range(60)]
    hubs = ids[:4]
    steps, edges = hub_steps(seed, ids, hubs)
    model = [sorted([s, d, repr(sorted(p.items()))] for (s, d), p in edges.items()
                    if (s if out else d) == n) for out in (True, False) for n in ids]
    runs = runs_by_road(tmp_path, CHILD, SWITCH, ids, steps)
    expected = runs[("wrote", True)]["wrote"]
    found = "".join(expected)
    assert "-9223372036854775808" in found and "2.0" in found and "b'" in found
    assert "東京" in found and "'properties': {}" in found
    # The hubs' answers are large, from one table or several.
    assert min(len(runs[("wrote", True)]["pairs"][i]) for i in (0, 60 + 1, 2, 60 + 3)) >= 25
    for (name, off), got in runs.items():
        road_off = off != (name == "reopened, other road")
        assert got["wrote"] == expected and got["probe"] == expected, (name, off)
        # Properties compared by name: the model's dicts keep the order they were written in.
        assert got["pairs"] == model, (name, off)
        rows, fallback = got["roads"]
        assert (rows > 0, fallback) == (not road_off, 0), (name, off, got["roads"])
