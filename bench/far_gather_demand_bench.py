"""One-hop far gathers of 100 .. 50,000 sources, with the tables' roads chosen from the whole
query's demand and from each batch alone, on a store of bench/cypher_shapes.py.

    python bench/far_gather_demand_bench.py --store DIR/1000000_5000000/zelkra [--repeats 3]
                                            [--sources 100,1000,...] [--rounds 2]

The sources are N nodes of consecutive ids: posts (from --first, the first post's id) whose
LIKES partners (users) the query reads, and users of the middle whose FOLLOWS partners it reads,
so that the far nodes come in batches of a few thousand spread over the node table, whose first
row group the scan of the sources leaves unread. Each query runs in a fresh process
per road, the roads alternating for `--rounds` rounds: once cold (the first call after opening
the store), then --repeats times warm (their median). The roads: `demand` (the default) and
`batch` (ZELKRA_FAR_GATHER_DEMAND=0). Prints the seconds of each round and road, the best of
the rounds, and checks that both roads give the same rows. Asserts nothing about speed.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from road_timing import time_query  # noqa: E402

QUERIES = [
    ("likes in, far users", "MATCH (a)<-[:LIKES]-(b) WHERE a.id >= {first} AND a.id < {first} + {n} "
     "RETURN min(b.score) AS s, count(*) AS c"),
    ("follows, far users", "MATCH (a:User)-[:FOLLOWS]->(b:User) WHERE a.id >= 300000 "
     "AND a.id < 300000 + {n} RETURN b.city AS city, count(*) AS c, avg(b.score) AS s"),
]
ROADS = {"demand": {}, "batch": {"ZELKRA_FAR_GATHER_DEMAND": "0"}}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--store", required=True)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--sources", default="100,300,1000,3000,10000,50000")
    parser.add_argument("--first", type=int, default=600000, help="the first post's id")
    args = parser.parse_args()
    uri = f"file://{args.store}?ns=shapes"
    status = 0
    for n in [int(s) for s in args.sources.split(",")]:
        for name, query in QUERIES:
            text = query.format(n=n, first=args.first)
            best = {}
            rows = {}
            for _ in range(args.rounds):
                for road, env in ROADS.items():
                    got = time_query(uri, text, args.repeats, env, ["ZELKRA_FAR_GATHER_DEMAND"])
                    rows[road] = sorted(got["rows"])
                    cold, warm = best.get(road, (float("inf"), float("inf")))
                    best[road] = (min(cold, got["cold"]), min(warm, got["warm"]))
                    print(f"  {n:6d} {name:18s} {road:6s} cold {got['cold'] / 1000:.3f} "
                          f"warm {got['warm'] / 1000:.3f}", flush=True)
            same = rows["demand"] == rows["batch"]
            status |= not same
            cells = "  ".join(f"{road} cold {c / 1000:.3f} warm {w / 1000:.3f}"
                              for road, (c, w) in best.items())
            print(f"{n:6d} {name:18s} best: {cells}" + ("" if same else "  ROWS DIFFER"),
                  flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
