"""Reads side by side: Zelkra against sqlite3 and duckdb on one generated graph.

    python bench/graph_side_by_side.py [--nodes 100000] [--edges 1000000] [--seconds 2]
                                       [--dir /tmp/graph_bench] [--skip-extras]
                                       [--unique-records] [--flushed | --flushed-only]

Generates `nodes` Person nodes of seven properties and `edges` KNOWS edges (deterministic), loads
them into Zelkra (file:// store, memtable), sqlite3 (WAL, synchronous=FULL, indexed) and duckdb,
then measures in one run, one thread: lookup_node and out_edges per second, scan_label_arrow rows
per second, and the resident memory of a fresh process after opening each database. Unless
--skip-extras, it also measures Zelkra alone: lookups per second against the number of commit
batches, a lookup's cost with a CPU-bound Python thread running, four reader threads against
one, and a read's latency while a 100,000-row commit runs. Prints figures and ratios; asserts
nothing about speed.

Edge records repeat: edge i's one property is `since` 2000 + i % 25, so 25 distinct payloads,
which the memtable may store once each. --unique-records also loads a second Zelkra namespace
whose edge i has `since` 2000 + i (a record of its own per edge, as real data mostly has) and
reports its resident memory after open too; the heap in use (glibc's count) is printed beside
each Zelkra figure, so that the allocator's slack shows apart from the live data.

With --flushed (or --flushed-only, which skips everything else) it then measures the reads of
tables: a second graph with power-law out-degrees (sources drawn with probability about
1 / (rank + 1), a few hubs and most nodes of degree 0 to 10, as bench/power_law_edge_tables.h)
and random UUID ids is loaded into Zelkra, given an index on `email`, flushed and closed;
sqlite3 (and duckdb) load the same rows with an index on email. Each database is then reopened
in a fresh process, which measures the first lookup after open, lookup_node, out_edges (of
uniformly drawn nodes), the indexed equality on email and scan_label_arrow, and digests the
answers of a sample of keys: every engine must give the same digest. When kuzu is installed
(bench/requirements.txt), the Person nodes are also loaded into kuzu, and its Arrow export of all
of them (`get_as_arrow`) is timed in a fresh process beside scan_label_arrow.

`generate_graph` is importable so that other benchmarks load the same data.
"""

import argparse
import hashlib
import json
import math
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import threading
import time
import uuid

PERSON_COLUMNS = ("name", "age", "city", "score", "active", "email", "joined")
CITIES = [f"city{i}" for i in range(200)]


def node_id(i):
    return str(uuid.UUID(int=i + 1))


def person(i):
    """The seven properties of Person i: every column has one kind (uniform)."""
    return {"name": f"person{i}", "age": 18 + i % 70, "city": CITIES[i % len(CITIES)],
            "score": (i % 1000) / 10.0, "active": i % 3 != 0, "email": f"p{i}@example.org",
            "joined": 1_500_000_000 + i}


def generate_graph(nodes, edges, chunk=100_000, seed=7, unique_records=False):
    """Yields ("nodes", rows) and ("edges", rows) chunks: rows are merge_nodes / merge_edges
    dicts (string UUID ids). Edge i leaves node i % nodes for a random other node; a pair
    drawn twice is kept once by every engine (edges are keyed by source and target). Edge i's
    `since` is 2000 + i % 25, or 2000 + i with `unique_records`."""
    for start in range(0, nodes, chunk):
        yield "nodes", [dict(id=node_id(i), **person(i))
                        for i in range(start, min(nodes, start + chunk))]
    rng = random.Random(seed)
    for start in range(0, edges, chunk):
        rows = []
        for i in range(start, min(edges, start + chunk)):
            src = i % nodes
            dst = (src + 1 + rng.randrange(nodes - 1)) % nodes
            since = 2000 + (i if unique_records else i % 25)
            rows.append({"src": node_id(src), "dst": node_id(dst), "since": since})
        yield "edges", rows


def rss_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def heap_in_use_mib():
    """Bytes of glibc's heap handed out and not freed (mallinfo2's uordblks + hblkhd), in MiB;
    nan where mallinfo2 is missing."""
    import ctypes

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
            "fordblks", "keepcost")]
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return float("nan")
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return (info.uordblks + info.hblkhd) / (1 << 20)


# ---- loading ----

