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
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road_timing import time_query  # noqa: E402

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    uri = f"file://{os.path.join(args.dir, 'zelkra')}?ns=shapes"
    for query in QUERIES:
        print(query)
        found = {"0": [], "1": []}
        for _ in range(args.rounds):
            for setting in found:
                found[setting].append(time_query(uri, query, args.repeats,
                                                 {"ZELKRA_COLUMNAR_TOP_FAR_CELLS": setting}))
        for setting, runs in found.items():
            cold, cold_cpu, warm, warm_cpu = (statistics.median(r[key] for r in runs)
                                              for key in ("cold", "cold_cpu", "warm", "warm_cpu"))
            print(f"  ZELKRA_COLUMNAR_TOP_FAR_CELLS={setting}: cold {cold:8.1f} ms "
                  f"(cpu {cold_cpu:7.1f}), warm {warm:8.1f} ms (cpu {warm_cpu:7.1f})", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
