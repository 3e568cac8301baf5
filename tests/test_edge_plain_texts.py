"""out_edges and in_edges read an edge's properties text that is one object of plain scalars
(integers, ASCII texts without escapes, booleans) in one pass over its bytes
(ZELKRA_EDGE_PLAIN_TEXTS=0 reads every text through the JSON reader): on random edges whose
properties are values at the edges of that shape (zero, negatives, 18 and 19 digits, the int64
bounds, texts that look like numbers or words, with quotes, escapes or beyond ASCII, many names,
names beyond ASCII or with escapes, 16 and more properties) mixed with every other kind (floats
that look like integers, bytes, vectors, empty maps), over several flushed tables and the
memtable, both directions answer what a Python model of the writes holds, and exactly the same
(dicts, key order, value types) with the switch on and off, in the client that wrote and in a
reopened one; the one-pass road is taken only when the switch is on, and no read falls back to
the record road."""

import random

import pytest

from test_lookup_node_text import node, plain_properties, runs_by_road

SWITCH = "ZELKRA_EDGE_PLAIN_TEXTS"
ROADS = ["RecordConversion.plain_text", "edges_of.text_fallback"]

EDGE_READS_CHILD = r"""
import ast, json, sys
from zelkra import Client
import zelkra._conversion_probe as probe

uri, ids, steps = sys.argv[1], *ast.literal_eval(open(sys.argv[2]).read())
client = Client(uri)
for step in steps:
    for kind, *args in step["writes"]:
        getattr(client, kind)(*args)
    client.commit()
    if step["flush"]:
        client.flush()
calls = [(method, "K", n) for method in ("out_edges", "in_edges") for n in ids]
wrote = [getattr(client, method)(edge_type, n) for method, edge_type, n in calls]
del client
got, events = probe.direct_read_events(uri, calls, ROADS)
def pairs(answers):
    return [sorted([e["src"], e["dst"], repr(sorted(e["properties"].items()))] for e in a)
            for a in answers]
print(json.dumps({"wrote": [repr(a) for a in wrote], "probe": [repr(g) for g in got],
                  "pairs": pairs(wrote), "roads": [events[road] for road in ROADS]}))
"""


def edge_reads_child(roads):
    """The child script of the edge-read tests, counting the profile events `roads`: writes the
    steps (when given), then prints the repr of every out_edges and in_edges answer, through the
    client that wrote and through a probe client whose events this process counts."""
    return EDGE_READS_CHILD.replace("ROADS", repr(roads))


CHILD = edge_reads_child(ROADS)

# Values around the shape's limits: integers of up to 18 digits and texts of printable ASCII
# without escapes are read in one pass, the others by the reader.
SCALARS = [0, 1, -1, 7, -42, 10**17 - 1, -(10**17 - 1), 10**17, 10**18 - 1, -(10**18 - 1),
           10**18, -(10**18), 2**63 - 1, -2**63, True, False, None, "", "x", "12", "-0", "true",
           "null", "a b,c:d}", 'say "hi"', "back\\slash", "tab\tline", "\x7f", "zürich", "東京",
           "~" * 300]
NAMES = ["a", "since", "w", "z" * 70, "größe", 'q"uote', "back\\slash", "tab\there", "Zed", "_"]


def scalar_properties(rng):
    """An object of plain scalars only, or with one value of another kind among them."""
    names = rng.sample(NAMES, rng.randrange(1, 5)) if rng.random() < 0.9 else [
        f"p{i:02d}" for i in range(rng.choice([15, 16, 17]))]
    props = {name: rng.choice(SCALARS + [rng.randrange(-10**6, 10**6)]) for name in names}
    if rng.random() < 0.25:
        props[rng.choice(NAMES)] = rng.choice([2.0, -0.0, 1e300, b"\x01", [1.5, 2.0], 3.5])
    return props


def edge_steps(seed, ids):
    """The nodes, then rounds of edge writes and deletes, each committed, all but the last
    flushed, and the model of the edges they leave."""
    rng = random.Random(seed)
    steps = [{"writes": [["upsert_node", "P", n, {}] for n in ids], "flush": True}]
    edges = {}
    for round_ in range(4):
        writes = []
        for _ in range(250):
            src, dst, roll = rng.choice(ids), rng.choice(ids), rng.random()
            if roll < 0.7:
                props = scalar_properties(rng)
            elif roll < 0.8:
                props = plain_properties(rng)
            elif roll < 0.85:
                props = {}
            else:
                writes.append(["tombstone_edge", "K", src, dst])
                edges.pop((src, dst), None)
                continue
            writes.append(["upsert_edge", "K", src, dst, props])
            edges[(src, dst)] = props
        steps.append({"writes": writes, "flush": round_ < 3})
    return steps, edges


@pytest.mark.parametrize("seed", [4, 19])
def test_plain_texts_answer_as_the_reader_and_the_model(tmp_path, seed):
    pytest.importorskip("zelkra._conversion_probe")
    ids = [node(seed * 1000 + i) for i in range(40)]
    steps, edges = edge_steps(seed, ids)
    model = [sorted([s, d, repr(sorted(p.items()))] for (s, d), p in edges.items()
                    if (s if out else d) == n) for out in (True, False) for n in ids]
    runs = runs_by_road(tmp_path, CHILD, SWITCH, ids, steps)
    expected = runs[("wrote", True)]["wrote"]
    found = "".join(expected)
    assert "-9223372036854775808" in found and "1000000000000000000" in found and "2.0" in found
    assert "'a b,c:d}'" in found and "東京" in found and "False" in found
    for (name, off), got in runs.items():
        road_off = off != (name == "reopened, other road")
        assert got["wrote"] == expected and got["probe"] == expected, (name, off)
        # Properties compared by name: the model's dicts keep the order they were written in.
        assert got["pairs"] == model, (name, off)
        plain, fallback = got["roads"]
        assert (plain > 0, fallback) == (not road_off, 0), (name, off, got["roads"])
