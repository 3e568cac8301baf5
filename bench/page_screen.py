"""What the row-window value bounds cost a flush: the same nodes loaded and flushed with
ZELKRA_ROW_WINDOW_BOUNDS on and off, each in a fresh process and store, alternating; prints the
flush time and the node table's size of each run.

  python bench/page_screen.py --nodes 1000000 --dir /tmp/pageindex_flush --rounds 2

The nodes are `:User` rows as bench/cypher_shapes.py writes them (ids ascending with `id`).
What the bounds save the queries is measured with bench/cypher_shapes.py, run once with
ZELKRA_PAGE_SCREEN=0 and once without (--reuse --only for the shapes of points, IN lists and
narrow ranges on `a.id`).
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import uuid
from pathlib import Path

RUN = """
import json, sys, time
from pathlib import Path
from zelkra import Client
root = Path(sys.argv[1])
client = Client(f"file://{root}/store?ns=g")
client.load_parquet_nodes("User", sys.argv[2], commit_every=0)
t = time.perf_counter(); client.flush(); flush = time.perf_counter() - t
size = sum(p.stat().st_size for p in (root / "store").rglob("*nodes.parquet"))
print(json.dumps([flush, size]))
"""


def write_nodes(path, n):
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = random.Random(1)
    pq.write_table(pa.table({
        "node_id": pa.array([uuid.UUID(int=i).bytes for i in range(n)], pa.binary(16)),
        "id": pa.array(range(n), pa.int64()),
        "age": pa.array([rng.randrange(18, 90) if rng.random() < 0.9 else None
                         for _ in range(n)], pa.int64()),
        "name": pa.array([f"{rng.choice(['ada', 'bob', 'cy', 'eve'])}{rng.randrange(1000)}"
                          for _ in range(n)], pa.string()),
        "score": pa.array([rng.random() * 100 for _ in range(n)], pa.float64()),
    }), path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--dir", default="/tmp/pageindex_flush")
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    root = Path(args.dir)
    root.mkdir(parents=True, exist_ok=True)
    nodes = root / "User.parquet"
    if not nodes.exists():
        write_nodes(nodes, args.nodes)
    runs = {"0": [], "1": []}
    for _ in range(args.rounds):
        for bounds in ("0", "1"):
            store = root / f"run{bounds}"
            shutil.rmtree(store, ignore_errors=True)
            store.mkdir()
            env = dict(os.environ, ZELKRA_ROW_WINDOW_BOUNDS=bounds)
            out = subprocess.run([sys.executable, "-c", RUN, str(store), str(nodes)], env=env,
                                 check=True, capture_output=True, text=True).stdout
            runs[bounds].append(json.loads(out))
            shutil.rmtree(store, ignore_errors=True)
    for bounds, label in (("0", "without bounds"), ("1", "with bounds")):
        flush = statistics.median(r[0] for r in runs[bounds])
        size = runs[bounds][0][1]
        print(f"{label:15} flush {flush:6.2f} s (runs {[round(r[0], 2) for r in runs[bounds]]})"
              f"   node table {size} bytes")


if __name__ == "__main__":
    main()
