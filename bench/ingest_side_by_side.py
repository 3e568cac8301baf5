"""Writes side by side: Zelkra (file:// store), sqlite3 (WAL, synchronous=FULL) and duckdb.

    python bench/ingest_side_by_side.py [--nodes 1000000] [--edges 5000000] [--batch 10000]
                                        [--commits 10000] [--dir /tmp/ingest_bench]
                                        [--phases ingest,reopen,commits] [--keep]

For each system, in a fresh process of its own:
  ingest   `nodes` Person nodes with 7 properties, then `edges` KNOWS edges, in batches of
           `batch` rows with a commit after each; rows/s of each, peak RSS of the process;
           then the close (Zelkra: the client's destructor) is timed.
  reopen   a new process opens the same database and reads one row; the open is timed and the
           process's peak RSS noted.
  commits  `commits` one-row commits into a fresh database: p50 of all, and the medians of the
           first and last 1,000 (the drift).
The fdatasync p50 of the disk under --dir is measured first (4 KiB overwrite + fdatasync), and
the p50 of three durable creates of a new file one after another (create, write 200 bytes,
fsync the file, fsync its directory), the floor of a commit that creates a WAL segment, a
manifest body and a pointer, each durable before the next is named.
--phases runs only the phases named; --keep leaves each system's data in place, so that a later
`--phases reopen` times the open of the same ingested database again.
Rows are generated outside the timed sections. Prints figures and ratios; asserts nothing.
"""

import argparse
import gc
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import time
import uuid

SYSTEMS = ("zelkra", "sqlite3", "duckdb")


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def node_id(i):
    return str(uuid.UUID(int=(i + 1) * 0x9E3779B97F4A7C15 % (1 << 128)))


def node_batches(count, batch):
    for start in range(0, count, batch):
        ids = [node_id(i) for i in range(start, min(count, start + batch))]
        cols = {
            "id": ids,
            "name": [f"person{start + k}" for k in range(len(ids))],
            "age": [(start + k) % 90 for k in range(len(ids))],
            "email": [f"p{start + k}@example.org" for k in range(len(ids))],
            "city": [f"city{(start + k) % 500}" for k in range(len(ids))],
            "score": [(start + k) / 7.0 for k in range(len(ids))],
            "active": [(start + k) % 3 == 0 for k in range(len(ids))],
            "joined": [1_600_000_000 + start + k for k in range(len(ids))],
        }
        yield cols


def edge_batches(nodes, count, batch, seed=7):
    rng = random.Random(seed)
    for start in range(0, count, batch):
        n = min(count, start + batch) - start
        # src walks the nodes in order, dst is random: (src, dst) pairs stay distinct.
        src = [node_id((start + k) % nodes) for k in range(n)]
        dst = [node_id(rng.randrange(nodes)) for _ in range(n)]
        yield {"src": src, "dst": dst, "since": [2000 + (start + k) % 25 for k in range(n)]}


def rows_of(cols):
    keys = list(cols)
    return [dict(zip(keys, values)) for values in zip(*cols.values())]


def tuples_of(cols):
    return list(zip(*cols.values()))


# ---- one system per process ----

class Zelkra:
    def __init__(self, path):
        import zelkra
        self.client = zelkra.Client(f"file://{path}?ns=bench")

    @staticmethod
    def prepare_nodes(cols):
        return rows_of(cols)

    @staticmethod
    def prepare_edges(cols):
        return rows_of(cols)

    def write_nodes(self, rows):
        self.client.merge_nodes("Person", rows)
        self.client.commit()

    def write_edges(self, rows):
        self.client.merge_edges("KNOWS", rows)
        self.client.commit()

    def read_one(self, any_id):
        assert self.client.lookup_node("Person", any_id) is not None

    def close(self):
        del self.client
        gc.collect()


