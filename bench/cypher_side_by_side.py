"""Cypher side by side: Zelkra against kuzu on one generated graph, the same queries in each
system's Cypher, in one run.

    python bench/cypher_side_by_side.py [--nodes 1000000] [--edges 5000000] [--runs 3]
                                        [--timeout 120] [--dir /tmp/cypher_side_by_side]
                                        [--only NAME,...] [--roads plain,factorize,wcoj]
                                        [--perf DIR] [--reuse]

The graph: `nodes` Person nodes of seven properties (`generate_graph` of graph_side_by_side.py),
KNOWS edges where every node leaves edges // nodes others drawn from a power law (a few nodes
are the target of a large share of all edges), and a denser CLOSE subgraph (about 100,000 edges
over nodes // 100 Persons at a million nodes) for the triangle count. Zelkra is loaded through
merge_nodes / merge_edges, flushed and reopened; kuzu 0.11.3 through COPY from Parquet files of
the same rows. A node's key is its id: Zelkra reads it as elementId(p), kuzu as the primary key
p.id. Each system runs in a process of its own that stays open across the queries
(warm): a query runs once to warm up, then up to --runs more times; the best time counts. A
query whose runs pass --timeout seconds has its process ended and is reported as over the
limit; the next query gets a fresh process.

Every query's answer is checked equal across kuzu and every Zelkra road: the plain row executor
(`plain`), ZELKRA_FACTORIZE=1 (`factorize`), and ZELKRA_FACTORIZE=1 with ZELKRA_WCOJ=1
(`wcoj`, the multiway join needs the factorised executor). Prints seconds per query and the
ratio Zelkra / kuzu of each road; a differing answer is printed and makes the exit status 1.
Asserts nothing about speed.

--perf DIR runs each query once more on the plain road after its measured runs, under
`perf record --call-graph dwarf` on the Zelkra process, and writes the reports of the
functions that hold the most samples (self time and inclusive) to DIR.

kuzu is a peer used only here: `pip install -r bench/requirements.txt`.
"""

import argparse
import math
import multiprocessing
import os
import random
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from graph_side_by_side import PERSON_COLUMNS, generate_graph, node_id  # noqa: E402

KUZU_VERSION = "0.11.3"
ROADS = {
    "plain": {},
    "factorize": {"ZELKRA_FACTORIZE": "1"},
    "wcoj": {"ZELKRA_FACTORIZE": "1", "ZELKRA_WCOJ": "1"},
}
SWITCHES = ("ZELKRA_FACTORIZE", "ZELKRA_WCOJ")
CHUNK = 100_000


# ---- the graph ----

def permutation_step(nodes):
    """A multiplier coprime with `nodes`: rank r is node (r * step + 12345) % nodes, so the
    most drawn ranks land on scattered nodes."""
    step = 1_000_003
    while math.gcd(step, nodes) != 1:
        step += 2
    return step


def draw_targets(rng, sources, degree, nodes, members, power_law):
    """`degree` distinct targets per source, none the source itself: ranks drawn from a power
    law (rank r about 1 / r as likely) or uniformly among the first `members` nodes."""
    import numpy as np
    shape = (len(sources), degree)
    step = permutation_step(nodes)

    def draw(count):
        if power_law:
            ranks = np.floor(np.exp(rng.random(count) * math.log(nodes))).astype(np.int64) - 1
            return (ranks * step + 12345) % nodes
        return rng.integers(0, members, count)

    targets = draw(shape[0] * shape[1]).reshape(shape)
    while True:
        targets.sort(axis=1)
        bad = targets == sources[:, None]
        bad[:, 1:] |= targets[:, 1:] == targets[:, :-1]
        count = int(bad.sum())
        if count == 0:
            return targets
        targets[bad] = draw(count)


