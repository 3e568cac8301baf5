"""Filtered aggregations over a scan of every node, one scan of every node against each label's
columns in turn (ZELKRA_EVERY_NODE_AGGREGATES), cold and warm.

    python bench/every_node_aggregates.py [--dir /work/data/shapes/1000000_5000000/zelkra]
                                          [--repeats 15] [--rounds 2]

Runs over a store written by bench/cypher_shapes.py (User and Post nodes with int, float and
text properties holding nulls). Each query runs per setting in a fresh process that opens the
store, then runs it once (cold: the first call after opening) and --repeats more times (warm:
their median); the settings alternate for --rounds rounds. Prints milliseconds per query and
setting. Asserts nothing about speed; it checks that both settings give the same rows.
"""

import argparse
import json
import os
import subprocess
import sys
import time

QUERIES = [
    "MATCH (a) WHERE a.score IS NULL RETURN min(a.score) AS a0",
    "MATCH (a) WHERE a.score > 0.9 RETURN count(*) AS n, max(a.score) AS m",
    "MATCH (a) WHERE a.score < 0.1 RETURN count(*) AS n, max(a.score) AS m",
    "MATCH (a) WHERE a.score > 90 RETURN min(a.score) AS m",
    "MATCH (a) WHERE a.age < 30 RETURN avg(a.score) AS m, count(a.name) AS n",
    "MATCH (a) WHERE a.likes IS NOT NULL AND a.likes > 50 RETURN sum(a.likes) AS s",
    "MATCH (a) WHERE a.city = 'city3' RETURN min(a.age) AS lo, max(a.age) AS hi",
    "MATCH (a) WHERE a.lang IS NULL RETURN count(*) AS n",
    "MATCH (a) WHERE a.age >= 20 AND a.age < 25 RETURN a.city AS c, count(*) AS n",
]


def child(path, query, repeats):
    import zelkra
    client = zelkra.Client(f"file://{path}?ns=shapes")
    start = time.perf_counter()
    rows = [list(r.values()) for r in client.cypher(query).rows()]
    cold = time.perf_counter() - start
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        client.cypher(query).rows()
        times.append(time.perf_counter() - start)
    times.sort()
    print(json.dumps({"cold": cold, "warm": times[len(times) // 2], "rows": repr(sorted(rows,
                                                                                      key=repr))}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", default="/work/data/shapes/1000000_5000000/zelkra")
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--child", nargs=2)
    args = parser.parse_args()
    if args.child:
        child(args.dir, args.child[0], int(args.child[1]))
        return
    for query in QUERIES:
        figures = {"1": [], "0": []}
        rows = {}
        for _ in range(args.rounds):
            for switch in ("1", "0"):
                env = dict(os.environ, ZELKRA_EVERY_NODE_AGGREGATES=switch)
                out = subprocess.run(
                    [sys.executable, __file__, "--dir", args.dir, "--child", query,
                     str(args.repeats)], env=env, capture_output=True, text=True, check=True)
                got = json.loads(out.stdout.strip().splitlines()[-1])
                figures[switch].append((got["cold"] * 1e3, got["warm"] * 1e3))
                rows[switch] = got["rows"]
        if rows["1"] != rows["0"]:
            print("DIFFERENT ROWS", query, rows)
        print(query)
        for switch, label in (("1", "one scan"), ("0", "each label")):
            cold = sorted(c for c, _ in figures[switch])[len(figures[switch]) // 2]
            warm = sorted(w for _, w in figures[switch])[len(figures[switch]) // 2]
            print(f"  {label:10s} cold {cold:8.1f} ms  warm {warm:8.1f} ms")


if __name__ == "__main__":
    main()
