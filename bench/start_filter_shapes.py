"""Queries that start from a selective filter on a property without an index, Zelkra against kuzu.

    python bench/start_filter_shapes.py [--nodes 1000000] [--edges 2000000] [--flushes 4]
                                        [--shapes 40] [--seed N] [--repeats 3]
                                        [--dir /tmp/start_filter_shapes] [--reuse]
                                        [--variant NAME=VALUE[,NAME=VALUE]] [--no-kuzu]

The graph: 60% of --nodes User nodes and the rest Post nodes (properties as bench/cypher_shapes.py
draws them, with nulls), 60% of --edges FOLLOWS (User to User) and the rest LIKES (User to Post).
Zelkra loads the nodes in --flushes parts, each part a random share of every label's ids, and
flushes after each, so the node tables' key ranges overlap; kuzu copies the same rows.

The shapes (seeded): a start node with a label or none, a point (`=`) or IN list (duplicates and
a null among the values) on `id`, `name` or `title`, maybe one more condition on the start node,
then 0 to 2 hops, and a RETURN of rows, groups or aggregates.

Each shape runs per system in a fresh process (opening not timed): once cold, then --repeats
times warm (their median); wall and CPU time (time.process_time) of the query and the conversion
of its rows. Each --variant runs Zelkra again with those environment settings (e.g.
ZELKRA_SCAN_START_SCREEN=0), each in its own processes, alternating with the default run shape by
shape. Every answer is checked equal to kuzu's (or, with --no-kuzu, to the default run's); a
differing answer is printed and makes the exit status 1. Asserts nothing about speed.
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
import cypher_shape_grammar as grammar  # noqa: E402
import cypher_shapes as graph  # noqa: E402

NAMESPACE = "start-filter"


def write_files(work, nodes, edges, flushes, seed=7):
    import numpy as np
    import pyarrow.parquet as pq
    rng = np.random.default_rng(seed)
    users = int(nodes * 0.6)
    sizes = {"User": users, "Post": nodes - users}
    files = {}
    for kind, first in (("User", 0), ("Post", users)):
        table = graph.node_table(kind, first, sizes[kind], rng)
        files[kind] = os.path.join(work, f"{kind}.parquet")
        pq.write_table(table, files[kind])
        # Zelkra's parts: each a random share of the label's ids, so every table spans them all.
        part_of = rng.integers(0, flushes, sizes[kind])
        for p in range(flushes):
            path = os.path.join(work, f"{kind}.{p}.parquet")
            pq.write_table(table.take(np.flatnonzero(part_of == p)), path)
            files[f"{kind}.{p}"] = path
    import pyarrow as pa
    follows = int(edges * 0.6)
    for kind, count, targets, base, prop in (("FOLLOWS", follows, users, 0, "since"),
                                             ("LIKES", edges - follows, sizes["Post"], users,
                                              "stars")):
        src, dst = graph.edge_pairs(rng, count, users, targets, base, kind == "FOLLOWS")
        files[kind] = os.path.join(work, f"{kind}.parquet")
        pq.write_table(pa.table({"src": graph.binary_column(src), "dst": graph.binary_column(dst),
                                 prop: pa.array(rng.integers(1, 6, len(src)))}), files[kind])
    return files, sizes


def load_zelkra(path, files, flushes):
    import shutil

    import zelkra
    shutil.rmtree(path, ignore_errors=True)
    client = zelkra.Client(f"file://{path}?ns={NAMESPACE}")
    for p in range(flushes):
        for label in ("User", "Post"):
            client.load_parquet_nodes(label, files[f"{label}.{p}"], commit_every=500_000)
            client.commit()
        client.flush()
    for edge_type in ("FOLLOWS", "LIKES"):
        client.load_parquet_edges(edge_type, files[edge_type], commit_every=500_000)
        client.commit()
    client.flush()


# ---- the shapes ----

def point_value(rng, label, prop, sizes):
    if prop == "id":
        first = 0 if label == "User" else sizes["User"]
        return rng.randrange(first, first + sizes[label] + 1000)  # a few absent
    if prop == "name":
        i = rng.randrange(sizes["User"])
        return grammar.WORDS[i % 16] + grammar.WORDS[(i // 16) % 16] + str(i % 7)
    i = rng.randrange(sizes["User"], sizes["User"] + sizes["Post"])
    return grammar.WORDS[(i * 7) % 16] + "-" + grammar.WORDS[(i // 3) % 16] + str(i % 11)


def start_filter(rng, var, label, sizes):
    """A point or IN filter on `var` (a node of `label`) and maybe one more condition."""
    prop = rng.choice(["id", "id", "name" if label == "User" else "title"])
    if rng.random() < 0.5:
        values = [point_value(rng, label, prop, sizes) for _ in range(rng.randint(2, 6))]
        values.append(values[0])
        if rng.random() < 0.5:
            values.append(None)
        text = f"{var}.{prop} IN [{', '.join('null' if v is None else grammar.literal(v) for v in values)}]"
    else:
        text = f"{var}.{prop} = {grammar.literal(point_value(rng, label, prop, sizes))}"
    extra = {"User": [f"{var}.age > 30", f"{var}.city IS NOT NULL", f"{var}.score < 80.5"],
             "Post": [f"{var}.lang IS NOT NULL", f"{var}.likes >= 2", f"{var}.score > 1.5"]}
    if rng.random() < 0.5:
        text += " AND " + rng.choice(extra[label])
    return text


def random_shape(rng, sizes):
    """(query text, ordered) of one shape."""
    hops = rng.choice([0, 0, 1, 1, 2])
    # A start node with hops after it is a User (the hops leave from it).
    label = "User" if hops else rng.choice(["User", "Post"])
    shown = rng.random() < 0.6 or hops == 0 and rng.random() < 0.5
    pattern = f"(a:{label})" if shown else "(a)"
    last, last_kind = "a", label
    for h in range(hops):
        kind = rng.choice(["FOLLOWS", "LIKES"]) if h == hops - 1 else "FOLLOWS"
        var = "bcd"[h]
        pattern += f"-[:{kind}]->({var})"
        last, last_kind = var, "User" if kind == "FOLLOWS" else "Post"
    where = start_filter(rng, "a", label, sizes)
    props = {"User": ["age", "city", "score", "name"], "Post": ["likes", "lang", "score", "title"]}
    group = {"User": ["age", "city"], "Post": ["lang", "likes"]}
    key = f"{last}.{rng.choice(group[last_kind])}"
    start_props = props[label]
    returns = [
        ("RETURN count(*)", False),
        (f"RETURN {key}, count(*)", False),
        (f"RETURN {key}, count(a.id), max(a.{start_props[0]})", False),
        (f"RETURN {last}.id, {last}.{rng.choice(props[last_kind])}", False),
        (f"RETURN {last}.id ORDER BY {last}.id LIMIT 10", True),
        (f"RETURN a.{rng.choice(start_props)}, a.id", False),
    ]
    ret, ordered = rng.choice(returns)
    return f"MATCH {pattern} WHERE {where} {ret}", ordered


# ---- one system's query process ----

def worker(system, path):
    """Answers JSON requests ({"query", "repeats"}) a line each: the first run's rows and the
    wall and CPU seconds of every run, or the error."""
    if system == "zelkra":
        import zelkra
        client = zelkra.Client(f"file://{path}?ns={NAMESPACE}")

        def run(query):
            return [list(r.values()) for r in client.cypher(query).rows()]
    else:
        import kuzu
        db = kuzu.Database(path, read_only=True)
        conn = kuzu.Connection(db)

        def run(query):
            return conn.execute(query).get_all()
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        request = json.loads(line)
        walls, cpus, rows = [], [], None
        try:
            for _ in range(request["repeats"]):
                wall, cpu = time.perf_counter(), time.process_time()
                got = run(request["query"])
                cpus.append(time.process_time() - cpu)
                walls.append(time.perf_counter() - wall)
                if rows is None:
                    rows = [[graph.json_value(v) for v in row] for row in got]
            print(json.dumps({"rows": rows, "wall": walls, "cpu": cpus}), flush=True)
        except Exception as error:  # noqa: BLE001 (reported with the shape)
            print(json.dumps({"error": f"{type(error).__name__}: {error}"[:500]}), flush=True)


def measure(system, path, query, repeats, env):
    """(problem, cold answer, warm answer) of `query` in a fresh process of `system`."""
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", system,
                             "--db", path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=env)

    def ask(n):
        proc.stdin.write(json.dumps({"query": query, "repeats": n}) + "\n")
        proc.stdin.flush()
        line = proc.stdout.readline()
        return json.loads(line) if line else {"error": "the query process died"}

    try:
        if not json.loads(proc.stdout.readline() or "{}").get("ready"):
            return "the query process did not start", None, None
        cold = ask(1)
        if "error" in cold:
            return cold["error"], None, None
        warm = ask(repeats)
        if "error" in warm:
            return warm["error"], None, None
        return None, cold, warm
    finally:
        proc.kill()
        proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=2_000_000)
    parser.add_argument("--flushes", type=int, default=4)
    parser.add_argument("--shapes", type=int, default=40)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--dir", default="/tmp/start_filter_shapes")
    parser.add_argument("--reuse", action="store_true")
    parser.add_argument("--variant", action="append", default=[],
                        help="NAME=VALUE[,NAME=VALUE]: Zelkra again with these settings")
    parser.add_argument("--no-kuzu", action="store_true")
    parser.add_argument("--only", help="comma-separated shape numbers to run")
    parser.add_argument("--worker", choices=("zelkra", "kuzu"), help=argparse.SUPPRESS)
    parser.add_argument("--db", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.db)
        return 0

    work = os.path.join(args.dir, f"{args.nodes}_{args.edges}_{args.flushes}")
    os.makedirs(work, exist_ok=True)
    meta = os.path.join(work, "graph.json")
    paths = {"zelkra": os.path.join(work, "zelkra"), "kuzu": os.path.join(work, "kuzu")}
    if args.reuse and os.path.exists(meta):
        sizes = json.load(open(meta))["sizes"]
    else:
        start = time.perf_counter()
        files, sizes = write_files(work, args.nodes, args.edges, args.flushes)
        load_zelkra(paths["zelkra"], files, args.flushes)
        print(f"Zelkra loaded in {time.perf_counter() - start:.1f} s")
        if not args.no_kuzu:
            graph.load_kuzu(paths["kuzu"], files)
        json.dump({"sizes": sizes}, open(meta, "w"))
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    print(f"seed {seed}: {sizes['User']} User, {sizes['Post']} Post nodes in {args.flushes} "
          f"overlapping flushes, {args.edges} edges")
    rng = random.Random(seed)
    shapes = [random_shape(rng, sizes) for _ in range(args.shapes)]
    chosen = [int(i) for i in args.only.split(",")] if args.only else range(len(shapes))

    runs = [("zelkra", {})]
    for variant in args.variant:
        runs.append(("zelkra", dict(item.split("=", 1) for item in variant.split(","))))
    if not args.no_kuzu:
        runs.append(("kuzu", {}))
    names = ["zelkra"] + args.variant + ([] if args.no_kuzu else ["kuzu"])
    totals = {name: {"cold": [], "warm": []} for name in names}
    mismatches = 0
    for i in chosen:
        query, ordered = shapes[i]
        answers, cells = {}, []
        for name, (system, settings) in zip(names, runs):
            env = dict(os.environ, **settings)
            problem, cold, warm = measure(system, paths[system], query, args.repeats, env)
            if problem is not None:
                cells.append(f"{name}: {problem[:100]}")
                continue
            answers[name] = grammar.normal_rows(cold["rows"], ordered)
            c, w = cold["cpu"][0], statistics.median(warm["cpu"])
            cw, ww = cold["wall"][0], statistics.median(warm["wall"])
            totals[name]["cold"].append(cw)
            totals[name]["warm"].append(ww)
            cells.append(f"{name} wall {cw * 1e3:7.1f}/{ww * 1e3:7.1f} cpu {c * 1e3:7.1f}/"
                         f"{w * 1e3:7.1f} ms")
        reference = answers.get("kuzu", answers.get("zelkra"))
        for name, rows in answers.items():
            if reference is not None and not grammar.same_rows(rows, reference):
                mismatches += 1
                print(f"!!! MISMATCH #{i} {name}: {str(rows)[:300]}\n    want {str(reference)[:300]}")
        size = len(reference) if reference is not None else "-"
        print(f"#{i:<3} {size} rows  {query}\n     " + "\n     ".join(cells), flush=True)
    print("\ntotals over the shapes (cold / warm wall, s)")
    for name in names:
        t = totals[name]
        print(f"  {name:40} {sum(t['cold']):7.2f} / {sum(t['warm']):7.2f}")
    if mismatches:
        print(f"{mismatches} differing answer(s)")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
