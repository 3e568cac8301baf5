"""Groupings under ORDER BY ... LIMIT keyed by a property no two scanned nodes share (`a.id`
among the keys), over hops after the scan, optional or not: each scanned node's matches taken
as one group (default) against a group table (ZELKRA_GROUP_RUNS=0), and against another
module (--baseline, a Python whose zelkra is an older build), over a graph of the shape
benchmark (bench/cypher_shapes.py). The shapes are a few fixed ones and those of the grammar's
seeds (--seeds) that group so.

Each query runs in a fresh process per road: the first call after opening (cold), then the
median of three more (warm). Prints milliseconds per road, the ratio to the runs, and whether
the answers agree. With --interleaved N, one process times each query warm N times per road
instead, the roads alternating call by call (a loaded host's drift then falls on both alike).

    python bench/group_runs.py --db /tmp/cypher_shapes/1000000_5000000/zelkra \\
        --seeds 4242,31337 --baseline /path/to/old/venv/bin/python
"""

import argparse
import json
import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import cypher_shape_grammar as grammar  # noqa: E402
from road_timing import time_query  # noqa: E402

FIXED = [
    "MATCH (a:User) OPTIONAL MATCH (a)-[:FOLLOWS]-(b:User) WHERE b.name = 'ivyjon6' "
    "RETURN a.id AS k0, a.age AS k1, count(b.city) AS a1, count(*) AS a2, "
    "count(DISTINCT a.name) AS a0 ORDER BY a2 ASC, a0 DESC, k0 DESC, k1 DESC LIMIT 5",
    "MATCH (a) OPTIONAL MATCH (a)-[:FOLLOWS|LIKES]->(b) RETURN a.id AS k0, a.city AS k1, "
    "count(b.age) AS a0 ORDER BY a0 DESC, k0 ASC, k1 DESC LIMIT 5",
    "MATCH (a) WHERE ((a.score IS NOT NULL OR a.name CONTAINS 'ed')) OPTIONAL MATCH "
    "(a)-[:FOLLOWS]-(b:User) RETURN a.id AS k0, count(*) AS a1, count(DISTINCT b.age) AS a0 "
    "ORDER BY a1 DESC, a0 DESC, k0 ASC LIMIT 50",
    "MATCH (a:User) OPTIONAL MATCH (a)<-[:FOLLOWS]-(b) RETURN a.id AS k0, min(b.id) AS a2, "
    "count(DISTINCT a.score) AS a0, count(DISTINCT a.name) AS a1 "
    "ORDER BY a2 DESC, a0 DESC, k0 DESC LIMIT 10",
    "MATCH (a:User)-[:FOLLOWS]->(b:User) RETURN a.id AS k0, count(*) AS a0, avg(b.score) AS a1 "
    "ORDER BY a0 DESC, a1 DESC, k0 LIMIT 10",
    "MATCH (a:Post)<-[:LIKES]-(b:User) RETURN a.id AS k0, a.lang AS k1, max(b.age) AS a0, "
    "sum(b.id) AS a1 ORDER BY a1 DESC, k0 LIMIT 20",
]
ROADS = [("runs", {}), ("no runs", {"ZELKRA_GROUP_RUNS": "0"})]


def interleaved(uri, query, repeats):
    """Warm milliseconds of the runs and of no runs in this process, alternating call by call."""
    import zelkra
    client = zelkra.Client(uri)
    times = {name: [] for name, _ in ROADS}
    for r in range(repeats + 1):
        for n, (name, switches) in enumerate(ROADS if r % 2 == 0 else ROADS[::-1]):
            os.environ.pop("ZELKRA_GROUP_RUNS", None)
            os.environ.update(switches)
            start = time.perf_counter()
            client.cypher(query + " " * len(switches)).rows()  # plans are cached by their text
            if r > 0:
                times[name].append((time.perf_counter() - start) * 1000)
    os.environ.pop("ZELKRA_GROUP_RUNS", None)
    return {name: statistics.median(t) for name, t in times.items()}


def drawn(seeds, sizes):
    """The grammar's shapes of `seeds` that group by the scanned node's `a.id` and properties
    of it alone, under ORDER BY ... LIMIT, over at least one hop."""
    out = []
    for seed in seeds:
        for shape in grammar.shapes(seed, 200, sizes, peer=True):
            q = shape.render("zelkra")
            if "WITH" in q or " LIMIT " not in q or "collect(" in q:
                continue
            returned = q.split(" RETURN ")[1].split(" ORDER BY ")[0]
            keys = [item.split(" AS ")[0] for item in returned.split(", ")
                    if re.search(r" AS k\d$", item)]
            if "a.id" in keys and all(k.startswith("a.") for k in keys) and "-" in q:
                out.append(q)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--db", default="/tmp/cypher_shapes/1000000_5000000/zelkra")
    parser.add_argument("--seeds", default="4242,31337,2718,99991")
    parser.add_argument("--baseline", help="a Python whose zelkra is the build to compare with")
    parser.add_argument("--only", help="comma-separated query numbers to run")
    parser.add_argument("--interleaved", type=int, metavar="N",
                        help="time warm N times per road in one process, roads alternating")
    args = parser.parse_args()
    graph = os.path.dirname(os.path.abspath(args.db))
    sizes = json.load(open(os.path.join(graph, "graph.json")))["sizes"]
    queries = FIXED + drawn([int(s) for s in args.seeds.split(",")], sizes)
    roads = list(ROADS) + ([("baseline", {})] if args.baseline else [])
    uri = f"file://{args.db}?ns=shapes"
    only = {int(i) for i in args.only.split(",")} if args.only else None
    for i, query in enumerate(queries):
        if only is not None and i not in only:
            continue
        if args.interleaved:
            t = interleaved(uri, query, args.interleaved)
            print(f"#{i:<3}  runs {t['runs']:8.1f}  no runs {t['no runs']:8.1f} ms warm"
                  f"  (x{t['no runs'] / t['runs']:.2f})\n    {query}", flush=True)
            continue
        found = {name: time_query(uri, query, 3, switches,
                                  python=args.baseline if name == "baseline" else None)
                 for name, switches in roads}
        new = found["runs"]
        line = f"#{i:<3}"
        for name, _ in roads:
            f = found[name]
            line += (f"  {name} {f['cold']:7.1f} / {f['warm']:7.1f} ms"
                     + ("" if name == "runs" else f" (x{f['warm'] / new['warm']:.2f} warm)"))
        same = all(found[name]["rows"] == new["rows"] for name, _ in roads)
        print(f"{line}  {'same answer' if same else 'ANSWERS DIFFER'}\n    {query}", flush=True)


if __name__ == "__main__":
    main()
