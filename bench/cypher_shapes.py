"""Random query shapes side by side: Zelkra against kuzu on one generated graph.

    python bench/cypher_shapes.py [--nodes 1000000] [--edges 5000000] [--shapes 200]
                                  [--seed N] [--repeats 3] [--timeout 120]
                                  [--dir /tmp/cypher_shapes] [--reuse] [--only I,J,...]
                                  [--random-ids]

Draws --shapes query shapes from the grammar of tests/cypher_shape_grammar.py (0 to 3 hops,
labels on any node or none, filters of every kind over the bound nodes' properties, far-node
projections, grouping with count / sum / avg / min / max / collect, DISTINCT, ORDER BY with
LIMIT, OPTIONAL MATCH, WITH between parts; sum and collect only of ids that are never null,
since over nulls alone kuzu answers null where Cypher sums to 0 and collects []); the seed is
drawn at run time and printed unless --seed gives it. The graph: 60% of --nodes User nodes, the
rest Post nodes, 60% of --edges FOLLOWS (User to User) and the rest LIKES (User to Post),
targets drawn with a skew (a few nodes are the target of many edges), int / float / string
properties with nulls. It is written once as Parquet files (nodes: node_id FixedSizeBinary(16)
and the properties; edges: src, dst and the property) and loaded from those same files into
Zelkra (load_parquet_nodes / load_parquet_edges, then flush; every query process reopens the
store) and into kuzu 0.11.3 (COPY FROM, the 16-byte id a BLOB primary key). The 16-byte id
of node i is i big-endian (uuid.UUID(int=i)), or with --random-ids 16 random bytes drawn from a
fixed seed (the same properties and the same edges by position, in a directory of its own), as
a store of uuid4 ids has them. --reuse keeps the files and both stores of an earlier run of the
same sizes.

Each shape runs per system in a fresh process that opens the store, then runs the query once
(cold: the first call after opening, opening itself not timed), then --repeats more times (warm:
their median; a single run where the cold run took over 2 s). Time is the query and the
conversion of its rows to Python. A query past --timeout seconds has its process ended and is
reported as over the limit (it then has no ratio).

Every answer is checked equal across the two systems (numbers by value, collect lists and
unordered rows sorted). A differing answer is asked of kuzu again: on one thread, and for an
ORDER BY ... LIMIT without them (its rows then ordered here as Cypher orders them); where that
gives Zelkra's answer, or kuzu has null for a sum or collect over no rows, the difference is
printed as kuzu's. Any other is printed with both texts and makes the exit status 1. Prints per shape the time ratios Zelkra / kuzu cold and warm, then the median, 90th percentile
and maximum over the shapes, and the five worst shapes (by warm ratio). Asserts nothing about
speed.

kuzu is a peer used only here: `pip install -r bench/requirements.txt`.
"""

import argparse
import collections
import dataclasses
import json
import math
import os
import random
import select
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
import cypher_shape_grammar as grammar  # noqa: E402

KUZU_VERSION = "0.11.3"
CHUNK = 200_000


# ---- the graph ----

def id_bytes(ids, keys=None):
    """The 16-byte keys of integer ids: big-endian (uuid.UUID(int=i).bytes), or row i of `keys`
    (an array of 16-byte rows) when given."""
    import numpy as np
    if keys is not None:
        return keys[np.asarray(ids, dtype=np.int64)]
    out = np.zeros((len(ids), 16), dtype=np.uint8)
    out[:, 8:] = np.asarray(ids, dtype=">u8").view(np.uint8).reshape(-1, 8)
    return out


def random_keys(count, seed=23):
    """`count` distinct random 16-byte ids, one per node number."""
    import numpy as np
    keys = np.random.default_rng(seed).integers(0, 256, (count, 16), dtype=np.uint8)
    assert len(np.unique(keys.view("V16").ravel())) == count
    return keys


