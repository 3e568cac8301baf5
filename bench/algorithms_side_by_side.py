"""Graph algorithms side by side: Zelkra's CALL algo.* against igraph on one R-MAT graph.

    python bench/algorithms_side_by_side.py [--scale 20] [--edges 16000000] [--seed 1]
                                            [--dir /tmp/algo_bench] [--chunk 1000000]

Generates a directed R-MAT graph (quadrant odds .57/.19/.19/.05, self-loops and repeats
dropped) with uniform weights in (0.1, 5], loads half of its edges before a flush and half
after (the projection merges edge tables with the memtable), then runs each algorithm once in
Zelkra through Client.cypher and once in igraph over the same edges, in one process. Memory-heavy
at the default size: run it through /work/tools/bin/bigrun.

Zelkra builds its projection inside every call; the projection's cost is shown apart as the time
of algo.degree (the projection plus one pass over its entries), and each algorithm's own time as
its call's time minus that. igraph's graph is built once (its build time shown apart). Peak RSS
(VmHWM, reset before each step) is printed per step. Prints figures and ratios; asserts nothing.
"""

import argparse
import random
import shutil
import time
import uuid

from zelkra import Client


def rmat_edges(scale, count, seed):
    rng = random.Random(seed)
    seen = set()
    for _ in range(count):
        u = v = 0
        for _ in range(scale):
            r = rng.random()
            u, v = 2 * u + (r >= 0.76), 2 * v + (0.57 <= r < 0.76 or r >= 0.95)
        if u != v:
            seen.add((u, v))
    edges = sorted(seen)
    rng.shuffle(edges)
    return [(u, v, rng.uniform(0.1, 5.0)) for u, v in edges]


def node_id(i):
    return str(uuid.UUID(int=(0x7E << 120) + i))


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def timed(fn):
    reset_peak()
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, peak_mib(), out


ZELKRA_CALLS = {
    "degree": "CALL algo.degree() YIELD node_id RETURN count(*) AS c",
    "pagerank": "CALL algo.pagerank({tolerance: 1e-9}) YIELD node_id RETURN count(*) AS c",
    "wcc": "CALL algo.wcc() YIELD node_id RETURN count(*) AS c",
    "scc": "CALL algo.scc() YIELD node_id RETURN count(*) AS c",
    "triangle_count": "CALL algo.triangle_count() YIELD node_id RETURN count(*) AS c",
    "label_propagation": "CALL algo.label_propagation() YIELD node_id RETURN count(*) AS c",
}


def igraph_steps(ig, n, edges):
    t, peak, g = timed(lambda: ig.Graph(n=n, edges=[(u, v) for u, v, _ in edges], directed=True,
                                        edge_attrs={"weight": [w for _, _, w in edges]}))
    print(f"igraph build                {t:8.2f} s  peak {peak:8.0f} MiB")
    undirected = g.as_undirected(mode="collapse")
    return {
        "degree": lambda: (g.indegree(), g.outdegree()),
        "pagerank": lambda: g.pagerank(weights="weight", damping=0.85),
        "wcc": lambda: g.connected_components(mode="weak"),
        "scc": lambda: g.connected_components(mode="strong"),
        "triangle_count": lambda: (undirected.list_triangles(),
                                   undirected.transitivity_local_undirected(mode="zero")),
        "label_propagation": lambda: undirected.community_label_propagation(),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=int, default=20)
    parser.add_argument("--edges", type=int, default=16_000_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--dir", default="/tmp/algo_bench")
    parser.add_argument("--chunk", type=int, default=1_000_000)
    args = parser.parse_args()

    t, _, edges = timed(lambda: rmat_edges(args.scale, args.edges, args.seed))
    n = 1 << args.scale
    print(f"R-MAT scale {args.scale}: {n} nodes, {len(edges)} edges (generated in {t:.1f} s)")

    shutil.rmtree(args.dir, ignore_errors=True)
    client = Client(f"file://{args.dir}?ns=g")
    start = time.perf_counter()
    for i in range(0, n, args.chunk):
        client.merge_nodes("P", [{"id": node_id(j)} for j in range(i, min(n, i + args.chunk))])
        client.commit()
    half = len(edges) // 2
    for lo, hi in ((0, half), (half, len(edges))):
        for i in range(lo, hi, args.chunk):
            client.merge_edges("R", [{"src": node_id(u), "dst": node_id(v), "weight": w}
                                     for u, v, w in edges[i:min(hi, i + args.chunk)]])
            client.commit()
        if lo == 0:
            client.flush()
    print(f"zelkra load                 {time.perf_counter() - start:8.2f} s")

    zelkra = {}
    for name, query in ZELKRA_CALLS.items():
        t, peak, _ = timed(lambda q=query: client.cypher(q).rows())
        zelkra[name] = (t, peak)
    projection = zelkra["degree"][0]
    print(f"zelkra projection (degree)  {projection:8.2f} s  peak "
          f"{zelkra['degree'][1]:8.0f} MiB")

    try:
        import igraph as ig
    except ImportError:
        ig = None
        print("igraph is not installed: Zelkra's figures only")
    steps = igraph_steps(ig, n, edges) if ig else {}
    print(f"{'algorithm':20} {'zelkra s':>9} {'minus proj':>10} {'igraph s':>9} {'ratio':>7} "
          f"{'zelkra MiB':>10} {'igraph MiB':>10}")
    for name, (t, peak) in zelkra.items():
        own = max(t - projection, 0.0) if name != "degree" else t
        if name in steps:
            it, ipeak, _ = timed(steps[name])
            ratio = own / it if it > 0 else float("inf")
            print(f"{name:20} {t:9.2f} {own:10.2f} {it:9.2f} {ratio:7.2f} {peak:10.0f} {ipeak:10.0f}")
        else:
            print(f"{name:20} {t:9.2f} {own:10.2f}")


if __name__ == "__main__":
    main()
