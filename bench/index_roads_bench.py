"""Index roads through Cypher over flushed nodes, in one namespace and one run.

    python bench/index_roads_bench.py [--nodes 1000000] [--lookups 2000] [--rows 100000]
                                      [--edges 110000] [--flushes 200]

Declares an index on P.age (integers), one on P.name (texts) and a unique constraint on L.k
(integers), all on empty labels, then writes `nodes` nodes of P and of L and flushes them. Prints:
the mean time of an equality lookup on the indexed integer and on the indexed text, the rows per
second of `UNWIND $rows AS r MATCH (n:L {k: r.k})` over `rows` random keys, the rows per second of
a 2-of-20 property scan and of a whole-row scan (projected_scan_bench), the time of
`count(r)` over `edges` flushed edges (edge_count_bench), and of `RETURN 1` once `flushes` more
flushes have added their tables (cypher_after_flushes_bench). Asserts nothing about speed.
"""

import argparse
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cypher_after_flushes_bench  # noqa: E402
import edge_count_bench  # noqa: E402
import equality_lookup_bench  # noqa: E402
import projected_scan_bench  # noqa: E402
import zelkra  # noqa: E402


def load(client, nodes):
    client.cypher("CREATE INDEX FOR (n:P) ON (n.age)")
    client.cypher("CREATE INDEX FOR (n:P) ON (n.name)")
    client.cypher("CREATE CONSTRAINT FOR (n:L) REQUIRE n.k IS UNIQUE")
    step = 50_000
    for first in range(0, nodes, step):
        rows = [{"i": i, "name": f"p{i}"} for i in range(first, min(nodes, first + step))]
        client.cypher("UNWIND $rows AS r CREATE (:P {age: r.i, name: r.name})", {"rows": rows})
        client.cypher("UNWIND $rows AS r CREATE (:L {k: r.i})", {"rows": rows})
    client.flush()


def edges(client, count, calls):
    nodes = [edge_count_bench.node(i) for i in range(1000)]
    for n in nodes:
        client.upsert_node("E", n, {})
    pairs = set()
    for i in range(count):
        src, dst = nodes[i % 1000], nodes[(i // 1000 + i * 7) % 1000]
        client.upsert_edge("T", src, dst, {"w": i})
        pairs.add((src, dst))
    client.commit()
    client.flush()
    return edge_count_bench.mean_ms(client, edge_count_bench.QUERY, calls, len(pairs))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--lookups", type=int, default=2000)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=110_000)
    parser.add_argument("--flushes", type=int, default=200)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as root:
        client = zelkra.Client(f"file://{root}?ns=bench")
        start = time.perf_counter()
        load(client, args.nodes)
        print(f"loaded and flushed {args.nodes:,} nodes of two labels "
              f"in {time.perf_counter() - start:.1f} s")

        rng = random.Random(1)
        # Each road gets nodes of its own, so that neither reads records the other cached.
        ints = [rng.randrange(args.nodes) for _ in range(args.lookups)]
        texts = [f"p{rng.randrange(args.nodes)}" for _ in range(args.lookups)]
        lookup = equality_lookup_bench.per_lookup
        int_ms = lookup(client, "MATCH (n:P {age: $v}) RETURN n.name AS x", ints)
        text_ms = lookup(client, "MATCH (n:P {name: $v}) RETURN n.age AS x", texts)
        print(f"indexed integer lookup      {int_ms:8.3f} ms")
        print(f"indexed text lookup         {text_ms:8.3f} ms  (integer/text "
              f"{int_ms / text_ms:.2f})")

        keys = [{"k": rng.randrange(args.nodes)} for _ in range(args.rows)]
        query = "UNWIND $rows AS r MATCH (n:L {k: r.k}) RETURN n.k AS k"
        client.cypher(query, {"rows": keys[:1000]})
        start = time.perf_counter()
        got = client.cypher(query, {"rows": keys})
        elapsed = time.perf_counter() - start
        assert len(got.rows()) == len(keys)
        print(f"UNWIND…MATCH unique int     {len(keys) / elapsed:8,.0f} rows/s "
              f"({len(keys):,} rows, {elapsed:.3f} s)")

        # The 2-of-20 property scan against the whole-row scan, over nodes of 20 properties in a
        # namespace of their own (projected_scan_bench).
        scans = zelkra.Client(f"file://{root}?ns=scans")
        totals = projected_scan_bench.load(scans, args.nodes)
        sums = {"a": totals["a"], "b": totals["b"]}
        narrow, _ = projected_scan_bench.rows_per_second(
            scans, projected_scan_bench.TWO_OF_TWENTY, args.nodes, 3, sums)
        whole, _ = projected_scan_bench.rows_per_second(
            scans, projected_scan_bench.WHOLE_ROW, args.nodes, 3, sums)
        print(f"2-of-20 property scan   {narrow:12,.0f} rows/s; whole rows {whole:12,.0f} rows/s"
              f" (narrow/whole {narrow / whole:.2f})")
        del scans

        count_ms = edges(client, args.edges, 200)
        print(f"count(r), {args.edges:,} edges  {count_ms:8.3f} ms")

        start = time.perf_counter()
        cypher_after_flushes_bench.fill(client, args.flushes, 50)
        print(f"{args.flushes} flushes of 50 nodes in {time.perf_counter() - start:.1f} s")
        print(f"RETURN 1 after the flushes  "
              f"{cypher_after_flushes_bench.timed(client, 'RETURN 1 AS x', 2000)}")


if __name__ == "__main__":
    main()