def binary_column(ids, keys=None):
    import pyarrow as pa
    raw = id_bytes(ids, keys).tobytes()
    return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), len(ids),
                                                [None, pa.py_buffer(raw)])


def with_nulls(rng, values, share, pa_type):
    import pyarrow as pa
    mask = rng.random(len(values)) < share
    return pa.array(values, pa_type, mask=mask)


def node_table(kind, first, count, rng, keys=None):
    """The node rows of ids first .. first + count - 1, as grammar.user_row / post_row draw
    them (the same names, titles and ranges)."""
    import numpy as np
    import pyarrow as pa
    ids = np.arange(first, first + count, dtype=np.int64)
    words = np.array(grammar.WORDS)
    cols = {"node_id": binary_column(ids, keys), "id": pa.array(ids)}
    if kind == "User":
        names = np.char.add(np.char.add(words[ids % 16], words[(ids // 16) % 16]),
                            (ids % 7).astype(str))
        cols["name"] = with_nulls(rng, names, 0.05, pa.string())
        cols["age"] = with_nulls(rng, 18 + rng.integers(0, 63, count), 0.1, pa.int64())
        cols["score"] = with_nulls(rng, np.round(rng.random(count) * 100, 2), 0.1, pa.float64())
        cols["city"] = with_nulls(rng, np.array(grammar.CITIES)[rng.integers(0, 12, count)],
                                  0.05, pa.string())
    else:
        titles = np.char.add(np.char.add(np.char.add(words[(ids * 7) % 16], "-"),
                                         words[(ids // 3) % 16]), (ids % 11).astype(str))
        cols["title"] = with_nulls(rng, titles, 0.05, pa.string())
        cols["likes"] = with_nulls(rng, (rng.random(count) ** 3 * 1000).astype(np.int64), 0.1,
                                   pa.int64())
        cols["score"] = with_nulls(rng, np.round(rng.random(count) * 10, 1), 0.1, pa.float64())
        cols["lang"] = with_nulls(rng, np.array(grammar.LANGS)[rng.integers(0, 6, count)], 0.05,
                                  pa.string())
    return pa.table(cols)


def skewed(rng, count, size):
    """`count` draws among `size` ranks, rank r about as likely as 1 / sqrt(r), the ranks spread
    over the range by a multiplier coprime with it."""
    import numpy as np
    ranks = np.minimum((rng.random(count) ** 2 * size).astype(np.int64), size - 1)
    step = 1_000_003
    while math.gcd(step, size) != 1:
        step += 2
    return (ranks * step + 12345) % size


def edge_pairs(rng, count, sources, targets, target_base, same_kind):
    """`count` distinct (src, dst) id pairs, no node joined to itself."""
    import numpy as np
    src = rng.integers(0, sources, count)
    dst = skewed(rng, count, targets) + target_base
    if same_kind:
        keep = src != dst
        src, dst = src[keep], dst[keep]
    key = np.unique(src * (target_base + targets) + dst)
    return key // (target_base + targets), key % (target_base + targets)


def write_files(work, nodes, edges, random_ids=False, seed=11):
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq
    keys = random_keys(nodes) if random_ids else None
    rng = np.random.default_rng(seed)
    users = int(nodes * 0.6)
    posts = nodes - users
    files = {}
    for kind, first, count in (("User", 0, users), ("Post", users, posts)):
        path = os.path.join(work, f"{kind}.parquet")
        writer = None
        for start in range(0, count, CHUNK):
            table = node_table(kind, first + start, min(CHUNK, count - start), rng, keys)
            writer = writer or pq.ParquetWriter(path, table.schema)
            writer.write_table(table)
        writer.close()
        files[kind] = path
    follows = int(edges * 0.6)
    for kind, count, targets, base, prop, values in (
            ("FOLLOWS", follows, users, 0, "since", (2000, 2025)),
            ("LIKES", edges - follows, posts, users, "stars", (1, 6))):
        src, dst = edge_pairs(rng, count, users, targets, base, kind == "FOLLOWS")
        order = rng.permutation(len(src))
        src, dst = src[order], dst[order]
        path = os.path.join(work, f"{kind}.parquet")
        writer = None
        for start in range(0, len(src), CHUNK):
            s, d = src[start:start + CHUNK], dst[start:start + CHUNK]
            table = pa.table({"src": binary_column(s, keys), "dst": binary_column(d, keys),
                              prop: pa.array(rng.integers(*values, len(s)))})
            writer = writer or pq.ParquetWriter(path, table.schema)
            writer.write_table(table)
        writer.close()
        files[kind] = path
    return files, {"User": users, "Post": posts, "degree": edges / users}


def load_zelkra(path, files):
    import zelkra
    shutil.rmtree(path, ignore_errors=True)
    client = zelkra.Client(f"file://{path}?ns=shapes")
    for label in ("User", "Post"):
        client.load_parquet_nodes(label, files[label], commit_every=500_000)
        client.commit()
    for edge_type in ("FOLLOWS", "LIKES"):
        client.load_parquet_edges(edge_type, files[edge_type], commit_every=500_000)
        client.commit()
    client.flush()


KUZU_SCHEMA = (
    "CREATE NODE TABLE User(node_id BLOB, id INT64, name STRING, age INT64, score DOUBLE, "
    "city STRING, PRIMARY KEY(node_id))",
    "CREATE NODE TABLE Post(node_id BLOB, id INT64, title STRING, likes INT64, score DOUBLE, "
    "lang STRING, PRIMARY KEY(node_id))",
    "CREATE REL TABLE FOLLOWS(FROM User TO User, since INT64)",
    "CREATE REL TABLE LIKES(FROM User TO Post, stars INT64)",
)


def load_kuzu(path, files):
    import kuzu
    shutil.rmtree(path, ignore_errors=True)
    if os.path.exists(path):
        os.remove(path)
    db = kuzu.Database(path)
    conn = kuzu.Connection(db)
    for statement in KUZU_SCHEMA:
        conn.execute(statement)
    for table in ("User", "Post", "FOLLOWS", "LIKES"):
        conn.execute(f"COPY {table} FROM '{files[table]}'")
    conn.close()
    db.close()


# ---- one system's query process ----

def json_value(value):
    value = grammar.normal_value(value)
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)
    return value


def worker(system, path):
    """Reads one JSON request a line ({"query", "repeats"}) and answers each with one JSON line:
    the rows of the first run and the seconds of every run, or the error."""
    if system == "zelkra":
        import zelkra
        client = zelkra.Client(f"file://{path}?ns=shapes")

        def run(query):
            result = client.cypher(query)
            return [list(r.values()) for r in result.rows()]
    else:
        import kuzu
        db = kuzu.Database(path, read_only=True)
        conn = kuzu.Connection(db)

        def run(query):
            return conn.execute(query).get_all()
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        request = json.loads(line)
        if "threads" in request and system == "kuzu":
            conn.set_max_threads_for_exec(request["threads"])
        times, rows = [], None
        try:
            for _ in range(request["repeats"]):
                start = time.perf_counter()
                got = run(request["query"])
                times.append(time.perf_counter() - start)
                if rows is None:
                    rows = [[json_value(v) for v in row] for row in got]
            print(json.dumps({"rows": rows, "times": times}), flush=True)
        except Exception as error:  # noqa: BLE001 (reported with the shape)
            print(json.dumps({"error": f"{type(error).__name__}: {error}"[:500]}), flush=True)


class Process:
    """A query process of one system, answering requests until ended."""

    def __init__(self, system, path):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--worker", system, "--db", path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.read(600)
        if ready is None or not ready.get("ready"):
            raise RuntimeError(f"the {system} query process did not start")

    def read(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            return None
        line = self.proc.stdout.readline()
        return json.loads(line) if line else {"error": "the query process died"}

    def ask(self, query, repeats, timeout, **options):
        self.proc.stdin.write(json.dumps({"query": query, "repeats": repeats, **options}) + "\n")
        self.proc.stdin.flush()
        return self.read(timeout)

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def measure(system, path, query, repeats, timeout):
    """Runs `query` in a fresh process of `system`: once (cold), then `repeats` times (warm).
    Returns (problem, cold answer, warm answer): problem is None, or the error or "over the
    limit"."""
    proc = Process(system, path)
    try:
        first = proc.ask(query, 1, timeout)
        problem, c = outcome(first)
        if problem is not None:
            return problem, None, None
        if first["times"][0] > 2.0:
            repeats = 1  # a slow query: one warm run is measure enough
        problem, w = outcome(proc.ask(query, repeats, timeout * repeats))
        return problem, c, w
    finally:
        proc.end()


def kuzu_second_opinion(path, query, shape, zelkra_rows, timeout):
    """Why kuzu's answer may differ while Zelkra's holds, or None: kuzu 0.11.3 has been seen to
    give differing rows from one run to the next for a grouped RETURN with ORDER BY ... LIMIT,
    to drop rows of such a top-k that its own unordered rows hold, and to answer null for a sum
    or collect over no rows (Cypher: 0 and [])."""
    proc = Process("kuzu", path)
    try:
        problem, answer = outcome(proc.ask(query, 1, timeout, threads=1))
        if problem is not None:
            return None, f"kuzu on one thread: {problem}"
        if grammar.same_rows(grammar.normal_rows(answer["rows"], shape.ordered), zelkra_rows):
            return "kuzu on one thread gives Zelkra's answer", None
        if empty_aggregates_explain(shape, grammar.normal_rows(answer["rows"], shape.ordered),
                                    zelkra_rows):
            return "kuzu answers null for a sum or collect over no rows", None
        if shape.order and shape.limit is not None:
            whole = dataclasses.replace(shape, order="", limit=None).render("kuzu")
            problem, unordered = outcome(proc.ask(whole, 1, timeout, threads=1))
            if problem is None and top_rows_hold(shape, unordered["rows"], zelkra_rows):
                return ("kuzu's rows without ORDER BY ... LIMIT, ordered here as Cypher orders "
                        "them, give Zelkra's answer"), None
    finally:
        proc.end()
    return None, "kuzu on one thread does not give Zelkra's answer either"


def empty_aggregates_explain(shape, kuzu_rows, zelkra_rows):
    """Whether the rows differ only where kuzu has null and Zelkra 0 or [] in a sum or collect
    column."""
    items = return_items(shape)
    if len(kuzu_rows) != len(zelkra_rows) or not items:
        return False
    for k, z in zip(kuzu_rows, zelkra_rows):
        if len(k) != len(items) or len(z) != len(items):
            return False
        for item, kv, zv in zip(items, k, z):
            if grammar.same_value(kv, zv):
                continue
            if not (kv is None and zv in (0, []) and item.startswith(("sum(", "collect("))):
                return False
    return True


def return_items(shape):
    """The RETURN items' expressions in column order, or [] where they cannot be read off."""
    text = shape.ret.removeprefix("RETURN ").removeprefix("DISTINCT ")
    items = [part.rsplit(" AS ", 1) for part in text.split(", ")]
    return [expr for expr, _ in items] if all(len(i) == 2 for i in items) else []


def top_rows_hold(shape, rows, zelkra_rows):
    """Whether `zelkra_rows` are a top `shape.limit` of `rows` (all rows, unordered) in the
    order of `shape.order` as Cypher orders (nulls last ascending, first descending): the same
    sequence of order keys, and each of Zelkra's rows among `rows` (ties at the cut may be any
    of the tied rows)."""
    text = shape.ret.removeprefix("RETURN ").removeprefix("DISTINCT ")
    aliases = [part.rsplit(" AS ", 1)[-1] for part in text.split(", ")]
    keys = []
    for term in shape.order.split(", "):
        alias, _, direction = term.partition(" ")
        if alias not in aliases:
            return False
        keys.append((aliases.index(alias), direction == "DESC"))
    rows = grammar.normal_rows(rows, False)
    ordered = list(rows)
    for column, descending in reversed(keys):
        ordered.sort(key=lambda r: (r[column] is None, grammar.sort_key(r[column])),
                     reverse=descending)
    top = ordered[:shape.limit]

    def order_keys(r):
        return tuple(grammar.sort_key(r[c]) for c, _ in keys)

    if [order_keys(r) for r in top] != [order_keys(r) for r in zelkra_rows]:
        return False
    pool = collections.Counter(tuple(grammar.sort_key(v) for v in r) for r in rows)
    need = collections.Counter(tuple(grammar.sort_key(v) for v in r) for r in zelkra_rows)
    return all(pool[r] >= n for r, n in need.items())


# ---- the run ----

def percentile(values, share):
    values = sorted(values)
    if not values:
        return float("nan")
    index = min(len(values) - 1, max(0, math.ceil(share * len(values)) - 1))
    return values[index]


def outcome(answer):
    if answer is None:
        return "over the limit", None
    if "error" in answer:
        return answer["error"], None
    return None, answer


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=5_000_000)
    parser.add_argument("--shapes", type=int, default=200)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--dir", default="/tmp/cypher_shapes")
    parser.add_argument("--reuse", action="store_true")
    parser.add_argument("--only", help="comma-separated shape numbers to run")
    parser.add_argument("--random-ids", action="store_true",
                        help="random 16-byte node ids instead of the numbers 0 .. N-1")
    parser.add_argument("--worker", choices=("zelkra", "kuzu"), help=argparse.SUPPRESS)
    parser.add_argument("--db", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.db)
        return 0

    import kuzu
    if kuzu.__version__ != KUZU_VERSION:
        print(f"note: kuzu {kuzu.__version__}, the figures are for {KUZU_VERSION}")
    work = os.path.join(args.dir, f"{args.nodes}_{args.edges}"
                        + ("_random_ids" if args.random_ids else ""))
    os.makedirs(work, exist_ok=True)
    meta_path = os.path.join(work, "graph.json")
    zelkra_path = os.path.join(work, "zelkra")
    kuzu_path = os.path.join(work, "kuzu")
    if args.reuse and os.path.exists(meta_path):
        sizes = json.load(open(meta_path))["sizes"]
        print(f"reusing the graph in {work}")
    else:
        start = time.perf_counter()
        files, sizes = write_files(work, args.nodes, args.edges, args.random_ids)
        print(f"Parquet files written in {time.perf_counter() - start:.1f} s")
        start = time.perf_counter()
        load_zelkra(zelkra_path, files)
        print(f"Zelkra loaded and flushed in {time.perf_counter() - start:.1f} s")
        start = time.perf_counter()
        load_kuzu(kuzu_path, files)
        print(f"kuzu copied in {time.perf_counter() - start:.1f} s")
        json.dump({"sizes": sizes}, open(meta_path, "w"))
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    print(f"seed {seed}: {args.shapes} shapes over {sizes['User']} User, {sizes['Post']} Post "
          f"nodes, {args.edges} edges")
    shapes = grammar.shapes(seed, args.shapes, sizes, peer=True)
    chosen = range(len(shapes))
    if args.only:
        chosen = [int(i) for i in args.only.split(",")]

    paths = {"zelkra": zelkra_path, "kuzu": kuzu_path}
    results = []
    mismatches = 0
    for i in chosen:
        shape = shapes[i]
        texts = {"zelkra": shape.render("zelkra"), "kuzu": shape.render("kuzu")}
        record = {"shape": i, "query": texts["zelkra"]}
        answers = {}
        for system in ("zelkra", "kuzu"):
            problem, c, w = measure(system, paths[system], texts[system], args.repeats,
                                    args.timeout)
            if problem is not None:
                record[system] = problem
                continue
            record[system + "_cold"] = c["times"][0]
            record[system + "_warm"] = statistics.median(w["times"])
            answers[system] = grammar.normal_rows(c["rows"], shape.ordered)
            warm_rows = grammar.normal_rows(w["rows"], shape.ordered)
            if not grammar.same_rows(warm_rows, answers[system]):
                record["differs"] = f"{system}: cold and warm answers differ"
        if len(answers) == 2 and not grammar.same_rows(answers["zelkra"], answers["kuzu"]):
            record["differs"] = (f"zelkra {str(answers['zelkra'])[:300]}\n"
                                 f"      kuzu   {str(answers['kuzu'])[:300]}")
        explained = None
        if "differs" in record and len(answers) == 2:
            explained, unexplained = kuzu_second_opinion(kuzu_path, texts["kuzu"], shape,
                                                     answers["zelkra"], args.timeout)
            record["differs"] += "\n  " + (explained or unexplained)
        if "differs" in record and explained:
            print(f"\n--- kuzu differs, shape {i} ({explained})\n  {record.pop('differs')}\n")
        elif "differs" in record:
            mismatches += 1
            print(f"\n!!! MISMATCH shape {i}\n  zelkra: {texts['zelkra']}\n"
                  f"  kuzu:   {texts['kuzu']}\n  {record['differs']}\n")
        report_line(record, len(answers["zelkra"]) if "zelkra" in answers else None)
        results.append(record)
    summary(results)
    if mismatches:
        print(f"{mismatches} shape(s) with differing answers")
    return 1 if mismatches else 0


def ratio(record, kind):
    z, k = record.get(f"zelkra_{kind}"), record.get(f"kuzu_{kind}")
    if z is None or k is None:
        return None
    return z / max(k, 1e-6)


def report_line(record, rows):
    cells = [f"#{record['shape']:<4}"]
    for system in ("zelkra", "kuzu"):
        if system in record:
            cells.append(f"{system}: {record[system][:80]}")
        else:
            cells.append(f"{system} {record[system + '_cold'] * 1000:9.1f} / "
                         f"{record[system + '_warm'] * 1000:9.1f} ms")
    for kind in ("cold", "warm"):
        r = ratio(record, kind)
        cells.append(f"{kind} x{r:7.2f}" if r is not None else f"{kind}     -")
    if rows is not None:
        cells.append(f"{rows} rows")
    print("  ".join(cells) + "\n      " + record["query"], flush=True)


def summary(results):
    print("\nZelkra / kuzu time ratio over the shapes (above 1: Zelkra slower)")
    for kind in ("cold", "warm"):
        ratios = [r for r in (ratio(x, kind) for x in results) if r is not None]
        if not ratios:
            continue
        print(f"  {kind}: {len(ratios)} shapes, median x{statistics.median(ratios):.2f}, "
              f"p90 x{percentile(ratios, 0.9):.2f}, max x{max(ratios):.2f}")
    failed = [x for x in results if "zelkra" in x or "kuzu" in x]
    for x in failed:
        print(f"  shape {x['shape']} not compared: "
              + "; ".join(f"{s}: {x[s][:120]}" for s in ("zelkra", "kuzu") if s in x)
              + f"\n      {x['query']}")
    worst = sorted((x for x in results if ratio(x, "warm") is not None),
                   key=lambda x: ratio(x, "warm"), reverse=True)[:5]
    print("worst five shapes (by warm ratio):")
    for x in worst:
        print(f"  #{x['shape']}: warm x{ratio(x, 'warm'):.2f} "
              f"({x['zelkra_warm'] * 1000:.1f} ms vs {x['kuzu_warm'] * 1000:.1f} ms), "
              f"cold x{ratio(x, 'cold'):.2f}\n      {x['query']}")


if __name__ == "__main__":
    sys.exit(main())
