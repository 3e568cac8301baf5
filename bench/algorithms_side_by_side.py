"""Graph algorithms side by side: Zelkra's CALL algo.* against igraph.

    python bench/algorithms_side_by_side.py [--algorithms all|one|two|core] [--scale 20]
        [--edges 16000000] [--seed 1] [--dir /tmp/algo_bench] [--chunk 1000000]
        [--betweenness-nodes 5000,10000,20000] [--nodes 100000] [--sources 3] [--repeat 3]

`--algorithms one` runs the first set below on one R-MAT graph; `two` runs the second set;
`all` (the default) runs both; `core` runs the third set alone.

Generates a directed R-MAT graph (quadrant odds .57/.19/.19/.05, self-loops and repeats
dropped, 5% more samples than --edges to make up for them) with uniform weights in (0.1, 5], loads half of its edges before a flush and half
after (the projection merges edge tables with the memtable), then runs each algorithm once in
Zelkra through Client.cypher and once in igraph over the same edges, in one process. Memory-heavy
at the default size: run it through /work/tools/bin/bigrun.

Zelkra builds its projection inside every call; the projection's cost is shown apart, without
weights as the time of algo.degree (the projection plus one pass over its entries) and with
weights as that of algo.pagerank with no iteration, and each algorithm's own time as its call's
time minus the matching one. igraph's graph is built once (its build time shown apart). Peak RSS
(VmHWM, reset before each step) is printed per step. Prints figures and ratios; asserts nothing.

The second set: betweenness on random digraphs of `--betweenness-nodes` nodes (5 edges a node)
against igraph's `betweenness`; then, on one planted-partition graph of `--nodes` nodes
(communities of 100, 8 edges a node inside and 2 outside, weights in (0.1, 5]), shortest paths
from `--sources` sources, unweighted and weighted, against igraph's `distances`, Louvain against
igraph's `community_multilevel` (over the same edges taken undirected, each kept), and FastRP
at dimension 256 with 3 iterations (no peer). Times are the least of `--repeat` runs (one run
for betweenness), the projection's least time subtracted as above; shortest-path times are the
mean over the sources. The projection's time is seconds and the algorithms' often tenths, so
the difference is rough; bench/graph_algorithms_bench.cc times the same algorithms alone over
projections built in memory.

The third set (`core`): BFS (unweighted shortest paths from `--sources` sources), WCC and
triangle counts on the planted-partition graph of `--nodes` nodes, every edge flushed and the
namespace reopened. Each Zelkra call is timed whole through Client.cypher (YIELD node_id RETURN
count(*), as above: no rows cross into Python, and no result node is read, since the query
reads none), and the component sizes as `YIELD component RETURN component, count(*)`, its rows
taken into Python: cold, the first call after reopening the namespace, and warm, the least of
`--repeat` calls after it, which reuse the projection the first one kept. igraph's times are the
least of `--repeat` runs of `distances`, `connected_components` (its membership list, or its
sizes) and `transitivity_local_undirected` over a graph built beforehand. Every answer is checked against igraph's (hops, the partition into components, the
triangles of every node and its clustering coefficient); a difference stops the bench. Run it
pinned to one core (taskset -c N) for single-thread figures.
"""

import argparse
import gc
import random
import shutil
import time
import uuid

import numpy as np

from zelkra import Client


def rmat_arrays(scale, count, seed):
    """The R-MAT edges as numpy arrays (src, dst, weight), distinct, loops dropped, shuffled:
    drawn in bulk, since 16M samples one by one in Python take minutes."""
    rng = np.random.default_rng(seed)
    u = np.zeros(count, dtype=np.int64)
    v = np.zeros(count, dtype=np.int64)
    for _ in range(scale):
        r = rng.random(count)
        u = 2 * u + (r >= 0.76)
        v = 2 * v + (((0.57 <= r) & (r < 0.76)) | (r >= 0.95))
    keys = np.unique((u << scale) | v)
    keys = keys[(keys >> scale) != (keys & ((1 << scale) - 1))]
    rng.shuffle(keys)
    return keys >> scale, keys & ((1 << scale) - 1), rng.uniform(0.1, 5.0, len(keys))


