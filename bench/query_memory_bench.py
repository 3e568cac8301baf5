"""Peak memory and time of queries with big intermediate results: aggregates over a three-way
product of :P nodes (with and without filters), the rows of a smaller product, and aggregates
over long UNWINDs.

    python bench/query_memory_bench.py [--nodes 200] [--only SUBSTRING] [--row-cap N]

Each query runs in a fresh child process (so that each peak is its own): the child creates the
nodes in a memory:// namespace, runs the query and reports its answer or its error; the parent
prints the child's peak RSS (its own getrusage, set-up included) and the query's time. --row-cap sets
ZELKRA_QUERY_ROW_CAP for the children. Asserts nothing about speed or memory.
"""

import argparse
import json
import os
import subprocess
import sys
import time

QUERIES = [
    ("product count", "MATCH (a:P),(b:P),(c:P) RETURN count(*) AS n"),
    ("product count, a.x < b.x", "MATCH (a:P),(b:P),(c:P) WHERE a.x < b.x RETURN count(*) AS n"),
    ("product count, a.x < b.x < c.x",
     "MATCH (a:P),(b:P),(c:P) WHERE a.x < b.x AND b.x < c.x RETURN count(*) AS n"),
    ("product sum", "MATCH (a:P),(b:P),(c:P) RETURN sum(a.x + b.x + c.x) AS n"),
    ("product grouped", "MATCH (a:P),(b:P),(c:P) RETURN a.x % 10 AS k, count(*) AS n"),
    # Not aggregated: the product's rows are materialised (1,000,000 of them with 200 nodes).
    ("product rows, c.x <= 25",
     "MATCH (a:P),(b:P),(c:P) WHERE c.x <= 25 RETURN a.x AS a, b.x AS b, c.x AS c"),
    ("unwind 1e7 count", "UNWIND range(1, 10000000) AS x RETURN count(*) AS n"),
    ("unwind 1e7 filtered sum", "UNWIND range(1, 10000000) AS x WITH x WHERE x % 3 = 0 "
     "RETURN sum(x) AS n"),
    ("unwind 4e7 count", "UNWIND range(1, 40000000) AS x RETURN count(*) AS n"),
]

CHILD = r"""
import json, sys, time
import zelkra
import resource
nodes, query = int(sys.argv[1]), sys.argv[2]
client = zelkra.Client("memory://bench")
client.cypher("UNWIND range(1, $n) AS i CREATE (:P {x: i, name: 'node ' + toString(i)})",
              {"n": nodes})
start = time.perf_counter()
try:
    rows = client.cypher(query).rows()
    outcome = {"rows": rows[:3]}
except Exception as e:  # the error is the answer being measured
    outcome = {"error": f"{type(e).__name__}: {e}"}
outcome["seconds"] = time.perf_counter() - start
outcome["peak_kib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps(outcome, default=str))
"""


def run_one(nodes, query, env):
    """Runs the query in a fresh child and returns what it reports."""
    proc = subprocess.run([sys.executable, "-c", CHILD, str(nodes), query], env=env,
                          capture_output=True, text=True)
    if proc.returncode != 0:
        return {"error": f"child exited with {proc.returncode}: {proc.stderr.strip()[-300:]}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=200)
    parser.add_argument("--only", default="")
    parser.add_argument("--row-cap", type=int)
    args = parser.parse_args()
    env = dict(os.environ)
    if args.row_cap:
        env["ZELKRA_QUERY_ROW_CAP"] = str(args.row_cap)
    for name, query in QUERIES:
        if args.only not in name:
            continue
        outcome = run_one(args.nodes, query, env)
        peak = outcome.get("peak_kib")
        peak_text = f"{peak / 1024:6.0f} MiB" if peak is not None else "     - MiB"
        seconds = outcome.get("seconds")
        took = f"{seconds:7.2f} s" if seconds is not None else "      - s"
        answer = outcome.get("rows", outcome.get("error"))
        print(f"{name:32} peak {peak_text}  {took}  {answer}", flush=True)


if __name__ == "__main__":
    main()
