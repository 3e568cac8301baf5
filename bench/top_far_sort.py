"""ORDER BY ... LIMIT over many matches sorted by far nodes' properties: the pipeline's TopN
reading them in the far nodes' kept cells against building a node value per match.

    python bench/top_far_sort.py --dir /tmp/cypher_shapes/1000000_5000000 [--repeats 3]

Reads the graph bench/cypher_shapes.py wrote and loaded (run it first with the same --dir). Each
query runs in a fresh process per setting of ZELKRA_COLUMNAR_TOP_FAR_CELLS (0, then 1, the two
alternated --rounds times): once cold (the first call after opening), then --repeats times warm
(their median). Prints per query and setting the wall and CPU milliseconds of the median round.
Asserts nothing about speed.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

QUERIES = [
    "MATCH (a:User)-[:LIKES]->(b:Post) WHERE b.likes > 10 "
    "RETURN b.title AS t, a.id AS i ORDER BY b.score DESC, t LIMIT 5",
    "MATCH (a:Post)<-[r:LIKES]-(b:User) WHERE r.stars >= 4 "
    "RETURN b.name AS n ORDER BY b.age, n LIMIT 3",
    "MATCH (a:User)-[:FOLLOWS]->(b:User) WHERE a.age < 30 "
    "RETURN b.id AS i ORDER BY b.city DESC, b.score LIMIT 10",
    "MATCH (a:User) WITH a MATCH (a)-[r1:FOLLOWS]->(b) WHERE b.age >= 22 AND r1.since >= 2023 "
    "RETURN b.city AS c0, a.name AS c1, b.score AS c2 ORDER BY c2 DESC, c1 DESC, c0 ASC LIMIT 1",
]


def worker(db, query, repeats):
    """Runs the query cold, then warm; prints one JSON line of wall and CPU seconds."""
    import resource
    import time

    import zelkra
    client = zelkra.Client(f"file://{db}?ns=shapes")
    runs = []
    for _ in range(1 + repeats):
        usage = resource.getrusage(resource.RUSAGE_SELF)
        cpu = usage.ru_utime + usage.ru_stime
        start = time.perf_counter()
        client.cypher(query).rows()
        wall = time.perf_counter() - start
        usage = resource.getrusage(resource.RUSAGE_SELF)
        runs.append((wall, usage.ru_utime + usage.ru_stime - cpu))
    warm = sorted(runs[1:])[len(runs[1:]) // 2]
    print(json.dumps({"cold": runs[0], "warm": warm}), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--query", help=argparse.SUPPRESS)
    args = parser.parse_args()
    db = os.path.join(args.dir, "zelkra")
    if args.worker:
        worker(db, args.query, args.repeats)
        return 0
    for query in QUERIES:
        print(query)
        found = {"0": [], "1": []}
        for _ in range(args.rounds):
            for setting in found:
                env = dict(os.environ, ZELKRA_COLUMNAR_TOP_FAR_CELLS=setting)
                out = subprocess.run([sys.executable, os.path.abspath(__file__), "--dir", args.dir,
                                      "--worker", "1", "--query", query, "--repeats",
                                      str(args.repeats)], env=env, capture_output=True, text=True,
                                     check=True).stdout
                found[setting].append(json.loads(out.splitlines()[-1]))
        for setting, runs in found.items():
            cold = statistics.median(r["cold"][0] for r in runs)
            cold_cpu = statistics.median(r["cold"][1] for r in runs)
            warm = statistics.median(r["warm"][0] for r in runs)
            warm_cpu = statistics.median(r["warm"][1] for r in runs)
            print(f"  ZELKRA_COLUMNAR_TOP_FAR_CELLS={setting}: cold {cold * 1000:8.1f} ms "
                  f"(cpu {cold_cpu * 1000:7.1f}), warm {warm * 1000:8.1f} ms "
                  f"(cpu {warm_cpu * 1000:7.1f})", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