class Sqlite:
    def __init__(self, path, create=False):
        import sqlite3
        self.db = sqlite3.connect(os.path.join(path, "bench.db"), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        if create:
            self.db.execute("CREATE TABLE person (id TEXT PRIMARY KEY, name TEXT, age INT, "
                            "email TEXT, city TEXT, score REAL, active INT, joined INT)")
            self.db.execute("CREATE TABLE knows (src TEXT, dst TEXT, since INT, "
                            "PRIMARY KEY (src, dst))")

    prepare_nodes = staticmethod(tuples_of)
    prepare_edges = staticmethod(tuples_of)

    def write_nodes(self, rows):
        self.db.execute("BEGIN")
        self.db.executemany("INSERT OR REPLACE INTO person VALUES (?,?,?,?,?,?,?,?)", rows)
        self.db.execute("COMMIT")

    def write_edges(self, rows):
        self.db.execute("BEGIN")
        self.db.executemany("INSERT OR REPLACE INTO knows VALUES (?,?,?)", rows)
        self.db.execute("COMMIT")

    def read_one(self, any_id):
        assert self.db.execute("SELECT 1 FROM person WHERE id = ?", (any_id,)).fetchone()

    def close(self):
        self.db.close()


class Duck:
    def __init__(self, path, create=False):
        import duckdb
        self.db = duckdb.connect(os.path.join(path, "bench.duckdb"))
        if create:
            self.db.execute("CREATE TABLE person (id VARCHAR PRIMARY KEY, name VARCHAR, age INT, "
                            "email VARCHAR, city VARCHAR, score DOUBLE, active BOOLEAN, "
                            "joined BIGINT)")
            self.db.execute("CREATE TABLE knows (src VARCHAR, dst VARCHAR, since INT, "
                            "PRIMARY KEY (src, dst))")

    @staticmethod
    def prepare_nodes(cols):
        import pyarrow as pa
        return pa.table(cols)

    prepare_edges = prepare_nodes

    def write(self, table, name):
        self.db.execute("BEGIN")
        self.db.register("batch", table)
        self.db.execute(f"INSERT OR REPLACE INTO {name} SELECT * FROM batch")
        self.db.unregister("batch")
        self.db.execute("COMMIT")

    def write_nodes(self, table):
        self.write(table, "person")

    def write_edges(self, table):
        self.write(table, "knows")

    def read_one(self, any_id):
        assert self.db.execute("SELECT 1 FROM person WHERE id = ?", [any_id]).fetchone()

    def close(self):
        self.db.close()


def make(system, path, create):
    if system == "zelkra":
        return Zelkra(path)
    return (Sqlite if system == "sqlite3" else Duck)(path, create=create)


def timed_writes(db, batches, prepare, write):
    rows = 0
    elapsed = 0.0
    for cols in batches:
        prepared = prepare(cols)
        start = time.perf_counter()
        write(prepared)
        elapsed += time.perf_counter() - start
        rows += len(next(iter(cols.values())))
    return rows / elapsed if rows else None


def phase_ingest(system, path, args):
    db = make(system, path, create=True)
    out = {}
    out["node_rows_s"] = timed_writes(db, node_batches(args.nodes, args.batch), db.prepare_nodes,
                                      db.write_nodes)
    out["edge_rows_s"] = timed_writes(db, edge_batches(args.nodes, args.edges, args.batch),
                                      db.prepare_edges, db.write_edges)
    # A phase given no rows (--edges 0) has no rate; the table leaves its line out.
    out = {key: value for key, value in out.items() if value is not None}
    out["ingest_rss_mib"] = peak_rss_mib()
    start = time.perf_counter()
    db.close()
    out["close_s"] = time.perf_counter() - start
    return out


def phase_reopen(system, path, args):
    start = time.perf_counter()
    db = make(system, path, create=False)
    db.read_one(node_id(args.nodes - 1))
    out = {"reopen_s": time.perf_counter() - start, "reopen_rss_mib": peak_rss_mib()}
    db.close()
    return out


def phase_commits(system, path, args):
    db = make(system, path, create=True)
    batches = node_batches(args.commits, 1)
    times = []
    for cols in batches:
        prepared = db.prepare_nodes(cols)
        start = time.perf_counter()
        db.write_nodes(prepared)
        times.append(time.perf_counter() - start)
    db.close()
    window = min(1000, len(times))
    return {
        "commit_p50_ms": statistics.median(times) * 1e3,
        "first_p50_ms": statistics.median(times[:window]) * 1e3,
        "last_p50_ms": statistics.median(times[-window:]) * 1e3,
    }


PHASES = {"ingest": phase_ingest, "reopen": phase_reopen, "commits": phase_commits}


def fdatasync_p50_ms(directory, rounds=500):
    path = os.path.join(directory, "fdatasync.probe")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    block = os.urandom(4096)
    times = []
    try:
        for _ in range(rounds):
            os.pwrite(fd, block, 0)
            start = time.perf_counter()
            os.fdatasync(fd)
            times.append(time.perf_counter() - start)
    finally:
        os.close(fd)
        os.remove(path)
    return statistics.median(times) * 1e3


def three_creates_p50_ms(folder, rounds=300):
    # The files stay until the end of the run: on a file system without a journal, inodes freed
    # a moment ago slow every later create (the allocator skips them one by one).
    os.makedirs(folder)
    dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    payload = os.urandom(200)
    times = []
    try:
        for i in range(rounds):
            start = time.perf_counter()
            for k in range(3):
                fd = os.open(os.path.join(folder, f"{i}.{k}"), os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                             0o644)
                os.write(fd, payload)
                os.fsync(fd)
                os.close(fd)
                os.fsync(dir_fd)
            times.append(time.perf_counter() - start)
    finally:
        os.close(dir_fd)
    return statistics.median(times) * 1e3


def run_child(system, phase, path, args):
    cmd = [sys.executable, __file__, "--child", system, phase, path,
           "--nodes", str(args.nodes), "--edges", str(args.edges), "--batch", str(args.batch),
           "--commits", str(args.commits)]
    done = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=5_000_000)
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--commits", type=int, default=10_000)
    parser.add_argument("--dir", default="/tmp/ingest_bench")
    parser.add_argument("--systems", default=",".join(SYSTEMS))
    parser.add_argument("--phases", default=",".join(PHASES))
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--child", nargs=3, metavar=("SYSTEM", "PHASE", "PATH"))
    args = parser.parse_args()

    if args.child:
        system, phase, path = args.child
        print(json.dumps(PHASES[phase](system, path, args)))
        return

    systems = args.systems.split(",")
    os.makedirs(args.dir, exist_ok=True)
    sync_ms = fdatasync_p50_ms(args.dir)
    creates_folder = os.path.join(args.dir, f"creates.probe.{os.getpid()}")
    creates_ms = three_creates_p50_ms(creates_folder)
    print(f"fdatasync p50 of {args.dir}: {sync_ms:.3f} ms; three durable creates p50: "
          f"{creates_ms:.3f} ms ({creates_ms / sync_ms:.1f} fdatasyncs)")
    print(f"{args.nodes:,} nodes, {args.edges:,} edges, batches of {args.batch:,}; "
          f"{args.commits:,} one-row commits")
    phases = args.phases.split(",")
    figures = {}
    for system in systems:
        result = {}
        for phase, folder in (("ingest", "data"), ("reopen", "data"), ("commits", "commits")):
            if phase not in phases:
                continue
            path = os.path.join(args.dir, system, folder)
            if phase != "reopen":
                shutil.rmtree(path, ignore_errors=True)
                os.makedirs(path)
            result.update(run_child(system, phase, path, args))
        if "commits" in phases:
            result["commit_fdatasyncs"] = result["commit_p50_ms"] / sync_ms
            result["commit_creates"] = result["commit_p50_ms"] / creates_ms
            result["drift"] = result["last_p50_ms"] / result["first_p50_ms"]
        figures[system] = result
        print(f"{system}: {json.dumps(result)}", flush=True)
        if not args.keep:
            shutil.rmtree(os.path.join(args.dir, system), ignore_errors=True)

    rows = [
        ("node ingest rows/s", "node_rows_s", "{:,.0f}"),
        ("edge ingest rows/s", "edge_rows_s", "{:,.0f}"),
        ("peak RSS ingesting MiB", "ingest_rss_mib", "{:,.0f}"),
        ("close s", "close_s", "{:.3f}"),
        ("reopen s", "reopen_s", "{:.3f}"),
        ("peak RSS reopen MiB", "reopen_rss_mib", "{:,.0f}"),
        ("one-row commit p50 ms", "commit_p50_ms", "{:.3f}"),
        ("  in fdatasyncs", "commit_fdatasyncs", "{:.1f}"),
        ("  in three durable creates", "commit_creates", "{:.2f}"),
        ("first 1,000 p50 ms", "first_p50_ms", "{:.3f}"),
        ("last 1,000 p50 ms", "last_p50_ms", "{:.3f}"),
        ("drift last/first", "drift", "{:.2f}"),
    ]
    header = f"{'':26}" + "".join(f"{s:>14}" for s in systems)
    others = [s for s in systems if s != "zelkra"]
    if "zelkra" in systems:
        header += "".join(f"{'zelkra/' + s:>16}" for s in others)
    print(header)
    for label, key, form in rows:
        if any(key not in figures[s] for s in systems):
            continue
        line = f"{label:26}" + "".join(f"{form.format(figures[s][key]):>14}" for s in systems)
        if "zelkra" in systems:
            line += "".join(f"{figures['zelkra'][key] / figures[s][key]:>16.2f}" for s in others)
        print(line)
    shutil.rmtree(creates_folder, ignore_errors=True)


if __name__ == "__main__":
    main()
