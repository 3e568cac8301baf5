"""Cold and warm times of few-source hop queries, with and without a road switch.

Each query runs in a fresh process (cold: the first call after opening; warm: the median of the
repeats after it), the switch off and on alternating, `--rounds` times; the medians are printed
with the process CPU time of the cold call, and whether both roads gave the same rows.

    python bench/cold_hop_starts.py --store /tmp/cypher_shapes/1000000_5000000/zelkra \
        --queries queries.txt [--switch ZELKRA_GATHER_PAGES] [--rounds 3]

queries.txt holds one query a line (the shapes of bench/cypher_shapes.py output, say). Never
point it at a store another process uses: copy it first."""

import argparse
import hashlib
import json
import os
import resource
import statistics
import subprocess
import sys
import time


def one(store, query, repeats):
    import zelkra
    client = zelkra.Client(f"file://{store}?ns=shapes")
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    rows = [list(r.values()) for r in client.cypher(query).rows()]
    cold = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    warm = []
    for _ in range(repeats):
        start = time.perf_counter()
        client.cypher(query).rows()
        warm.append(time.perf_counter() - start)
    digest = hashlib.md5(repr(sorted(map(repr, rows))).encode()).hexdigest()
    print(json.dumps({"cold": cold, "cpu": cpu, "warm": statistics.median(warm), "rows": digest}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--store", required=True)
    parser.add_argument("--queries", required=True)
    parser.add_argument("--switch", default="ZELKRA_GATHER_PAGES")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        one(args.store, args.one, args.repeats)
        return
    queries = [q.strip() for q in open(args.queries) if q.strip()]
    for number, query in enumerate(queries):
        got = {"off": [], "on": []}
        for _ in range(args.rounds):
            for road in ("off", "on"):
                env = dict(os.environ)
                env.pop(args.switch, None)
                if road == "off":
                    env[args.switch] = "0"
                out = subprocess.run([sys.executable, __file__, "--store", args.store, "--queries",
                                      args.queries, "--repeats", str(args.repeats), "--one", query],
                                     env=env, capture_output=True, text=True, check=True)
                got[road].append(json.loads(out.stdout.strip().splitlines()[-1]))

        def med(road, key):
            return statistics.median(r[key] for r in got[road]) * 1000

        same = {r["rows"] for r in got["off"]} == {r["rows"] for r in got["on"]}
        print(f"#{number:<3} cold {med('off', 'cold'):7.1f} -> {med('on', 'cold'):7.1f} ms  "
              f"cpu {med('off', 'cpu'):7.1f} -> {med('on', 'cpu'):7.1f} ms  "
              f"warm {med('off', 'warm'):6.1f} -> {med('on', 'warm'):6.1f} ms  same rows {same}")


if __name__ == "__main__":
    main()
