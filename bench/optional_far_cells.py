"""OPTIONAL MATCH and DISTINCT over far nodes' properties from every node or an id range, with the
far nodes read in place (default) and read as node values (the switches of the roads off: the
far-first passing set kept as ids alone, ZELKRA_FAR_FIRST_KEPT=0; DISTINCT building each far
node's value, ZELKRA_DISTINCT_KEPT_CELLS=0; no loads ahead in the tally and the TopN end,
ZELKRA_TALLY_PREFETCH=0, ZELKRA_TOP_FAR_AHEAD=0), over a graph of the shape benchmark
(bench/cypher_shapes.py).

Each query runs in a fresh process per road: the first call after opening (cold), then the
median of three more (warm). Prints milliseconds per road and their ratio, and whether the
answers agree.

    python bench/optional_far_cells.py --db /tmp/cypher_shapes/1000000_5000000/zelkra
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road_timing import time_query  # noqa: E402

QUERIES = [
    "MATCH (a) OPTIONAL MATCH (a)-[:LIKES]->(b) WHERE b.lang IN ['en', 'es', 'pt'] "
    "RETURN b.score AS c0 ORDER BY c0 ASC LIMIT 25",
    "MATCH (a) OPTIONAL MATCH (a)--(b) WHERE b.city = 'riga' "
    "RETURN b.score AS c0 ORDER BY c0 DESC LIMIT 25",
    "MATCH (a:User) OPTIONAL MATCH (a)<-[:FOLLOWS]-(b) WHERE b.city IN ['oslo', 'rome'] "
    "AND b.score > 50.0 RETURN b.age AS c0, a.id AS c1 ORDER BY c0 DESC, c1 LIMIT 25",
    "MATCH (a:User) WHERE a.id >= 112283 AND a.id < 172283 OPTIONAL MATCH (a)--(b) "
    "WHERE b.lang IN ['en'] RETURN count(b) AS n, max(b.score) AS m",
    "MATCH (a) OPTIONAL MATCH (a)<-[:FOLLOWS]-(b) RETURN DISTINCT b.city AS c0, b.age AS c1 "
    "ORDER BY c1 DESC, c0 DESC LIMIT 100",
    "MATCH (a:User)-[:FOLLOWS]->(b) RETURN DISTINCT b.city AS c0, b.age AS c1 "
    "ORDER BY c0, c1 LIMIT 100",
    "MATCH (a) OPTIONAL MATCH (a)-[:LIKES]->(b) RETURN DISTINCT b.lang AS c0, b.likes AS c1 "
    "ORDER BY c1 DESC, c0 LIMIT 50",
]
OFF = {"ZELKRA_FAR_FIRST_KEPT": "0", "ZELKRA_DISTINCT_KEPT_CELLS": "0",
       "ZELKRA_TALLY_PREFETCH": "0", "ZELKRA_TOP_FAR_AHEAD": "0"}
ROADS = [("in place", {}), ("values", OFF)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--db", default="/tmp/cypher_shapes/1000000_5000000/zelkra")
    args = parser.parse_args()
    uri = f"file://{args.db}?ns=shapes"
    for i, query in enumerate(QUERIES):
        found = {name: time_query(uri, query, 3, switches) for name, switches in ROADS}
        new, old = found["in place"], found["values"]
        same = "same answer" if new["rows"] == old["rows"] else "ANSWERS DIFFER"
        print(f"#{i} cold {new['cold']:8.1f} / {old['cold']:8.1f} ms"
              f"  warm {new['warm']:8.1f} / {old['warm']:8.1f} ms"
              f"  (x{old['warm'] / new['warm']:.1f} warm, {same})\n    {query}")


if __name__ == "__main__":
    main()
