"""Cypher label scans over flushed nodes of twenty properties: two named properties (read from
the node property pages) against whole nodes (the tables' rows), and a range count.

    python bench/projected_scan_bench.py [--nodes 1000000] [--repeats 3] [--uri memory://scanbench]

Writes `nodes` Person nodes with an integer `age` and nineteen more integer properties, flushed,
then prints the best rows per second of each query over `repeats` runs (after one warm run).
Asserts the answers, nothing about speed.
"""

import argparse
import random
import time

import zelkra

PROPERTIES = ["age"] + [f"p{i}" for i in range(1, 20)]
TWO_OF_TWENTY = "MATCH (p:Person) RETURN sum(p.age) AS a, sum(p.p7) AS b"
# `WITH p` hands the whole node on, so the scan reads every property.
WHOLE_ROW = "MATCH (p:Person) WITH p RETURN sum(p.age) AS a, sum(p.p7) AS b"
RANGE_COUNT = "MATCH (p:Person) WHERE p.age >= 30 AND p.age < 40 RETURN count(*) AS c"


def load(client, nodes):
    rng = random.Random(7)
    step = 50_000
    fields = ", ".join(f"{name}: r.{name}" for name in PROPERTIES)
    totals = {"a": 0, "b": 0, "c": 0}
    for first in range(0, nodes, step):
        rows = []
        for _ in range(first, min(nodes, first + step)):
            row = {name: rng.randrange(1000) for name in PROPERTIES}
            row["age"] = rng.randrange(100)
            totals["a"] += row["age"]
            totals["b"] += row["p7"]
            totals["c"] += 30 <= row["age"] < 40
            rows.append(row)
        client.cypher(f"UNWIND $rows AS r CREATE (:Person {{{fields}}})", {"rows": rows})
    client.flush()
    return totals


def rows_per_second(client, query, nodes, repeats, want):
    assert client.cypher(query).rows() == [want], query
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        client.cypher(query)
        best = min(best, time.perf_counter() - start)
    return nodes / best, best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--uri", default="memory://scanbench")
    args = parser.parse_args()
    client = zelkra.Client(args.uri)
    start = time.perf_counter()
    totals = load(client, args.nodes)
    print(f"loaded and flushed {args.nodes:,} nodes of 20 properties "
          f"in {time.perf_counter() - start:.1f} s")
    sums = {"a": totals["a"], "b": totals["b"]}
    narrow, narrow_s = rows_per_second(client, TWO_OF_TWENTY, args.nodes, args.repeats, sums)
    whole, whole_s = rows_per_second(client, WHOLE_ROW, args.nodes, args.repeats, sums)
    ranged, ranged_s = rows_per_second(client, RANGE_COUNT, args.nodes, args.repeats,
                                       {"c": totals["c"]})
    print(f"2-of-20 property scan   {narrow:>12,.0f} rows/s  ({narrow_s:.3f} s)")
    print(f"whole-row scan          {whole:>12,.0f} rows/s  ({whole_s:.3f} s)"
          f"  narrow/whole {narrow / whole:.2f}")
    print(f"age range count         {ranged:>12,.0f} rows/s  ({ranged_s:.3f} s)")


if __name__ == "__main__":
    main()
