"""Cypher reads (queries without writes, EXPLAIN, SHOW) run on the committed state the client
last published, without the writer mutex: they complete while a write holds the mutex, see every
commit that came before them on their thread, stop when cancelled, and under any mix of threads
see whole committed states only."""

import asyncio
import itertools
import os
import random
import threading
import uuid

from zelkra import Client

_names = itertools.count()

# A write that holds the writer mutex until it is cancelled: it stages a node, then walks a
# list that only the expression's own cancellation polling can stop.
ENDLESS_WRITE = ("CREATE (:Staged) WITH range(1, 1000000) AS r "
                 "RETURN reduce(a = 0, x IN r | a + reduce(b = 0, y IN r | b + y)) AS v")
ENDLESS_READ = ("WITH range(1, 1000000) AS r "
                "RETURN reduce(a = 0, x IN r | a + reduce(b = 0, y IN r | b + y)) AS v")

# Reads that must answer while the writer mutex is held, with their answers.
READS_UNDER_A_WRITE = [
    ("MATCH (p:P {i: 3}) RETURN p.i AS i", [{"i": 3}]),
    ("MATCH (p:P) RETURN count(p) AS c, sum(p.i) AS s", [{"c": 10, "s": 55}]),
    ("MATCH (n:Staged) RETURN count(n) AS c", [{"c": 0}]),
    ("EXPLAIN CREATE (:X)", None),
    ("SHOW INDEXES", [{"name": "index_P_i", "type": "RANGE", "entityType": "NODE",
                      "labelsOrTypes": ["P"], "properties": ["i"]}]),
    ("SHOW CONSTRAINTS", []),
]


def fresh_client():
    return Client(f"memory://readconc{next(_names)}")


def count(client, label):
    return client.cypher(f"MATCH (n:{label}) RETURN count(n) AS c").rows()[0]["c"]


def test_reads_answer_while_a_write_holds_the_writer_mutex():
    client = fresh_client()
    client.cypher("UNWIND range(1, 10) AS i CREATE (:P {i: i})")
    client.cypher("CREATE INDEX FOR (p:P) ON (p.i)")

    async def run():
        holder = client.acypher(ENDLESS_WRITE)
        try:
            await asyncio.sleep(0.2)  # the holder takes the writer mutex
            # A write made before the reads: it waits for the mutex until the holder ends.
            queued = client.acypher("CREATE (:Queued)")
            calls = [asyncio.to_thread(lambda q=q: client.cypher(q).rows())
                     for q, _ in READS_UNDER_A_WRITE]
            calls += [client.acypher(q) for q, _ in READS_UNDER_A_WRITE]
            # A read that waited for the mutex would wait for the holder's cancellation, below.
            answers = await asyncio.wait_for(asyncio.gather(*calls), timeout=60)
            unfinished = (holder.done(), queued.done())
        finally:
            holder.cancel()
        await queued
        return answers, unfinished

    answers, unfinished = asyncio.run(run())
    assert unfinished == (False, False)
    n = len(READS_UNDER_A_WRITE)
    for (query, expected), sync, asynchronous in zip(READS_UNDER_A_WRITE, answers[:n],
                                                     answers[n:]):
        assert asynchronous.rows() == sync, query
        if expected is None:
            assert sync and all(list(row) == ["plan"] for row in sync), query
        else:
            assert sync == expected, query
    # The cancelled holder left nothing; the write queued behind it ran once it ended.
    assert (count(client, "Staged"), count(client, "Queued")) == (0, 1)


def test_cancelled_reads_stop():
    client = fresh_client()
    # More endless reads than the bridge has threads: unless the cancelled ones stop, no later
    # acypher call finds a thread to run on.
    width = 2 * (os.cpu_count() or 1) + 1

    async def run():
        holder = client.acypher(ENDLESS_WRITE)
        reads = [client.acypher(ENDLESS_READ) for _ in range(width)]
        await asyncio.sleep(0.3)
        for read in reads:
            read.cancel()
        holder.cancel()
        after = await asyncio.wait_for(client.acypher("RETURN 1 AS x"), timeout=60)
        return reads, after

    reads, after = asyncio.run(run())
    assert all(read.cancelled() for read in reads)
    assert after.rows() == [{"x": 1}]
    assert count(client, "Staged") == 0


