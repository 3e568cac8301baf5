"""Cypher reads beside writes: read latency while commits run, and concurrent acypher reads.

    python bench/cypher_concurrency.py [--nodes 200000] [--batches 5] [--batch-rows 100000]
                                       [--calls 8] [--uri memory://bench] [--no-flush]

Loads `nodes` Person nodes (a text key with a range index, an age) and flushes them into
tables unless --no-flush. Then:

(a) Four reader threads run Cypher reads, in turn a point match by key
    (MATCH (p:Person {key: $k}) RETURN p.age) and a small aggregate (count and sum of ten
    Person nodes matched by key), while one thread writes `batches` batches of `batch-rows`
    nodes, each one Cypher statement (UNWIND ... CREATE, staged and committed under the writer
    mutex). Prints p50, p99 and the worst latency of the reads made while a batch was being
    written, and the same figures for as long with no write running (the machine's own noise).
(b) `calls` acypher reads (a count over a filtered scan of every Person) awaited together on one
    event loop, against the same reads awaited one after another; prints both times and their
    ratio.

Prints figures and the load average; asserts only the reads' answers.
"""

import argparse
import asyncio
import os
import random
import threading
import time

import zelkra

POINT = "MATCH (p:Person {key: $k}) RETURN p.age AS age"
AGGREGATE = ("UNWIND $keys AS k MATCH (p:Person {key: k}) "
             "RETURN count(p) AS n, sum(p.age) AS s")
SCAN = "MATCH (p:Person) WHERE p.age > $a RETURN count(p) AS c"


def key(i):
    return f"person-{i:08d}"


def load(client, nodes, flush):
    start = time.perf_counter()
    client.cypher("CREATE INDEX FOR (p:Person) ON (p.key)")
    step = 100_000
    for lo in range(0, nodes, step):
        client.cypher("UNWIND range($lo, $hi) AS i "
                      "CREATE (:Person {key: 'person-' + right('0000000' + toString(i), 8), "
                      "age: i % 90})", {"lo": lo, "hi": min(nodes, lo + step) - 1})
    if flush:
        client.flush()
    print(f"loaded {nodes:,} Person nodes{' and flushed' if flush else ''} in "
          f"{time.perf_counter() - start:.1f} s", flush=True)


def summary(latencies):
    latencies = sorted(latencies)
    if not latencies:
        return "no reads"

    def ms(q):
        return latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1e3

    return (f"{len(latencies):,} reads: p50 {ms(0.5):.3f} ms, p99 {ms(0.99):.3f} ms, "
            f"max {latencies[-1] * 1e3:.3f} ms, {sum(1 for x in latencies if x > 5e-3)} over 5 ms")


def read_loop(client, nodes, seed, running, stop, out):
    """Alternates a point match and the aggregate until `stop`; keeps the latencies of the reads
    that started and ended while `running` was set."""
    rng = random.Random(seed)
    while not stop.is_set():
        i = rng.randrange(nodes)
        start = time.perf_counter()
        during = running.is_set()
        if len(out) % 2 == 0:
            rows = client.cypher(POINT, {"k": key(i)}).rows()
            assert rows == [{"age": i % 90}], rows
        else:
            picked = [rng.randrange(nodes) for _ in range(10)]
            rows = client.cypher(AGGREGATE, {"keys": [key(j) for j in picked]}).rows()
            assert rows == [{"n": 10, "s": sum(j % 90 for j in picked)}], rows
        elapsed = time.perf_counter() - start
        out.append((elapsed, during and running.is_set()))


def reads_during_commits(client, nodes, batches, batch_rows):
    running, stop = threading.Event(), threading.Event()
    results = [[] for _ in range(4)]
    readers = [threading.Thread(target=read_loop,
                                args=(client, nodes, i, running, stop, results[i]))
               for i in range(4)]
    for thread in readers:
        thread.start()
    time.sleep(0.2)
    write_seconds = []
    for b in range(batches):
        running.set()
        start = time.perf_counter()
        client.cypher("UNWIND range(1, $n) AS i CREATE (:Event {batch: $b, i: i})",
                      {"n": batch_rows, "b": b})
        write_seconds.append(time.perf_counter() - start)
        running.clear()
        time.sleep(0.05)
    stop.set()
    for thread in readers:
        thread.join()
    during = [t for out in results for t, flag in out if flag]
    print(f"(a) read latency while {batch_rows:,}-row batches are written and committed "
          f"({batches} batches, {sum(write_seconds) / batches:.2f} s each), four readers: "
          f"{summary(during)}", flush=True)

    # The control: the same reads for as long with no write running.
    running.set()
    stop.clear()
    control = [[] for _ in range(4)]
    readers = [threading.Thread(target=read_loop,
                                args=(client, nodes, i, running, stop, control[i]))
               for i in range(4)]
    for thread in readers:
        thread.start()
    time.sleep(sum(write_seconds))
    stop.set()
    for thread in readers:
        thread.join()
    alone = [t for out in control for t, flag in out if flag]
    print(f"    the same reads with no write running (as long): {summary(alone)}; "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)


def concurrent_acypher(client, calls):
    ages = [10 + i for i in range(calls)]

    async def together():
        return [r.rows() for r in await asyncio.gather(*(client.acypher(SCAN, {"a": a})
                                                        for a in ages))]

    async def in_turn():
        return [(await client.acypher(SCAN, {"a": a})).rows() for a in ages]

    asyncio.run(in_turn())  # warm the caches
    best_together = best_in_turn = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        serial = asyncio.run(in_turn())
        best_in_turn = min(best_in_turn, time.perf_counter() - start)
        start = time.perf_counter()
        parallel = asyncio.run(together())
        best_together = min(best_together, time.perf_counter() - start)
        assert parallel == serial
    print(f"(b) {calls} acypher reads together {best_together:.3f} s, one after another "
          f"{best_in_turn:.3f} s ({best_together / best_in_turn:.2f}x, best of 3); "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--batches", type=int, default=5)
    parser.add_argument("--batch-rows", type=int, default=100_000)
    parser.add_argument("--calls", type=int, default=8)
    parser.add_argument("--uri", default="memory://bench")
    parser.add_argument("--no-flush", action="store_true")
    args = parser.parse_args()
    client = zelkra.Client(args.uri)
    load(client, args.nodes, not args.no_flush)
    reads_during_commits(client, args.nodes, args.batches, args.batch_rows)
    concurrent_acypher(client, args.calls)


if __name__ == "__main__":
    main()
