"""out_edges and in_edges build each edge's properties dict straight from the overflow text of
its table row (ZELKRA_EDGE_LOOKUP_TEXT=0 decodes every row into a property map first and converts
that): on random edges with every property kind (nested lists and maps, bytes, floats, big ints,
nulls, dates, texts beyond ASCII and with escapes) over several flushed tables, with overwrites
and deletes in newer tables and in the memtable, both directions answer exactly what the record
road answers (the same dicts, key order and value types), in the client that wrote and in a
reopened one, and the text road is taken without falling back."""

import random

import pytest

from test_lookup_node_text import literal, nested_value, node, plain_properties, runs_by_road

SWITCH = "ZELKRA_EDGE_LOOKUP_TEXT"
ROADS = ["EdgeReader.lookup_text", "edges_of.text_fallback", "EdgeReader.sole_table_edges"]

# Runs in a child process, since the switch is read once per process: writes the steps (when
# given), then prints the repr of every out_edges and in_edges answer, through the client that
# wrote and through a probe client whose profile events this process counts.
CHILD = r"""
import ast, json, sys
from zelkra import Client
import zelkra._conversion_probe as probe

uri, ids, steps = sys.argv[1], *ast.literal_eval(open(sys.argv[2]).read())
client = Client(uri)
for step in steps:
    for kind, *args in step["writes"]:
        if kind == "cypher":
            client.cypher(*args)
        else:
            getattr(client, kind)(*args)
    client.commit()
    if step["flush"]:
        client.flush()
calls = [(method, edge_type, n) for method in ("out_edges", "in_edges")
         for edge_type in ("K", "L") for n in ids]
wrote = [repr(getattr(client, method)(edge_type, n)) for method, edge_type, n in calls]
del client
got, events = probe.direct_read_events(uri, calls, ROADS)
print(json.dumps({"wrote": wrote, "probe": [repr(g) for g in got],
                  "roads": [events[road] for road in ROADS]}))
""".replace("ROADS", repr(ROADS))


def edge_steps(seed, ids):
    """The nodes, then rounds of edge writes and deletes of two types, each committed, all but
    the last flushed: a node's edges lie in one table, in several, or in the memtable too."""
    rng = random.Random(seed)
    steps = [{"writes": [["upsert_node", "P", n, {}] for n in ids], "flush": True}]
    for round_ in range(4):
        writes = []
        for _ in range(200):
            src, dst, roll = rng.choice(ids), rng.choice(ids), rng.random()
            edge_type = "K" if rng.random() < 0.8 else "L"
            if roll < 0.6:
                writes.append(["upsert_edge", edge_type, src, dst, plain_properties(rng)])
            elif roll < 0.65:
                writes.append(["upsert_edge", edge_type, src, dst, {}])
            elif roll < 0.85:
                # Lists, maps and dates only Cypher writes.
                sets = {"l": nested_value(rng), "m": {"k": nested_value(rng), "a": [1, "two"]}}
                writes.append(["cypher",
                               f"MATCH (a:P)-[r:{edge_type}]->(b:P) WHERE id(a) = '{src}' AND "
                               f"id(b) = '{dst}' SET r.l = {literal(sets['l'])}, "
                               f"r.m = {literal(sets['m'])}, r.d = date('2020-03-15')"])
            else:
                writes.append(["tombstone_edge", edge_type, src, dst])
        steps.append({"writes": writes, "flush": round_ < 3})
    return steps


@pytest.mark.parametrize("seed", [3, 11])
def test_edges_from_text_answer_as_the_record_road(tmp_path, seed):
    pytest.importorskip("zelkra._conversion_probe")
    ids = [node(seed * 1000 + i) for i in range(40)]
    steps = edge_steps(seed, ids)
    runs = runs_by_road(tmp_path, CHILD, SWITCH, ids, steps)
    expected = runs[("wrote", True)]["wrote"]
    found = "".join(expected)
    assert found.count("'edge_type'") > 300 and "datetime.date" in found and "b'" in found
    assert "'l': [" in found and "'properties': {}" in found and "9223372036854775807" in found
    for (name, off), got in runs.items():
        road_off = off != (name == "reopened, other road")
        assert got["wrote"] == expected and got["probe"] == expected, (name, off)
        text, fallback, sole = got["roads"]
        assert (text > 0, fallback, sole > 0) == (not road_off, 0, True), (name, off, got["roads"])
