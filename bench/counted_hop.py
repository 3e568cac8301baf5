"""A last hop counted per source against every edge bound as a match, on the graph of
bench/cypher_shapes.py.

    python bench/counted_hop.py --store DIR [--repeats 5] [--rounds 3]

DIR is a Zelkra store that bench/cypher_shapes.py built (its `zelkra` folder, namespace
`shapes`: 60% User nodes, then Post nodes, FOLLOWS and LIKES relationships); it is copied once
and the copy is opened, never DIR itself. Each query runs in a fresh process per road: once
(cold, the first call after opening; opening not timed), then --repeats more times (warm: their
median). The roads alternate, --rounds times; per query and road the medians over the rounds are
printed, with the ratio of the plain road (ZELKRA_COLUMNAR_COUNTED_HOP=0) to the counted one.
The id ranges are the shares of the 1M-node shapes they come from. Asserts nothing about speed.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# (name, query with {users} / {posts} ranges filled from the graph's sizes)
QUERIES = [
    ("min over a far hop",
     "MATCH (a:User)-[:LIKES]->(b:Post)-[:LIKES]-(c) WHERE a.id >= {u0} AND a.id < {u1}"
     " RETURN min(b.likes) AS a0"),
    ("grouped avg, labelled far hop",
     "MATCH (a)-[:LIKES]->(b:Post)<-[:LIKES]-(c:User) WHERE a.id >= {u0} AND a.id < {u1}"
     " RETURN a.id AS k0, avg(b.score) AS a0 ORDER BY k0 DESC LIMIT 10"),
    ("three hops, condition on the far relationship",
     "MATCH (a:Post)-[:LIKES]-(b)--(c)<-[r3:FOLLOWS]-(d) WHERE a.id >= {p0} AND a.id < {p1}"
     " AND r3.since >= 2020 RETURN c.id AS k0, avg(a.likes) AS a0, count(DISTINCT b.age) AS a1"
     " ORDER BY a1 DESC, k0 ASC LIMIT 50"),
    ("count over two hops",
     "MATCH (a:User)-[:FOLLOWS]->(b:User)-[:FOLLOWS]->(c) WHERE a.id >= {u0} AND a.id < {u1}"
     " RETURN b.age AS k, count(*) AS n"),
    ("existence, DISTINCT",
     "MATCH (a:User)-[:FOLLOWS]-(b:User)-[:LIKES]->(:Post) WHERE a.id >= {u0} AND a.id < {u1}"
     " RETURN DISTINCT b.city AS city"),
]


def worker(path, query, repeats):
    import zelkra
    client = zelkra.Client(f"file://{path}?ns=shapes")
    times = []
    rows = None
    for _ in range(repeats + 1):
        start = time.perf_counter()
        rows = client.cypher(query).rows()
        times.append((time.perf_counter() - start) * 1000)
    print(json.dumps({"cold": times[0], "warm": statistics.median(times[1:]), "rows": repr(rows)}))


def run(path, query, repeats, counted):
    env = dict(os.environ)
    if counted:
        env.pop("ZELKRA_COLUMNAR_COUNTED_HOP", None)
    else:
        env["ZELKRA_COLUMNAR_COUNTED_HOP"] = "0"
    out = subprocess.run([sys.executable, __file__, "--worker", path, query, str(repeats)],
                         env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--store", required=True)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with open(os.path.join(args.store, "graph.json")) as f:
        graph = json.load(f)["sizes"]
    users, posts = graph["User"], graph["Post"]
    ranges = {"u0": users // 6, "u1": users // 6 + users // 50,
              "p0": users + posts // 3, "p1": users + posts // 3 + posts // 50}
    work = tempfile.mkdtemp(prefix="counted_hop_")
    copy = os.path.join(work, "zelkra")
    shutil.copytree(os.path.join(args.store, "zelkra"), copy)
    try:
        for name, text in QUERIES:
            query = text.format(**ranges)
            found = {True: [], False: []}
            for _ in range(args.rounds):
                for counted in (False, True):
                    found[counted].append(run(copy, query, args.repeats, counted))
            if found[True][0]["rows"] != found[False][0]["rows"]:
                print(f"{name}: answers differ")
            line = [f"{name:48s}"]
            for kind in ("cold", "warm"):
                plain = statistics.median(r[kind] for r in found[False])
                counted = statistics.median(r[kind] for r in found[True])
                line.append(f"{kind} {plain:9.1f} -> {counted:8.1f} ms (x{plain / counted:5.1f})")
            print("  ".join(line), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
