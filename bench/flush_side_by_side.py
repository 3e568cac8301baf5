"""Flush beside the batch ingest that filled the memtable: Zelkra, one generated graph.

    python bench/flush_side_by_side.py [--nodes 1000000] [--edges 5000000] [--batch 10000]
                                       [--dir /tmp/flush_bench] [--repeat 1] [--keep]

In a fresh process of its own (per repeat): `nodes` Person nodes with 7 properties, then `edges`
KNOWS edges, are merged in batches of `batch` rows with a commit after each (file:// store);
then Client.flush() writes them as tables. Reported: the batch ingest's seconds (nodes, edges,
both), the flush's seconds and its ratio to the ingest, the peak RSS of the process after the
ingest and after the flush (ru_maxrss), and the size of the level-0 objects by kind. A second
fresh process reopens the namespace and checks a few answers against the generator.

Ids are random UUIDs (seeded); edge sources follow a power law (node k of a random order is the
source of about a k^(-2/3) share of the edges, so the first node has tens of thousands of
out-edges at 5M edges), targets are uniform. A pair drawn twice is one edge. Rows are generated
outside the timed sections. Prints figures; asserts nothing about speed.
"""

import argparse
import collections
import gc
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import time
import uuid


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def node_ids(count, seed=11):
    rng = random.Random(seed)
    return [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(count)]


def person(i, node):
    return {"id": node, "name": f"person{i}", "age": 18 + i % 70, "email": f"p{i}@example.org",
            "city": f"city{i % 500}", "score": i / 7.0, "active": i % 3 == 0,
            "joined": 1_600_000_000 + i}


def node_batches(ids, batch):
    for start in range(0, len(ids), batch):
        yield [person(i, ids[i]) for i in range(start, min(len(ids), start + batch))]


def edge_source(rng, nodes):
    # u^3 of a uniform u: the density of index k falls as k^(-2/3).
    return min(nodes - 1, int(nodes * rng.random() ** 3))


def edge_batches(ids, count, batch, seed=7):
    rng = random.Random(seed)
    nodes = len(ids)
    for start in range(0, count, batch):
        rows = []
        for i in range(start, min(count, start + batch)):
            src = edge_source(rng, nodes)
            dst = rng.randrange(nodes)
            rows.append({"src": ids[src], "dst": ids[dst], "since": 2000 + i % 25,
                         "weight": i % 1000})
        yield rows


def timed(batches, write):
    elapsed = 0.0
    for rows in batches:
        start = time.perf_counter()
        write(rows)
        elapsed += time.perf_counter() - start
    return elapsed


def level0_sizes(path):
    sizes = collections.Counter()
    level0 = os.path.join(path, "bench", "sst", "level0")
    for name in os.listdir(level0):
        kind = name.split(".", 1)[1] if "." in name else name
        if "-edges-" in name:
            kind = "edges " + kind
        elif "-nodes" in name:
            kind = "nodes " + kind
        sizes[kind] += os.path.getsize(os.path.join(level0, name))
    return dict(sizes)


def child_load(path, args):
    import zelkra
    ids = node_ids(args.nodes)
    client = zelkra.Client(f"file://{path}?ns=bench")

    def write_nodes(rows):
        client.merge_nodes("Person", rows)
        client.commit()

    def write_edges(rows):
        client.merge_edges("KNOWS", rows)
        client.commit()

    out = {"nodes_s": timed(node_batches(ids, args.batch), write_nodes),
           "edges_s": timed(edge_batches(ids, args.edges, args.batch), write_edges)}
    out["ingest_s"] = out["nodes_s"] + out["edges_s"]
    gc.collect()
    out["ingest_rss_mib"] = peak_rss_mib()
    start = time.perf_counter()
    client.flush()
    out["flush_s"] = time.perf_counter() - start
    out["flush_rss_mib"] = peak_rss_mib()
    out["objects"] = level0_sizes(path)
    return out


def child_check(path, args):
    import zelkra
    ids = node_ids(args.nodes)
    start = time.perf_counter()
    client = zelkra.Client(f"file://{path}?ns=bench")
    last = args.nodes - 1
    node = client.lookup_node("Person", ids[last])
    out = {"reopen_s": time.perf_counter() - start}
    assert node is not None and node["properties"]["email"] == f"p{last}@example.org", node
    expected = collections.defaultdict(set)
    for rows in edge_batches(ids, min(args.edges, 200_000), args.batch):
        for row in rows:
            expected[row["src"]].add(row["dst"])
    for src in list(expected)[:50] + [ids[0]]:
        got = {edge["dst"] for edge in client.out_edges("KNOWS", src)}
        assert expected[src] <= got, src
    out["hub_out_degree"] = len(client.out_edges("KNOWS", ids[0]))
    return out


CHILDREN = {"load": child_load, "check": child_check}


def run_child(phase, path, args):
    cmd = [sys.executable, __file__, "--child", phase, path, "--nodes", str(args.nodes),
           "--edges", str(args.edges), "--batch", str(args.batch)]
    done = subprocess.run(cmd, check=True, capture_output=True, text=True)
    if done.stderr:
        sys.stderr.write(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=5_000_000)
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--dir", default="/tmp/flush_bench")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--child", nargs=2, metavar=("PHASE", "PATH"))
    args = parser.parse_args()

    if args.child:
        phase, path = args.child
        print(json.dumps(CHILDREN[phase](path, args)))
        return

    print(f"{args.nodes:,} Person nodes (7 properties), {args.edges:,} KNOWS edges "
          f"(power-law sources, random UUIDs), batches of {args.batch:,}")
    path = os.path.join(args.dir, "zelkra")
    for run in range(args.repeat):
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        load = run_child("load", path, args)
        check = run_child("check", path, args)
        print(f"run {run + 1}: ingest {load['ingest_s']:.2f} s (nodes {load['nodes_s']:.2f}, "
              f"edges {load['edges_s']:.2f}); flush {load['flush_s']:.2f} s = "
              f"{load['flush_s'] / load['ingest_s']:.2f}x ingest; peak RSS after ingest "
              f"{load['ingest_rss_mib']:,.0f} MiB, after flush {load['flush_rss_mib']:,.0f} MiB; "
              f"reopen + first lookup {check['reopen_s'] * 1e3:.1f} ms; hub out-degree "
              f"{check['hub_out_degree']:,}")
        total = sum(load["objects"].values())
        print("  level-0 objects (MiB): " + ", ".join(
            f"{kind} {size / (1 << 20):,.1f}" for kind, size in sorted(load["objects"].items()))
            + f"; total {total / (1 << 20):,.1f}")
    if not args.keep:
        shutil.rmtree(args.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
