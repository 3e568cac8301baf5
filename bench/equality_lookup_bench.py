"""Equality lookups through Cypher over flushed nodes: an indexed integer against an indexed text,
and the rows per second of `UNWIND $rows MATCH (n:L {k: r.k})` on a unique integer key.

    python bench/equality_lookup_bench.py [--nodes 1000000] [--lookups 2000] [--rows 100000]
                                          [--uri memory://eqbench]

Writes `nodes` nodes of label P (an indexed integer `age`, an indexed text `name`) and of label
L (a unique integer `k`), flushed, then prints the mean time of one equality lookup of each kind
and the rows per second of the unwound match. Asserts nothing about speed.
"""

import argparse
import random
import time

import zelkra


def load(client, nodes):
    step = 50_000
    for first in range(0, nodes, step):
        rows = [{"i": i, "name": f"p{i}"} for i in range(first, min(nodes, first + step))]
        client.cypher("UNWIND $rows AS r CREATE (:P {age: r.i, name: r.name})", {"rows": rows})
        client.cypher("UNWIND $rows AS r CREATE (:L {k: r.i})", {"rows": rows})
    # Declared over the loaded nodes, the keys take the integer type, which the flushed
    # side-cars key numbers for (an index declared on an empty label is typed as text).
    client.cypher("CREATE INDEX FOR (n:P) ON (n.age)")
    client.cypher("CREATE INDEX FOR (n:P) ON (n.name)")
    client.cypher("CREATE CONSTRAINT FOR (n:L) REQUIRE n.k IS UNIQUE")
    client.flush()


def per_lookup(client, query, values):
    for v in values[:20]:
        client.cypher(query, {"v": v})
    start = time.perf_counter()
    for v in values:
        assert len(client.cypher(query, {"v": v}).rows()) == 1
    return (time.perf_counter() - start) / len(values) * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--lookups", type=int, default=2000)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--uri", default="memory://eqbench")
    args = parser.parse_args()
    client = zelkra.Client(args.uri)
    start = time.perf_counter()
    load(client, args.nodes)
    print(f"loaded {args.nodes:,} nodes of two labels in {time.perf_counter() - start:.1f} s")
    rng = random.Random(1)
    ints = [rng.randrange(args.nodes) for _ in range(args.lookups)]
    texts = [f"p{i}" for i in ints]
    int_ms = per_lookup(client, "MATCH (n:P {age: $v}) RETURN n.name AS x", ints)
    text_ms = per_lookup(client, "MATCH (n:P {name: $v}) RETURN n.age AS x", texts)
    print(f"indexed integer lookup  {int_ms:.3f} ms")
    print(f"indexed text lookup     {text_ms:.3f} ms  (integer/text {int_ms / text_ms:.2f})")
    keys = [{"k": rng.randrange(args.nodes)} for _ in range(args.rows)]
    start = time.perf_counter()
    got = client.cypher("UNWIND $rows AS r MATCH (n:L {k: r.k}) RETURN n.k AS k", {"rows": keys})
    elapsed = time.perf_counter() - start
    assert len(got.rows()) == len(keys)
    print(f"UNWIND…MATCH unique int {len(keys) / elapsed:,.0f} rows/s ({len(keys):,} rows)")


if __name__ == "__main__":
    main()