def load_zelkra(uri, nodes, edges, unique_records=False):
    import zelkra
    client = zelkra.Client(uri)
    for kind, rows in generate_graph(nodes, edges, unique_records=unique_records):
        if kind == "nodes":
            client.merge_nodes("Person", rows)
        else:
            client.merge_edges("KNOWS", rows)
        client.commit()
    return client


SQLITE_SCHEMA = """
CREATE TABLE person (id TEXT PRIMARY KEY, name TEXT, age INTEGER, city TEXT, score REAL,
                     active INTEGER, email TEXT, joined INTEGER) WITHOUT ROWID;
CREATE TABLE knows (src TEXT, dst TEXT, since INTEGER, PRIMARY KEY (src, dst)) WITHOUT ROWID;
"""


def person_tuples(rows):
    return [(r["id"],) + tuple(r[c] for c in PERSON_COLUMNS) for r in rows]


def edge_tuples(rows):
    return [(r["src"], r["dst"], r["since"]) for r in rows]


def load_sqlite(path, nodes, edges):
    db = sqlite3.connect(path, check_same_thread=False)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.executescript(SQLITE_SCHEMA)
    for kind, rows in generate_graph(nodes, edges):
        if kind == "nodes":
            db.executemany("INSERT OR REPLACE INTO person VALUES (?,?,?,?,?,?,?,?)",
                           person_tuples(rows))
        else:
            db.executemany("INSERT OR REPLACE INTO knows VALUES (?,?,?)", edge_tuples(rows))
        db.commit()
    return db


def fill_duckdb(path, graph, distinct_edges):
    """A duckdb database at `path` holding the person and knows rows of `graph`, knows indexed
    by src; `distinct_edges` drops repeated rows within each chunk of edges."""
    import duckdb
    import pyarrow as pa
    db = duckdb.connect(path)
    db.execute("CREATE TABLE person (id VARCHAR PRIMARY KEY, name VARCHAR, age BIGINT, "
               "city VARCHAR, score DOUBLE, active BOOLEAN, email VARCHAR, joined BIGINT)")
    db.execute("CREATE TABLE knows (src VARCHAR, dst VARCHAR, since BIGINT)")
    distinct = "DISTINCT " if distinct_edges else ""
    for kind, rows in graph:
        chunk = pa.Table.from_pylist(rows)  # noqa: F841 (read by duckdb's replacement scan)
        if kind == "nodes":
            db.execute("INSERT INTO person SELECT id, name, age, city, score, active, email, "
                       "joined FROM chunk")
        else:
            db.execute(f"INSERT INTO knows SELECT {distinct}src, dst, since FROM chunk")
    db.execute("CREATE INDEX knows_src ON knows (src)")
    return db


def load_duckdb(path, nodes, edges):
    return fill_duckdb(path, generate_graph(nodes, edges), distinct_edges=True)


# ---- reads ----

def per_second(call, keys, seconds, windows=3, clock=time.perf_counter):
    """Calls `call(key)` over `keys` round robin for about `seconds`, in `windows` equal windows;
    the calls per second of the best window (the machine may be shared: the best window is the
    one least disturbed). `clock` measures the windows: wall-clock time, or the thread's CPU
    time (time.thread_time) for calls that run on the calling thread alone, which a loaded
    machine's waits for a core leave out."""
    best = 0.0
    count = 0
    for _ in range(windows):
        start_count = count
        start, start_clock = time.perf_counter(), clock()
        deadline = start + seconds / windows
        while time.perf_counter() < deadline:
            for _ in range(256):
                call(keys[count % len(keys)])
                count += 1
        best = max(best, (count - start_count) / (clock() - start_clock))
    return best


def best_of(runs, work):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        work()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def read_figures(name, lookup, out_edges, scan, nodes, seconds):
    rng = random.Random(11)
    keys = [node_id(rng.randrange(nodes)) for _ in range(20_000)]
    figures = {"lookup_node/s": per_second(lookup, keys, seconds),
               "out_edges/s": per_second(out_edges, keys, seconds)}
    figures["scan rows/s"] = nodes / best_of(3, scan)
    print(f"  {name:8s} " + "  ".join(f"{k} {v:,.0f}" for k, v in figures.items()), flush=True)
    return figures


