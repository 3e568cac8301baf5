"""Far-side property reads with and without the column gather, on the graph of
bench/cypher_shapes.py.

    python bench/far_side_gather_bench.py [--nodes 100000] [--edges 500000] [--repeats 3]
                                          [--dir /tmp/far_side_gather] [--compact] [--reuse]

Writes the graph of cypher_shapes.py (60% User, 40% Post nodes; FOLLOWS and LIKES), loads it
into Zelkra, flushes (and with --compact, compacts). Each query then runs in a fresh process
per road: once cold (the first call after opening the store), then --repeats times warm (their
median). The roads: `gather` (the default) and `nodes` (ZELKRA_EXPAND_TARGET_GATHER=0: the
projected batch lookup or label scan of node values). Prints seconds per query and road and the
ratio nodes / gather; checks that both roads give the same rows. Asserts nothing about speed.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cypher_shapes  # noqa: E402
from road_timing import time_query  # noqa: E402

QUERIES = [
    ("far filter, group", "MATCH (u:User)-[:LIKES]->(p:Post) WHERE p.likes > 100 "
     "RETURN p.lang AS lang, count(*) AS c"),
    ("in-degree by title", "MATCH (u:User)-[:LIKES]->(p:Post) "
     "RETURN p.title AS t, count(*) AS c ORDER BY c DESC, t LIMIT 10"),
    ("grouped far node, top", "MATCH (u:User)-[:LIKES]->(p:Post) WITH p, count(*) AS c "
     "ORDER BY c DESC, p.id LIMIT 10 RETURN p.title AS t, c"),
    ("far avg by city", "MATCH (a:User)-[:FOLLOWS]->(b:User) WHERE b.age > 40 "
     "RETURN b.city AS city, avg(b.score) AS s"),
    ("unlabelled far, top", "MATCH (a:User)-[:FOLLOWS]->(b) WHERE a.age < 30 "
     "RETURN b.name AS n, count(*) AS c ORDER BY c DESC, n LIMIT 5"),
]
ROADS = {"gather": {}, "nodes": {"ZELKRA_EXPAND_TARGET_GATHER": "0"}}

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=500_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--dir", default="/tmp/far_side_gather")
    parser.add_argument("--compact", action="store_true")
    parser.add_argument("--reuse", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    store = os.path.join(args.dir, "zelkra")
    if not args.reuse or not os.path.exists(store):
        files, _ = cypher_shapes.write_files(args.dir, args.nodes, args.edges)
        start = time.perf_counter()
        cypher_shapes.load_zelkra(store, files)
        if args.compact:
            import zelkra
            zelkra.Client(f"file://{store}?ns=shapes").compact()
        print(f"loaded in {time.perf_counter() - start:.1f} s")
    uri = f"file://{store}?ns=shapes"
    status = 0
    for name, query in QUERIES:
        got = {road: time_query(uri, query, args.repeats, env, ["ZELKRA_EXPAND_TARGET_GATHER"])
               for road, env in ROADS.items()}
        for r in got.values():
            r["rows"].sort()
        same = got["gather"]["rows"] == got["nodes"]["rows"]
        status |= not same
        cells = [f"{road} cold {r['cold'] / 1000:.3f} warm {r['warm'] / 1000:.3f}"
                 for road, r in got.items()]
        ratio = got["nodes"]["warm"] / max(got["gather"]["warm"], 1e-9)
        print(f"{name:24s} " + "  ".join(cells) + f"  nodes/gather warm {ratio:.2f}"
              + ("" if same else "  ROWS DIFFER"), flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
