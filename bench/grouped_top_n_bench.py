"""Grouped ORDER BY ... LIMIT and counts of bound variables, timed with the kept-groups TopN, the
bound over grouping keys and the bound-count rewrite on and off (ZELKRA_GROUP_TOP_N=0,
ZELKRA_GROUP_KEY_BOUND=0, ZELKRA_COUNT_BOUND=0), on a graph that
bench/cypher_shapes.py generated (--dir D, reused). The shapes are the grammar's grouped
RETURNs under ORDER BY ... LIMIT of a seed (not the ones the roads were written against), and a
few fixed ones. Prints the warm median of each shape both ways and checks equal answers.

  python bench/grouped_top_n_bench.py --graph /tmp/cypher_shapes/200000_1000000 --seed 77
"""

import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import cypher_shape_grammar as grammar  # noqa: E402
import zelkra  # noqa: E402

FIXED = [
    "MATCH (a) WHERE a.city STARTS WITH 'm' RETURN a.id AS k0, avg(a.id) AS a0, count(*) AS a1"
    " ORDER BY a1 DESC, k0 ASC LIMIT 50",
    "MATCH (a:User) WHERE NOT (a.name CONTAINS 'ed') RETURN a.id AS k0, count(*) AS a0,"
    " count(a.name) AS a1 ORDER BY a1 ASC, k0 DESC LIMIT 5",
    "MATCH (u:User)<-[:FOLLOWS]-(f) WITH u, count(f) AS d ORDER BY d DESC LIMIT 10"
    " RETURN u.id AS id, d",
    # a group per relationship, sorted by its keys: only the best keys are held
    "MATCH (a:Post)<-[:LIKES]-(b:User) RETURN b.score AS k0, a.id AS k1, count(*) AS a0"
    " ORDER BY k0 DESC, k1 LIMIT 100",
]
SWITCHES = ("ZELKRA_GROUP_TOP_N", "ZELKRA_GROUP_KEY_BOUND", "ZELKRA_COUNT_BOUND")


def timed(client, query, on, repeats):
    for name in SWITCHES:
        if on:
            os.environ.pop(name, None)
        else:
            os.environ[name] = "0"
    text = query if on else query + " "  # plans are cached by their text
    rows = client.cypher(text).rows()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        client.cypher(text).rows()
        times.append(time.perf_counter() - start)
    return statistics.median(times), rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--graph", required=True, help="a cypher_shapes.py graph directory")
    parser.add_argument("--seed", type=int, default=77)
    parser.add_argument("--shapes", type=int, default=400)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    sizes = json.load(open(os.path.join(args.graph, "graph.json")))["sizes"]
    drawn = [s for s in grammar.shapes(args.seed, args.shapes, sizes, peer=True)
             if s.ordered and s.limit is not None]
    queries = FIXED + [s.render("zelkra") for s in drawn
                       if "count(" in s.render("zelkra") or "avg(" in s.render("zelkra")]
    client = zelkra.Client(f"file://{os.path.join(args.graph, 'zelkra')}?ns=shapes")
    ratios = []
    for query in queries:
        off, want = timed(client, query, False, args.repeats)
        on, got = timed(client, query, True, args.repeats)
        same = "" if got == want else "  !!! answers differ"
        ratios.append(off / max(on, 1e-6))
        print(f"{off * 1000:9.1f} -> {on * 1000:9.1f} ms  x{ratios[-1]:6.2f}{same}\n    {query}",
              flush=True)
    print(f"{len(ratios)} shapes: speed-up median x{statistics.median(ratios):.2f},"
          f" max x{max(ratios):.2f}, min x{min(ratios):.2f}")


if __name__ == "__main__":
    main()
