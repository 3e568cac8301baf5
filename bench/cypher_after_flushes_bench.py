"""The cost of planning once a namespace holds many tables: `RETURN 1` after many flushes.

    python bench/cypher_after_flushes_bench.py [--flushes 200] [--nodes 50] [--calls 2000]

Flushes `flushes` times, each time `nodes` nodes over four labels with five properties and as
many edges, so that every flush adds node and edge tables that carry statistics (counts, minima
and maxima, distinct-value sketches). Then prints the mean time of `cypher("RETURN 1 AS x")`,
of a label count and of a first statement after one more commit (which plans against a new
manifest version). Asserts nothing about speed.
"""

import argparse
import tempfile
import time
import uuid

import zelkra

LABELS = ("Person", "City", "Company", "Tag")


def per_call_ms(count, seconds):
    return f"{seconds / count * 1e3:,.3f} ms per call ({count:,} calls, {seconds:.3f} s)"


def fill(client, flushes, nodes):
    for flush in range(flushes):
        ids = []
        for i in range(nodes):
            node = str(uuid.uuid4())
            ids.append(node)
            client.upsert_node(LABELS[i % len(LABELS)], node, {
                "k": flush * nodes + i, "name": f"n{i}", "score": i * 0.5, "flag": i % 2 == 0,
                "group": i % 7})
        for a, b in zip(ids, ids[1:] + ids[:1]):
            client.upsert_edge("LINKS", a, b, {"w": 1})
        client.flush()


def timed(client, query, calls):
    for _ in range(10):
        client.cypher(query)
    start = time.perf_counter()
    for _ in range(calls):
        client.cypher(query)
    return per_call_ms(calls, time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--flushes", type=int, default=200)
    parser.add_argument("--nodes", type=int, default=50)
    parser.add_argument("--calls", type=int, default=2000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as root:
        client = zelkra.Client(f"file://{root}?ns=bench")
        start = time.perf_counter()
        fill(client, args.flushes, args.nodes)
        print(f"{args.flushes} flushes of {args.nodes} nodes  {time.perf_counter() - start:.1f} s")
        print(f"RETURN 1            {timed(client, 'RETURN 1 AS x', args.calls)}")
        print(f"label count         "
              f"{timed(client, 'MATCH (n:Person) RETURN count(n) AS c', args.calls // 10)}")
        client.cypher("CREATE (:Person {k: -1})")
        start = time.perf_counter()
        client.cypher("RETURN 1 AS x")
        print(f"RETURN 1, new version  {(time.perf_counter() - start) * 1e3:,.3f} ms (one call)")


if __name__ == "__main__":
    main()
