"""Points, IN lists and narrow ranges on a declared (typed) property of a flushed label, with the
page screen (ZELKRA_PAGE_SCREEN) on and off: cold (the first query of a fresh process) and warm
(median of repeats in that process), alternating on and off per query.

  python bench/page_screen.py --nodes 1000000 --dir /tmp/pageindex_bench --seed 5 --shapes 12

The store is built once per --dir: `:User` nodes whose ids ascend with their `id` property (as
bench/cypher_shapes.py builds them) and whose `id`, `age`, `name`, `city` are declared by a
composite index before the flush, so the node table holds them as typed columns. Prints the flush
time and the table's size, then one line per query.
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time
import uuid
from pathlib import Path

CITIES = ["apia", "male", "rome", "suva", "oslo", "lima", "bern", "kiev"]


def build(args):
    import pyarrow as pa
    import pyarrow.parquet as pq

    from zelkra import Client

    root = Path(args.dir)
    if (root / "built.json").exists():
        return json.loads((root / "built.json").read_text())
    root.mkdir(parents=True, exist_ok=True)
    rng = random.Random(1)
    n = args.nodes
    table = pa.table({
        "node_id": pa.array([uuid.UUID(int=i).bytes for i in range(n)], pa.binary(16)),
        "id": pa.array(range(n), pa.int64()),
        "age": pa.array([rng.randrange(18, 90) if rng.random() < 0.9 else None
                         for _ in range(n)], pa.int64()),
        "name": pa.array([f"{rng.choice(['ada', 'bob', 'cy', 'eve'])}{rng.randrange(1000)}"
                          for _ in range(n)], pa.string()),
        "city": pa.array([rng.choice(CITIES) for _ in range(n)], pa.string()),
    })
    pq.write_table(table, root / "User.parquet")
    client = Client(f"file://{root}/store?ns=g")
    client.load_parquet_nodes("User", str(root / "User.parquet"), commit_every=0)
    client.cypher("CREATE INDEX FOR (n:User) ON (n.id, n.age, n.name, n.city)")
    started = time.perf_counter()
    client.flush()
    flush_s = time.perf_counter() - started
    del client
    size = sum(p.stat().st_size for p in (root / "store").rglob("*nodes.parquet"))
    built = {"flush_s": flush_s, "node_table_bytes": size}
    (root / "built.json").write_text(json.dumps(built))
    return built


def shapes(n, seed, count):
    rng = random.Random(seed)
    out = []
    for i in range(count):
        kind = i % 3
        x = rng.randrange(n)
        ret = rng.choice(["RETURN a.name AS name, a.city AS city",
                          "RETURN count(*) AS c, min(a.age) AS lo",
                          "RETURN a.city AS city, count(*) AS c ORDER BY city"])
        if kind == 0:
            where = f"a.id = {x}"
        elif kind == 1:
            where = "a.id IN [{}]".format(", ".join(str(rng.randrange(n))
                                                    for _ in range(rng.randrange(1, 6))))
        else:
            where = f"a.id >= {x} AND a.id < {x + rng.choice([600, 3000, 12000])}"
        extra = rng.choice(["", " AND a.age >= 30", " AND a.city <> 'rome'"])
        out.append(f"MATCH (a:User) WHERE {where}{extra} {ret}")
    return out


RUN = """
import json, os, statistics, sys, time
from zelkra import Client
client = Client(sys.argv[1])
query = sys.argv[2]
t = time.perf_counter(); rows = client.cypher(query).rows(); cold = time.perf_counter() - t
warm = []
for _ in range(int(sys.argv[3])):
    t = time.perf_counter(); client.cypher(query).rows(); warm.append(time.perf_counter() - t)
print(json.dumps([cold, statistics.median(warm), len(rows)]))
"""


def timed(uri, query, screen, repeats):
    env = dict(os.environ, ZELKRA_PAGE_SCREEN=screen)
    out = subprocess.run([sys.executable, "-c", RUN, uri, query, str(repeats)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--dir", default="/tmp/pageindex_bench")
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--shapes", type=int, default=12)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    built = build(args)
    print(f"flush {built['flush_s']:.2f} s, node table {built['node_table_bytes']} bytes")
    uri = f"file://{args.dir}/store?ns=g"
    for i, query in enumerate(shapes(args.nodes, args.seed, args.shapes)):
        runs = {"0": [], "1": []}
        for _ in range(args.rounds):
            for screen in ("0", "1"):
                runs[screen].append(timed(uri, query, screen, args.repeats))
        off, on = runs["0"], runs["1"]
        cold_off = statistics.median(r[0] for r in off) * 1e3
        cold_on = statistics.median(r[0] for r in on) * 1e3
        warm_off = statistics.median(r[1] for r in off) * 1e3
        warm_on = statistics.median(r[1] for r in on) * 1e3
        assert off[0][2] == on[0][2], query
        print(f"#{i:<3} cold {cold_off:8.1f} -> {cold_on:8.1f} ms   warm {warm_off:7.2f} -> "
              f"{warm_on:7.2f} ms   {on[0][2]} rows   {query}")


if __name__ == "__main__":
    main()