def zelkra_reads(client, nodes, seconds):
    def scan():
        table = client.scan_label_arrow("Person")
        assert table.num_rows == nodes
    return read_figures("zelkra", lambda k: client.lookup_node("Person", k),
                        lambda k: client.out_edges("KNOWS", k), scan, nodes, seconds)


def sqlite_reads(db, nodes, seconds):
    lookup = "SELECT * FROM person WHERE id = ?"
    edges = "SELECT src, dst, since FROM knows WHERE src = ?"

    def scan():
        assert len(db.execute("SELECT * FROM person").fetchall()) == nodes
    return read_figures("sqlite3", lambda k: db.execute(lookup, (k,)).fetchone(),
                        lambda k: db.execute(edges, (k,)).fetchall(), scan, nodes, seconds)


def duckdb_reads(db, nodes, seconds):
    lookup = "SELECT * FROM person WHERE id = ?"
    edges = "SELECT src, dst, since FROM knows WHERE src = ?"

    def scan():
        assert db.execute("SELECT * FROM person").to_arrow_table().num_rows == nodes
    # duckdb's point reads are slow: a shorter run gives the same rate.
    return read_figures("duckdb", lambda k: db.execute(lookup, [k]).fetchone(),
                        lambda k: db.execute(edges, [k]).fetchall(), scan, nodes,
                        max(0.5, seconds / 4))


OPEN_SNIPPETS = {
    "zelkra": "import zelkra; db = zelkra.Client({uri!r})",
    "sqlite3": "import sqlite3; db = sqlite3.connect({path!r}); "
               "db.execute('SELECT count(*) FROM person').fetchone()",
    "duckdb": "import duckdb; db = duckdb.connect({path!r}); "
              "db.execute('SELECT count(*) FROM person').fetchone()",
}


def memory_after_open(engine, **where):
    """Resident MiB of a fresh interpreter after it opened the database (the interpreter and
    the engine's module included), and the MiB of its heap in use."""
    code = (OPEN_SNIPPETS[engine].format(**where) + "\n"
            "import sys; sys.path.insert(0, {here!r}); import graph_side_by_side as g; "
            "print(g.rss_mib(), g.heap_in_use_mib())").format(
                here=os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True)
    rss, heap = out.stdout.strip().splitlines()[-1].split()
    return float(rss), float(heap)


def rss_after_open(engine, **where):
    return memory_after_open(engine, **where)[0]


# ---- Zelkra alone ----

BATCH_CASES = (1, 200, 2000)


def lookups_after_batches(batches, seconds, total=20_000):
    """lookup_node per second over `total` nodes committed in `batches` commits."""
    import zelkra
    client = zelkra.Client(f"memory://batches{batches}")
    per = total // batches
    for b in range(batches):
        client.merge_nodes("Person", [dict(id=node_id(i), **person(i))
                                      for i in range(b * per, (b + 1) * per)])
        client.commit()
    rng = random.Random(3)
    keys = [node_id(rng.randrange(total)) for _ in range(20_000)]
    # A lookup of the memtable runs on this thread with the interpreter lock held: its CPU time
    # is its cost, whatever else the machine runs.
    return per_second(lambda k: client.lookup_node("Person", k), keys, seconds,
                      clock=time.thread_time)


def lookups_by_batches(seconds, total=20_000, rounds=3):
    """Each case runs in a fresh process, so that no case meets the process-wide node cache (or
    the heap) as another case left it. The cases take turns over `rounds` rounds, in alternating
    order, and each keeps its best round: one process per case run once, one after another, gave
    ratios off by 2x on a loaded machine; the rates count the thread's CPU time, not the wall
    clock. Measured with the node cache (repeated lookups are cache hits) and without it (every
    lookup descends the memtable and decodes the record)."""
    print(f"lookups per CPU second of {total:,} nodes by commit batches (memory://, a process "
          f"each, {rounds} rounds)")
    for cache in ("on", "off"):
        env = dict(os.environ, ZELKRA_NODE_CACHE="1" if cache == "on" else "0")
        rates = dict.fromkeys(BATCH_CASES, 0.0)
        for r in range(rounds):
            for batches in (BATCH_CASES if r % 2 == 0 else BATCH_CASES[::-1]):
                out = subprocess.run([sys.executable, os.path.abspath(__file__),
                                      "--batches-probe", str(batches),
                                      "--seconds", str(seconds / rounds)],
                                     check=True, capture_output=True, text=True, env=env)
                rates[batches] = max(rates[batches], float(out.stdout.strip().splitlines()[-1]))
        one = rates[BATCH_CASES[0]]
        print(f"  node cache {cache:3s} " + "  ".join(
            f"{b:5d} batches {r:,.0f}/s ({r / one:.2f}x)" for b, r in rates.items())
            + f"; load average {os.getloadavg()[0]:.1f}", flush=True)