def load_zelkra(client, n, arrays, chunk):
    """Nodes, then half of the edges, a flush, the other half (left in the memtable)."""
    src, dst, weight = arrays
    for i in range(0, n, chunk):
        client.merge_nodes("P", [{"id": node_id(j)} for j in range(i, min(n, i + chunk))])
        client.commit()
    half = len(src) // 2
    for lo, hi in ((0, half), (half, len(src))):
        for i in range(lo, hi, chunk):
            j = min(hi, i + chunk)
            client.merge_edges("R", [{"src": node_id(a), "dst": node_id(b), "weight": w}
                                     for a, b, w in zip(src[i:j].tolist(), dst[i:j].tolist(),
                                                        weight[i:j].tolist())])
            client.commit()
        if lo == 0:
            client.flush()


def igraph_graph(ig, n, arrays):
    src, dst, weight = arrays
    g = ig.Graph(n=n, directed=True)
    g.add_edges(np.stack([src, dst], axis=1))
    g.es["weight"] = weight.tolist()
    return g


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


# The projection alone, as near as the public API shows it: degree is one pass over the
# entries, PageRank with no iteration one pass over the nodes; the first reads no weight,
# the second reads every edge's weight.
PROJECTION_CALLS = {
    "unweighted": "CALL algo.degree() YIELD node_id RETURN count(*) AS c",
    "weighted": "CALL algo.pagerank({max_iterations: 0}) YIELD node_id RETURN count(*) AS c",
}
WEIGHTED = {"pagerank"}


def zelkra_projections(client):
    out = {}
    for kind, query in PROJECTION_CALLS.items():
        t, peak, _ = timed(lambda q=query: client.cypher(q).rows())
        print(f"zelkra projection {kind:10} {t:8.2f} s  peak {peak:8.0f} MiB")
        out[kind] = t
    return out


def own_time(name, t, projections):
    """A call's time past its projection (degree's is all projection)."""
    if name == "degree":
        return t
    return max(t - projections["weighted" if name in WEIGHTED else "unweighted"], 0.0)


def igraph_steps(ig, n, arrays):
    t, peak, g = timed(lambda: igraph_graph(ig, n, arrays))
    print(f"igraph build                {t:8.2f} s  peak {peak:8.0f} MiB")
    undirected = g.as_undirected(mode="collapse")
    return {
        "degree": lambda: (g.indegree(), g.outdegree()),
        "pagerank": lambda: g.pagerank(weights="weight", damping=0.85),
        "wcc": lambda: g.connected_components(mode="weak"),
        "scc": lambda: g.connected_components(mode="strong"),
        # Local transitivity counts every node's triangles; listing them as Python tuples
        # would need tens of GiB on an R-MAT of this size.
        "triangle_count": lambda: undirected.transitivity_local_undirected(mode="zero"),
        "label_propagation": lambda: undirected.community_label_propagation(),
    }


def load_edges(client, n, edges, chunk):
    """Nodes 0..n-1, then the edges with their weights, half before a flush."""
    for i in range(0, n, chunk):
        client.merge_nodes("P", [{"id": node_id(j)} for j in range(i, min(n, i + chunk))])
        client.commit()
    half = len(edges) // 2
    for lo, hi in ((0, half), (half, len(edges))):
        for i in range(lo, hi, chunk):
            client.merge_edges("R", [{"src": node_id(u), "dst": node_id(v), "weight": w}
                                     for u, v, w in edges[i:min(hi, i + chunk)]])
            client.commit()
        if lo == 0:
            client.flush()


def random_digraph(n, per_node, seed):
    rng = random.Random(seed)
    seen = set()
    while len(seen) < n * per_node:
        u, v = rng.randrange(n), rng.randrange(n)
        if u != v:
            seen.add((u, v))
    edges = sorted(seen)
    rng.shuffle(edges)
    return [(u, v, rng.uniform(0.1, 5.0)) for u, v in edges]


