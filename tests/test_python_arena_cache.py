"""Python's freed object arenas are kept mapped for the next large result (ZELKRA_PY_ARENA_CACHE):
the direct reads and scans of a graph with a few nodes of many edges, each read twice in a
reopened client with the first answer dropped in between, answer as a model of the writes with
the cache on and off alike, and the second read of a large result takes far fewer page faults
with the cache on (its objects land in the arenas the first answer left), so the test fails when
the cache is not installed."""

import json
import os
import random
import subprocess
import sys
import uuid

SWITCH = "ZELKRA_PY_ARENA_CACHE"

# Writes the graph (when asked), reopens a client, then runs each read twice, dropping the first
# answer before the second; prints the answers and the minor page faults of each second read.
CHILD = r"""
import gc, json, resource, sys
from zelkra import Client

uri, write, rows, reads = sys.argv[1], sys.argv[2] == "1", *json.load(open(sys.argv[3]))
if write:
    client = Client(uri)
    client.merge_nodes("Person", rows["nodes"])
    client.merge_edges("KNOWS", rows["edges"])
    client.commit()
    client.flush()
    del client
client = Client(uri)

def answer(method, got):
    if method == "lookup_node":
        return got and got["properties"]
    if method == "scan_label":
        return sorted([r["id"], r["properties"]] for r in got)
    return sorted([e["src"], e["dst"], e["properties"]] for e in got)

def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

out = []
for method, *args in reads:
    first = getattr(client, method)(*args)
    del first
    gc.collect()
    before = faults()
    got = getattr(client, method)(*args)
    taken = faults() - before
    # Kept as one string, so that no objects of the answer hold arenas during the next read.
    text = json.dumps(answer(method, got))
    del got
    out.append({"answer": text, "faults": taken})
print(json.dumps(out))
"""


def node(i):
    return str(uuid.UUID(int=random.Random(i * 104729).getrandbits(128), version=4))


def graph(seed):
    """Nodes, a few hubs with thousands of outgoing or incoming edges, and sparse edges between
    the others, each edge with properties of a few kinds."""
    rng = random.Random(seed)
    ids = [node(seed * 100000 + i) for i in range(12000)]
    nodes = {n: {"age": rng.randrange(90), "name": f"p{rng.randrange(500)}"} for n in ids}
    edges = {}
    hub_out, hub_in = ids[0], ids[1]
    for dst in ids[2:]:
        edges[(hub_out, dst)] = {"since": rng.randrange(1990, 2030), "w": rng.random()}
        if rng.random() < 0.8:
            edges[(dst, hub_in)] = {"since": rng.randrange(1990, 2030), "tag": rng.choice("abc")}
    for _ in range(3000):
        src, dst = rng.sample(ids[2:], 2)
        edges[(src, dst)] = {"since": rng.randrange(1990, 2030)}
    return ids, nodes, edges


def expected_answer(read, nodes, edges):
    method, *args = read
    if method == "lookup_node":
        return nodes.get(args[1])
    if method == "scan_label":
        return sorted([n, p] for n, p in nodes.items())
    if method == "scan_edge_type":
        return sorted([s, d, p] for (s, d), p in edges.items())
    end = 0 if method == "out_edges" else 1
    return sorted([s, d, p] for (s, d), p in edges.items() if (s, d)[end] == args[1])


def run_child(tmp_path, uri, write, rows, reads, switch):
    args = tmp_path / "args.json"
    args.write_text(json.dumps([rows, reads]))
    env = {k: v for k, v in os.environ.items() if k != SWITCH}
    if switch is not None:
        env[SWITCH] = switch
    out = subprocess.run([sys.executable, "-c", CHILD, uri, "1" if write else "0", str(args)],
                         env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_reads_answer_alike_and_reuse_freed_arenas(tmp_path):
    ids, nodes, edges = graph(5)
    rows = {"nodes": [{"id": n, **p} for n, p in nodes.items()],
            "edges": [{"src": s, "dst": d, **p} for (s, d), p in edges.items()]}
    # (read, whether its answer is large enough to fill arenas of its own)
    reads = [(["out_edges", "KNOWS", ids[0]], True), (["in_edges", "KNOWS", ids[1]], True),
             (["scan_edge_type", "KNOWS"], False), (["scan_label", "Person"], False),
             (["out_edges", "KNOWS", ids[5]], False), (["lookup_node", "Person", ids[7]], False),
             (["lookup_node", "Person", node(1)], False)]
    uri = f"file://{tmp_path / 'store'}?ns=g"
    calls = [read for read, _ in reads]
    runs = {"wrote, cache on": run_child(tmp_path, uri, True, rows, calls, None),
            "reopened, cache off": run_child(tmp_path, uri, False, rows, calls, "0"),
            "reopened, cache on": run_child(tmp_path, uri, False, rows, calls, "1")}
    for name, got in runs.items():
        for (read, _), result in zip(reads, got):
            assert json.loads(result["answer"]) == expected_answer(read, nodes, edges), (name, read)
    on, off = runs["reopened, cache on"], runs["reopened, cache off"]
    for (read, large), with_cache, without in zip(reads, on, off):
        if large:
            # Without the cache each fresh arena page faults in: hundreds of faults for answers
            # of megabytes; with it the objects fill the arenas the first answer gave back.
            assert without["faults"] > 100, (read, without["faults"])
            assert with_cache["faults"] * 3 < without["faults"], (read, with_cache, without)
