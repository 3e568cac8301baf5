"""count(r) of one edge type from Python, over one flushed edge table and over two.

    python bench/edge_count_bench.py [--edges 110000] [--calls 200]

Writes `edges` edges of one type among 1,000 nodes, flushes them into one table and times
`MATCH ()-[r:T]->() RETURN count(r)` (answered from the table's statistics), then with 100
memtable edges on top (probed in the table), then after a second flush (two tables: decoded),
with a node count for reference. Prints the mean time per query in ms; asserts only the counts.
"""

import argparse
import tempfile
import time
import uuid

import zelkra

QUERY = "MATCH ()-[r:T]->() RETURN count(r) AS c"


def node(i):
    return str(uuid.UUID(int=(i * 7919) << 64 | i))


def mean_ms(client, query, calls, expected):
    assert client.cypher(query).rows()[0]["c"] == expected
    start = time.perf_counter()
    for _ in range(calls):
        client.cypher(query)
    return (time.perf_counter() - start) / calls * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--edges", type=int, default=110_000)
    parser.add_argument("--calls", type=int, default=200)
    args = parser.parse_args()
    nodes = [node(i) for i in range(1000)]
    with tempfile.TemporaryDirectory() as root:
        uri = f"file://{root}?ns=bench"
        client = zelkra.Client(uri)
        for n in nodes:
            client.upsert_node("P", n, {})
        for i in range(args.edges):
            client.upsert_edge("T", nodes[i % 1000], nodes[(i // 1000 + i * 7) % 1000], {"w": i})
        client.commit()
        client.flush()
        live = len({(i % 1000, (i // 1000 + i * 7) % 1000) for i in range(args.edges)})
        print(f"{live:,} live edges in one table")
        nodes_ms = mean_ms(client, "MATCH (n:P) RETURN count(n) AS c", args.calls, 1000)
        print(f"node count                   {nodes_ms:8.3f} ms")
        one = mean_ms(client, QUERY, args.calls, live)
        print(f"count(r), one table          {one:8.3f} ms")
        for i in range(100):
            client.upsert_edge("T", nodes[i], nodes[(i * 13 + 1) % 1000], {})
        client.commit()
        live = len({(i % 1000, (i // 1000 + i * 7) % 1000) for i in range(args.edges)}
                   | {(i, (i * 13 + 1) % 1000) for i in range(100)})
        probed = mean_ms(client, QUERY, args.calls, live)
        print(f"count(r), one table + 100    {probed:8.3f} ms")
        client.flush()
        decoded = mean_ms(client, QUERY, max(1, args.calls // 20), live)
        print(f"count(r), two tables         {decoded:8.3f} ms")


if __name__ == "__main__":
    main()
