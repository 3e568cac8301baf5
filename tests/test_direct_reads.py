"""Direct reads (lookup_node, out_edges, in_edges) of a local store answer from the files a
client keeps open without looking each object up again, read into buffers that are not zero-filled
first: on random writes and deletes over several flushed tables with the memtable on top, in the
client that flushed and in a reopened one, they answer what a Python model of the writes and the
scans answer, with the store's per-read look-up (ZELKRA_LOCAL_PINNED_READS=0) and the reads into
uninitialised buffers (ZELKRA_LOCAL_READ_INTO=0) switched off alike, and the roads are taken. A
node's edges that one table alone holds are built from its rows without the version merge
(ZELKRA_SOLE_TABLE_EDGES=0 merges them as those of several sources). A
node read through the node cache keeps its record there alone, not its stored bytes in the index
page cache too (ZELKRA_NODE_RECORD_KEPT_ONCE=0 keeps both), which a reopened client whose caches
hold a fraction of the data answers alike. Node records that compress little are stored raw; a
store written with every smaller zstd form kept (ZELKRA_RAW_LOW_GAIN_RECORDS=0) answers the
same. The records' labels and property names are Python strings kept for the process
(ZELKRA_KEPT_NAME_STRINGS=0 makes them in every call); a name past the kept length, or beyond
ASCII, answers alike. Page reads and decoded property pages take slots of the resident buffer
pool (ZELKRA_RESIDENT_BUFFERS=0 takes the heap's memory). The edges' property texts are read in
place in their checked pages (ZELKRA_EDGE_TEXT_VIEWS=0 copies each out), also where a small page
cache drops the pages before the answer is built. Names are found among the last 32 that any
call met before the kept ones are asked (ZELKRA_RECENT_TEXT_NAMES=0 asks the kept ones), and a
page's row index reads each length in one load (ZELKRA_EDGE_PAGE_ROW_LOADS=0 field by field)."""

import json
import os
import random
import subprocess
import sys
import uuid

import pytest


ROADS = ("LocalFileObjectStore.pinned_read", "PinnedObjectRangeSource.read_into",
         "NodeReader.record_kept_once", "EdgeReader.sole_table_edges",
         "RecordConversion.kept_name", "ResidentBuffers.taken", "EdgeReader.text_views",
         "RecordConversion.recent_name", "CheckedPropertyPage.row_loads")
# The read switches, then the write switch.
SWITCHES = ("ZELKRA_LOCAL_PINNED_READS", "ZELKRA_LOCAL_READ_INTO", "ZELKRA_NODE_RECORD_KEPT_ONCE",
            "ZELKRA_SOLE_TABLE_EDGES", "ZELKRA_KEPT_NAME_STRINGS", "ZELKRA_RESIDENT_BUFFERS",
            "ZELKRA_EDGE_TEXT_VIEWS", "ZELKRA_RECENT_TEXT_NAMES", "ZELKRA_EDGE_PAGE_ROW_LOADS",
            "ZELKRA_RAW_LOW_GAIN_RECORDS")
READ_SWITCHES, WRITE_SWITCHES = SWITCHES[:len(ROADS)], SWITCHES[len(ROADS):]
TEXT_SWITCH = "ZELKRA_LOOKUP_NODE_TEXT"
# A total cache budget that holds a fraction of the graph's node records (and fits the range
# cache a budget that is not a multiple of its 4096-byte pages).
SMALL_CACHES = {"ZELKRA_CACHE_MAX_BYTES": "400000"}

# Runs in a child process, since the switch is read once per process: writes the graph (when
# asked), then prints every direct read's answer and the pinned reads it took.
CHILD = r"""
import json, sys
from zelkra import Client
import zelkra._conversion_probe as probe

uri, ids, steps, roads = sys.argv[1], *json.load(open(sys.argv[2]))
client = Client(uri)
for step in steps:
    for kind, *args in step["writes"]:
        getattr(client, kind)(*args)
    client.commit()
    if step["flush"]:
        client.flush()

def edges(records):
    return sorted([e["src"], e["dst"], e["properties"]] for e in records)

def answers_of(lookup, out, in_):
    return {"nodes": dict(zip(ids, (n and n["properties"] for n in lookup))),
            "out": dict(zip(ids, map(edges, out))), "in": dict(zip(ids, map(edges, in_)))}

answers = answers_of([client.lookup_node("Person", n) for n in ids],
                     [client.out_edges("KNOWS", n) for n in ids],
                     [client.in_edges("KNOWS", n) for n in ids])
answers["scan_nodes"] = {r["id"]: r["properties"] for r in client.scan_label("Person")}
answers["scan_edges"] = edges(client.scan_edge_type("KNOWS"))
del client
# The same reads in a client of the probe, whose events this process can count.
calls = [(m, name, n) for m, name in
         (("lookup_node", "Person"), ("out_edges", "KNOWS"), ("in_edges", "KNOWS")) for n in ids]
got, events = probe.direct_read_events(uri, calls, roads)
k = len(ids)
answers["probe"] = answers_of(got[:k], got[k:2 * k], got[2 * k:])
answers["roads"] = [events[road] for road in roads]
print(json.dumps(answers))
"""