def planted_partition(n, size, inside, outside, seed):
    rng = random.Random(seed)
    seen = set()
    for u in range(n):
        base = u - u % size
        for _ in range(inside):
            v = base + rng.randrange(min(size, n - base))
            if v != u:
                seen.add((u, v))
        for _ in range(outside):
            v = rng.randrange(n)
            if v != u:
                seen.add((u, v))
    edges = sorted(seen)
    rng.shuffle(edges)
    return [(u, v, rng.uniform(0.1, 5.0)) for u, v in edges]


def count_call(client, query):
    return client.cypher(f"{query} YIELD node_id RETURN count(*) AS c").rows()[0]["c"]


def best_of(repeat, fn):
    """The least time of `repeat` runs, the greatest peak, the last result."""
    runs = [timed(fn) for _ in range(repeat)]
    return min(t for t, _, _ in runs), max(p for _, p, _ in runs), runs[-1][2]


def row(name, t, projection, peer, peak, ipeak):
    own = max(t - projection, 0.0)
    if peer is None:
        print(f"{name:28} {t:9.2f} {own:10.2f} {'':>9} {'':>7} {peak:10.0f}")
        return
    ratio = own / peer if peer > 0 else float("inf")
    print(f"{name:28} {t:9.2f} {own:10.2f} {peer:9.3f} {ratio:7.2f} {peak:10.0f} {ipeak:10.0f}")


def header():
    print(f"{'algorithm':28} {'zelkra s':>9} {'minus proj':>10} {'igraph s':>9} {'ratio':>7} "
          f"{'zelkra MiB':>10} {'igraph MiB':>10}")


def second_set(args):
    import igraph as ig

    print("-- betweenness")
    header()
    for n in (int(x) for x in args.betweenness_nodes.split(",")):
        edges = random_digraph(n, 5, args.seed)
        path = f"{args.dir}/between_{n}"
        shutil.rmtree(path, ignore_errors=True)
        client = Client(f"file://{path}?ns=g")
        load_edges(client, n, edges, args.chunk)
        projection, _, _ = best_of(args.repeat, lambda: count_call(client, "CALL algo.degree()"))
        t, peak, _ = timed(lambda: count_call(client, "CALL algo.betweenness()"))
        g = ig.Graph(n=n, edges=[(u, v) for u, v, _ in edges], directed=True)
        it, ipeak, _ = timed(lambda: g.betweenness(directed=True))
        row(f"betweenness {n} / {len(edges)}", t, projection, it, peak, ipeak)

    n = args.nodes
    edges = planted_partition(n, 100, 8, 2, args.seed)
    print(f"-- planted partition: {n} nodes, {len(edges)} edges")
    path = f"{args.dir}/partition"
    shutil.rmtree(path, ignore_errors=True)
    client = Client(f"file://{path}?ns=g")
    load_edges(client, n, edges, args.chunk)
    projection, ppeak, _ = best_of(args.repeat, lambda: count_call(client, "CALL algo.degree()"))
    print(f"zelkra projection (degree)  {projection:8.2f} s  peak {ppeak:8.0f} MiB")
    g = ig.Graph(n=n, edges=[(u, v) for u, v, _ in edges], directed=True,
                 edge_attrs={"weight": [w for _, _, w in edges]})
    undirected = g.as_undirected(mode="each", combine_edges="first")
    header()
    rng = random.Random(args.seed)
    sources = [rng.randrange(n) for _ in range(args.sources)]
    for weighted in (False, True):
        times, peer_times, peak, ipeak = [], [], 0.0, 0.0
        for s in sources:
            query = (f"CALL algo.shortest_path({{source: '{node_id(s)}', "
                     f"weighted: {str(weighted).lower()}}})")
            t, p, _ = best_of(args.repeat, lambda: count_call(client, query))
            it, ip, _ = best_of(args.repeat, lambda: g.distances(source=[s], weights="weight" if weighted
                                                  else None, mode="out"))
            times.append(t)
            peer_times.append(it)
            peak, ipeak = max(peak, p), max(ipeak, ip)
        row(f"shortest_path {'weighted' if weighted else 'hops'}", sum(times) / len(times),
            projection, sum(peer_times) / len(peer_times), peak, ipeak)
    t, peak, _ = best_of(args.repeat, lambda: count_call(client, "CALL algo.louvain()"))
    it, ipeak, parts = best_of(args.repeat,
                               lambda: undirected.community_multilevel(weights="weight"))
    row("louvain", t, projection, it, peak, ipeak)
    index = {node_id(i): i for i in range(n)}
    membership = [0] * n
    for r in client.cypher("CALL algo.louvain()").rows():
        membership[index[r["node_id"]["id"]]] = r["community"]
    ours = undirected.modularity(membership, weights="weight")
    print(f"  communities: zelkra {max(membership) + 1}, igraph {len(parts)}; modularity: "
          f"zelkra {ours:.4f}, igraph {parts.modularity:.4f}")
    t, peak, _ = best_of(args.repeat, lambda: count_call(
        client, "CALL algo.fastRP({dimension: 256, iterations: 3})"))
    row("fastRP 256 x 3", t, projection, None, peak, 0.0)


