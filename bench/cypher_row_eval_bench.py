"""The row executor's per-row cost: grouping, a range filter and ORDER BY ... LIMIT over Person
nodes held in the memtable (never flushed), so that storage is not what is measured.

    python bench/cypher_row_eval_bench.py [--nodes 200000] [--rows 1000000] [--repeat 3]
                                          [--uri memory://rows] [--only SUBSTRING]

Loads `nodes` Person nodes of seven properties (bench/graph_side_by_side.py's generator) and
1,000 Small nodes (whose products give 1,000,000 rows), then runs each query `repeat` times and
prints the best and the median time in seconds, with the first answer so that runs of two
builds can be compared. Asserts nothing about speed.
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from graph_side_by_side import generate_graph  # noqa: E402

QUERIES = [
    ("group by city",
     "MATCH (p:Person) RETURN p.city AS city, count(*) AS n, avg(p.age) AS age, "
     "avg(p.score) AS score ORDER BY city"),
    ("range count",
     "MATCH (p:Person) WHERE p.age >= 30 AND p.age < 40 AND p.score >= 50.0 RETURN count(*) AS n"),
    ("top 10 by joined",
     "MATCH (p:Person) RETURN p.name AS name, p.joined AS joined ORDER BY p.joined DESC LIMIT 10"),
    ("min/max/sum",
     "MATCH (p:Person) RETURN min(p.age) AS lo, max(p.joined) AS hi, sum(p.score) AS s, "
     "count(p.email) AS e"),
    ("filter by parameter",
     "MATCH (p:Person) WHERE p.city = $city AND p.active RETURN count(*) AS n"),
    # Rows that never touch storage: the evaluator, the aggregation, the TopN heap and the
    # streamed cross product alone.
    ("unwind group",
     "UNWIND range(1, $n) AS x RETURN x % 200 AS k, count(*) AS c, avg(x) AS a, max(x) AS m"),
    ("unwind top 10", "UNWIND range(1, $n) AS x RETURN x ORDER BY x % 1000 DESC, x LIMIT 10"),
    ("product filter count",
     "MATCH (a:Small), (b:Small) WHERE a.x < b.x AND b.y = $y RETURN count(*) AS n"),
    ("product group",
     "MATCH (a:Small), (b:Small) RETURN a.y AS y, count(*) AS n, sum(b.x) AS s"),
]


def load(uri, nodes):
    import zelkra
    client = zelkra.Client(uri)
    for kind, rows in generate_graph(nodes, 0):
        if kind == "nodes":
            client.merge_nodes("Person", rows)
            client.commit()
    client.cypher("UNWIND range(0, 999) AS i CREATE (:Small {x: i, y: i % 10})")
    return client


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of the unwinds")
    parser.add_argument("--uri", default="memory://rows")
    parser.add_argument("--only", help="run only the queries whose label contains this text")
    args = parser.parse_args()
    start = time.perf_counter()
    client = load(args.uri, args.nodes)
    print(f"loaded {args.nodes:,} Person nodes in {time.perf_counter() - start:.1f} s")
    params = {"city": "city7", "n": args.rows, "y": 3}
    for label, query in QUERIES:
        if args.only and args.only not in label:
            continue
        times = []
        answer = None
        for _ in range(args.repeat):
            start = time.perf_counter()
            result = client.cypher(query, params)
            times.append(time.perf_counter() - start)
            answer = result.rows()
        best = min(times)
        first = answer[0] if answer else None
        print(f"{label:22s} best {best:7.3f} s  median {statistics.median(times):7.3f} s  "
              f"rows {len(answer)}  first {first}")


if __name__ == "__main__":
    main()
