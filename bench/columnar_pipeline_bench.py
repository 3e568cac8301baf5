"""The columnar pipeline against the row road on random query shapes it takes.

    python bench/columnar_pipeline_bench.py --dir /tmp/cypher_shapes/100000_500000
                                            [--seed N] [--shapes 300] [--repeats 3]

Reads the graph bench/cypher_shapes.py wrote and loaded (run it first with the same --dir; its
graph.json gives the sizes), draws --shapes shapes from the grammar of
tests/cypher_shape_grammar.py with a seed of its own, and keeps those whose answer takes the
pipeline (profile event "Columnar.answer"). Each kept shape runs in a fresh process per road,
ZELKRA_COLUMNAR=0 (the row road and its other roads) and 1: once cold (the first call after
opening), then --repeats times warm (their median). Prints per shape both times and the ratio
row / columnar, then the median and the range of the ratios. Asserts nothing about speed.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
import cypher_shape_grammar as grammar  # noqa: E402


def worker(db, queries, repeats):
    """Runs each query cold then warm in this process; prints one JSON line per query."""
    import time

    import zelkra
    client = zelkra.Client(f"file://{db}?ns=shapes")
    for query in queries:
        times = []
        try:
            for _ in range(1 + repeats):
                start = time.perf_counter()
                client.cypher(query).rows()
                times.append(time.perf_counter() - start)
            print(json.dumps({"cold": times[0], "warm": statistics.median(times[1:])}), flush=True)
        except Exception as error:  # noqa: BLE001 (reported with the shape)
            print(json.dumps({"error": str(error)[:200]}), flush=True)


def run(db, query, repeats, mode):
    env = dict(os.environ, ZELKRA_COLUMNAR=mode)
    out = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--worker", db, "--repeats", str(repeats),
         "--query", query], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir")
    parser.add_argument("--seed", type=int, default=1234)
    parser.add_argument("--shapes", type=int, default=300)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--worker")
    parser.add_argument("--query")
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, [args.query], args.repeats)
        return
    from zelkra import _conversion_probe as probe
    sizes = json.load(open(os.path.join(args.dir, "graph.json")))["sizes"]
    db = os.path.join(args.dir, "zelkra")
    uri = f"file://{db}?ns=shapes"
    shapes = grammar.shapes(args.seed, args.shapes, sizes, peer=True)
    ratios = {"cold": [], "warm": []}
    for i, shape in enumerate(shapes):
        query = shape.render("zelkra")
        try:
            [(_, counts)] = probe.cypher_profile_events(uri, [("cypher", query)],
                                                        ["Columnar.answer"])
        except RuntimeError:
            continue
        if counts["Columnar.answer"] == 0:
            continue
        row = run(db, query, args.repeats, "0")
        col = run(db, query, args.repeats, "1")
        if "error" in row or "error" in col:
            print(f"#{i} error: {row} {col}")
            continue
        for k in ratios:
            ratios[k].append(row[k] / col[k])
        print(f"#{i:<4} row {row['cold'] * 1e3:9.1f} / {row['warm'] * 1e3:9.1f} ms  "
              f"columnar {col['cold'] * 1e3:9.1f} / {col['warm'] * 1e3:9.1f} ms  "
              f"row/columnar cold {row['cold'] / col['cold']:6.2f} "
              f"warm {row['warm'] / col['warm']:6.2f}\n      {query}", flush=True)
    for k, values in ratios.items():
        if values:
            print(f"{k}: {len(values)} shapes, row/columnar median {statistics.median(values):.2f}"
                  f", min {min(values):.2f}, max {max(values):.2f}")


if __name__ == "__main__":
    main()
