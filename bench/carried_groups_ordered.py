"""Rows under ORDER BY ... LIMIT or DISTINCT after a WITH grouping one scan's nodes by the node,
with the column pipeline starting from the scan (default) and from the grouping's rows
(ZELKRA_CARRIED_GROUPS=0), over a graph of the shape benchmark (bench/cypher_shapes.py).

Each query runs in a fresh process per road: the first call after opening (cold), then the
second (warm). Prints milliseconds per road and their ratio.

    python bench/carried_groups_ordered.py --db /tmp/cypher_shapes/1000000_5000000/zelkra
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road_timing import time_query  # noqa: E402

QUERIES = [
    "MATCH (a:User) WHERE a.age >= 40 WITH a, count(*) AS cnt MATCH (a)-[:FOLLOWS]->(b) "
    "RETURN b.city AS c0, b.score AS c1 ORDER BY c1 DESC, c0 ASC LIMIT 20",
    "MATCH (a) WHERE a.score < 50 WITH a, count(*) AS cnt WHERE cnt >= 1 MATCH (a)<-[:LIKES]-(b) "
    "RETURN b.name AS c0, b.age AS c1 ORDER BY c0 ASC, c1 DESC LIMIT 50",
    "MATCH (a) WITH a, count(*) AS cnt WHERE cnt >= 1 MATCH (a)-[:FOLLOWS|LIKES]->(b) "
    "RETURN b.title AS c0, b.name AS c1 ORDER BY c1 ASC, c0 ASC LIMIT 100",
    "MATCH (a:Post) WITH a, count(a) AS cnt MATCH (a)<-[:LIKES]-(b:User) "
    "RETURN DISTINCT b.city AS c0, b.age AS c1",
    "MATCH (a:User) WITH a, count(*) AS cnt OPTIONAL MATCH (a)<-[:FOLLOWS]-(b) "
    "RETURN DISTINCT b.city AS c0, b.age AS c1 ORDER BY c1 DESC, c0 DESC LIMIT 10",
]
ROADS = [("scan", {}), ("rows", {"ZELKRA_CARRIED_GROUPS": "0"})]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--db", default="/tmp/cypher_shapes/1000000_5000000/zelkra")
    args = parser.parse_args()
    uri = f"file://{args.db}?ns=shapes"
    for i, query in enumerate(QUERIES):
        found = {name: time_query(uri, query, 1, switches) for name, switches in ROADS}
        scan, rows = found["scan"], found["rows"]
        print(f"#{i} {len(scan['rows'])} rows  cold {scan['cold']:8.1f} / {rows['cold']:8.1f} ms"
              f"  warm {scan['warm']:8.1f} / {rows['warm']:8.1f} ms"
              f"  (x{rows['warm'] / scan['warm']:.1f} warm)\n    {query}")


if __name__ == "__main__":
    main()