def busy_python_thread(stop):
    x = 0
    while not stop.is_set():
        x += 1


def lookup_micros(client, keys, runs=3):
    """Microseconds per lookup_node over `keys`, the best of `runs` passes over a third each."""
    best = float("inf")
    part = len(keys) // runs
    for r in range(runs):
        chunk = keys[r * part:(r + 1) * part]
        start = time.perf_counter()
        for k in chunk:
            client.lookup_node("Person", k)
        best = min(best, (time.perf_counter() - start) / len(chunk) * 1e6)
    return best


def gil_and_threads(client, nodes, seconds):
    rng = random.Random(5)
    keys = [node_id(rng.randrange(nodes)) for _ in range(20_000)]
    # Both runs read keys that no earlier read cached.
    alone = lookup_micros(client, keys[:3000])
    stop = threading.Event()
    busy = threading.Thread(target=busy_python_thread, args=(stop,))
    busy.start()
    try:
        contended = lookup_micros(client, keys[3000:6000])
    finally:
        stop.set()
        busy.join()
    print(f"lookup_node alone {alone:.1f} us, with a CPU-bound Python thread {contended:.1f} us "
          f"({contended / alone:.2f}x)")

    def reader(keys_part, out, slot, window):
        out[slot] = per_second(lambda k: client.lookup_node("Person", k), keys_part, window,
                               windows=1)

    # One thread, then four on the same keys, in three rounds; the best round of each.
    one = four = 0.0
    for _ in range(3):
        alone_rate = [0.0]
        reader(keys, alone_rate, 0, seconds / 3)
        rates = [0.0] * 4
        threads = [threading.Thread(target=reader, args=(keys[i::4], rates, i, seconds / 3))
                   for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        one, four = max(one, alone_rate[0]), max(four, sum(rates))
    print(f"lookup_node one thread {one:,.0f}/s, four threads {four:,.0f}/s "
          f"({four / one:.2f}x)", flush=True)


def latency_during_commit(uri, nodes):
    import zelkra
    client = zelkra.Client(uri)
    rng = random.Random(9)
    keys = [node_id(rng.randrange(nodes)) for _ in range(1000)]
    extra = [dict(id=node_id(nodes + i), **person(nodes + i)) for i in range(100_000)]
    client.merge_nodes("Person", extra)
    done = threading.Event()
    commit_seconds = []

    def commit():
        start = time.perf_counter()
        client.commit()
        commit_seconds.append(time.perf_counter() - start)
        done.set()

    def read_until(stop):
        latencies = []
        while not stop():
            start = time.perf_counter()
            client.lookup_node("Person", keys[len(latencies) % len(keys)])
            latencies.append(time.perf_counter() - start)
        return sorted(latencies)

    def summary(latencies):
        def ms(q):
            return latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1e3
        return (f"{len(latencies):,} reads: p50 {ms(0.5):.3f} ms, p99 {ms(0.99):.3f} ms, "
                f"p99.9 {ms(0.999):.3f} ms, worst {latencies[-1] * 1e3:.3f} ms, "
                f"{sum(1 for x in latencies if x > 1e-3)} over 1 ms")

    committer = threading.Thread(target=commit)
    committer.start()
    during = read_until(done.is_set)
    committer.join()
    print(f"read latency during a 100,000-row commit ({commit_seconds[0]:.2f} s, "
          f"{uri.split(':')[0]}), {summary(during)}", flush=True)
    # The control: the same reads for as long with no commit running. On a busy machine the
    # scheduler alone parks a thread for a tick or more now and then; reads over 1 ms that
    # show here as often are not the commit's doing.
    until = time.perf_counter() + commit_seconds[0]
    alone = read_until(lambda: time.perf_counter() >= until)
    print(f"read latency with no commit running (as long), {summary(alone)}; "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)


# ---- flushed and reopened ----

def power_law_ids(nodes, seed=17):
    rng = random.Random(seed)
    return [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(nodes)]


def power_law_degrees(nodes, edges, seed=19):
    """Out-degree per node: `edges` sources drawn by rank with probability about 1 / (rank + 1),
    ranks scattered over the nodes; a degree is capped at `nodes` (targets are distinct)."""
    rng = random.Random(seed)
    degrees = [0] * nodes
    log_n = math.log(nodes + 1.0)
    for _ in range(edges):
        rank = min(nodes - 1, int(math.exp(rng.random() * log_n)) - 1)
        degrees[(rank * 2654435761) % nodes] += 1
    return [min(d, nodes) for d in degrees]


def power_law_person(i, ids):
    row = person(i)
    row["name"] = f"person{i}"
    return dict(id=ids[i], **row)


def generate_power_law_graph(ids, degrees, chunk=100_000, seed=23):
    """("nodes", rows) and ("edges", rows) chunks of the power-law graph; a node's targets are
    distinct and uniform, edge k's `since` is 2000 + k (a record of its own per edge)."""
    nodes = len(ids)
    for start in range(0, nodes, chunk):
        yield "nodes", [power_law_person(i, ids) for i in range(start, min(nodes, start + chunk))]
    rng = random.Random(seed)
    rows = []
    k = 0
    for src in range(nodes):
        if degrees[src] == 0:
            continue
        for dst in rng.sample(range(nodes), degrees[src]):
            rows.append({"src": ids[src], "dst": ids[dst], "since": 2000 + k})
            k += 1
        if len(rows) >= chunk:
            yield "edges", rows
            rows = []
    if rows:
        yield "edges", rows


def load_flushed_zelkra(uri, graph):
    import zelkra
    client = zelkra.Client(uri)
    start = time.perf_counter()
    for kind, rows in graph:
        if kind == "nodes":
            client.merge_nodes("Person", rows)
        else:
            client.merge_edges("KNOWS", rows)
        client.commit()
    client.cypher("CREATE INDEX FOR (n:Person) ON (n.email)")
    loaded = time.perf_counter() - start
    start = time.perf_counter()
    client.flush()
    flushed = time.perf_counter() - start
    print(f"  zelkra   loaded in {loaded:.1f} s, flushed in {flushed:.1f} s", flush=True)
    del client


def load_flushed_sqlite(path, graph):
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.executescript(SQLITE_SCHEMA)
    start = time.perf_counter()
    for kind, rows in graph:
        if kind == "nodes":
            db.executemany("INSERT OR REPLACE INTO person VALUES (?,?,?,?,?,?,?,?)",
                           person_tuples(rows))
        else:
            db.executemany("INSERT OR REPLACE INTO knows VALUES (?,?,?)", edge_tuples(rows))
        db.commit()
    db.execute("CREATE INDEX person_email ON person (email)")
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    print(f"  sqlite3  loaded in {time.perf_counter() - start:.1f} s", flush=True)


def load_flushed_duckdb(path, graph):
    start = time.perf_counter()
    db = fill_duckdb(path, graph, distinct_edges=False)
    db.execute("CREATE INDEX person_email ON person (email)")
    db.close()
    print(f"  duckdb   loaded in {time.perf_counter() - start:.1f} s", flush=True)


KUZU_PERSON = ("CREATE NODE TABLE Person(id STRING, name STRING, age INT64, city STRING, "
               "score DOUBLE, active BOOLEAN, email STRING, joined INT64, PRIMARY KEY(id))")
KUZU_SCAN = ("MATCH (p:Person) RETURN p.id, p.name, p.age, p.city, p.score, p.active, p.email, "
             "p.joined")


def load_flushed_kuzu(path, graph):
    """The Person nodes of `graph` in a kuzu database (only its Arrow export is measured)."""
    import kuzu
    import pyarrow as pa
    start = time.perf_counter()
    db = kuzu.Database(path)
    conn = kuzu.Connection(db)
    conn.execute(KUZU_PERSON)
    for kind, rows in graph:
        if kind == "nodes":
            chunk = pa.Table.from_pylist(rows)  # noqa: F841 (read by kuzu's COPY)
            conn.execute("COPY Person FROM chunk")
    del conn, db
    print(f"  kuzu     loaded in {time.perf_counter() - start:.1f} s (nodes only)", flush=True)


def kuzu_scan_seconds(path, nodes):
    """Seconds of kuzu's Arrow export of every Person node (the best of three), opened here."""
    import kuzu
    db = kuzu.Database(path, read_only=True)
    conn = kuzu.Connection(db)

    def scan():
        assert conn.execute(KUZU_SCAN).get_as_arrow().num_rows == nodes
    return best_of(3, scan)


def answers_digest(lookup, out_edges, by_email, keys, emails):
    """One digest of the answers for `keys` and `emails`: each node's seven properties, each
    node's (dst, since) pairs in order and the id found by each email."""
    digest = hashlib.sha256()
    for k in keys:
        digest.update(repr(lookup(k)).encode())
        digest.update(repr(sorted(out_edges(k))).encode())
    for e in emails:
        digest.update(repr(by_email(e)).encode())
    return digest.hexdigest()[:16]


def flushed_locations(directory):
    return {"zelkra": "file://" + os.path.join(directory, "zelkra") + "?ns=flushed",
            "sqlite3": os.path.join(directory, "sql", "graph.sqlite"),
            "duckdb": os.path.join(directory, "sql", "graph.duckdb"),
            "kuzu": os.path.join(directory, "sql", "graph.kuzu")}


def flushed_engine(engine, directory, nodes):
    """Opens one database of `directory` in this (fresh) process and returns its figures."""
    where = flushed_locations(directory)[engine]
    with open(os.path.join(directory, "keys.json")) as f:
        sample = json.load(f)
    keys, emails, check = sample["keys"], sample["emails"], sample["check"]
    # The engine's module is imported before the clock starts: "open" is the database's alone.
    if engine == "zelkra":
        import zelkra
    elif engine == "duckdb":
        import duckdb
    start = time.perf_counter()
    if engine == "zelkra":
        db = zelkra.Client(where)

        def lookup(k):
            return db.lookup_node("Person", k)

        def out_edges(k):
            return db.out_edges("KNOWS", k)

        def by_email(e):
            return db.cypher("MATCH (p:Person {email: $e}) RETURN id(p) AS id", {"e": e}).rows()

        def scan():
            assert db.scan_label_arrow("Person").num_rows == nodes

        def node_answer(k):
            n = lookup(k)
            return None if n is None else tuple(n["properties"][c] for c in PERSON_COLUMNS)

        def edge_answer(k):
            return [(e["dst"], e["properties"]["since"]) for e in out_edges(k)]

        def email_answer(e):
            return [r["id"] if isinstance(r, dict) else r[0] for r in by_email(e)]
    elif engine == "sqlite3":
        db = sqlite3.connect(where)
        db.execute("SELECT count(*) FROM person").fetchone()
        lookup_sql = "SELECT * FROM person WHERE id = ?"
        edges_sql = "SELECT src, dst, since FROM knows WHERE src = ?"
        email_sql = "SELECT id FROM person WHERE email = ?"

        def lookup(k):
            return db.execute(lookup_sql, (k,)).fetchone()

        def out_edges(k):
            return db.execute(edges_sql, (k,)).fetchall()

        def by_email(e):
            return db.execute(email_sql, (e,)).fetchall()

        def scan():
            assert len(db.execute("SELECT * FROM person").fetchall()) == nodes

        def node_answer(k):
            row = lookup(k)
            return None if row is None else tuple(
                bool(v) if c == "active" else v for c, v in zip(PERSON_COLUMNS, row[1:]))

        def edge_answer(k):
            return [(r[1], r[2]) for r in out_edges(k)]

        def email_answer(e):
            return [r["id"] if isinstance(r, dict) else r[0] for r in by_email(e)]
    else:
        db = duckdb.connect(where, read_only=True)
        db.execute("SELECT count(*) FROM person").fetchone()

        def lookup(k):
            return db.execute("SELECT * FROM person WHERE id = ?", [k]).fetchone()

        def out_edges(k):
            return db.execute("SELECT src, dst, since FROM knows WHERE src = ?", [k]).fetchall()

        def by_email(e):
            return db.execute("SELECT id FROM person WHERE email = ?", [e]).fetchall()

        def scan():
            assert db.execute("SELECT * FROM person").to_arrow_table().num_rows == nodes

        def node_answer(k):
            row = lookup(k)
            return None if row is None else tuple(row[1:])

        def edge_answer(k):
            return [(r[1], r[2]) for r in out_edges(k)]

        def email_answer(e):
            return [r["id"] if isinstance(r, dict) else r[0] for r in by_email(e)]
    opened = time.perf_counter() - start
    start = time.perf_counter()
    lookup(keys[0])
    first = time.perf_counter() - start
    digest = answers_digest(node_answer, edge_answer, email_answer, check, emails[:len(check)])
    # duckdb's point reads are slow: a shorter run gives the same rate.
    seconds = sample["seconds"] if engine != "duckdb" else max(0.5, sample["seconds"] / 4)
    return {"open ms": opened * 1e3, "first lookup ms": first * 1e3,
            "lookup_node/s": per_second(lookup, keys, seconds),
            "out_edges/s": per_second(out_edges, keys, seconds),
            "email equality/s": per_second(by_email, emails, seconds),
            "scan_label_arrow s": best_of(3, scan), "digest": digest}


def flushed_phase(directory, nodes, edges, seconds, duckdb_too):
    """The reads of flushed tables, each database reopened in a fresh process."""
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(os.path.join(directory, "zelkra"))
    os.makedirs(os.path.join(directory, "sql"))
    where = flushed_locations(directory)
    start = time.perf_counter()
    ids = power_law_ids(nodes)
    degrees = power_law_degrees(nodes, edges)
    print(f"\nflushed and reopened: {nodes:,} Person nodes (random UUIDs, index on email), "
          f"{sum(degrees):,} KNOWS edges, power-law out-degrees (max {max(degrees):,}, "
          f"{sum(1 for d in degrees if d == 0) / nodes:.0%} of nodes without any); generated "
          f"in {time.perf_counter() - start:.1f} s", flush=True)
    rng = random.Random(29)
    keys = [ids[rng.randrange(nodes)] for _ in range(20_000)]
    emails = [person(rng.randrange(nodes))["email"] for _ in range(20_000)]
    with open(os.path.join(directory, "keys.json"), "w") as f:
        json.dump({"keys": keys, "emails": emails, "check": keys[:300], "seconds": seconds}, f)
    engines = ["zelkra", "sqlite3"] + (["duckdb"] if duckdb_too else [])
    loaders = {"zelkra": load_flushed_zelkra, "sqlite3": load_flushed_sqlite,
               "duckdb": load_flushed_duckdb}
    for engine in engines:
        loaders[engine](where[engine], generate_power_law_graph(ids, degrees))
    try:
        import kuzu  # noqa: F401
        load_flushed_kuzu(where["kuzu"], generate_power_law_graph(ids, degrees))
        kuzu_too = True
    except ImportError:
        kuzu_too = False
    del ids, degrees
    figures = {}
    for engine in engines:
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--flushed-probe",
                              engine, "--dir", directory, "--nodes", str(nodes)],
                             capture_output=True, text=True)
        if out.returncode != 0:
            sys.exit(f"{engine} probe failed:\n{out.stderr}")
        figures[engine] = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"  {engine:8s} " + "  ".join(
            f"{k} {v:,.1f}" if isinstance(v, float) else f"{k} {v}"
            for k, v in figures[engine].items()), flush=True)
    digests = {e: figures[e].pop("digest") for e in engines}
    same = len(set(digests.values())) == 1
    print(f"  answers of {300} keys and emails: "
          + ("the same in every engine" if same else f"DIFFER {digests}"))
    columns = engines[1:]
    print("\n| read (flushed, reopened) | " + " | ".join(engines) + " | "
          + " | ".join(f"zelkra/{e}" for e in columns) + " |")
    print("|---" * (len(engines) + len(columns) + 1) + "|")
    for key in figures["zelkra"]:
        values = [figures[e][key] for e in engines]
        # Times: lower is better, so the ratio is theirs over ours.
        lower = key.endswith(" s") or key.endswith(" ms")
        ratios = [(v / values[0] if lower else values[0] / v) if v else float("nan")
                  for v in values[1:]]
        print(f"| {key} | " + " | ".join(f"{v:,.2f}" if v < 100 else f"{v:,.0f}"
                                         for v in values)
              + " | " + " | ".join(f"{r:.2f}x" for r in ratios) + " |")
    print("(ratios: how many times Zelkra's figure is better; above 1 is faster)")
    if kuzu_too:
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--kuzu-scan-probe",
                              "--dir", directory, "--nodes", str(nodes)],
                             capture_output=True, text=True)
        if out.returncode != 0:
            sys.exit(f"kuzu probe failed:\n{out.stderr}")
        kuzu_s = float(out.stdout.strip().splitlines()[-1])
        ours = figures["zelkra"]["scan_label_arrow s"]
        print(f"scan_label_arrow {ours:.2f} s against kuzu's get_as_arrow {kuzu_s:.2f} s "
              f"({kuzu_s / ours:.2f}x; above 1 is faster)")
    return same


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--dir", default="/tmp/graph_side_by_side")
    parser.add_argument("--skip-extras", action="store_true")
    parser.add_argument("--unique-records", action="store_true")
    parser.add_argument("--flushed", action="store_true")
    parser.add_argument("--flushed-only", action="store_true")
    parser.add_argument("--batches-probe", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--flushed-probe", help=argparse.SUPPRESS)
    parser.add_argument("--kuzu-scan-probe", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.batches_probe:
        print(lookups_after_batches(args.batches_probe, args.seconds))
        return
    if args.kuzu_scan_probe:
        print(kuzu_scan_seconds(flushed_locations(args.dir)["kuzu"], args.nodes))
        return
    if args.flushed_probe:
        print(json.dumps(flushed_engine(args.flushed_probe, args.dir, args.nodes)))
        return
    try:
        import duckdb  # noqa: F401
        duckdb_too = True
    except ImportError:
        duckdb_too = False
    if args.flushed_only:
        flushed_phase(args.dir + "_flushed", args.nodes, args.edges, args.seconds, duckdb_too)
        return

    shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(os.path.join(args.dir, "zelkra"))
    uri = "file://" + os.path.join(args.dir, "zelkra") + "?ns=graph"
    sqlite_path = os.path.join(args.dir, "graph.sqlite")
    duckdb_path = os.path.join(args.dir, "graph.duckdb")
    print(f"graph: {args.nodes:,} Person nodes (7 properties), {args.edges:,} KNOWS edges")

    figures = {}
    for name, load, reads, where in (
            ("zelkra", load_zelkra, zelkra_reads, uri),
            ("sqlite3", load_sqlite, sqlite_reads, sqlite_path),
            ("duckdb", load_duckdb, duckdb_reads, duckdb_path)):
        start = time.perf_counter()
        db = load(where, args.nodes, args.edges)
        print(f"  {name:8s} loaded in {time.perf_counter() - start:.1f} s", flush=True)
        figures[name] = reads(db, args.nodes, args.seconds)
        db.close() if name != "zelkra" else None
        del db

    figures["zelkra"]["RSS MiB"], heap = memory_after_open("zelkra", uri=uri)
    print(f"  zelkra   after open: RSS {figures['zelkra']['RSS MiB']:,.0f} MiB, heap in use "
          f"{heap:,.0f} MiB")
    if args.unique_records:
        unique_uri = "file://" + os.path.join(args.dir, "zelkra") + "?ns=unique"
        start = time.perf_counter()
        load_zelkra(unique_uri, args.nodes, args.edges, unique_records=True)  # dropped at once
        rss, heap = memory_after_open("zelkra", uri=unique_uri)
        print(f"  zelkra   unique edge records loaded in {time.perf_counter() - start:.1f} s; "
              f"after open: RSS {rss:,.0f} MiB, heap in use {heap:,.0f} MiB", flush=True)
    figures["sqlite3"]["RSS MiB"] = rss_after_open("sqlite3", path=sqlite_path)
    figures["duckdb"]["RSS MiB"] = rss_after_open("duckdb", path=duckdb_path)

    print("\n| read | zelkra | sqlite3 | duckdb | zelkra/sqlite3 | zelkra/duckdb |")
    print("|---|---|---|---|---|---|")
    for key in figures["zelkra"]:
        z, s, d = (figures[e][key] for e in ("zelkra", "sqlite3", "duckdb"))
        print(f"| {key} | {z:,.0f} | {s:,.0f} | {d:,.0f} | {z / s:.2f} | {z / d:.2f} |")

    if args.flushed:
        flushed_phase(args.dir + "_flushed", args.nodes, args.edges, args.seconds, duckdb_too)
    if args.skip_extras:
        return
    print()
    lookups_by_batches(args.seconds)
    import zelkra
    client = zelkra.Client(uri)
    gil_and_threads(client, args.nodes, args.seconds)
    del client
    latency_during_commit(uri, args.nodes)


if __name__ == "__main__":
    main()
