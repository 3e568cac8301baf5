"""A whole-graph Parquet import, cold and flushed: Zelkra's load_parquet_nodes +
load_parquet_edges + commit + flush against kuzu's COPY of the same files.

    python bench/parquet_graph_import.py [--nodes 1000000] [--edges 5000000]
                                         [--dir /tmp/parquet_graph_import] [--skip-kuzu]

Writes nodes.parquet (node_id FixedSizeBinary(16) random ids, age Int64, score Float64) and
edges.parquet (src, dst drawn uniformly from the nodes, since Int64). Each measurement runs in a
fresh process: Zelkra on a file:// store with the edges on the sorted-run road and, for
comparison, on the row-by-row road (ZELKRA_PARQUET_SORTED_RUN=0); kuzu copies the files with
the ids as UUID text (it refuses 16-byte ids; the conversion is not timed), then checkpoints.
Prints the time of each step, the process's CPU time of the run (every thread; on a shared host
it moves less than the wall time), Zelkra's calling thread's CPU time and page faults per step
(the work no other thread takes), the peak resident memory and the ratio Zelkra / kuzu;
asserts nothing about speed.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time


def peak_rss_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def write_files(work, nodes, edges):
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq
    rng = np.random.default_rng(7)
    ids = rng.integers(0, 256, size=(nodes, 16), dtype=np.uint8)

    def column(rows):
        data = pa.py_buffer(np.ascontiguousarray(rows).tobytes())
        return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), len(rows), [None, data])

    pq.write_table(pa.table({"node_id": column(ids), "age": pa.array(rng.integers(0, 100, nodes)),
                             "score": pa.array(rng.random(nodes))}),
                   os.path.join(work, "nodes.parquet"))
    src, dst = rng.integers(0, nodes, edges), rng.integers(0, nodes, edges)
    pq.write_table(pa.table({"src": column(ids[src]), "dst": column(ids[dst]),
                             "since": pa.array(2000 + rng.integers(0, 25, edges))}),
                   os.path.join(work, "edges.parquet"))


def calling_thread():
    """The calling thread's CPU seconds and minor page faults so far (/proc/thread-self/stat)."""
    with open("/proc/thread-self/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks, int(fields[7])


def run_zelkra(work):
    from zelkra import Client
    store = os.path.join(work, "zelkra")
    shutil.rmtree(store, ignore_errors=True)
    client = Client(f"file://{store}?ns=bench")
    cpu = time.process_time()
    marks = [time.perf_counter()]
    own = [calling_thread()]
    client.load_parquet_nodes("Person", os.path.join(work, "nodes.parquet"))
    marks.append(time.perf_counter())
    own.append(calling_thread())
    client.load_parquet_edges("KNOWS", os.path.join(work, "edges.parquet"))
    marks.append(time.perf_counter())
    own.append(calling_thread())
    client.commit()
    marks.append(time.perf_counter())
    own.append(calling_thread())
    client.flush()
    marks.append(time.perf_counter())
    own.append(calling_thread())
    cpu = time.process_time() - cpu
    shutil.rmtree(store, ignore_errors=True)
    steps = ("nodes", "edges", "commit", "flush")
    # The calling thread's CPU seconds and thousands of page faults per step: the work no other
    # thread takes, which bounds the step's time however many cores there are.
    caller = {step: [round(b[0] - a[0], 2), round((b[1] - a[1]) / 1000)]
              for step, a, b in zip(steps, own, own[1:])}
    return ({step: b - a for step, a, b in zip(steps, marks, marks[1:])}, peak_rss_mib(), cpu,
            caller)


def run_kuzu(work):
    import kuzu
    import pyarrow as pa
    import pyarrow.parquet as pq
    import uuid
    files = {}
    for name, columns in (("nodes", ["node_id"]), ("edges", ["src", "dst"])):
        table = pq.read_table(os.path.join(work, f"{name}.parquet"))
        for column in columns:
            i = table.schema.get_field_index(column)
            text = pa.array([str(uuid.UUID(bytes=b)) for b in table.column(column).to_pylist()])
            table = table.set_column(i, column, text)
        files[name] = os.path.join(work, f"{name}_text.parquet")
        pq.write_table(table, files[name])
    path = os.path.join(work, "kuzu.db")
    db = kuzu.Database(path)
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(node_id UUID, age INT64, score DOUBLE, "
                 "PRIMARY KEY(node_id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, since INT64)")
    cpu = time.process_time()
    marks = [time.perf_counter()]
    conn.execute(f"COPY Person FROM '{files['nodes']}'")
    marks.append(time.perf_counter())
    conn.execute(f"COPY KNOWS FROM '{files['edges']}'")
    marks.append(time.perf_counter())
    conn.execute("CHECKPOINT")
    marks.append(time.perf_counter())
    cpu = time.process_time() - cpu
    conn.close()
    db.close()
    steps = ("nodes", "edges", "checkpoint")
    return {step: b - a for step, a, b in zip(steps, marks, marks[1:])}, peak_rss_mib(), cpu


def measure(args, what, env=None):
    command = [sys.executable, os.path.abspath(__file__), "--dir", args.dir, "--one", what]
    out = subprocess.run(command, check=True, capture_output=True, text=True,
                         env={**os.environ, **(env or {})})
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=5_000_000)
    parser.add_argument("--dir", default="/tmp/parquet_graph_import")
    parser.add_argument("--skip-kuzu", action="store_true")
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        result = run_zelkra(args.dir) if args.one == "zelkra" else run_kuzu(args.dir)
        print(json.dumps(result))
        return

    shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(args.dir)
    write_files(args.dir, args.nodes, args.edges)
    results = {"zelkra sorted run": measure(args, "zelkra"),
               "zelkra row by row": measure(args, "zelkra", {"ZELKRA_PARQUET_SORTED_RUN": "0"})}
    if not args.skip_kuzu:
        results["kuzu COPY"] = measure(args, "kuzu")
    print(f"{args.nodes:,} nodes, {args.edges:,} edges")
    for name, (steps, peak, cpu, *caller) in results.items():
        detail = "  ".join(f"{step} {seconds:.2f}" for step, seconds in steps.items())
        print(f"{name:20} total {sum(steps.values()):8.2f} s   {detail}   CPU {cpu:.2f} s   "
              f"peak RSS {peak:.0f} MiB")
        if caller:
            own = "  ".join(f"{step} {cpu:.2f} s {faults}k faults"
                            for step, (cpu, faults) in caller[0].items())
            print(f"{'':20} calling thread: {own}")
    if "kuzu COPY" in results:
        kuzu_total = sum(results["kuzu COPY"][0].values())
        for name in ("zelkra sorted run", "zelkra row by row"):
            print(f"{name} / kuzu time: {sum(results[name][0].values()) / kuzu_total:.2f}x")
    shutil.rmtree(args.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
