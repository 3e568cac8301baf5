"""Recall@10 and query time of search.vector against a brute-force ranking, by data shape, by
the state of the vector index, and by ef.

    python bench/vector_recall.py [--nodes 100000] [--dim 128] [--clusters 1000]
                                  [--spread 0.1] [--queries 100]
                                  [--efs 16,64,256,512,1024,2048,4096]
                                  [--shapes clustered,uniform]

The data shapes (cosine, dimension d, N nodes of label `Doc`, the queries drawn alike):
  - clustered: `--clusters` centres drawn from a standard normal, each vector a centre plus
    normal noise of `--spread` times that scale;
  - uniform: every component uniform in [-1, 1].
The index states, each searched at every ef:
  - "deltas": `CREATE VECTOR INDEX emb ON :Doc(e) METRIC cosine DIMENSION d` before the load,
    N nodes in three flushes (one delta segment each), then a plain `compact()`;
  - "forced base": the same index after a pass with ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION=1
    has rebuilt it into one base;
  - "declared late": a second namespace where the index is declared after the nodes were
    flushed, then a plain `compact()` builds it;
  - "no index": `search.vector` with the index dropped, the label scanned and every node scored
    (ten queries).
The segment roles of each state are printed. At each ef: recall@10 of
`CALL search.vector({..., k: 10, ef: $ef})` against numpy's exact cosine top 10, and the median
and 90th percentile time of one query (one client, one query at a time, after one untimed pass
over the same queries).

Prints one table. Asserts nothing about speed.
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
import uuid

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

import zelkra  # noqa: E402

K = 10
FORCE = "ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION"


def data_set(shape, nodes, queries, dim, clusters, spread, seed=17):
    rng = np.random.default_rng(seed)
    if shape == "uniform":
        return (rng.uniform(-1, 1, size=(nodes, dim)).astype(np.float32),
                rng.uniform(-1, 1, size=(queries, dim)).astype(np.float32))
    centres = rng.standard_normal((clusters, dim)).astype(np.float32)

    def draw(count):
        picks = rng.integers(0, clusters, size=count)
        return centres[picks] + spread * rng.standard_normal((count, dim)).astype(np.float32)

    return draw(nodes), draw(queries)


def exact_top(data, queries):
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    scores = (queries / np.linalg.norm(queries, axis=1, keepdims=True)) @ unit.T
    top = np.argpartition(-scores, K, axis=1)[:, :K]
    return [set(int(i) for i in row) for row in top]


def declare(client, dim):
    client.cypher(f"CREATE VECTOR INDEX emb ON :Doc(e) METRIC cosine DIMENSION {dim}")


def load(client, data, flushes=3, batch=5000):
    for part in np.array_split(np.arange(len(data)), flushes):
        for first in range(0, len(part), batch):
            rows = [{"id": str(uuid.UUID(int=int(i) + 1)), "i": int(i), "e": data[i].tolist()}
                    for i in part[first:first + batch]]
            client.merge_nodes("Doc", rows)
            client.commit()
        client.flush()


def segment_roles(root):
    folder = os.path.join(root, "manifest")
    bodies = [json.load(open(os.path.join(folder, p))) for p in os.listdir(folder)
              if p.startswith("v") and p.endswith(".json")]
    newest = max(bodies, key=lambda b: b["version"])
    return [g["role"] for s in newest.get("search_lsm", []) for g in s["segments"]]


def search(client, text, queries, params):
    found, times = [], []
    for q in queries:
        start = time.perf_counter()
        rows = client.cypher(text, {"q": q, **params}).rows()
        times.append(time.perf_counter() - start)
        found.append([r["i"] for r in rows])
    return found, times


def measure(client, queries, truth, efs):
    plain = [q.tolist() for q in queries]
    text = ("CALL search.vector({label: 'Doc', property: 'e', query: $q, k: 10, ef: $ef}) "
            "YIELD node RETURN node.i AS i")
    out = []
    for ef in efs:
        search(client, text, plain, {"ef": ef})  # warms the caches
        found, times = search(client, text, plain, {"ef": ef})
        hits = sum(len(set(f) & t) for f, t in zip(found, truth))
        out.append((f"ef={ef}", hits / (K * len(truth)), times))
    return out


def exact(client, queries, truth):
    # The same search without an index: every node of the label scored.
    client.cypher("DROP VECTOR INDEX emb")
    text = ("CALL search.vector({label: 'Doc', property: 'e', query: $q, k: 10}) "
            "YIELD node RETURN node.i AS i")
    plain = [q.tolist() for q in queries[:10]]
    found, times = search(client, text, plain, {})
    hits = sum(len(set(f) & t) for f, t in zip(found, truth))
    return ("exact scan", hits / (K * len(plain)), times)


def row(shape, state, setting, recall, times):
    ms = sorted(t * 1e3 for t in times)
    p90 = ms[min(len(ms) - 1, int(0.9 * len(ms)))]
    print(f"{shape:<10} {state:<14} {setting:<11} {recall:>6.3f} "
          f"{statistics.median(ms):>9.2f} {p90:>9.2f}", flush=True)


def timed_compact(client, root, shape, what):
    start = time.perf_counter()
    client.compact()
    roles = segment_roles(os.path.join(root, "g"))
    print(f"# {shape}, {what}: compact {time.perf_counter() - start:.0f} s, segments {roles}",
          flush=True)


def index_first(shape, root, data, queries, truth, efs):
    client = zelkra.Client(f"file://{root}?ns=g")
    declare(client, data.shape[1])
    start = time.perf_counter()
    load(client, data)
    print(f"# {shape}: load in 3 flushes {time.perf_counter() - start:.0f} s", flush=True)
    timed_compact(client, root, shape, "deltas")
    for setting, recall, times in measure(client, queries, truth, efs):
        row(shape, "deltas", setting, recall, times)
    os.environ[FORCE] = "1"
    try:
        timed_compact(client, root, shape, "forced base")
    finally:
        del os.environ[FORCE]
    for setting, recall, times in measure(client, queries, truth, efs):
        row(shape, "forced base", setting, recall, times)
    row(shape, "no index", *exact(client, queries, truth))


def index_late(shape, root, data, queries, truth, efs):
    client = zelkra.Client(f"file://{root}?ns=g")
    load(client, data)
    declare(client, data.shape[1])
    timed_compact(client, root, shape, "declared late")
    for setting, recall, times in measure(client, queries, truth, efs):
        row(shape, "declared late", setting, recall, times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--clusters", type=int, default=1000)
    parser.add_argument("--spread", type=float, default=0.1)
    parser.add_argument("--queries", type=int, default=100)
    parser.add_argument("--efs", default="16,64,256,512,1024,2048,4096")
    parser.add_argument("--shapes", default="clustered,uniform")
    args = parser.parse_args()
    efs = [int(x) for x in args.efs.split(",")]
    os.environ.pop(FORCE, None)

    print(f"{args.nodes} nodes of dimension {args.dim}, cosine, {args.queries} queries, k 10; "
          f"clustered: {args.clusters} clusters, spread {args.spread}")
    print(f"{'shape':<10} {'index':<14} {'setting':<11} {'recall':>6} "
          f"{'median ms':>9} {'p90 ms':>9}")
    folder = tempfile.mkdtemp(prefix="vecrecall-")
    try:
        for shape in args.shapes.split(","):
            data, queries = data_set(shape, args.nodes, args.queries, args.dim, args.clusters,
                                     args.spread)
            truth = exact_top(data, queries)
            for road, name in ((index_first, "first"), (index_late, "late")):
                root = os.path.join(folder, f"{shape}-{name}")
                road(shape, root, data, queries, truth, efs)
                shutil.rmtree(root, ignore_errors=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