def test_a_read_sees_every_change_made_before_it_on_its_thread(tmp_path):
    uri = f"file://{tmp_path}?ns=g"
    state = {"client": Client(uri)}
    node = str(uuid.uuid4())

    def python_write():
        state["client"].upsert_node("A", node, {"k": 2})
        state["client"].commit()

    def reopen():
        del state["client"]
        state["client"] = Client(uri)

    # (change, query, expected rows) in order; each query runs right after its change.
    steps = [
        (lambda: state["client"].cypher("CREATE (:A {k: 1})"),
         "MATCH (a:A) RETURN count(a) AS c", [{"c": 1}]),
        (python_write, "MATCH (a:A) RETURN sum(a.k) AS s", [{"s": 3}]),
        (lambda: state["client"].flush(), "MATCH (a:A {k: 2}) RETURN count(a) AS c", [{"c": 1}]),
        (lambda: state["client"].cypher("CREATE INDEX FOR (a:A) ON (a.k)"),
         "SHOW INDEXES", [{"name": "index_A_k", "type": "RANGE", "entityType": "NODE",
                           "labelsOrTypes": ["A"], "properties": ["k"]}]),
        (lambda: state["client"].cypher("MATCH (a:A {k: 1}) SET a.k = 5"),
         "MATCH (a:A) WHERE a.k = 5 RETURN count(a) AS c", [{"c": 1}]),
        (lambda: state["client"].cypher("CREATE CONSTRAINT FOR (a:A) REQUIRE a.k IS UNIQUE"),
         "SHOW CONSTRAINTS", [{"name": "uniq_A_k", "type": "UNIQUENESS",
                               "entityType": "NODE", "labelsOrTypes": ["A"],
                               "properties": ["k"]}]),
        (lambda: state["client"].cypher("MATCH (a:A {k: 2}) DELETE a"),
         "MATCH (a:A) RETURN collect(a.k) AS ks", [{"ks": [5]}]),
        (reopen, "MATCH (a:A) RETURN collect(a.k) AS ks", [{"ks": [5]}]),
    ]

    async def read_async(query):
        return (await state["client"].acypher(query)).rows()

    for change, query, expected in steps:
        change()
        assert state["client"].cypher(query).rows() == expected, query
        assert asyncio.run(read_async(query)) == expected, query


def test_concurrent_reads_see_whole_committed_states_only():
    """Writer threads create and delete batches of nodes, one of them flushing now and then;
    every write also moves a counter, which numbers the committed states. Each read returns the counter and the batches it sees in one
    statement; the model replays the writes in counter order and must agree with every read."""
    client = fresh_client()
    client.cypher("CREATE (:Counter {v: 0})")
    writes = {}  # counter value -> (batch, size); size 0 for a delete
    reads = []  # (counter value, {batch: count})
    failures = []
    writers_done = threading.Event()
    read_query = ("MATCH (c:Counter) OPTIONAL MATCH (n:W) "
                  "RETURN c.v AS v, n.b AS b, count(n) AS k")

    def read_state(use_async=False):
        if use_async:
            async def one():
                return (await client.acypher(read_query)).rows()
            rows = asyncio.run(one())
        else:
            rows = client.cypher(read_query).rows()
        (v,) = {row["v"] for row in rows}
        return v, {row["b"]: row["k"] for row in rows if row["b"] is not None}

    def writer(name):
        rng = random.Random(name)
        mine = []
        try:
            for j in range(25):
                if mine and rng.random() < 0.3:
                    batch = mine.pop(rng.randrange(len(mine)))
                    rows = client.cypher(
                        "MATCH (c:Counter) SET c.v = c.v + 1 WITH c MATCH (n:W {b: $b}) "
                        "DELETE n RETURN c.v AS v, count(n) AS k", {"b": batch}).rows()
                    size = 0
                else:
                    batch, size = f"{name}-{j}", rng.randint(1, 300)
                    rows = client.cypher(
                        "MATCH (c:Counter) SET c.v = c.v + 1 WITH c UNWIND range(1, $k) AS i "
                        "CREATE (:W {b: $b, i: i}) RETURN c.v AS v, count(*) AS k",
                        {"b": batch, "k": size}).rows()
                    mine.append(batch)
                (row,) = rows
                writes[row["v"]] = (batch, size)
                if name == "w0" and j % 8 == 7:
                    client.flush()  # moves the state into tables without changing it
                # The thread's own write is visible to its next read.
                v, _ = read_state(use_async=j % 5 == 0)
                if v < row["v"]:
                    failures.append(f"{name} read state {v} after its write {row['v']}")
        except BaseException as e:  # noqa: BLE001 - reported by the test thread
            failures.append(repr(e))

    def reader(name):
        try:
            while not writers_done.is_set():
                reads.append(read_state(use_async=name == 0 and len(reads) % 7 == 0))
        except BaseException as e:  # noqa: BLE001 - reported by the test thread
            failures.append(repr(e))

    writer_threads = [threading.Thread(target=writer, args=(f"w{i}",)) for i in range(3)]
    reader_threads = [threading.Thread(target=reader, args=(i,)) for i in range(3)]
    for thread in writer_threads + reader_threads:
        thread.start()
    for thread in writer_threads:
        thread.join()
    writers_done.set()
    for thread in reader_threads:
        thread.join()
    reads.append(read_state())
    assert failures == []
    assert sorted(writes) == list(range(1, 76))
    model, states = {}, {0: {}}
    for v in sorted(writes):
        batch, size = writes[v]
        if size:
            model[batch] = size
        else:
            del model[batch]
        states[v] = dict(model)
    assert len(reads) > 1
    for v, seen in reads:
        assert seen == states[v], f"state {v}"
    assert reads[-1][0] == 75
