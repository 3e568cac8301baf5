"""The names a direct read's dicts are keyed by, built from stored texts: property names of every
shape (more distinct names than a conversion lists, names too long to keep, names whose JSON text
has escapes, names beyond ASCII, names that are prefixes of one another) and
several edge types and labels, spread at random over the nodes and edges of a read. out_edges,
in_edges and lookup_node answer exactly what the record road answers (the same dicts, key order
and value types), with the process-wide kept names on and off, and the text roads are taken
without falling back."""

import json
import os
import random
import subprocess
import sys

import pytest

from test_lookup_node_text import node

ROADS = ["EdgeReader.lookup_text", "edges_of.text_fallback", "NodeReader.lookup_text",
         "lookup_node.text_fallback"]
TEXT_SWITCHES = ("ZELKRA_EDGE_LOOKUP_TEXT", "ZELKRA_LOOKUP_NODE_TEXT")
KEPT_SWITCH = "ZELKRA_KEPT_NAME_STRINGS"

NAMES = ([f"p{i:02d}" for i in range(20)] + ["x" * 70, "y" * 100 + "ü", 'a"b', "tab\there",
         "back\\slash", "nl\nx", "\u0001ctl", "größe", "東京", "🦉", "a", "ab", "abc"])

# Runs in a child process, since the switches are read once per process: writes the steps (when
# given), then prints the repr of every answer of a probe client and its road events.
CHILD = r"""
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
del client
calls = ([(method, edge_type, n) for method in ("out_edges", "in_edges")
          for edge_type in ("K", "L", "K2") for n in ids]
         + [("lookup_node", label, n) for label in ("P", "Q", "") for n in ids])
got, events = probe.direct_read_events(uri, calls, ROADS)
print(json.dumps({"answers": [repr(g) for g in got], "roads": [events[r] for r in ROADS]}))
""".replace("ROADS", repr(ROADS))


def properties(rng):
    chosen = rng.sample(NAMES, rng.randrange(0, 12))
    return {name: rng.choice([rng.randrange(-9, 9), f"v{rng.randrange(5)}", None, 2.5, True])
            for name in chosen}


def name_steps(seed, ids):
    """Nodes of two labels, then two flushed rounds of edges of three types and a memtable
    round of overwrites: a read meets each name many times and in changing company."""
    rng = random.Random(seed)
    steps = [{"writes": [["upsert_node", "P" if i % 3 else "Q", n, properties(rng)]
                         for i, n in enumerate(ids)], "flush": True}]
    for round_ in range(3):
        writes = [["upsert_edge", rng.choice(["K", "K", "L", "K2"]), rng.choice(ids),
                   rng.choice(ids), properties(rng)] for _ in range(150)]
        if round_ == 2:
            writes += [["upsert_node", "P", n, properties(rng)] for n in rng.sample(ids, 5)]
        steps.append({"writes": writes, "flush": round_ < 2})
    return steps


def run_child(tmp_path, uri, ids, steps, settings):
    args = tmp_path / "args.txt"
    args.write_text(repr([ids, steps]))
    env = {k: v for k, v in os.environ.items() if k not in TEXT_SWITCHES + (KEPT_SWITCH,)}
    env.update(settings)
    out = subprocess.run([sys.executable, "-c", CHILD, uri, str(args)], env=env,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.mark.parametrize("seed", [5, 23])
def test_names_of_text_dicts_answer_as_the_record_road(tmp_path, seed):
    pytest.importorskip("zelkra._conversion_probe")
    ids = [node(seed * 100 + i) for i in range(30)]
    uri = f"file://{tmp_path / 'store'}?ns=g"
    record_road = {switch: "0" for switch in TEXT_SWITCHES}
    expected = run_child(tmp_path, uri, ids, name_steps(seed, ids), record_road)
    assert expected["roads"][0] == expected["roads"][2] == 0, expected["roads"]
    found = "".join(expected["answers"])
    assert all(repr(name) + ":" in found for name in NAMES), "a name never written"
    for settings in ({}, {KEPT_SWITCH: "0"}, dict(record_road, **{KEPT_SWITCH: "0"})):
        got = run_child(tmp_path, uri, ids, [], settings)
        assert got["answers"] == expected["answers"], settings
        text = not settings.get("ZELKRA_EDGE_LOOKUP_TEXT")
        edge_text, edge_fallback, node_text, node_fallback = got["roads"]
        assert (edge_text > 0, node_text > 0) == (text, text), (settings, got["roads"])
        assert edge_fallback == node_fallback == 0, (settings, got["roads"])
