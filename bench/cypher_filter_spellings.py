"""One filter in many spellings on the graph of bench/cypher_shapes.py: each spelling of a
constant (a negative literal, constant arithmetic, a function of literals, a list of them, a
literal on the left, NOT and <>) against the same filter with a parameter, over a label and over
every node, as a count, an ORDER BY ... LIMIT and a grouping.

    python bench/cypher_filter_spellings.py --dir /tmp/cypher_shapes [--nodes 1000000]
        [--edges 5000000] [--repeats 3] [--pythons /venv/a/bin/python,/venv/b/bin/python]
        [--only SUBSTRING]

The store is the one bench/cypher_shapes.py wrote under --dir (run it once with the same sizes,
or --reuse it). Each query runs in a fresh process per interpreter of --pythons (default: this
one), the interpreters taking turns query by query, so that two builds compare in the same
minutes: once after opening (cold), then --repeats more times (warm: their median). Prints per
query the milliseconds cold and warm of each interpreter and whether its plan left a Filter
over the scan; then per interpreter the median warm time of the spellings against that of the
parameter spellings. Asserts nothing about speed; answers must agree across interpreters."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

WORKER = r"""
import json, sys, time, zelkra
client = zelkra.Client(sys.argv[1])
query, params, repeats = json.loads(sys.argv[2])
times, rows = [], None
for _ in range(1 + repeats):
    start = time.perf_counter()
    got = [list(r.values()) for r in (client.cypher(query, params) if params else
                                      client.cypher(query)).rows()]
    times.append(time.perf_counter() - start)
    rows = rows if rows is not None else got
plan = "\n".join(str(list(r.values())[0]) for r in client.cypher("EXPLAIN " + query).rows())
print(json.dumps({"times": times, "rows": repr(rows), "filter": "Filter" in plan}))
"""

# (spelling, parameters): each group starts with the parameter spelling it is measured against.
GROUPS = [
    [("a.score < $p", {"p": -1}), ("a.score < -1", None), ("a.score < -1.5", None),
     ("-1 > a.score", None), ("NOT (a.score >= -1)", None)],
    [("a.age = $p", {"p": 30}), ("a.age = 15 + 15", None), ("a.age = toInteger('30')", None),
     ("a.age = abs(-30)", None), ("a.age <> $p AND a.age = 30", {"p": 31})],
    [("a.score >= $p AND a.score < $q", {"p": 2.0, "q": 3.5}),
     ("a.score >= 2 * 1.0 AND a.score < 7 / 2.0", None)],
    [("a.age IN $p", {"p": [-1, 19, 20]}), ("a.age IN [-1, 19, 20]", None),
     ("a.age IN [-(1), 10 + 9, 20]", None)],
    [("a.name STARTS WITH $p", {"p": "ab"}), ("a.name STARTS WITH 'a' + 'b'", None),
     ("a.name STARTS WITH toLower('AB')", None)],
]

SHAPES = [
    "MATCH (a:User) WHERE {w} RETURN count(*) AS n",
    "MATCH (a) WHERE {w} RETURN count(*) AS n",
    "MATCH (a:User) WHERE {w} RETURN a.id AS i ORDER BY a.score DESC LIMIT 5",
    "MATCH (a:User) WHERE {w} RETURN a.city AS c, count(*) AS n",
]


def run(python, uri, query, params, repeats):
    out = subprocess.run([python, "-c", WORKER, uri, json.dumps([query, params, repeats])],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", default="/tmp/cypher_shapes")
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=5_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--pythons", default=sys.executable)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    path = os.path.join(args.dir, f"{args.nodes}_{args.edges}", "zelkra")
    uri = f"file://{path}?ns=shapes"
    pythons = args.pythons.split(",")
    warm = {p: {"param": [], "spelled": []} for p in pythons}
    print("per interpreter: cold ms, warm ms, F = a Filter left over the scan")
    for shape in SHAPES:
        for group in GROUPS:
            for i, (w, params) in enumerate(group):
                query = shape.format(w=w)
                if args.only not in query:
                    continue
                cells, answers = [], set()
                for python in pythons:
                    got = run(python, uri, query, params, args.repeats)
                    cold, rest = got["times"][0] * 1e3, [t * 1e3 for t in got["times"][1:]]
                    median = statistics.median(rest) if rest else cold
                    warm[python]["param" if i == 0 else "spelled"].append(median)
                    answers.add(got["rows"])
                    cells.append(f"{cold:8.1f} {median:8.1f} {'F' if got['filter'] else ' '}")
                agree = "" if len(answers) == 1 else "  ANSWERS DIFFER"
                print(" | ".join(cells), " ", query, agree, flush=True)
    for python in pythons:
        w = warm[python]
        if w["param"] and w["spelled"]:
            print(f"{python}: median warm ms, parameter spellings "
                  f"{statistics.median(w['param']):.1f}, other spellings "
                  f"{statistics.median(w['spelled']):.1f}")


if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"{time.perf_counter() - start:.0f} s")
