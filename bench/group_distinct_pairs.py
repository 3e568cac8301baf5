"""DISTINCT aggregates in the group kernel, its pairs table on and off (ZELKRA_GROUP_DISTINCT_PAIRS):

    python bench/group_distinct_pairs.py STORE [--repeats 3] [--full] [--queries FILE] [--cold 2]

STORE is a graph of bench/cypher_shapes.py (its --dir, after one run there). Over a grid of
groups a grouping has (1 and 100,000; with --full also 100) and distinct values a group takes
(2, 100, about all), of integers, floats and texts (with --full every kind at each count; the
default grid, ten queries, runs in a few minutes), each query runs warm with the switch off and on in turn in one
process (the switch is read per statement), so both are timed in the same seconds; with
--cold N, N fresh processes each for off and for on, alternated, time the first run. --queries
names a file of further queries, one a line. Prints the median wall time of each, ms, and
on/off."""

import argparse
import os
import statistics
import subprocess
import sys
import time

SWITCH = "ZELKRA_GROUP_DISTINCT_PAIRS"
MATCH = "MATCH (a:User)-[:FOLLOWS]->(b:User)"
GROUPS = {"1": None, "100": "a.id % 100", "100k": "a.id % 100000"}
SHORT_GROUPS = ("1", "100k")
VALUES = {"int/2": "b.id % 2", "int/100": "b.id % 100", "int/all": "b.id",
          "float/100": "toFloat(b.id % 100) / 4.0", "float/all": "b.score * 1000.0 + b.id",
          "text/100": "b.city", "text/all": "b.name + toString(b.id)"}
SHORT_VALUES = ("int/2", "int/all", "float/100", "text/100", "text/all")


def grid(full):
    for g, key in GROUPS.items():
        for v, value in VALUES.items():
            if not full and (g not in SHORT_GROUPS or v not in SHORT_VALUES):
                continue
            if key is None:
                query = f"{MATCH} RETURN count(DISTINCT {value}) AS c"
            else:
                query = (f"{MATCH} RETURN {key} AS g, count(DISTINCT {value}) AS c"
                         " ORDER BY c DESC, g ASC LIMIT 5")
            yield f"groups {g:>4} values {v:<9}", query


def client_of(store):
    import zelkra

    return zelkra.Client(f"file://{store}/1000000_5000000/zelkra?ns=shapes")


def timed(client, query):
    start = time.perf_counter()
    rows = [list(r.values()) for r in client.cypher(query).rows()]
    return (time.perf_counter() - start) * 1e3, rows


def cold_once(store, query, switch):
    """The first run's wall time in a fresh process with the switch set to `switch`."""
    env = dict(os.environ, **{SWITCH: switch})
    code = ("import sys; sys.path.insert(0, %r); import group_distinct_pairs as g; "
            "print(g.timed(g.client_of(%r), %r)[0])" % (os.path.dirname(__file__), store, query))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True)
    return float(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("store")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--full", action="store_true", help="the whole grid (about 20 minutes)")
    parser.add_argument("--queries")
    parser.add_argument("--cold", type=int, default=0)
    parser.add_argument("--no-grid", action="store_true")
    args = parser.parse_args()
    cases = [] if args.no_grid else list(grid(args.full))
    if args.queries:
        lines = [line.strip() for line in open(args.queries) if line.strip()]
        cases += [(f"query {i}", q) for i, q in enumerate(lines)]
    client = client_of(args.store)
    lines = []
    for name, query in cases:
        times = {"0": [], "1": []}
        answers = {}
        timed(client, query)  # warms the store's caches for both
        for _ in range(args.repeats):
            for switch in ("0", "1"):
                os.environ[SWITCH] = switch
                ms, answers[switch] = timed(client, query)
                times[switch].append(ms)
        same = "" if answers["0"] == answers["1"] else "  ANSWERS DIFFER"
        off, on = statistics.median(times["0"]), statistics.median(times["1"])
        lines.append(f"{name}  warm off {off:8.1f} on {on:8.1f}  x{on / off:.2f}{same}")
        print(lines[-1], flush=True)
    # One process a store: the cold runs' processes open it after this one lets it go.
    del client
    for (name, query), line in zip(cases, lines) if args.cold else ():
        cold = {"0": [], "1": []}
        for _ in range(args.cold):
            for switch in ("0", "1"):
                cold[switch].append(cold_once(args.store, query, switch))
        c_off, c_on = statistics.median(cold["0"]), statistics.median(cold["1"])
        print(f"{name}  cold off {c_off:8.1f} on {c_on:8.1f}  x{c_on / c_off:.2f}", flush=True)
    os.environ.pop(SWITCH, None)


if __name__ == "__main__":
    main()