def node(i):
    return str(uuid.UUID(int=random.Random(i * 7919).getrandbits(128), version=4))


def rare_properties(rng):
    """Floats, booleans, texts beyond ASCII and vectors, each under a name of its own (one
    beyond ASCII, one longer than the kept names), on some records only."""
    kinds = {"weight": lambda: rng.random() * 10, "ok": lambda: rng.random() < 0.5,
             "tag": lambda: rng.choice(["zürich", "東京", "a\"b\\c", ""]),
             "größe": lambda: [float(rng.randrange(9)), 0.5],
             "long_" * 14: lambda: rng.choice(["東京", "x"])}
    return {name: make() for name, make in kinds.items() if rng.random() < 0.3}


def random_steps(seed, ids):
    """Rounds of node and edge upserts and deletes, each committed, all but the last flushed, and
    the model of what they leave. The first few nodes get many edges in the first round and none
    later, so that one table alone holds their outgoing edges."""
    rng = random.Random(seed)
    nodes, edges, steps = {}, {}, []
    sole, others = ids[:8], ids[8:]
    for round_ in range(4):
        writes = []
        for src in sole if round_ == 0 else ():
            for dst in rng.sample(ids, 12):
                props = {"since": rng.randrange(2000, 2030)}
                props.update(rare_properties(rng))
                writes.append(["upsert_edge", "KNOWS", src, dst, props])
                edges[(src, dst)] = props
        for _ in range(800):
            roll = rng.random()
            if roll < 0.35:
                # A long repeated note compresses well, a short one hardly: records of both forms.
                n, props = rng.choice(ids), {"age": rng.randrange(100), "name": f"n{rng.randrange(50)}",
                                             "note": "ab" * rng.randrange(0, 200)}
                props.update(rare_properties(rng))
                writes.append(["upsert_node", "Person", n, props])
                nodes[n] = props
            elif roll < 0.45 and nodes:
                n = rng.choice(sorted(nodes))
                writes.append(["tombstone_node", "Person", n])
                del nodes[n]
            elif roll < 0.85:
                src, dst = rng.choice(others), rng.choice(ids)
                props = {"since": rng.randrange(2000, 2030)}
                props.update(rare_properties(rng))
                writes.append(["upsert_edge", "KNOWS", src, dst, props])
                edges[(src, dst)] = props
            elif any(e[0] not in sole for e in edges):
                src, dst = rng.choice(sorted(e for e in edges if e[0] not in sole))
                writes.append(["tombstone_edge", "KNOWS", src, dst])
                del edges[(src, dst)]
        steps.append({"writes": writes, "flush": round_ < 3})
    return steps, nodes, edges


