"""OPTIONAL MATCH shapes under DISTINCT or counts, with the tally adding each source's null match
unlooked-up (ZELKRA_TALLY_UNIQUE_NULLS) and looking it up like any other, cold and warm.

    python bench/optional_null_tally.py --dir /tmp/cypher_shapes [--seeds 159046709,31265246]
                                        [--count 14] [--repeats 3] [--python OTHER]
                                        [--only SEED#SHAPE,...]

Reads the store of bench/cypher_shapes.py (run it once with the same --dir), draws the shapes of
each seed from its grammar and keeps those with an OPTIONAL MATCH and a DISTINCT or a count, the
first --count of them. Each query runs in a fresh process per road, the roads alternating; with
--python, also under that interpreter (an older build of the module) with its defaults. Prints
per shape cold and warm milliseconds per road; asserts that the roads answer alike.
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
sys.path.insert(0, HERE)
import cypher_shape_grammar as grammar  # noqa: E402
from road_timing import CHILD  # noqa: E402


def timed(python, uri, query, repeats, switches):
    env = dict(os.environ)
    env.pop("ZELKRA_TALLY_UNIQUE_NULLS", None)
    env.update(switches)
    out = subprocess.run([python, "-c", CHILD, uri, query, str(repeats)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", default="/tmp/cypher_shapes")
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=5_000_000)
    parser.add_argument("--seeds", default="159046709,31265246,2004706786,89593096,28082385")
    parser.add_argument("--count", type=int, default=14)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--python", help="another interpreter, timed with its defaults")
    parser.add_argument("--only", help="comma-separated seed#shape to run (any shape)")
    args = parser.parse_args()
    work = os.path.join(args.dir, f"{args.nodes}_{args.edges}")
    sizes = json.load(open(os.path.join(work, "graph.json")))["sizes"]
    uri = f"file://{os.path.join(work, 'zelkra')}?ns=shapes"
    picked = []
    for seed in (int(s) for s in args.seeds.split(",")):
        for i, shape in enumerate(grammar.shapes(seed, 200, sizes, peer=True)):
            text = shape.render("zelkra")
            if args.only:
                if f"{seed}#{i}" in args.only.split(","):
                    picked.append((seed, i, text))
            elif "OPTIONAL MATCH" in text and ("DISTINCT" in text or "count(" in text):
                picked.append((seed, i, text))
    roads = [("on", sys.executable, {}), ("off", sys.executable,
                                          {"ZELKRA_TALLY_UNIQUE_NULLS": "0"})]
    if args.python:
        roads.append(("other", args.python, {}))
    print("seed/shape  " + "  ".join(f"{name:>6} cold {name:>6} warm" for name, _, _ in roads))
    picked = picked[:args.count]
    for seed, i, text in picked:
        # The roads in turn first, as the first process of a shape meets a colder page cache.
        turn = (i + seed) % len(roads)
        got = {}
        for name, python, env in roads[turn:] + roads[:turn]:
            got[name] = timed(python, uri, text, args.repeats, env)
        figures = "  ".join(f"{got[n]['cold']:11.0f} {got[n]['warm']:11.0f}" for n, _, _ in roads)
        print(f"{seed}#{i:<3} {figures}   {text[:90]}", flush=True)
        rows = {n: sorted(g["rows"]) for n, g in got.items()}
        assert all(r == rows["on"] for r in rows.values()), text


if __name__ == "__main__":
    main()