def edge_chunks(nodes, edges, seed=7):
    """Yields ("KNOWS" or "CLOSE", source indexes, target indexes, since) numpy chunks. Every
    node leaves max(1, edges // nodes) KNOWS edges with power-law targets; the first
    max(50, nodes // 100) nodes each leave CLOSE edges to others among them (about
    min(100,000, edges // 50) in all). Edge i of a type has `since` 2000 + i % 25."""
    import numpy as np
    rng = np.random.default_rng(seed)
    degree = max(1, edges // nodes)
    serial = 0
    for start in range(0, nodes, CHUNK // degree):
        sources = np.arange(start, min(nodes, start + CHUNK // degree), dtype=np.int64)
        targets = draw_targets(rng, sources, degree, nodes, nodes, True)
        src = np.repeat(sources, degree)
        since = 2000 + (np.arange(serial, serial + len(src)) % 25)
        serial += len(src)
        yield "KNOWS", src, targets.reshape(-1), since
    members = min(nodes, max(50, nodes // 100))
    close_degree = max(1, min(members - 1, min(100_000, edges // 50) // members))
    sources = np.arange(members, dtype=np.int64)
    targets = draw_targets(rng, sources, close_degree, nodes, members, False)
    src = np.repeat(sources, close_degree)
    yield "CLOSE", src, targets.reshape(-1), 2000 + np.arange(len(src)) % 25


def node_ids(indexes):
    return [node_id(int(i)) for i in indexes]


def load_zelkra(uri, nodes, edges):
    import zelkra
    client = zelkra.Client(uri)
    for _, rows in generate_graph(nodes, 0):
        client.merge_nodes("Person", rows)
        client.commit()
    counts = {}
    for edge_type, src, dst, since in edge_chunks(nodes, edges):
        client.merge_edges(edge_type, [{"src": s, "dst": d, "since": int(y)} for s, d, y in
                                       zip(node_ids(src), node_ids(dst), since)])
        client.commit()
        counts[edge_type] = counts.get(edge_type, 0) + len(src)
    client.flush()
    return counts


KUZU_SCHEMA = (
    "CREATE NODE TABLE Person(id STRING, name STRING, age INT64, city STRING, score DOUBLE, "
    "active BOOLEAN, email STRING, joined INT64, PRIMARY KEY (id))",
    "CREATE REL TABLE KNOWS(FROM Person TO Person, since INT64)",
    "CREATE REL TABLE CLOSE(FROM Person TO Person, since INT64)",
)


def load_kuzu(path, work, nodes, edges):
    import kuzu
    import pyarrow as pa
    import pyarrow.parquet as pq
    files = {}
    writers = {}

    def write(name, table):
        if name not in writers:
            files[name] = os.path.join(work, f"{name}.parquet")
            writers[name] = pq.ParquetWriter(files[name], table.schema)
        writers[name].write_table(table)

    for _, rows in generate_graph(nodes, 0):
        write("Person", pa.table({c: [r[c] for r in rows] for c in ("id",) + PERSON_COLUMNS}))
    for edge_type, src, dst, since in edge_chunks(nodes, edges):
        write(edge_type, pa.table({"from": node_ids(src), "to": node_ids(dst),
                                   "since": pa.array(since, pa.int64())}))
    for writer in writers.values():
        writer.close()
    db = kuzu.Database(path)
    conn = kuzu.Connection(db)
    for statement in KUZU_SCHEMA:
        conn.execute(statement)
    for name in ("Person", "KNOWS", "CLOSE"):
        conn.execute(f"COPY {name} FROM '{files[name]}'")
        os.remove(files[name])
    conn.close()
    db.close()


# ---- the queries ----

def value_key(value):
    """A value as both systems' answers compare: floats to 9 significant digits, integral
    floats (an average) kept as floats."""
    if isinstance(value, float):
        return float(f"{value:.9g}")
    if isinstance(value, (list, tuple)):
        return tuple(value_key(v) for v in value)
    return value


class Query:
    """One row of the table: the text in each system's Cypher, the parameter sets it runs
    with (a run calls the query once per set), and whether row order is part of the answer."""

    def __init__(self, name, label, zelkra, kuzu=None, params=None, ordered=False):
        self.name, self.label, self.zelkra = name, label, zelkra
        self.kuzu = kuzu or zelkra
        self.params = params or [{}]
        self.ordered = ordered


def queries(nodes, seed=11):
    rng = random.Random(seed)

    def keys(count):
        return [node_id(rng.randrange(nodes)) for _ in range(count)]

    pairs = []
    while len(pairs) < 20:
        a, b = keys(2)
        if a != b:
            pairs.append({"a": a, "b": b})
    return [
        Query("point", "point by key, 200 lookups",
              "MATCH (p:Person) WHERE elementId(p) = $k RETURN p.name AS name, p.age AS age",
              "MATCH (p:Person {id: $k}) RETURN p.name AS name, p.age AS age",
              params=[{"k": k} for k in keys(200)]),
        Query("one_hop", "1-hop from one node, 200 starts",
              "MATCH (a:Person)-[:KNOWS]->(b) WHERE elementId(a) = $k "
              "RETURN elementId(b) AS id, b.name AS name",
              "MATCH (a:Person {id: $k})-[:KNOWS]->(b) RETURN b.id AS id, b.name AS name",
              params=[{"k": k} for k in keys(200)]),
        Query("shortest", "shortestPath *..8, 20 random pairs",
              "MATCH (a:Person), (b:Person) WHERE elementId(a) = $a AND elementId(b) = $b "
              "MATCH p = shortestPath((a)-[:KNOWS*..8]->(b)) RETURN length(p) AS hops",
              "MATCH p = (a:Person {id: $a})-[:KNOWS* SHORTEST 1..8]->(b:Person {id: $b}) "
              "RETURN length(p) AS hops",
              params=pairs),
        Query("group_by", "city, count(*), avg(age), avg(score)",
              "MATCH (p:Person) RETURN p.city AS city, count(*) AS n, avg(p.age) AS age, "
              "avg(p.score) AS score"),
        Query("range_count", "age in [30, 40) and score >= 50.0, count(*)",
              "MATCH (p:Person) WHERE p.age >= 30 AND p.age < 40 AND p.score >= 50.0 "
              "RETURN count(*) AS n"),
        Query("top_joined", "name, joined ORDER BY joined DESC LIMIT 10",
              "MATCH (p:Person) RETURN p.name AS name, p.joined AS joined "
              "ORDER BY p.joined DESC LIMIT 10", ordered=True),
        Query("two_hop", "2-hop from 100 starts, count",
              "UNWIND $ks AS k MATCH (a:Person)-[:KNOWS]->()-[:KNOWS]->(c) "
              "WHERE elementId(a) = k RETURN count(*) AS n",
              "UNWIND $ks AS k MATCH (a:Person {id: k})-[:KNOWS]->()-[:KNOWS]->(c) "
              "RETURN count(*) AS n", params=[{"ks": keys(100)}]),
        Query("fof_distinct", "friends-of-friends, 100 starts, distinct",
              "UNWIND $ks AS k MATCH (a:Person)-[:KNOWS]->()-[:KNOWS]->(c) "
              "WHERE elementId(a) = k RETURN count(DISTINCT elementId(c)) AS n",
              "UNWIND $ks AS k MATCH (a:Person {id: k})-[:KNOWS]->()-[:KNOWS]->(c) "
              "RETURN count(DISTINCT c.id) AS n", params=[{"ks": keys(100)}]),
        Query("var_length", "var-length *1..3 count from one node",
              "MATCH (a:Person)-[:KNOWS*1..3]->(c) WHERE elementId(a) = $k "
              "RETURN count(*) AS n",
              "MATCH (a:Person {id: $k})-[:KNOWS* TRAIL 1..3]->(c) RETURN count(*) AS n",
              params=[{"k": keys(1)[0]}]),
        Query("triangles", "triangles on the CLOSE subgraph",
              "MATCH (a:Person)-[:CLOSE]->(b:Person)-[:CLOSE]->(c:Person)-[:CLOSE]->(a) "
              "RETURN count(*) AS n"),
        Query("top_in_degree", "top 10 in-degree",
              "MATCH (p:Person)<-[:KNOWS]-() RETURN elementId(p) AS id, count(*) AS d "
              "ORDER BY d DESC, id LIMIT 10",
              "MATCH (p:Person)<-[:KNOWS]-() RETURN p.id AS id, count(*) AS d "
              "ORDER BY d DESC, id LIMIT 10", ordered=True),
    ]


# ---- the worker processes ----

def zelkra_session(uri):
    import zelkra
    client = zelkra.Client(uri)

    def run(text, params):
        result = client.cypher(text, params)
        return [tuple(row.values()) for row in result.rows()]
    return run


def kuzu_session(path):
    import kuzu
    db = kuzu.Database(path, read_only=True)
    conn = kuzu.Connection(db)

    def run(text, params):
        result = conn.execute(text, params)
        rows = [tuple(row) for row in result.get_all()]
        result.close()
        return rows
    return run


def worker(system, where, channel, memory_limit):
    """Runs the queries `channel` sends, in this process, and sends back each run's seconds
    (the first run's answer with it) and then "done". Zelkra's process gets an address-space
    limit so that a query whose intermediate rows outgrow it fails alone instead of exhausting
    the machine (kuzu reserves a large address range up front, so it gets none)."""
    if system == "zelkra" and memory_limit:
        import resource
        limit = int(memory_limit * (1 << 30))
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    run = zelkra_session(where) if system == "zelkra" else kuzu_session(where)
    channel.send(("ready", os.getpid()))
    while True:
        message = channel.recv()
        if message is None:
            return
        text, param_sets, ordered, env, runs, budget = message
        for name in SWITCHES:
            os.environ.pop(name, None)
        os.environ.update(env)
        try:
            spent = 0.0
            for attempt in range(runs + 1):
                start = time.perf_counter()
                answer = []
                for params in param_sets:
                    rows = [value_key(row) for row in run(text, params)]
                    answer.append(rows if ordered else sorted(rows, key=repr))
                seconds = time.perf_counter() - start
                spent += seconds
                channel.send(("run", seconds, answer if attempt == 0 else None))
                if spent + seconds > budget:
                    break
            channel.send(("done",))
        except Exception as error:  # noqa: BLE001 (reported as the query's answer)
            channel.send(("error", f"{type(error).__name__}: {error}"))


class Peer:
    """A worker process of one system, restarted after a query that passed the time limit."""

    def __init__(self, system, where, memory_limit=None):
        self.system, self.where, self.memory_limit = system, where, memory_limit
        self.process = None

    def start(self):
        context = multiprocessing.get_context("spawn")
        self.channel, theirs = context.Pipe()
        self.process = context.Process(target=worker, args=(self.system, self.where, theirs,
                                                                 self.memory_limit),
                                       daemon=True)
        self.process.start()
        if not self.channel.poll(600):
            raise RuntimeError(f"{self.system} did not open in 600 s")
        _, self.pid = self.channel.recv()

    def stop(self):
        if self.process is None:
            return
        if self.process.is_alive():
            self.process.kill()
        self.process.join()
        self.process = None

    def measure(self, query, env, runs, timeout):
        """(best seconds or None, answer or None, note)."""
        if self.process is None:
            self.start()
        text = query.zelkra if self.system == "zelkra" else query.kuzu
        self.channel.send((text, query.params, query.ordered, env, runs, timeout / 2))
        deadline = time.perf_counter() + timeout
        times, answer = [], None
        while True:
            left = deadline - time.perf_counter()
            if left <= 0 or not self.channel.poll(left):
                self.stop()
                return (None, answer, f"over {timeout:.0f} s")
            message = self.channel.recv()
            if message[0] == "error":
                return (None, None, message[1])
            if message[0] == "done":
                # The warm-up run counts only when it was the only one.
                best = min(times[1:]) if len(times) > 1 else times[0]
                return (best, answer, "")
            times.append(message[1])
            if message[2] is not None:
                answer = message[2]


# ---- profiles ----

def profile(peer, query, path_stem, timeout, lines=16):
    """Runs `query` once more on the plain road (not timed) under `perf record` with DWARF
    call graphs; writes the self-time and the inclusive (children) reports beside `path_stem`
    and returns the top lines of each."""
    if peer.process is None:
        peer.start()
    data = path_stem + ".data"
    recorder = subprocess.Popen(["perf", "record", "-F", "499", "--call-graph", "dwarf,16384",
                                 "-q", "-p", str(peer.pid), "-o", data],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    peer.measure(query, ROADS["plain"], 0, timeout)
    recorder.send_signal(signal.SIGINT)
    recorder.wait()
    tops = {}
    for kind, flag in (("self", "--no-children"), ("children", "--children")):
        out = subprocess.run(["perf", "report", "-i", data, flag, "--stdio", "-g", "none",
                              "--sort", "dso,symbol", "--percent-limit", "1"],
                             capture_output=True, text=True).stdout
        with open(f"{path_stem}.{kind}.txt", "w") as report:
            report.write(out)
        rows = []
        for line in out.splitlines():
            if line.startswith("#") or "%" not in line:
                continue
            words = line.split()
            if words[-2:] == ["-", "-"]:
                words = words[:-2]
            if kind == "children" and "zelkra::" not in line:
                continue
            rows.append(" ".join(words)[:160])
        tops[kind] = rows[:lines]
    os.remove(data)
    return tops


# ---- the run ----

def describe(seconds, note):
    return f"{seconds:.4f}" if seconds is not None else (note.split(":")[0] or "-")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=5_000_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--dir", default="/tmp/cypher_side_by_side")
    parser.add_argument("--only", help="comma-separated query names")
    parser.add_argument("--roads", default=",".join(ROADS))
    parser.add_argument("--memory-limit", type=float, default=8.0,
                        help="GiB of address space for the Zelkra process (0: none)")
    parser.add_argument("--perf", help="directory for perf profiles of the plain road")
    parser.add_argument("--reuse", action="store_true",
                        help="keep the databases of an earlier run of the same size")
    args = parser.parse_args()
    try:
        import kuzu
    except ImportError:
        sys.exit("cypher_side_by_side: kuzu is missing; install the bench requirements: "
                 "pip install -r bench/requirements.txt")
    if kuzu.__version__ != KUZU_VERSION:
        print(f"note: kuzu {kuzu.__version__}, the figures were taken with {KUZU_VERSION}")
    roads = [r for r in args.roads.split(",") if r]
    unknown = [r for r in roads if r not in ROADS]
    if unknown:
        sys.exit(f"cypher_side_by_side: unknown road(s) {unknown}; roads are {list(ROADS)}")
    chosen = queries(args.nodes)
    if args.only:
        names = args.only.split(",")
        chosen = [q for q in chosen if q.name in names]

    stamp = os.path.join(args.dir, f"loaded-{args.nodes}-{args.edges}")
    uri = "file://" + os.path.join(args.dir, "zelkra") + "?ns=graph"
    kuzu_path = os.path.join(args.dir, "kuzu")
    print(f"graph: {args.nodes:,} Person nodes (7 properties), about {args.edges:,} KNOWS edges "
          f"(power-law targets), a CLOSE subgraph", flush=True)
    if not (args.reuse and os.path.exists(stamp)):
        shutil.rmtree(args.dir, ignore_errors=True)
        os.makedirs(os.path.join(args.dir, "zelkra"))
        start = time.perf_counter()
        counts = load_zelkra(uri, args.nodes, args.edges)
        print(f"  zelkra loaded and flushed in {time.perf_counter() - start:.1f} s: "
              + ", ".join(f"{n:,} {t}" for t, n in counts.items()), flush=True)
        start = time.perf_counter()
        load_kuzu(kuzu_path, args.dir, args.nodes, args.edges)
        print(f"  kuzu loaded in {time.perf_counter() - start:.1f} s", flush=True)
        open(stamp, "w").close()

    zelkra_peer, kuzu_peer = Peer("zelkra", uri, args.memory_limit), Peer("kuzu", kuzu_path)
    if args.perf:
        os.makedirs(args.perf, exist_ok=True)
    mismatches = []
    table = []
    profiles = {}
    try:
        for query in chosen:
            kuzu_s, want, kuzu_note = kuzu_peer.measure(query, {}, args.runs, args.timeout)
            cells = {}
            for road in roads:
                seconds, answer, note = zelkra_peer.measure(query, ROADS[road], args.runs,
                                                            args.timeout)
                if answer is not None and want is not None and answer != want:
                    mismatches.append((query.name, road, answer, want))
                    note = "DIFFERS"
                cells[road] = (seconds, note)
            table.append((query, kuzu_s, kuzu_note, cells))
            if args.perf:
                profiles[query.name] = profile(zelkra_peer, query,
                                               os.path.join(args.perf, query.name), args.timeout)
            print(f"  {query.name:14s} kuzu {describe(kuzu_s, kuzu_note):>10s}  " + "  ".join(
                f"{road} {describe(*cells[road]):>10s}" for road in roads), flush=True)
    finally:
        zelkra_peer.stop()
        kuzu_peer.stop()

    print(f"\nseconds, warm, best of {args.runs}; ratio = Zelkra / kuzu "
          f"({args.nodes:,} nodes, load average {os.getloadavg()[0]:.1f})\n")
    head = " | ".join(f"{r} | {r}/kuzu" for r in roads)
    print(f"| query | kuzu | {head} |")
    print("|---|---|" + "---|---|" * len(roads))
    for query, kuzu_s, kuzu_note, cells in table:
        parts = []
        for road in roads:
            seconds, note = cells[road]
            ratio = (f"{seconds / kuzu_s:.2f}x" if seconds is not None and kuzu_s
                     else "-")
            parts.append(f"{describe(seconds, note)} | {ratio}" + (
                f" {note}" if note and seconds is not None else ""))
        print(f"| {query.label} | {describe(kuzu_s, kuzu_note)} | " + " | ".join(parts) + " |")
    for query, kuzu_s, kuzu_note, cells in table:
        notes = [f"{road}: {note}" for road, (s, note) in cells.items() if s is None and note]
        if kuzu_s is None:
            notes.insert(0, f"kuzu: {kuzu_note}")
        if notes:
            print(f"  {query.name}: " + "; ".join(notes))
    for name, tops in profiles.items():
        for kind, rows in tops.items():
            print(f"\nprofile of {name}, plain road, {kind}:")
            for row in rows:
                print("   " + row)
    for name, road, answer, want in mismatches:
        print(f"\nANSWERS DIFFER: {name} on {road}:\n  zelkra {str(answer)[:600]}\n"
              f"  kuzu   {str(want)[:600]}")
    sys.exit(1 if mismatches else 0)


if __name__ == "__main__":
    main()
