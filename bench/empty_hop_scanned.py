"""Hops that no edge passes, shown empty after the scan from their types' values, against the
same queries with ZELKRA_EMPTY_HOP_SCANNED=0 (and, with --base, another interpreter's module),
on the graph of bench/cypher_shapes.py.

    python bench/empty_hop_scanned.py --store DIR [--base PYTHON] [--repeats 3] [--rounds 3]
                                      [--only I,J,...] [--seed N]

DIR is a Zelkra store that bench/cypher_shapes.py built (its `zelkra` folder, namespace
`shapes`), opened in place: give each concurrent run a copy of its own, since opening writes the
store's fence. The queries are counted and plain hops with conditions on their relationships
that no edge, some edges or every edge passes, anchored on a share of the users or on all. Each
query runs in a fresh process per road: once (cold, the first call after opening; opening not
timed), then --repeats more times (warm: their median). The roads alternate, --rounds times; per
query and road the medians over the rounds are printed. With --seed, the queries are instead
the shapes of bench/cypher_shapes.py's grammar for that seed (200 of them, numbered as there)
that hold a condition on a relationship's property. Asserts nothing about speed; prints a line
for answers that differ between roads.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# (name, query with {u0} / {u1} bounds of a range of user ids filled from the graph's sizes)
QUERIES = [
    ("counted, every user, none pass",
     "MATCH (a:User)-[r:FOLLOWS]->(b) WHERE r.since < 2000 RETURN count(*) AS n"),
    ("counted, every user, some pass",
     "MATCH (a:User)-[r:FOLLOWS]->(b) WHERE r.since < 2001 RETURN count(*) AS n"),
    ("counted grouped, every user, none pass",
     "MATCH (a:User)-[r:LIKES]->(b) WHERE r.stars > 5 RETURN a.city AS k, count(*) AS n"),
    ("counted DISTINCT, undirected, none pass",
     "MATCH (a:User)-[r:LIKES]-(b:Post) WHERE r.stars = 0 RETURN count(DISTINCT a.id) AS n"),
    ("counted, 2% of users, none pass",
     "MATCH (a:User)-[r:FOLLOWS]->(b) WHERE a.id >= {u0} AND a.id < {u1} AND r.since < 2000"
     " RETURN count(*) AS n"),
    ("counted 2nd hop, 2% of users, none pass",
     "MATCH (a:User)-[:FOLLOWS]->(b:User)-[r:FOLLOWS]->(c) WHERE a.id >= {u0} AND a.id < {u1}"
     " AND r.since > 2030 RETURN b.age AS k, count(*) AS n"),
    ("counted 2nd hop, 2% of users, some pass",
     "MATCH (a:User)-[:FOLLOWS]->(b:User)-[r:FOLLOWS]->(c) WHERE a.id >= {u0} AND a.id < {u1}"
     " AND r.since < 2001 RETURN b.age AS k, count(*) AS n"),
    ("plain 3rd hop, 0.5% of users, none pass",
     "MATCH (a:User)<-[r1:FOLLOWS]-(b)-[r2:FOLLOWS]->(c:User)<-[r3:FOLLOWS]-(d:User) WHERE"
     " a.id >= {u0} AND a.id < {v1} AND (d.city ENDS WITH 'o' OR c.city IN ['lima'])"
     " AND r1.since <> 2001 AND r2.since <> 2009 AND r3.since < 2000"
     " RETURN avg(a.age) AS a0, min(c.id) AS a2, count(DISTINCT d.id) AS a1"),
    ("plain 3rd hop, 0.5% of users, some pass",
     "MATCH (a:User)<-[r1:FOLLOWS]-(b)-[r2:FOLLOWS]->(c:User)<-[r3:FOLLOWS]-(d:User) WHERE"
     " a.id >= {u0} AND a.id < {v1} AND (d.city ENDS WITH 'o' OR c.city IN ['lima'])"
     " AND r1.since <> 2001 AND r2.since <> 2009 AND r3.since < 2001"
     " RETURN avg(a.age) AS a0, min(c.id) AS a2, count(DISTINCT d.id) AS a1"),
    ("plain 2nd hop of a far projection, none pass",
     "MATCH (a:User)-[:FOLLOWS]->(b:User)-[r:LIKES]->(c:Post) WHERE a.id >= {u0} AND a.id < {u1}"
     " AND r.stars > 7 RETURN c.id AS k, count(*) AS n ORDER BY n DESC LIMIT 5"),
]


def worker(path, query, repeats):
    import zelkra
    client = zelkra.Client(f"file://{path}?ns=shapes")
    times = []
    rows = None
    for _ in range(repeats + 1):
        start = time.perf_counter()
        try:
            rows = client.cypher(query).rows()
        except RuntimeError as e:  # an error (a row cap) is the answer, compared as one
            rows = f"error: {e}"
        times.append((time.perf_counter() - start) * 1000)
    print(json.dumps({"cold": times[0], "warm": statistics.median(times[1:]), "rows": repr(rows)}))


def run(python, path, query, repeats, env_extra):
    env = dict(os.environ)
    env.pop("ZELKRA_EMPTY_HOP_SCANNED", None)
    env.update(env_extra)
    out = subprocess.run([python, __file__, "--worker", path, query, str(repeats)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--store", required=True)
    parser.add_argument("--base", help="another interpreter whose module is the baseline")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", help="comma-separated query numbers to run")
    parser.add_argument("--seed", type=int, help="run the grammar's shapes of this seed")
    args = parser.parse_args()
    with open(os.path.join(args.store, "graph.json")) as f:
        sizes = json.load(f)["sizes"]
    users = sizes["User"]
    ranges = {"u0": users // 6, "u1": users // 6 + users // 50, "v1": users // 6 + users // 200}
    queries = list(enumerate(QUERIES))
    if args.seed is not None:
        sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
        import cypher_shape_grammar as grammar
        shapes = grammar.shapes(args.seed, 200, sizes, peer=True)
        texts = [shape.render("zelkra") for shape in shapes]
        queries = [(i, (f"shape {i}", text)) for i, text in enumerate(texts)
                   if ".since" in text or ".stars" in text]
    path = os.path.join(args.store, "zelkra")
    roads = {}
    if args.base:
        roads["base"] = (args.base, {})
    roads["off"] = (sys.executable, {"ZELKRA_EMPTY_HOP_SCANNED": "0"})
    roads["on"] = (sys.executable, {})
    only = {int(i) for i in args.only.split(",")} if args.only else None
    for number, (name, text) in queries:
        if only is not None and number not in only:
            continue
        query = text if args.seed is not None else text.format(**ranges)
        found = {road: [] for road in roads}
        for _ in range(args.rounds):
            for road, (python, env) in roads.items():
                found[road].append(run(python, path, query, args.repeats, env))
        answers = {road: found[road][0]["rows"] for road in roads}
        if len(set(answers.values())) > 1:
            print(f"{name}: answers differ: {answers}")
        line = [f"{number:2d} {name:46s}"]
        for kind in ("cold", "warm"):
            figures = " / ".join(
                f"{statistics.median(r[kind] for r in found[road]):8.1f}" for road in roads)
            line.append(f"{kind} {figures} ms")
        print("  ".join(line) + f"   ({' / '.join(roads)})", flush=True)


if __name__ == "__main__":
    main()
