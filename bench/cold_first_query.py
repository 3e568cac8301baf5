"""The first query after opening against the same query warm, with a switch off and on.

    python bench/cold_first_query.py --store DIR [--shapes 30] [--seed 7] [--rounds 3]
                                     [--repeats 3] [--only I,J] [--switch ZELKRA_X ...]
                                     [--baseline PYTHONPATH] [--baseline-python PYTHON]

Draws --shapes query shapes from tests/cypher_shape_grammar.py for the graph of
bench/cypher_shapes.py in DIR (DIR/graph.json gives its sizes; the store is DIR/zelkra, opened
read-only by every query process and never written). Each shape runs in fresh processes, one per
setting and round, the settings alternating within a round: "on" (the module as installed, no
ZELKRA_ variable set), and "off" (every --switch set to 0, or the module found on --baseline, or
the one that the interpreter --baseline-python imports: an editable install's import hook takes
precedence over PYTHONPATH, so another venv is the way to compare two builds).
A process opens the store (not timed), runs the query once (cold), then --repeats times (warm).
Prints per shape and setting the medians over rounds of the cold wall and CPU time, the warm
wall and CPU time, cold / warm, and the minor page faults of the cold call; then the medians
over the shapes. Asserts nothing about speed.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
import cypher_shape_grammar as grammar  # noqa: E402


def worker(store, query, repeats):
    import zelkra
    client = zelkra.Client(f"file://{store}?ns=shapes")

    def timed():
        faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        wall, cpu = time.perf_counter(), time.process_time()
        for row in client.cypher(query).rows():
            list(row.values())
        return (time.perf_counter() - wall, time.process_time() - cpu,
                resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults)

    cold = timed()
    warm = [timed() for _ in range(repeats)]
    print(json.dumps({"cold": cold, "warm": warm}))


def run(setting, args, query):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZELKRA_")}
    if setting == "off":
        if args.baseline:
            env["PYTHONPATH"] = args.baseline
        for name in args.switch:
            env[name] = "0"
    python = args.baseline_python if setting == "off" and args.baseline_python else sys.executable
    done = subprocess.run([python, __file__, "--worker", args.store + "/zelkra", query,
                           str(args.repeats)], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def summary(runs):
    """(cold wall ms, cold cpu ms, warm wall ms, warm cpu ms, cold faults), medians over runs."""
    med = statistics.median
    return (med(r["cold"][0] for r in runs) * 1e3, med(r["cold"][1] for r in runs) * 1e3,
            med(med(w[0] for w in r["warm"]) for r in runs) * 1e3,
            med(med(w[1] for w in r["warm"]) for r in runs) * 1e3,
            med(r["cold"][2] for r in runs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--store", default="/tmp/cypher_shapes/1000000_5000000")
    parser.add_argument("--shapes", type=int, default=30)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--only", help="comma-separated shape numbers to run")
    parser.add_argument("--switch", action="append", default=[])
    parser.add_argument("--baseline", help="PYTHONPATH of the module to compare against")
    parser.add_argument("--baseline-python", help="interpreter of the module to compare against")
    parser.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker[0], args.worker[1], int(args.worker[2]))
        return 0
    sizes = json.load(open(os.path.join(args.store, "graph.json")))["sizes"]
    shapes = grammar.shapes(args.seed, args.shapes, sizes, peer=True)
    chosen = [int(i) for i in args.only.split(",")] if args.only else range(len(shapes))
    settings = ("off", "on")
    totals = {s: [] for s in settings}
    for i in chosen:
        query = shapes[i].render("zelkra")
        runs = {s: [] for s in settings}
        for _ in range(args.rounds):
            for s in settings:
                got = run(s, args, query)
                if got is not None:
                    runs[s].append(got)
        if not all(runs.values()):
            print(f"{i:3d} failed: {query}")
            continue
        line = [f"{i:3d}"]
        for s in settings:
            cw, cc, ww, wc, faults = summary(runs[s])
            totals[s].append((cw, cc, ww, wc, faults))
            line.append(f"{s}: cold {cw:7.1f} ms (cpu {cc:7.1f}) warm {ww:7.1f} (cpu {wc:7.1f}) "
                        f"x{cw / max(ww, 1e-3):5.1f} faults {faults:6.0f}")
        print("  ".join(line), flush=True)
    med = statistics.median
    for s in settings:
        t = totals[s]
        if t:
            print(f"{s}: median over {len(t)} shapes: cold {med(x[0] for x in t):.1f} ms "
                  f"(cpu {med(x[1] for x in t):.1f}), warm {med(x[2] for x in t):.1f} ms "
                  f"(cpu {med(x[3] for x in t):.1f}), cold / warm "
                  f"{med(x[0] / max(x[2], 1e-3) for x in t):.2f}, cold faults "
                  f"{med(x[4] for x in t):.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
