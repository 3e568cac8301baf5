"""Random query shapes of bench/cypher_shapes.py that gather far nodes, with the tables' roads
chosen from the whole query's demand and from each batch alone.

    python bench/far_gather_demand_shapes.py --store DIR/1000000_5000000/zelkra --seed S
                                             [--shapes 200] [--only I,J] [--want 20]
                                             [--repeats 2] [--rounds 2] [--timeout 60]
                                             [--demanded]

Draws the shapes of seed S over the store's graph (its graph.json beside the store), asks each in
a fresh process under the profile which gathers it does (Columnar.far_gather, and
Gather.demand_row_groups: the tables the demand sent to their row groups), keeps the first
--want that gather far nodes (with --demanded: those where the demand sent a table to its row
groups), and times each in a fresh process per road, the roads alternating
for --rounds rounds: once cold (the first call after opening the store), then --repeats times
warm (their median). The roads: `demand` (the default) and `batch`
(ZELKRA_FAR_GATHER_DEMAND=0). Prints per shape the best cold and warm seconds of each road and
checks that both give the same rows. Asserts nothing about speed.
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
import cypher_shape_grammar as grammar  # noqa: E402
from road_timing import time_query  # noqa: E402

ROADS = {"demand": {}, "batch": {"ZELKRA_FAR_GATHER_DEMAND": "0"}}
EVENTS = ["Columnar.far_gather", "Gather.demand_row_groups", "Gather.row_groups"]
PROBE = r"""
import json, sys
from zelkra import _conversion_probe as probe
[(_, found)] = probe.cypher_profile_events(sys.argv[1], [("cypher", sys.argv[2])],
                                           json.loads(sys.argv[3]))
print(json.dumps(found))
"""


def events(uri, query, timeout):
    env = dict(os.environ)
    env.pop("ZELKRA_FAR_GATHER_DEMAND", None)
    try:
        out = subprocess.run([sys.executable, "-c", PROBE, uri, query, json.dumps(EVENTS)],
                             env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if out.returncode != 0:
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--store", required=True)
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--shapes", type=int, default=200)
    parser.add_argument("--only")
    parser.add_argument("--want", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--demanded", action="store_true",
                        help="keep only the shapes whose demand sends a table to its row groups")
    args = parser.parse_args()
    sizes = json.load(open(os.path.join(os.path.dirname(args.store), "graph.json")))["sizes"]
    shapes = grammar.shapes(args.seed, args.shapes, sizes, peer=True)
    chosen = [int(i) for i in args.only.split(",")] if args.only else range(len(shapes))
    uri = f"file://{args.store}?ns=shapes"
    status = 0
    timed = 0
    for i in chosen:
        if timed >= args.want:
            break
        query = shapes[i].render("zelkra")
        found = events(uri, query, args.timeout)
        if not found or not found["Columnar.far_gather"]:
            continue
        if args.demanded and not found["Gather.demand_row_groups"]:
            continue
        timed += 1
        best = {}
        rows = {}
        for _ in range(args.rounds):
            for road, env in ROADS.items():
                got = time_query(uri, query, args.repeats, env, ["ZELKRA_FAR_GATHER_DEMAND"])
                rows[road] = sorted(got["rows"])
                cold, warm = best.get(road, (float("inf"), float("inf")))
                best[road] = (min(cold, got["cold"]), min(warm, got["warm"]))
        same = rows["demand"] == rows["batch"]
        status |= not same
        cells = "  ".join(f"{road} cold {c / 1000:.3f} warm {w / 1000:.3f}"
                          for road, (c, w) in best.items())
        print(f"shape {i:3d} gathers {found['Columnar.far_gather']:3d} demanded "
              f"{found['Gather.demand_row_groups']:2d}  {cells}" + ("" if same else "  ROWS DIFFER"),
              flush=True)
        print(f"    {query[:160]}", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
