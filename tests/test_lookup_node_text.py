"""lookup_node builds a node's dict straight from its stored text when the node caches do not
hold it (ZELKRA_LOOKUP_NODE_TEXT=0 decodes the text into a record first and converts that): on
random nodes with every property kind (nested lists and maps, bytes, floats, nulls, dates, texts
beyond ASCII and with escapes) over flushed tables, overwrites and deletes in newer tables and in
the memtable, and nodes with two labels, it answers exactly what the record road answers (the
same dicts, key order and value types), in the store written with either road and reopened with
either, under each label, another label and none; so does a node looked up again, which takes the
record road to be kept in the node cache; and each node is what the label scan gives."""

import json
import os
import random
import subprocess
import sys
import uuid

import pytest

SWITCH = "ZELKRA_LOOKUP_NODE_TEXT"
# The text road, and the record road of a node looked up again.
ROADS = ["NodeReader.lookup_text", "NodeReader.lookup_text.seen_again"]

# Runs in a child process, since the switch is read once per process: writes the steps (when
# given), then prints the repr of every lookup's answer, the label scan's records by id, and how
# many lookups of a probe client took the text road.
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
del client
# Every lookup twice in a client of the probe, whose events this process can count: the second
# lookup of a node takes the record road, which keeps it in the node cache.
labels = ("Person", "Other", "")
calls = [("lookup_node", label, n) for label in labels for n in ids]
got, events = probe.direct_read_events(uri, calls + calls, ROADS)
client = Client(uri)
print(json.dumps({"lookups": [repr(g) for g in got[:len(calls)]],
                  "again": [repr(g) for g in got[len(calls):]],
                  "client": [repr(client.lookup_node(label, n)) for label in labels for n in ids],
                  "scan": {r["id"]: repr(r) for r in client.scan_label("Person")},
                  "roads": [events[road] for road in ROADS]}))
""".replace("ROADS", repr(ROADS))


def node(i):
    return str(uuid.UUID(int=random.Random(i * 104729).getrandbits(128), version=4))


def literal(value):
    """A Cypher literal of `value`."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ", ".join(map(literal, value)) + "]"
    return "{" + ", ".join(f"`{k}`: {literal(v)}" for k, v in value.items()) + "}"


def plain_properties(rng):
    """Properties of the kinds the Python writes take, some on every node, some on a few."""
    props = {"age": rng.randrange(-5, 100), "name": f"n{rng.randrange(50)}"}
    kinds = {"weight": lambda: rng.choice([rng.random() * 10, -0.0, 1e300, 2.5]),
             "ok": lambda: rng.random() < 0.5,
             "big": lambda: rng.choice([2**63 - 1, -2**63, 0]),
             "tag": lambda: rng.choice(["zürich", "東京", "a\"b\\c\n\t\u0001", "", "🦉"]),
             "blob": lambda: bytes(rng.randrange(256) for _ in range(rng.randrange(5))),
             "vec": lambda: [float(rng.randrange(9)), 0.5],
             "gone": lambda: None,
             "größe": lambda: rng.randrange(3),
             "note": lambda: "ab" * rng.randrange(0, 150)}
    props.update({name: make() for name, make in kinds.items() if rng.random() < 0.4})
    return props


def nested_value(rng, depth=0):
    roll = rng.random()
    if depth < 2 and roll < 0.3:
        return [nested_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    if depth < 2 and roll < 0.5:
        return {rng.choice(["a", "b", "ü", "z z"]): nested_value(rng, depth + 1)
                for _ in range(rng.randrange(3))}
    return rng.choice([1, -7, 2.25, "x", "東", None, True])


def random_steps(seed, ids):
    """Rounds of node writes and deletes, each committed, all but the last flushed."""
    rng = random.Random(seed)
    steps = []
    for round_ in range(4):
        writes = []
        for _ in range(250):
            n, roll = rng.choice(ids), rng.random()
            if roll < 0.6:
                writes.append(["upsert_node", "Person", n, plain_properties(rng)])
            elif roll < 0.7:
                writes.append(["upsert_node", "Other", n, {"x": rng.randrange(9)}])
            elif roll < 0.85:
                # Lists, maps and dates only Cypher writes.
                sets = {"l": nested_value(rng), "m": {"k": nested_value(rng), "a": [1, "two"]}}
                month = rng.randrange(1, 10)
                writes.append(["cypher",
                               f"MATCH (p:Person) WHERE id(p) = '{n}' SET p.l = {literal(sets['l'])}, "
                               f"p.m = {literal(sets['m'])}, p.d = date('2020-0{month}-15'), "
                               "p.t = datetime('2021-03-04T05:06:07Z')"])
            else:
                writes.append(["tombstone_node", rng.choice(["Person", "Other"]), n])
        steps.append({"writes": writes, "flush": round_ < 3})
    return steps


def run_child(tmp_path, child, switch, uri, ids, steps, off):
    # The writes carry bytes, which JSON lacks: passed as a Python literal.
    args = tmp_path / "args.txt"
    args.write_text(repr([ids, steps]))
    env = {k: v for k, v in os.environ.items() if k != switch}
    if off:
        env[switch] = "0"
    out = subprocess.run([sys.executable, "-c", child, uri, str(args)], env=env,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def runs_by_road(tmp_path, child, switch, ids, steps):
    """The child's answers, keyed by (run, switch off): in the client that wrote the steps (its
    last round in the memtable), then reopened with the same road and with the other."""
    runs = {}
    for off in (False, True):
        uri = f"file://{tmp_path / ('plain' if off else 'text')}?ns=g"
        runs[("wrote", off)] = run_child(tmp_path, child, switch, uri, ids, steps, off)
        runs[("reopened", off)] = run_child(tmp_path, child, switch, uri, ids, [], off)
        runs[("reopened, other road", off)] = run_child(tmp_path, child, switch, uri, ids, [],
                                                        not off)
    return runs


@pytest.mark.parametrize("seed", [5, 17])
def test_lookup_node_from_text_answers_as_the_record_road(tmp_path, seed):
    pytest.importorskip("zelkra._conversion_probe")
    ids = [node(seed * 1000 + i) for i in range(300)]
    steps = random_steps(seed, ids)
    runs = runs_by_road(tmp_path, CHILD, SWITCH, ids, steps)
    expected = runs[("wrote", True)]
    found = [a for a in expected["lookups"] if a != "None"]
    assert len(found) > 200 and any("datetime.date" in a for a in found)
    assert any("'l': [" in a for a in found) and any("b'" in a for a in found)
    for (name, off), got in runs.items():
        road_off = off != (name == "reopened, other road")
        for answers in ("lookups", "again", "client"):
            assert got[answers] == expected["lookups"], (name, off, answers)
        assert got["scan"] == expected["scan"], (name, off)
        assert [taken > 0 for taken in got["roads"]] == [not road_off] * 2, (name, off, got["roads"])
    # Each node found under its label is the record the label scan gives.
    person = dict(zip(ids, expected["lookups"][:len(ids)]))
    assert {n: a for n, a in person.items() if a != "None"} == expected["scan"]
