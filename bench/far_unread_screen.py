"""Hops whose far node nothing reads but its labels, screened piece by piece without a verdict
memo (ZELKRA_FAR_UNREAD_SCREEN) against the memo, on the graph of bench/cypher_shapes.py.

    python bench/far_unread_screen.py --dir DIR [--shapes SEED:I,SEED:J,...] [--seeds S,...]
                                      [--repeats 15]

DIR is a directory bench/cypher_shapes.py built (its graph.json and `zelkra` store, namespace
`shapes`); open a copy of it, never a shared one. The queries: the shapes named by --shapes, and
from each seed of --seeds every shape of the grammar (as bench/cypher_shapes.py draws them) with
a hop to a far node that no expression of the query names. One process, warm: each query runs
once first, then --repeats times per road, the roads alternating statement by statement (the
switch is read when a statement runs); per query the medians of both roads are printed, and
whether their answers agree. Asserts nothing about speed.
"""

import argparse
import json
import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import cypher_shape_grammar as grammar  # noqa: E402

SWITCH = "ZELKRA_FAR_UNREAD_SCREEN"


def unread_far(text):
    """Whether a node variable of the MATCH is named nowhere else (only its labels checked)."""
    for name in re.findall(r"\((\w+)(?::\w+)?\)", text):
        if len(re.findall(rf"\b{name}\b", text)) == 1:
            return True
    return False


def timed(client, text, on):
    if on:
        os.environ.pop(SWITCH, None)
    else:
        os.environ[SWITCH] = "0"
    start = time.perf_counter()
    rows = client.cypher(text).rows()
    return (time.perf_counter() - start) * 1000, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--shapes", default="", help="SEED:I pairs, comma-separated")
    parser.add_argument("--seeds", default="", help="seeds whose unread-far shapes all run")
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args()
    import zelkra

    sizes = json.load(open(os.path.join(args.dir, "graph.json")))["sizes"]
    drawn = {}

    def shapes_of(seed):
        if seed not in drawn:
            drawn[seed] = grammar.shapes(seed, 200, sizes, peer=True)
        return drawn[seed]

    chosen = []
    for pair in filter(None, args.shapes.split(",")):
        seed, index = (int(x) for x in pair.split(":"))
        chosen.append((f"{seed}:{index}", shapes_of(seed)[index].render("zelkra")))
    for seed in (int(s) for s in filter(None, args.seeds.split(","))):
        for index, shape in enumerate(shapes_of(seed)):
            text = shape.render("zelkra")
            if "OPTIONAL" not in text and unread_far(text):
                chosen.append((f"{seed}:{index}", text))
    client = zelkra.Client(f"file://{os.path.join(args.dir, 'zelkra')}?ns=shapes")
    for name, text in chosen:
        for on in (False, True):
            timed(client, text, on)
        times = {True: [], False: []}
        answers = {}
        for _ in range(args.repeats):
            for on in (False, True):
                ms, rows = timed(client, text, on)
                times[on].append(ms)
                answers[on] = rows
        memo, screen = (statistics.median(times[on]) for on in (False, True))
        same = "" if answers[True] == answers[False] else "  ANSWERS DIFFER"
        print(f"{name:16s} {memo:8.1f} -> {screen:8.1f} ms ({screen / memo - 1:+6.1%}){same}"
              f"  {text[:150]}", flush=True)
    os.environ.pop(SWITCH, None)


if __name__ == "__main__":
    main()
