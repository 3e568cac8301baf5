"""Multi-hop joins through Cypher on a generated graph: starts from lists of keys, triangles from a
small start, a correlated OPTIONAL MATCH against its MATCH form, and counts under the factorised
executor.

    python bench/join_bench.py [--nodes 100000] [--degree 5] [--starts 100] [--optional 3000]
                               [--repeat 3] [--dir DIR] [--only NAME,...]

Loads `nodes` Person nodes (an indexed integer `id`, `age`, `city`) and `degree` KNOWS edges per
node to random others, flushes and reopens, then prints the best of `repeat` runs of each query
and its answer. The factorised rows run with ZELKRA_FACTORIZE=1 (and ZELKRA_WCOJ=1 where named).
Asserts only that the roads agree on each answer, nothing about speed.
"""

import argparse
import os
import random
import tempfile
import time
import uuid

import zelkra

# An index, not a unique constraint: flushed tables carry posting side-cars for an index only.
KEY_DECLARATION = "CREATE INDEX FOR (p:Person) ON (p.id)"
TWO_HOP = "-[:KNOWS]->()-[:KNOWS]->(c)"


def node_id(i):
    return str(uuid.UUID(int=i + 1))


def load(client, nodes, degree, optional):
    for i in range(nodes):
        client.upsert_node("Person", node_id(i), {"id": i, "age": 18 + i % 70,
                                                  "city": f"city{i % 200}"})
        if i % 50_000 == 49_999:
            client.commit()
    client.commit()
    client.cypher(KEY_DECLARATION)
    rng = random.Random(7)
    step = 100_000
    total = nodes * degree
    for first in range(0, total, step):
        rows = []
        for e in range(first, min(total, first + step)):
            src = e % nodes
            dst = (src + 1 + rng.randrange(nodes - 1)) % nodes
            rows.append({"src": node_id(src), "dst": node_id(dst)})
        client.merge_edges("KNOWS", rows)
        client.commit()
    rows = [{"k": i % (optional // 2 or 1)} for i in range(optional)]
    client.cypher("UNWIND $rows AS r CREATE (:A {k: r.k})", {"rows": rows})
    client.cypher("UNWIND $rows AS r CREATE (:B {k: r.k + $shift})",
                  {"rows": rows, "shift": optional // 4})
    client.flush()


def queries(starts):
    keyed = f"UNWIND $ks AS k MATCH (a:Person {{id: k}}){TWO_HOP}"
    seek = f"UNWIND $ids AS k MATCH (a:Person {{_id: k}}){TWO_HOP}"
    listed = f"MATCH (a:Person) WHERE a.id IN $ks MATCH (a){TWO_HOP}"
    return [
        ("2-hop count, UNWIND keys", f"{keyed} RETURN count(*) AS n", {}),
        ("friends of friends, distinct", f"{keyed} RETURN count(DISTINCT c) AS n", {}),
        ("2-hop count, IN list", f"{listed} RETURN count(*) AS n", {}),
        ("2-hop count, UNWIND _id", f"{seek} RETURN count(*) AS n", {}),
        ("triangles from keys",
         "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(a) WHERE a.id IN $ks "
         "RETURN count(*) AS n", {}),
        ("OPTIONAL MATCH, correlated",
         "MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.k = a.k RETURN count(*) AS n, count(b) AS m",
         {}),
        ("MATCH form of it", "MATCH (a:A), (b:B) WHERE b.k = a.k RETURN count(*) AS n", {}),
        ("label count", "MATCH (p:Person) RETURN count(*) AS n", {}),
        ("1-hop count from all", "MATCH (a:Person)-[:KNOWS]->(b) RETURN count(*) AS n", {}),
    ]


ROADS = [("row", {}), ("factorised", {"ZELKRA_FACTORIZE": "1"}),
         ("factorised+wcoj", {"ZELKRA_FACTORIZE": "1", "ZELKRA_WCOJ": "1"})]


def timed(client, query, params, repeat):
    best = float("inf")
    answer = None
    for _ in range(repeat):
        start = time.perf_counter()
        answer = client.cypher(query, params).rows()
        best = min(best, time.perf_counter() - start)
    return best, answer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--degree", type=int, default=5)
    parser.add_argument("--starts", type=int, default=100)
    parser.add_argument("--optional", type=int, default=3000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--only", default="")
    parser.add_argument("--roads", default="row,factorised")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as root:
        uri = f"file://{root}?ns=joins"
        start = time.perf_counter()
        load(zelkra.Client(uri), args.nodes, args.degree, args.optional)
        print(f"loaded {args.nodes:,} nodes, {args.nodes * args.degree:,} edges in "
              f"{time.perf_counter() - start:.1f} s", flush=True)
        client = zelkra.Client(uri)
        rng = random.Random(11)
        ks = rng.sample(range(args.nodes), args.starts)
        base = {"ks": ks, "ids": [node_id(k) for k in ks]}
        only = [s for s in args.only.split(",") if s]
        roads = [r for r in ROADS if r[0] in args.roads.split(",")]
        for name, query, extra in queries(args.starts):
            if only and not any(s in name for s in only):
                continue
            params = dict(base, **extra)
            answers = {}
            line = f"{name:32s}"
            for road, env in roads:
                saved = {k: os.environ.get(k) for k in ("ZELKRA_FACTORIZE", "ZELKRA_WCOJ")}
                for k in saved:
                    os.environ.pop(k, None)
                os.environ.update(env)
                try:
                    seconds, answer = timed(client, query, params, args.repeat)
                finally:
                    for k, v in saved.items():
                        if v is None:
                            os.environ.pop(k, None)
                        else:
                            os.environ[k] = v
                answers[road] = answer
                line += f"  {road} {seconds * 1e3:10.1f} ms"
            first = next(iter(answers.values()))
            assert all(a == first for a in answers.values()), (name, answers)
            print(f"{line}  answer {first}", flush=True)


if __name__ == "__main__":
    main()
