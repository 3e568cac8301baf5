"""Parquet edge import side by side: Zelkra's load_parquet_edges against kuzu's COPY FROM and
duckdb's read_parquet, on the same files.

    python bench/parquet_import_side_by_side.py [--edges 1000000] [--nodes 100000]
                                                [--dir /tmp/parquet_import_bench]
                                                [--commit-every 0,1000,8192] [--skip-peers]
                                            [--flush] [--reuse]

Writes the generated graph of bench/graph_side_by_side.py (`generate_graph`: Person nodes and
KNOWS edges with one `since` property) as Parquet: nodes.parquet (node_id FixedSizeBinary(16)
and the seven Person columns) and edges.parquet (src, dst FixedSizeBinary(16), since Int64).
Each measurement runs in a fresh process, which reports the rows per second of the timed step
and its peak resident memory (VmHWM) beside its resident memory before that step:

- zelkra: Client on a file:// store; load_parquet_edges with each --commit-every, then the
  final commit (timed apart: with 0 the import commits nothing itself). With --flush the nodes
  are loaded first (timed apart, committed with the edges) and the memtable is flushed after
  the commit (timed apart); the total is nodes + edges + commit + flush.
- duckdb: CREATE TABLE ... AS SELECT * FROM read_parquet(edges.parquet), in a database file.
- kuzu: the nodes copied first (timed apart, counted in the total with --flush), then COPY
  KNOWS FROM edges.parquet. kuzu reads the
  16-byte ids as UUIDs; if it refuses the files, it gets copies with the ids as UUID text and
  the report says so.

Each process also reports its CPU seconds (user, system) and the bytes it read and wrote through
the kernel (/proc/self/io rchar and wchar, page cache included), over the whole measurement.
Prints figures and the ratios Zelkra / duckdb and Zelkra / kuzu; asserts nothing about speed.
With --reuse the Parquet files of an earlier --reuse run in --dir are read again and kept.
Run sizes of 300k rows and more through /work/tools/bin/bigrun.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from graph_side_by_side import PERSON_COLUMNS, generate_graph  # noqa: E402


def peak_and_current_mib():
    out = {}
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(("VmHWM:", "VmRSS:")):
                out[line.split(":")[0]] = int(line.split()[1]) / 1024
    return out.get("VmHWM", float("nan")), out.get("VmRSS", float("nan"))


def id_bytes(text):
    return bytes.fromhex(text.replace("-", ""))


def write_files(work, nodes, edges):
    import pyarrow as pa
    import pyarrow.parquet as pq
    paths = {name: os.path.join(work, f"{name}.parquet") for name in ("nodes", "edges")}
    writers = {}
    for kind, rows in generate_graph(nodes, edges):
        if kind == "nodes":
            columns = {"node_id": pa.array([id_bytes(r["id"]) for r in rows], pa.binary(16))}
            columns.update({c: [r[c] for r in rows] for c in PERSON_COLUMNS})
        else:
            columns = {"src": pa.array([id_bytes(r["src"]) for r in rows], pa.binary(16)),
                       "dst": pa.array([id_bytes(r["dst"]) for r in rows], pa.binary(16)),
                       "since": pa.array([r["since"] for r in rows], pa.int64())}
        table = pa.table(columns)
        if kind not in writers:
            writers[kind] = pq.ParquetWriter(paths[kind], table.schema)
        writers[kind].write_table(table)
    for writer in writers.values():
        writer.close()
    return paths


def text_id_copy(path, columns, out):
    """The file with its 16-byte id columns as UUID text (for a reader that wants text)."""
    import uuid

    import pyarrow as pa
    import pyarrow.parquet as pq
    table = pq.read_table(path)
    for name in columns:
        i = table.schema.get_field_index(name)
        text = pa.array([str(uuid.UUID(bytes=b)) for b in table.column(name).to_pylist()])
        table = table.set_column(i, name, text)
    pq.write_table(table, out)
    return out


# ---- one measurement, in its own process ----

def run_zelkra(work, paths, commit_every, flush):
    from zelkra import Client
    store = os.path.join(work, f"zelkra_{commit_every}")
    shutil.rmtree(store, ignore_errors=True)
    client = Client(f"file://{store}?ns=bench")
    _, before = peak_and_current_mib()
    result = {}
    if flush:
        start = time.perf_counter()
        client.load_parquet_nodes("Person", paths["nodes"], commit_every)
        result["nodes_seconds"] = time.perf_counter() - start
    start = time.perf_counter()
    rows = client.load_parquet_edges("KNOWS", paths["edges"], commit_every)
    loaded = time.perf_counter()
    client.commit()
    done = time.perf_counter()
    if flush:
        client.flush()
        result["flush_seconds"] = time.perf_counter() - done
    peak, _ = peak_and_current_mib()
    result.update({"rows": rows, "seconds": loaded - start, "commit_seconds": done - loaded,
                   "rss_before_mib": before, "peak_mib": peak})
    return result


def run_duckdb(work, paths):
    import duckdb
    path = os.path.join(work, "duck.db")
    if os.path.exists(path):
        os.remove(path)
    conn = duckdb.connect(path)
    _, before = peak_and_current_mib()
    start = time.perf_counter()
    conn.execute(f"CREATE TABLE knows AS SELECT * FROM read_parquet('{paths['edges']}')")
    conn.execute("CHECKPOINT")
    seconds = time.perf_counter() - start
    rows = conn.execute("SELECT count(*) FROM knows").fetchone()[0]
    peak, _ = peak_and_current_mib()
    conn.close()
    return {"rows": rows, "seconds": seconds, "rss_before_mib": before, "peak_mib": peak}


def run_kuzu(work, paths):
    import kuzu
    path = os.path.join(work, "kuzu.db")
    shutil.rmtree(path, ignore_errors=True)
    if os.path.exists(path):
        os.remove(path)
    person = ", ".join(f"{c} {t}" for c, t in zip(
        PERSON_COLUMNS, ("STRING", "INT64", "STRING", "DOUBLE", "BOOLEAN", "STRING", "INT64")))
    note = ""
    for id_type in ("UUID", "STRING"):
        db = kuzu.Database(path)
        conn = kuzu.Connection(db)
        conn.execute(f"CREATE NODE TABLE Person(node_id {id_type}, {person}, "
                     "PRIMARY KEY(node_id))")
        conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, since INT64)")
        files = paths
        if id_type == "STRING":
            files = {"nodes": text_id_copy(paths["nodes"], ["node_id"],
                                           os.path.join(work, "nodes_text.parquet")),
                     "edges": text_id_copy(paths["edges"], ["src", "dst"],
                                           os.path.join(work, "edges_text.parquet"))}
            note = "ids as UUID text (kuzu refused the 16-byte ids)"
        try:
            nodes_start = time.perf_counter()
            conn.execute(f"COPY Person FROM '{files['nodes']}'")
            nodes_seconds = time.perf_counter() - nodes_start
            _, before = peak_and_current_mib()
            start = time.perf_counter()
            conn.execute(f"COPY KNOWS FROM '{files['edges']}'")
            seconds = time.perf_counter() - start
        except RuntimeError as e:
            conn.close()
            db.close()
            shutil.rmtree(path, ignore_errors=True)
            if os.path.exists(path):
                os.remove(path)
            if id_type == "STRING":
                raise
            print(f"kuzu with UUID ids: {e}", file=sys.stderr)
            continue
        rows = conn.execute("MATCH ()-[k:KNOWS]->() RETURN count(k)").get_next()[0]
        peak, _ = peak_and_current_mib()
        conn.close()
        db.close()
        return {"rows": rows, "seconds": seconds, "nodes_seconds": nodes_seconds,
                "rss_before_mib": before, "peak_mib": peak, "note": note}


def cpu_and_io():
    """CPU seconds (user, system) of this process and the bytes it read and wrote through the
    kernel (rchar, wchar of /proc/self/io: page cache included)."""
    import resource
    usage = resource.getrusage(resource.RUSAGE_SELF)
    io = {}
    with open("/proc/self/io") as f:
        for line in f:
            name, value = line.split(":")
            io[name] = int(value)
    return usage.ru_utime, usage.ru_stime, io.get("rchar", 0), io.get("wchar", 0)


def one(args):
    paths = {"nodes": os.path.join(args.dir, "nodes.parquet"),
             "edges": os.path.join(args.dir, "edges.parquet")}
    system, _, commit_every = args.one.partition(":")
    start = cpu_and_io()
    if system == "zelkra":
        result = run_zelkra(args.dir, paths, int(commit_every), args.flush)
    elif system == "duckdb":
        result = run_duckdb(args.dir, paths)
    else:
        result = run_kuzu(args.dir, paths)
    end = cpu_and_io()
    result.update({"user_seconds": end[0] - start[0], "system_seconds": end[1] - start[1],
                   "read_mib": (end[2] - start[2]) / 2**20,
                   "written_mib": (end[3] - start[3]) / 2**20})
    print(json.dumps(result))


def total_seconds(result, flush):
    """The time of the whole step: with --flush nodes, edges, commit and flush."""
    if not flush:
        return result["seconds"]
    return sum(result.get(k, 0) for k in ("nodes_seconds", "seconds", "commit_seconds",
                                          "flush_seconds"))


def measure(args, what):
    command = [sys.executable, os.path.abspath(__file__), "--dir", args.dir, "--one", what]
    if args.flush:
        command.append("--flush")
    out = subprocess.run(command, check=True, capture_output=True, text=True)
    if out.stderr.strip():
        print(out.stderr.strip(), file=sys.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--dir", default="/tmp/parquet_import_bench")
    parser.add_argument("--commit-every", default="0,1000,8192")
    parser.add_argument("--skip-peers", action="store_true")
    parser.add_argument("--flush", action="store_true",
                        help="load the nodes too, flush after the commit, and compare totals")
    parser.add_argument("--reuse", action="store_true",
                        help="keep the Parquet files of an earlier run with --reuse in --dir "
                        "(the sizes given must be theirs) and the files after this run")
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        return one(args)

    reuse = args.reuse and all(os.path.exists(os.path.join(args.dir, f"{name}.parquet"))
                               for name in ("nodes", "edges"))
    if not reuse:
        shutil.rmtree(args.dir, ignore_errors=True)
        os.makedirs(args.dir)
        start = time.perf_counter()
        write_files(args.dir, args.nodes, args.edges)
        print(f"{args.edges:,} edges over {args.nodes:,} nodes written as Parquet in "
              f"{time.perf_counter() - start:.1f} s ({args.dir})")

    results = {}
    for commit_every in (int(c) for c in args.commit_every.split(",")):
        results[f"zelkra commit_every={commit_every}"] = measure(args, f"zelkra:{commit_every}")
    if not args.skip_peers:
        results["duckdb read_parquet"] = measure(args, "duckdb")
        results["kuzu COPY FROM"] = measure(args, "kuzu")

    print(f"{'system':32} {'rows':>11} {'rows/s':>12} {'s':>8} {'commit s':>9} "
          f"{'RSS before':>11} {'peak RSS':>9}")
    for name, r in results.items():
        commit = f"{r['commit_seconds']:9.2f}" if "commit_seconds" in r else f"{'':9}"
        print(f"{name:32} {r['rows']:11,} {r['rows'] / r['seconds']:12,.0f} {r['seconds']:8.2f} "
              f"{commit} {r['rss_before_mib']:9.0f} M {r['peak_mib']:7.0f} M"
              + (f"  ({r['note']})" if r.get("note") else ""))
    if args.flush:
        print(f"{'with nodes and flush':32} {'nodes s':>8} {'edges s':>8} {'commit s':>9} "
              f"{'flush s':>8} {'total s':>8}")
        for name, r in results.items():
            print(f"{name:32} {r.get('nodes_seconds', 0):8.2f} {r['seconds']:8.2f} "
                  f"{r.get('commit_seconds', 0):9.2f} {r.get('flush_seconds', 0):8.2f} "
                  f"{total_seconds(r, args.flush):8.2f}")
    print(f"{'whole measurement process':32} {'user s':>8} {'sys s':>8} {'read MiB':>9} "
          f"{'written MiB':>12}")
    for name, r in results.items():
        print(f"{name:32} {r['user_seconds']:8.2f} {r['system_seconds']:8.2f} "
              f"{r['read_mib']:9.0f} {r['written_mib']:12.0f}")
    for peer in ("duckdb read_parquet", "kuzu COPY FROM"):
        if peer not in results:
            continue
        peer_seconds = total_seconds(results[peer], args.flush)
        for name, r in results.items():
            if name.startswith("zelkra"):
                print(f"{name} / {peer}: {peer_seconds / total_seconds(r, args.flush):.2f}x")
    if not args.reuse:
        shutil.rmtree(args.dir, ignore_errors=True)
    for name in ("kuzu.db", "duck.db", *(f"zelkra_{c}" for c in args.commit_every.split(","))):
        path = os.path.join(args.dir, name)
        if os.path.isdir(path):
            shutil.rmtree(path, ignore_errors=True)
        elif os.path.exists(path):
            os.remove(path)


if __name__ == "__main__":
    main()