def run_child(tmp_path, uri, ids, steps, off=(), extra_env=None):
    """The child's answers with the switches in `off` set to 0 and the others unset."""
    args = tmp_path / "args.json"
    args.write_text(json.dumps([ids, steps, ROADS]))
    env = {k: v for k, v in os.environ.items() if k not in SWITCHES and k not in SMALL_CACHES}
    # lookup_node through the node cache, whose roads these are; the road that builds the dict
    # from the stored text instead (test_lookup_node_text.py) only where a run turns it on.
    env[TEXT_SWITCH] = "0"
    env.update({switch: "0" for switch in off})
    env.update(extra_env or {})
    out = subprocess.run([sys.executable, "-c", CHILD, uri, str(args)], env=env,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.mark.parametrize("seed", [3, 11])
def test_direct_reads_answer_as_the_model_and_the_scans(tmp_path, seed):
    pytest.importorskip("zelkra._conversion_probe")
    ids = [node(seed * 10000 + i) for i in range(800)]
    steps, nodes, edges = random_steps(seed, ids)
    expected_edges = sorted([s, d, p] for (s, d), p in edges.items())
    expected = {
        "nodes": {n: nodes.get(n) for n in ids},
        "out": {n: [e for e in expected_edges if e[0] == n] for n in ids},
        "in": {n: sorted(e for e in expected_edges if e[1] == n) for n in ids},
        "scan_nodes": nodes,
        "scan_edges": expected_edges,
    }
    expected["probe"] = {key: expected[key] for key in ("nodes", "out", "in")}
    uri = f"file://{tmp_path / 'store'}?ns=g"
    old_forms_uri = f"file://{tmp_path / 'old_forms'}?ns=g"
    # The client that wrote and flushed, then reopened clients with and without the roads, and
    # a store written with every smaller zstd form kept.
    runs = [("wrote", uri, (), steps, None), ("reopened", uri, (), [], None),
            ("reopened, small caches", uri, (), [], SMALL_CACHES),
            ("reopened, plain", uri, READ_SWITCHES, [], None),
            ("reopened, text road", uri, (), [], {TEXT_SWITCH: "1"}),
            ("wrote, old forms", old_forms_uri, WRITE_SWITCHES, steps, None),
            ("reopened, old forms", old_forms_uri, (), [], None)]
    for name, where, off, writes, extra_env in runs:
        got = run_child(tmp_path, where, ids, writes, off, extra_env)
        roads = got.pop("roads")
        assert got == expected, name
        # Reads of the flushed tables take each road only when it is on.
        for road, switch, taken in zip(ROADS, SWITCHES, roads):
            # The text road leaves the node cache out, and with it the kept-once record.
            bypassed = road == "NodeReader.record_kept_once" and extra_env == {TEXT_SWITCH: "1"}
            assert (taken > 0) == (switch not in off and not bypassed), (name, road, taken)


# Writes and flushes edges of several types whose property pages decode to buffers of as many
# sizes, reads every node's KNOWS edges in a reopened client, then forks: the child reads the
# edges of the other types (buffers of sizes the parent never took) through the client it
# inherited and through a new one, the parent through its own; each answer is printed.
FORK_CHILD = r"""
import json, os, sys
from zelkra import Client

uri, ids, edges = sys.argv[1], *json.load(open(sys.argv[2]))
client = Client(uri)
for edge_type, rows in edges.items():
    client.merge_edges(edge_type, rows)
client.commit()
client.flush()
del client
client = Client(uri)

def edges_of(c, edge_type):
    return {n: sorted([e["dst"], e["properties"]] for e in c.out_edges(edge_type, n)) for n in ids}

knows = edges_of(client, "KNOWS")
others = [t for t in sorted(edges) if t != "KNOWS"]

def all_of(c):
    return {t: edges_of(c, t) for t in others}

read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read)
    answer = json.dumps([all_of(client), all_of(Client(uri))]).encode()
    with os.fdopen(write, "wb") as out:
        out.write(answer)
    os._exit(0)
os.close(write)
with os.fdopen(read, "rb") as got:
    child = json.loads(got.read())
_, status = os.waitpid(pid, 0)
print(json.dumps({"status": os.waitstatus_to_exitcode(status), "knows": knows, "child": child,
                  "parent": all_of(client)}))
"""


def test_a_forked_child_reads_what_its_parent_reads(tmp_path):
    """A child forked after its parent's reads took buffers of the resident pool reads as the
    parent does, also where it takes buffers of a size the parent never took: the pool's helper
    thread and its waits are the parent's, not the child's."""
    rng = random.Random(17)
    ids = [node(70000 + i) for i in range(400)]
    # Property texts of about 13 bytes (KNOWS) and 20 to 60 (the others) a row, in pages of
    # 1,024 rows.
    edges = {"KNOWS": {}, **{f"T{n}": {} for n in range(12, 52, 8)}}
    for edge_type in edges:
        length = int(edge_type[1:]) if edge_type != "KNOWS" else 0
        while len(edges[edge_type]) < 2500:
            edges[edge_type][(rng.choice(ids), rng.choice(ids))] = (
                {"note": "x" * rng.randrange(length, length + 4)} if length
                else {"w": rng.randrange(100)})
    rows = {t: [{"src": s, "dst": d, **p} for (s, d), p in e.items()] for t, e in edges.items()}
    expected = {t: {n: sorted([d, p] for (s, d), p in e.items() if s == n) for n in ids}
                for t, e in edges.items()}
    args = tmp_path / "args.json"
    args.write_text(json.dumps([ids, rows]))
    env = {k: v for k, v in os.environ.items() if k not in SWITCHES}
    out = subprocess.run([sys.executable, "-c", FORK_CHILD, f"file://{tmp_path / 'store'}?ns=g",
                          str(args)], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert got["status"] == 0
    assert got["knows"] == expected["KNOWS"]
    others = {t: e for t, e in expected.items() if t != "KNOWS"}
    assert got["parent"] == others
    assert got["child"] == [others, others]


# Runs the direct reads of `ids` through the probe's client as the process's first reads, so that
# every size class of the resident pool that they take is first met by one of them; prints the
# answers and the small first regions mapped.
FIRST_READS_CHILD = r"""
import json, sys
import zelkra._conversion_probe as probe

uri, ids = sys.argv[1], json.load(open(sys.argv[2]))
calls = [(m, name, n) for m, name in
         (("lookup_node", "Person"), ("out_edges", "KNOWS"), ("in_edges", "KNOWS")) for n in ids]
got, events = probe.direct_read_events(uri, calls, ["ResidentBuffers.small_first_fill"])
k = len(ids)
edges = lambda records: sorted([e["src"], e["dst"], e["properties"]] for e in records)
print(json.dumps({"nodes": [n and n["properties"] for n in got[:k]],
                  "out": [edges(e) for e in got[k:2 * k]], "in": [edges(e) for e in got[2 * k:]],
                  "fills": events["ResidentBuffers.small_first_fill"]}))
"""


def test_first_reads_of_a_process_answer_alike_with_a_small_first_region(tmp_path):
    """The first buffer of each size class of the resident pool maps a small region on the
    reading thread (ZELKRA_RESIDENT_SMALL_FIRST_FILL=0 a whole one): a reopened process whose
    first reads are the direct reads of flushed tables with overwrites and deletes answers as the
    model with the small regions, with whole ones, and with the pool off, and maps small first
    regions only where the switch and the pool are on."""
    pytest.importorskip("zelkra._conversion_probe")
    ids = [node(50000 + i) for i in range(800)]
    steps, nodes, edges = random_steps(5, ids)
    uri = f"file://{tmp_path / 'store'}?ns=g"
    run_child(tmp_path, uri, ids, steps)
    expected_edges = sorted([s, d, p] for (s, d), p in edges.items())
    expected = {"nodes": [nodes.get(n) for n in ids],
                "out": [[e for e in expected_edges if e[0] == n] for n in ids],
                "in": [sorted(e for e in expected_edges if e[1] == n) for n in ids]}
    args = tmp_path / "ids.json"
    args.write_text(json.dumps(ids))
    base = {k: v for k, v in os.environ.items()
            if k not in SWITCHES and k != "ZELKRA_RESIDENT_SMALL_FIRST_FILL"}
    for settings, small in (({}, True), ({"ZELKRA_RESIDENT_SMALL_FIRST_FILL": "0"}, False),
                            ({"ZELKRA_RESIDENT_BUFFERS": "0"}, False)):
        out = subprocess.run([sys.executable, "-c", FIRST_READS_CHILD, uri, str(args)],
                             env={**base, **settings}, capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        got = json.loads(out.stdout)
        fills = got.pop("fills")
        assert got == expected, settings
        assert (fills > 0) == small, (settings, fills)


# The switches of the conversion's recent names, the page row index's loads and the id texts'
# digit pairs, and the profile events of the first two.
CONVERSION_SWITCHES = ("ZELKRA_RECENT_TEXT_NAMES", "ZELKRA_EDGE_PAGE_ROW_LOADS",
                       "ZELKRA_UUID_HEX_PAIRS")
CONVERSION_ROADS = ("RecordConversion.recent_name", "CheckedPropertyPage.row_loads")

# Reads every node and its edges of both types in a reopened client of the probe, and scans
# both, printing each record's fields with its properties as pairs in the dict's order.
NAMES_CHILD = r"""
import json, sys
from zelkra import Client
import zelkra._conversion_probe as probe

uri, ids, roads = sys.argv[1], *json.load(open(sys.argv[2]))
calls = [(m, name, n) for m, name in
         (("lookup_node", "Person"), ("out_edges", "KNOWS"), ("in_edges", "KNOWS"),
          ("out_edges", "LIKES")) for n in ids]
got, events = probe.direct_read_events(uri, calls, roads)

def node(n):
    return n and [n["id"], n["label"], n["labels"], list(n["properties"].items())]

def edges(records):
    return sorted([e["edge_type"], e["src"], e["dst"], list(e["properties"].items())]
                  for e in records)

k = len(ids)
client = Client(uri)
print(json.dumps({"nodes": [node(n) for n in got[:k]],
                  "edges": [edges(e) for e in got[k:]],
                  "scan_nodes": sorted(node(n) for n in client.scan_label("Person")),
                  "scan_edges": edges(client.scan_edge_type("KNOWS")),
                  "roads": [events[road] for road in roads]}))
"""


def many_names_graph(rng, ids):
    """Nodes and KNOWS edges whose properties come from 48 distinct names (more than the 32
    recent ones; some beyond ASCII, one longer than the kept names), each record naming a few of
    them, so that names repeat across records in and out of the recent ones; texts long and
    beyond ASCII on some records. LIKES edges have short ASCII texts alone, so that their pages
    pass the ASCII screen."""
    names = [f"p{k:02d}" + ("_größe" if k % 7 == 0 else "") + ("_x" * (k % 5)) for k in range(47)]
    names.append("long_" * 14)
    values = [lambda: rng.randrange(-5, 10**6), lambda: rng.random() < 0.5,
              lambda: "東京ü" * rng.randrange(30, 90), lambda: f"t{rng.randrange(99)}",
              lambda: rng.random()]

    def properties():
        # Mostly the same dozen names, sometimes any of the 48.
        pool = names[:12] if rng.random() < 0.6 else names
        return {name: rng.choice(values)() for name in rng.sample(pool, rng.randrange(0, 12))}

    nodes = {n: properties() for n in ids}
    knows = {(rng.choice(ids), rng.choice(ids)): properties() for _ in range(3000)}
    likes = {(rng.choice(ids), rng.choice(ids)): {"w": rng.randrange(100)} for _ in range(1500)}
    return nodes, knows, likes


def test_records_of_many_repeated_names_answer_alike_on_every_road(tmp_path):
    """Records whose property names run past the recent names, repeat, exceed the kept length or
    go beyond ASCII, with long texts beyond ASCII, answer what the model answers, with the
    properties in the same order, whether the recent names, the page row index's loads and the
    id texts' digit pairs are on or off (each alone and all together), on both lookup_node roads;
    the recent names and the row loads are taken only where on."""
    pytest.importorskip("zelkra._conversion_probe")
    from zelkra import Client
    rng = random.Random(23)
    ids = [node(90000 + i) for i in range(300)]
    nodes, knows, likes = many_names_graph(rng, ids)
    uri = f"file://{tmp_path / 'store'}?ns=g"
    client = Client(uri)
    for n, props in nodes.items():
        client.upsert_node("Person", n, props)
    for edge_type, edges in (("KNOWS", knows), ("LIKES", likes)):
        for (src, dst), props in edges.items():
            client.upsert_edge(edge_type, src, dst, props)
    client.commit()
    client.flush()
    del client

    def stored(props):
        # The properties in the dict's order: ascending by name.
        return sorted([k, v] for k, v in props.items())

    def model_node(n):
        return [n, "Person", ["Person"], stored(nodes[n])]

    def model_edges(edge_type, edges, pick):
        return sorted([edge_type, s, d, stored(p)] for (s, d), p in edges.items() if pick(s, d))

    expected = {
        "nodes": [model_node(n) for n in ids],
        "edges": [model_edges("KNOWS", knows, lambda s, d: s == n) for n in ids]
        + [model_edges("KNOWS", knows, lambda s, d: d == n) for n in ids]
        + [model_edges("LIKES", likes, lambda s, d: s == n) for n in ids],
        "scan_nodes": sorted(model_node(n) for n in ids),
        "scan_edges": model_edges("KNOWS", knows, lambda s, d: True),
    }
    args = tmp_path / "args.json"
    args.write_text(json.dumps([ids, CONVERSION_ROADS]))
    base = {k: v for k, v in os.environ.items()
            if k not in CONVERSION_SWITCHES + SWITCHES + (TEXT_SWITCH,)}
    offs = [(), *((s,) for s in CONVERSION_SWITCHES), CONVERSION_SWITCHES]
    for text_road in ("1", "0"):
        for off in offs:
            env = {**base, TEXT_SWITCH: text_road, **{s: "0" for s in off}}
            out = subprocess.run([sys.executable, "-c", NAMES_CHILD, uri, str(args)], env=env,
                                 capture_output=True, text=True)
            assert out.returncode == 0, out.stderr
            got = json.loads(out.stdout)
            roads = got.pop("roads")
            assert got == expected, (text_road, off)
            for road, switch, taken in zip(CONVERSION_ROADS, CONVERSION_SWITCHES, roads):
                assert (taken > 0) == (switch not in off), (text_road, off, road, taken)
