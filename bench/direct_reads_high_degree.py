"""The cost per edge of out_edges and in_edges on the nodes of highest degree of a flushed graph,
where a call's time grows with the node's edges: the slowest calls of a uniform sample of keys
are these (bench/direct_reads_latency.py's p99.9).

    python bench/direct_reads_high_degree.py [--nodes 200000] [--edges 1000000] [--top 20]
                                             [--reps 30] [--dir /tmp/direct_reads_high_degree]

Loads bench/graph_side_by_side.py's power-law graph (random UUID ids, a few hubs), flushes it
and closes the client; then, in a fresh process, reads the `top` nodes of highest out-degree and
the `top` of highest in-degree once each (the first read of each after open: its table pages
are not yet kept), then `reps` times more. Prints thread CPU nanoseconds per edge, first and
warm (the median over the repetitions), and the edges read. Asserts nothing about speed.
"""

import argparse
import collections
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

from graph_side_by_side import generate_power_law_graph, power_law_degrees, power_law_ids


def uri_of(directory):
    return "file://" + os.path.join(directory, "zelkra") + "?ns=graph"


def probe(directory, reps):
    import zelkra
    with open(os.path.join(directory, "nodes.json")) as f:
        picked = json.load(f)
    client = zelkra.Client(uri_of(directory))
    figures = {}
    for method, nodes in picked.items():
        read = getattr(client, method)
        first, edges = 0.0, 0
        for node in nodes:
            start = time.thread_time()
            edges += len(read("KNOWS", node))
            first += time.thread_time() - start
        warm = []
        for _ in range(reps):
            start = time.thread_time()
            for node in nodes:
                read("KNOWS", node)
            warm.append(time.thread_time() - start)
        figures[method] = {"edges": edges, "first": first / edges * 1e9,
                           "warm": statistics.median(warm) / edges * 1e9}
    print(json.dumps(figures))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--top", type=int, default=20)
    parser.add_argument("--reps", type=int, default=30)
    parser.add_argument("--dir", default="/tmp/direct_reads_high_degree")
    parser.add_argument("--probe", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.probe:
        probe(args.dir, args.reps)
        return

    import zelkra
    shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(os.path.join(args.dir, "zelkra"))
    ids = power_law_ids(args.nodes)
    degrees = power_law_degrees(args.nodes, args.edges)
    client = zelkra.Client(uri_of(args.dir))
    out_degree, in_degree = collections.Counter(), collections.Counter()
    for kind, rows in generate_power_law_graph(ids, degrees):
        if kind == "nodes":
            client.merge_nodes("Person", rows)
        else:
            client.merge_edges("KNOWS", rows)
            for row in rows:
                out_degree[row["src"]] += 1
                in_degree[row["dst"]] += 1
        client.commit()
    client.flush()
    del client
    picked = {"out_edges": [n for n, _ in out_degree.most_common(args.top)],
              "in_edges": [n for n, _ in in_degree.most_common(args.top)]}
    with open(os.path.join(args.dir, "nodes.json"), "w") as f:
        json.dump(picked, f)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--probe", "--dir", args.dir,
                          "--reps", str(args.reps)], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"probe failed:\n{out.stderr}")
    figures = json.loads(out.stdout.strip().splitlines()[-1])
    print(f"graph: {args.nodes:,} Person nodes, {sum(degrees):,} KNOWS edges (power-law); "
          f"the {args.top} nodes of highest degree each way, in a reopened client")
    print("| read | edges | CPU ns per edge, first read | warm (median of "
          f"{args.reps}) |")
    print("|---|---|---|---|")
    for method, f in figures.items():
        print(f"| {method} | {f['edges']:,} | {f['first']:.0f} | {f['warm']:.0f} |")
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
