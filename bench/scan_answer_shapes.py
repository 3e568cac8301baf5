"""Scan-fed TopN and aggregates of the shapes grammar, cold and warm, two modules side by side.

    python bench/scan_answer_shapes.py --store /work/data/shapes/1000000_5000000/zelkra \
        --seeds 159046709,2004706786 --pythons /work/venvs/base7/bin/python,$PY [--rounds 2]

Draws --shapes shapes per seed as bench/cypher_shapes.py does (the same numbers), keeps those
whose EXPLAIN names a column road ("# road: TopN ..." or "# road: Aggregate ...": an ORDER BY ...
LIMIT or an aggregate right over a scan), or the shapes of --only (seed:number,...), and runs each
in a fresh process per python and round (the pythons alternating; a python given as
path@NAME=VALUE runs with that setting): once (cold: the first call
after opening) and --repeats more times (warm: their median). Prints milliseconds per shape and
python (the least over the rounds), the new/old ratios, and checks the pythons give the same rows.
Asserts nothing about speed.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
import cypher_shape_grammar as grammar  # noqa: E402


def child(store, queries, repeats, explain):
    import zelkra
    client = zelkra.Client(f"file://{store}?ns=shapes")
    if explain:
        for query in queries:
            text = repr([list(r.values()) for r in client.cypher("EXPLAIN " + query).rows()])
            print(json.dumps({"road": "# road:" in text}))
        return
    [query] = queries
    start = time.perf_counter()
    rows = [list(r.values()) for r in client.cypher(query).rows()]
    cold = time.perf_counter() - start
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        client.cypher(query).rows()
        times.append(time.perf_counter() - start)
    print(json.dumps({"cold": cold, "warm": statistics.median(times), "rows": repr(rows)}))


def run_child(python, store, queries, repeats, explain=False):
    """`python` is a path, or path@NAME=VALUE to run it with one setting."""
    path, _, setting = python.partition("@")
    env = dict(os.environ)
    if setting:
        name, _, value = setting.partition("=")
        env[name] = value
    args = [path, __file__, "--child", "--store", store, "--repeats", str(repeats)]
    if explain:
        args.append("--explain")
    out = subprocess.run(args, input=json.dumps(queries), capture_output=True, text=True,
                         check=True, env=env)
    return [json.loads(line) for line in out.stdout.strip().splitlines()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--store", default="/work/data/shapes/1000000_5000000/zelkra")
    parser.add_argument("--seeds", default="159046709,2004706786")
    parser.add_argument("--shapes", type=int, default=200)
    parser.add_argument("--pythons", default=sys.executable)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--only", help="seed:number,... instead of the drawn column roads")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--explain", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.store, json.loads(sys.stdin.read()), args.repeats, args.explain)
        return 0
    sizes = json.load(open(os.path.join(os.path.dirname(args.store), "graph.json")))["sizes"]
    pythons = args.pythons.split(",")
    chosen = []
    if args.only:
        drawn = {}
        for item in args.only.split(","):
            seed, number = (int(x) for x in item.split(":"))
            if seed not in drawn:
                drawn[seed] = grammar.shapes(seed, args.shapes, sizes, peer=True)
            chosen.append((seed, number, drawn[seed][number].render("zelkra")))
    else:
        for seed in (int(s) for s in args.seeds.split(",")):
            texts = [s.render("zelkra") for s in grammar.shapes(seed, args.shapes, sizes,
                                                                 peer=True)]
            roads = run_child(pythons[0], args.store, texts, 0, explain=True)
            chosen += [(seed, i, t) for i, (t, r) in enumerate(zip(texts, roads)) if r["road"]]
    print(f"{len(chosen)} shapes; pythons: {', '.join(pythons)}")
    ratios = {"cold": [], "warm": []}
    for seed, number, query in chosen:
        figures = {p: [] for p in pythons}
        rows = {}
        for _ in range(args.rounds):
            for python in pythons:
                [got] = run_child(python, args.store, [query], args.repeats)
                figures[python].append((got["cold"] * 1e3, got["warm"] * 1e3))
                rows[python] = got["rows"]
        same = len(set(rows.values())) == 1
        cells = []
        for python in pythons:
            cold = min(c for c, _ in figures[python])
            warm = min(w for _, w in figures[python])
            cells.append(f"{cold:8.1f} / {warm:7.2f}")
        line = f"{seed}#{number:<4d} " + "  ".join(cells)
        if len(pythons) == 2:
            old, new = figures[pythons[0]], figures[pythons[1]]
            for k, kind in enumerate(("cold", "warm")):
                ratios[kind].append(min(f[k] for f in new) / min(f[k] for f in old))
            line += f"  new/old cold {ratios['cold'][-1]:5.2f} warm {ratios['warm'][-1]:5.2f}"
        print(line + ("" if same else "  DIFFERENT ROWS") + f"\n      {query}", flush=True)
    if ratios["warm"]:
        for kind in ("cold", "warm"):
            values = sorted(ratios[kind])
            print(f"new/old {kind}: median {statistics.median(values):.2f}, "
                  f"max {values[-1]:.2f}, min {values[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