def check_equal(what, ours, theirs):
    if ours != theirs:
        raise SystemExit(f"{what}: Zelkra's answer differs from igraph's")


def canonical_partition(members):
    """Component numbers renumbered by first appearance, so two labellings compare equal."""
    seen = {}
    return [seen.setdefault(m, len(seen)) for m in members]


def core_set(args):
    import igraph as ig

    n = args.nodes
    edges = planted_partition(n, 100, 8, 2, args.seed)
    print(f"-- core: planted partition, {n} nodes, {len(edges)} edges, flushed and reopened")
    path = f"{args.dir}/core"
    shutil.rmtree(path, ignore_errors=True)
    uri = f"file://{path}?ns=g"
    client = Client(uri)
    load_edges(client, n, edges, args.chunk)
    client.flush()
    del client
    gc.collect()

    g = ig.Graph(n=n, edges=[(u, v) for u, v, _ in edges], directed=True)
    undirected = g.as_undirected(mode="collapse")
    index = {node_id(i): i for i in range(n)}
    rng = random.Random(args.seed)
    sources = [rng.randrange(n) for _ in range(args.sources)]

    def answers(client, query, column):
        out = [None] * n
        for r in client.cypher(f"{query} YIELD node_id, {column}").rows():
            out[index[r["node_id"]["id"]]] = r[column]
        return out

    def check_bfs(client, s):
        ours = answers(client, bfs_call(s), "hops")
        theirs = [None if d == float("inf") else int(d)
                  for d in g.distances(source=[s], mode="out")[0]]
        check_equal(f"BFS from {s}", ours, theirs)

    def check_wcc(client):
        ours = answers(client, "CALL algo.wcc()", "component")
        theirs = g.connected_components(mode="weak").membership
        check_equal("WCC", canonical_partition(ours), canonical_partition(theirs))

    def check_triangles(client):
        ours = answers(client, "CALL algo.triangle_count()", "triangles")
        theirs = [0] * n
        for t in undirected.list_triangles():
            for v in t:
                theirs[v] += 1
        check_equal("triangles", ours, theirs)
        coefficients = answers(client, "CALL algo.triangle_count()", "coefficient")
        peer = undirected.transitivity_local_undirected(mode="zero")
        if any(abs(a - b) > 1e-12 * max(1.0, abs(b)) for a, b in zip(coefficients, peer)):
            raise SystemExit("triangle coefficients: Zelkra's answer differs from igraph's")

    def bfs_call(s):
        return f"CALL algo.shortest_path({{source: '{node_id(s)}', weighted: false}})"

    steps = [
        ("bfs", [bfs_call(s) for s in sources],
         [lambda s=s: g.distances(source=[s], mode="out") for s in sources],
         lambda c: [check_bfs(c, s) for s in sources]),
        # The membership list is the answer; the clustering object alone defers part of it.
        ("wcc", ["CALL algo.wcc()"], [lambda: g.connected_components(mode="weak").membership],
         check_wcc),
        ("wcc sizes", ["CALL algo.wcc() YIELD component RETURN component, count(*) AS size"],
         [lambda: g.connected_components(mode="weak").sizes()], check_wcc),
        ("triangle_count", ["CALL algo.triangle_count()"],
         [lambda: undirected.transitivity_local_undirected(mode="zero")], check_triangles),
    ]
    print(f"{'algorithm':16} {'cold s':>8} {'warm s':>8} {'igraph s':>9} {'cold/ig':>8} "
          f"{'warm/ig':>8}")
    for name, queries, peers, check in steps:
        cold, warm, peer = [], [], []
        for query, run_peer in zip(queries, peers):
            # Cold: the first call of a freshly opened namespace.
            gc.collect()
            client = Client(uri)
            def run(q=query):
                # A whole query is run as it is, its rows taken; a call is counted.
                return client.cypher(q).rows() if " RETURN " in q else count_call(client, q)

            t, _, _ = timed(run)
            cold.append(t)
            warm.append(best_of(args.repeat, run)[0])
            peer.append(best_of(args.repeat, run_peer)[0])
            del client
        c, w, p = (sum(x) / len(x) for x in (cold, warm, peer))
        print(f"{name:16} {c:8.3f} {w:8.3f} {p:9.3f} {c / p:8.2f} {w / p:8.2f}")
    client = Client(uri)
    for _, _, _, check in steps:
        check(client)
    print("answers equal to igraph's")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--algorithms", choices=["all", "one", "two", "core"], default="all")
    parser.add_argument("--betweenness-nodes", default="5000,10000,20000")
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--sources", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--scale", type=int, default=20)
    parser.add_argument("--edges", type=int, default=16_000_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--dir", default="/tmp/algo_bench")
    parser.add_argument("--chunk", type=int, default=1_000_000)
    args = parser.parse_args()
    if args.algorithms == "core":
        core_set(args)
        return
    if args.algorithms != "two":
        first_set(args)
    if args.algorithms != "one":
        second_set(args)


def first_set(args):
    # Samples beyond the wanted count make up for the repeats and loops dropped.
    t, _, arrays = timed(lambda: rmat_arrays(args.scale, args.edges * 21 // 20, args.seed))
    n = 1 << args.scale
    print(f"R-MAT scale {args.scale}: {n} nodes, {len(arrays[0])} edges (generated in {t:.1f} s)")

    shutil.rmtree(args.dir, ignore_errors=True)
    client = Client(f"file://{args.dir}?ns=g")
    t, peak, _ = timed(lambda: load_zelkra(client, n, arrays, args.chunk))
    print(f"zelkra load                 {t:8.2f} s  peak {peak:8.0f} MiB")

    projections = zelkra_projections(client)
    zelkra = {}
    for name, query in ZELKRA_CALLS.items():
        t, peak, _ = timed(lambda q=query: client.cypher(q).rows())
        zelkra[name] = (t, peak)

    try:
        import igraph as ig
    except ImportError:
        ig = None
        print("igraph is not installed: Zelkra's figures only")
    steps = igraph_steps(ig, n, arrays) if ig else {}
    print(f"{'algorithm':20} {'zelkra s':>9} {'minus proj':>10} {'igraph s':>9} {'ratio':>7} "
          f"{'zelkra MiB':>10} {'igraph MiB':>10}")
    for name, (t, peak) in zelkra.items():
        own = own_time(name, t, projections)
        if name in steps:
            it, ipeak, _ = timed(steps[name])
            ratio = own / it if it > 0 else float("inf")
            print(f"{name:20} {t:9.2f} {own:10.2f} {it:9.2f} {ratio:7.2f} {peak:10.0f} {ipeak:10.0f}")
        else:
            print(f"{name:20} {t:9.2f} {own:10.2f}")


if __name__ == "__main__":
    main()
