"""Direct reads of flushed tables, call by call: Zelkra's lookup_node and out_edges against
sqlite3 (WAL, indexed) on one generated graph.

    python bench/direct_reads_latency.py [--nodes 1000000] [--edges 5000000] [--calls 20000]
                                         [--dir /tmp/direct_reads_latency]

The graph is bench/graph_side_by_side.py's power-law graph (random UUID ids, a few hubs, most
nodes of out-degree 0 to 10). Zelkra loads it on a file:// store and flushes it; sqlite3 loads
the same rows. Each call is timed on its own, over keys drawn uniformly from the nodes, in three
places: the Zelkra client that just flushed (its memtable empty, reading its own new tables), a
Zelkra client reopened in a fresh process, and sqlite3 reopened in a fresh process. Prints p50,
mean, p99.9, the p99.9 of the calls of at most 100 answers (every lookup_node, the out_edges of
all but the hubs) and the worst call in microseconds, and the calls over 1 ms, in wall-clock
time and in the calling thread's CPU time; the answers of every
key are compared between the engines. Asserts nothing about speed.

Before each of the three phases the files of the engine it reads are read once, so that every
phase starts with its files in the operating system's page cache, as sqlite3's just-written
file is: otherwise the phase that comes first after sqlite3's load (the client that flushed)
finds Zelkra's tables pushed out of the page cache by that load and pays a disk read per
call (in a VM the request's submission counts as the thread's CPU time too), which the
reopened phases after it then no longer pay.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import time

from graph_side_by_side import (PERSON_COLUMNS, generate_power_law_graph, load_flushed_sqlite,
                                power_law_degrees, power_law_ids)


# Calls of at most this many answers (a node, or a node's edges) are also summed up apart.
SMALL_ANSWERS = 100


def locations(directory):
    return {"zelkra": "file://" + os.path.join(directory, "zelkra") + "?ns=graph",
            "sqlite3": os.path.join(directory, "graph.sqlite")}


def timed(call, keys):
    """Per-call wall-clock and thread CPU seconds of `call(key)` over `keys`, the number of
    answers of each call, and a digest of the answers. On a shared machine the scheduler parks a
    thread for milliseconds now and then: the CPU time shows the calls' own cost apart from those
    waits."""
    latencies, cpu, sizes = [], [], []
    digest = hashlib.sha256()
    clock, thread_clock = time.perf_counter, time.thread_time
    for key in keys:
        start, start_cpu = clock(), thread_clock()
        answer = call(key)
        latencies.append(clock() - start)
        cpu.append(thread_clock() - start_cpu)
        sizes.append(0 if answer is None else len(answer) if isinstance(answer, list) else 1)
        digest.update(repr(answer).encode())
    return latencies, cpu, sizes, digest.hexdigest()


def quantile(ordered, q):
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1e6


def summary(latencies, sizes):
    ordered = sorted(latencies)
    # The tail of the calls of a few answers, apart from the hubs' calls of thousands, whose
    # own cost is their tail.
    small = sorted(x for x, n in zip(latencies, sizes) if n <= SMALL_ANSWERS)
    return {"p50": quantile(ordered, 0.5), "mean": sum(ordered) / len(ordered) * 1e6,
            "p99.9": quantile(ordered, 0.999), "max": ordered[-1] * 1e6,
            "over 1 ms": sum(1 for x in ordered if x > 1e-3),
            "small p99.9": quantile(small, 0.999) if small else float("nan")}


def zelkra_calls(client):
    def node(key):
        n = client.lookup_node("Person", key)
        return None if n is None else tuple(n["properties"][c] for c in PERSON_COLUMNS)

    def edges(key):
        return sorted((e["dst"], e["properties"]["since"])
                      for e in client.out_edges("KNOWS", key))
    return node, edges


def sqlite_calls(db):
    def node(key):
        row = db.execute("SELECT * FROM person WHERE id = ?", (key,)).fetchone()
        return None if row is None else tuple(
            bool(v) if c == "active" else v for c, v in zip(PERSON_COLUMNS, row[1:]))

    def edges(key):
        return sorted(db.execute("SELECT dst, since FROM knows WHERE src = ?", (key,)).fetchall())
    return node, edges


def read_files_once(path):
    """Reads every file under `path` (or the file itself) once, into the OS page cache."""
    files = [path] if os.path.isfile(path) else [
        os.path.join(d, f) for d, _, names in os.walk(path) for f in names]
    for name in files:
        with open(name, "rb") as f:
            while f.read(1 << 20):
                pass


def measure(node, edges, keys):
    # Warm-up calls on other keys than the measured ones would hide the first calls' cost,
    # which is part of what a reopened client pays: every call counts.
    figures = {}
    for name, call in (("lookup_node", node), ("out_edges", edges)):
        latencies, cpu, sizes, digest = timed(call, keys)
        figures[name] = dict(summary(latencies, sizes), digest=digest,
                             **{f"cpu {k}": v for k, v in summary(cpu, sizes).items()})
    return figures


def probe(engine, directory, keys):
    where = locations(directory)[engine]
    read_files_once(os.path.join(directory, "zelkra") if engine == "zelkra" else where)
    if engine == "zelkra":
        import zelkra
        node, edges = zelkra_calls(zelkra.Client(where))
    else:
        node, edges = sqlite_calls(sqlite3.connect(where))
    return measure(node, edges, keys)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=5_000_000)
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--dir", default="/tmp/direct_reads_latency")
    parser.add_argument("--probe", help=argparse.SUPPRESS)
    args = parser.parse_args()
    keys_file = os.path.join(args.dir, "keys.json")
    if args.probe:
        with open(keys_file) as f:
            print(json.dumps(probe(args.probe, args.dir, json.load(f))))
        return

    import zelkra
    shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(os.path.join(args.dir, "zelkra"))
    ids = power_law_ids(args.nodes)
    degrees = power_law_degrees(args.nodes, args.edges)
    rng = random.Random(31)
    keys = [ids[rng.randrange(args.nodes)] for _ in range(args.calls)]
    with open(keys_file, "w") as f:
        json.dump(keys, f)
    print(f"graph: {args.nodes:,} Person nodes, {sum(degrees):,} KNOWS edges (power-law), "
          f"{args.calls:,} calls per read on uniform keys", flush=True)

    client = zelkra.Client(locations(args.dir)["zelkra"])
    start = time.perf_counter()
    for kind, rows in generate_power_law_graph(ids, degrees):
        if kind == "nodes":
            client.merge_nodes("Person", rows)
        else:
            client.merge_edges("KNOWS", rows)
        client.commit()
    client.flush()
    print(f"  zelkra  loaded and flushed in {time.perf_counter() - start:.1f} s", flush=True)
    load_flushed_sqlite(locations(args.dir)["sqlite3"], generate_power_law_graph(ids, degrees))
    del ids, degrees

    read_files_once(os.path.join(args.dir, "zelkra"))
    figures = {"zelkra, the client that flushed": measure(*zelkra_calls(client), keys)}
    del client
    for engine, label in (("zelkra", "zelkra, reopened"), ("sqlite3", "sqlite3, reopened")):
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--probe", engine,
                              "--dir", args.dir], capture_output=True, text=True)
        if out.returncode != 0:
            sys.exit(f"{engine} probe failed:\n{out.stderr}")
        figures[label] = json.loads(out.stdout.strip().splitlines()[-1])

    for read in ("lookup_node", "out_edges"):
        digests = {label: f[read].pop("digest") for label, f in figures.items()}
        same = len(set(digests.values())) == 1
        print(f"\n{read} (µs per call; answers {'the same' if same else 'DIFFER'})")
        print(f"| where | p50 | mean | p99.9 | p99.9 of <= {SMALL_ANSWERS} | max | over 1 ms "
              f"| CPU: p50 | mean | p99.9 | p99.9 of <= {SMALL_ANSWERS} | max |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for label, f in figures.items():
            r = f[read]
            print(f"| {label} | {r['p50']:.1f} | {r['mean']:.1f} | {r['p99.9']:.1f} | "
                  f"{r['small p99.9']:.1f} | {r['max']:.0f} | {r['over 1 ms']} | "
                  f"{r['cpu p50']:.1f} | {r['cpu mean']:.1f} | {r['cpu p99.9']:.1f} | "
                  f"{r['cpu small p99.9']:.1f} | {r['cpu max']:.0f} |")
        if not same:
            sys.exit("the engines' answers differ")
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
