"""Queries per second of the vector index's base at each ef, with recall@10, beside hnswlib.

    python bench/vector_ef_bench.py [--nodes 100000] [--dim 128] [--clusters 1000]
        [--spread 0.1] [--queries 200] [--efs 10,512,2048,8192] [--folder /tmp/vecef]
        [--rounds 3] [--no-hnswlib] [--shape clustered|uniform]

N clustered vectors (`--clusters` centres drawn from a standard normal, each vector a centre
plus normal noise of `--spread`; the queries drawn alike; `--shape uniform`: every component
uniform in [-1, 1] instead), `CREATE VECTOR INDEX emb ON :Doc(e)
METRIC euclidean DIMENSION d`, loaded in three flushes and rebuilt into one base by `compact()`
with ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION=1. The namespace is kept in `--folder` and reused
by later runs with the same arguments, so that two builds are measured on the same index.

At each ef: `CALL search.vector({label: 'Doc', property: 'e', query: $q, k: 10, ef: $ef,
metric: 'euclidean'}) YIELD node, score RETURN node.i AS i, score`, one query at a time on a
client opened for that ef: the first query after opening (CPU and wall milliseconds: the pages
it visits are read and decoded), then queries/s after one untimed pass by the process's CPU time (best of `--rounds` passes,
so that other processes on the machine matter less) and by wall time, and recall@10 against
numpy's exact Euclidean top 10 (ef 10 shows the fixed cost of a call). hnswlib (M 16,
ef_construction 200, one thread), when installed, on the same vectors at a few ef. Prints one
table. Asserts nothing about speed.
"""

import argparse
import json
import os
import shutil
import sys
import time
import uuid

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

import zelkra  # noqa: E402
from vector_recall import data_set  # noqa: E402

K = 10
FORCE = "ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION"
TEXT = ("CALL search.vector({label: 'Doc', property: 'e', query: $q, k: 10, ef: $ef, "
        "metric: 'euclidean'}) YIELD node, score RETURN node.i AS i, score")


def exact_top(data, queries):
    distances = (queries**2).sum(1)[:, None] - 2 * queries @ data.T + (data**2).sum(1)[None, :]
    top = np.argpartition(distances, K, axis=1)[:, :K]
    return [set(int(i) for i in row) for row in top]


def load(uri, data, flushes=3, batch=5000):
    client = zelkra.Client(uri)
    client.cypher(f"CREATE VECTOR INDEX emb ON :Doc(e) METRIC euclidean DIMENSION {data.shape[1]}")
    for part in np.array_split(np.arange(len(data)), flushes):
        for first in range(0, len(part), batch):
            rows = [{"id": str(uuid.UUID(int=int(i) + 1)), "i": int(i), "e": data[i].tolist()}
                    for i in part[first:first + batch]]
            client.merge_nodes("Doc", rows)
            client.commit()
        client.flush()
    os.environ[FORCE] = "1"
    try:
        client.compact()
    finally:
        del os.environ[FORCE]


def timed(client, queries, params, rounds):
    found = []
    for q in queries:  # warms the caches
        found.append([r["i"] for r in client.cypher(TEXT, {"q": q, **params}).rows()])
    best_cpu, best_wall = float("inf"), float("inf")
    for _ in range(rounds):
        cpu, wall = time.process_time(), time.perf_counter()
        for q in queries:
            client.cypher(TEXT, {"q": q, **params}).rows()
        best_cpu = min(best_cpu, time.process_time() - cpu)
        best_wall = min(best_wall, time.perf_counter() - wall)
    return found, len(queries) / best_cpu, len(queries) / best_wall


def hnswlib_rows(data, queries, truth, efs):
    try:
        import hnswlib
    except ImportError:
        return []
    index = hnswlib.Index(space="l2", dim=data.shape[1])
    index.set_num_threads(1)
    index.init_index(max_elements=len(data), M=16, ef_construction=200, random_seed=1)
    index.add_items(data, np.arange(len(data)))
    out = []
    for ef in efs:
        index.set_ef(ef)
        found = [index.knn_query(q, k=K)[0][0] for q in queries]
        hits = sum(len(set(int(i) for i in f) & t) for f, t in zip(found, truth))
        start = time.process_time()
        for q in queries:
            index.knn_query(q, k=K)
        out.append((ef, hits / (K * len(truth)), len(queries) / (time.process_time() - start)))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--clusters", type=int, default=1000)
    parser.add_argument("--spread", type=float, default=0.1)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--efs", default="10,512,2048,8192")
    parser.add_argument("--folder", default="/tmp/vecef")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-hnswlib", action="store_true")
    parser.add_argument("--shape", choices=["clustered", "uniform"], default="clustered")
    args = parser.parse_args()
    os.environ.pop(FORCE, None)

    data, queries = data_set(args.shape, args.nodes, args.queries, args.dim, args.clusters, args.spread)
    truth = exact_top(data, queries)
    shape = {k: getattr(args, k) for k in ("nodes", "dim", "clusters", "spread")}
    if args.shape != "clustered":
        shape["shape"] = args.shape
    marker = os.path.join(args.folder, "shape.json")
    if not os.path.exists(marker) or json.load(open(marker)) != shape:
        shutil.rmtree(args.folder, ignore_errors=True)
        os.makedirs(args.folder)
        start = time.perf_counter()
        load(f"file://{args.folder}?ns=g", data)
        print(f"# load and base rebuild {time.perf_counter() - start:.0f} s", flush=True)
        json.dump(shape, open(marker, "w"))

    plain = [q.tolist() for q in queries]
    print(f"{args.nodes} x {args.dim}, "
          f"{args.clusters if args.shape == 'clustered' else 'no'} clusters, euclidean, k 10, "
          f"{args.queries} queries")
    print(f"{'engine':<8} {'ef':>6} {'recall':>7} {'cpu q/s':>9} {'wall q/s':>9} "
          f"{'1st cpu ms':>10} {'1st wall ms':>11}")
    for ef in [int(x) for x in args.efs.split(",")]:
        client = zelkra.Client(f"file://{args.folder}?ns=g")
        cpu, wall = time.process_time(), time.perf_counter()
        client.cypher(TEXT, {"q": plain[0], "ef": ef}).rows()
        first_cpu, first_wall = time.process_time() - cpu, time.perf_counter() - wall
        found, cpu, wall = timed(client, plain, {"ef": ef}, args.rounds)
        del client
        hits = sum(len(set(f) & t) for f, t in zip(found, truth))
        print(f"{'zelkra':<8} {ef:>6} {hits / (K * len(truth)):>7.3f} {cpu:>9.0f} {wall:>9.0f} "
              f"{1000 * first_cpu:>10.1f} {1000 * first_wall:>11.1f}", flush=True)
    if not args.no_hnswlib:
        for ef, recall, cpu in hnswlib_rows(data, queries, truth, [16, 32, 64, 128]):
            print(f"{'hnswlib':<8} {ef:>6} {recall:>7.3f} {cpu:>9.0f} {'-':>9} {'-':>10} {'-':>11}",
                  flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
