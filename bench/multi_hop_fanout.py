"""Multi-hop fan-out shapes on the graph of bench/cypher_shapes.py, with a road's switch on and off.

    python bench/multi_hop_fanout.py [--dir /tmp/cypher_shapes] [--nodes 200000] [--edges 1000000]
                                     [--switch ZELKRA_LABEL_MEMBERS] [--repeats 3] [--rounds 2]
                                     [--share 0.1]
                                     [--only I,J,...]

Two- and three-hop shapes from an id range or a whole label scan, with labelled and unlabelled
middle and far nodes, with and without far-node filters and projections, under count(*),
count(DISTINCT c) and a grouping by a far property. The graph (and its Zelkra store) is the one
cypher_shapes.py writes for the same sizes (built here when missing). Each shape runs in a fresh
process per setting (the switch unset, then set to 0), alternating for --rounds rounds: cold is
the first call after opening, warm the median of --repeats more. Prints the best of the rounds
per setting and checks that both settings give the same rows. Asserts nothing about speed.
Run it on a core of its own: `taskset -c 0 python bench/multi_hop_fanout.py ...`.
"""

import argparse
import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cypher_shapes  # noqa: E402

SHAPES = [
    "MATCH (a:User)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c:User) WHERE a.id < {x} RETURN count(*)",
    "MATCH (a:User)-[:FOLLOWS]->(b:User)-[:LIKES]->(c:Post) WHERE a.id < {x} RETURN count(*)",
    "MATCH (a:User)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c:User) WHERE a.id < {x} "
    "RETURN count(DISTINCT c)",
    "MATCH (a:User)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c:User) WHERE a.id < {x} AND c.age > 30 "
    "RETURN count(*)",
    "MATCH (a:User)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c:User) WHERE a.id < {x} "
    "RETURN c.age AS age, count(*) AS n ORDER BY n DESC LIMIT 5",
    "MATCH (a:User)<-[:FOLLOWS]-(b)-[:LIKES]->(c:Post) WHERE a.id < {x} RETURN count(*)",
    "MATCH (a:User)-[:FOLLOWS]-(b:User)-[:FOLLOWS]-(c) WHERE a.id < {y} RETURN count(*)",
    "MATCH (a:User)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c)-[:FOLLOWS]->(d:User) WHERE a.id < {y} "
    "RETURN count(*)",
    "MATCH (a:Post)<-[:LIKES]-(b:User)-[:FOLLOWS]->(c:User) WHERE a.id < {x} "
    "RETURN count(DISTINCT b)",
]


def run_setting(path, query, switch, value, repeats):
    if value is None:
        os.environ.pop(switch, None)
    else:
        os.environ[switch] = value
    problem, cold, warm = cypher_shapes.measure("zelkra", path, query, repeats, 600)
    if problem is not None:
        return problem, None, None, None
    return None, cold["rows"], cold["times"][0], statistics.median(warm["times"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", default="/tmp/cypher_shapes")
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--switch", default="ZELKRA_LABEL_MEMBERS")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--only", help="comma-separated shape numbers to run")
    parser.add_argument("--share", type=float, default=0.1,
                        help="the share of the users an id range starts from (a tenth of it for "
                             "the three-hop and undirected shapes)")
    args = parser.parse_args()
    work = os.path.join(args.dir, f"{args.nodes}_{args.edges}")
    path = os.path.join(work, "zelkra")
    meta = os.path.join(work, "graph.json")
    if not os.path.exists(meta):
        os.makedirs(work, exist_ok=True)
        files, sizes = cypher_shapes.write_files(work, args.nodes, args.edges)
        cypher_shapes.load_zelkra(path, files)
        cypher_shapes.load_kuzu(os.path.join(work, "kuzu"), files)
        json.dump({"sizes": sizes}, open(meta, "w"))
    sizes = json.load(open(meta))["sizes"]
    bounds = {"x": int(sizes["User"] * args.share), "y": int(sizes["User"] * args.share / 10)}
    chosen = range(len(SHAPES)) if not args.only else [int(i) for i in args.only.split(",")]
    print(f"{'#':>2} {'on cold':>8} {'on warm':>8} {'off cold':>8} {'off warm':>8}  query")
    for i in chosen:
        query = SHAPES[i].format(**bounds)
        best = {"on": [float("inf")] * 2, "off": [float("inf")] * 2}
        rows = {}
        for _ in range(args.rounds):
            for name, value in (("on", None), ("off", "0")):
                problem, got, cold, warm = run_setting(path, query, args.switch, value,
                                                       args.repeats)
                if problem is not None:
                    print(f"{i:>2} {name}: {problem}")
                    continue
                rows[name] = got
                best[name] = [min(best[name][0], cold), min(best[name][1], warm)]
        same = "" if rows.get("on") == rows.get("off") else "  ROWS DIFFER"
        figures = " ".join(f"{1000 * t:8.1f}" for name in ("on", "off") for t in best[name])
        print(f"{i:>2} {figures}  {query}{same}", flush=True)


if __name__ == "__main__":
    main()
