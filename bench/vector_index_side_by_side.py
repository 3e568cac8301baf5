"""Vector index queries after updates beside hnswlib on the same vectors, in one run.

    /work/tools/bin/bigrun python bench/vector_index_side_by_side.py [--nodes 100000]
        [--queries 200] [--deltas 7] [--fractions 0.01,0.1]

A label `Doc` with `CREATE VECTOR INDEX emb ON :Doc(e) METRIC cosine DIMENSION 128` and N
nodes of uniformly random vectors, two Bool properties `f1` (true on 1% of the nodes) and `f10`
(true on 10%). Three flushes load the nodes, then `compact()` with
`ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION=1` rebuilds the index into one vector v5 base. Then, for each update
fraction (1% and 10%), on a copy of that namespace: 0 to 7 flushes, each re-writing that fraction
of the nodes with new vectors and so adding one delta. At every delta count:
  - zelkra: `CALL db.index.vector.queryNodes('emb', 10, $q [, {ef: .., filter: {f1: true}}])`,
    unfiltered and filtered at 1% and 10%; ef is raised to the least value whose recall@10
    against numpy's exact k-NN over the live vectors reaches 0.95, then the queries are timed
    one at a time on one client. The profile events "VectorSearch.index_answer" and
    "VectorSearch.index_declined" are counted for every query of that setting in a separate
    pass, so the table shows whether the index answered.
  - hnswlib (M 16, ef_construction 200, one thread), built on the same base vectors, the same
    updates applied by re-adding their labels; ef raised to the least value reaching 0.95.
    Filtered: it fetches k x m / selectivity candidates (m the oversampling, raised from 1
    until recall reaches 0.95, ef at least that fetch) and keeps those passing the filter.
Prints one table (queries/s, the setting reached, recall@10). Asserts nothing about speed.
"""

import argparse
import json
import math
import os
import shutil
import sys
import tempfile
import time
import uuid

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

import zelkra  # noqa: E402
from zelkra import _conversion_probe as probe  # noqa: E402

K = 10
DIM = 128
TARGET = 0.95
ANSWER = "VectorSearch.index_answer"
DECLINED = "VectorSearch.index_declined"
FILTERS = [("none", None, 1.0), ("1%", "f1", 0.01), ("10%", "f10", 0.10)]
EF_STEPS = [64, 256, 512, 1024, 2048, 4096, 8192, 16384]
HNSW_EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 2048, 4096]


def node_id(i):
    return str(uuid.UUID(int=i + 1))


def unit(matrix):
    return matrix / np.linalg.norm(matrix, axis=1, keepdims=True)


def exact_top(data, queries, keep):
    """Rows of the exact 10 nearest live vectors by cosine, among the rows where keep is true."""
    scores = unit(queries) @ unit(data).T
    scores[:, ~keep] = -np.inf
    top = np.argpartition(-scores, K, axis=1)[:, :K]
    return [set(row[np.isfinite(s[row])]) for row, s in zip(top, scores)]


def recall(found, truth):
    hit = sum(len(set(f) & t) for f, t in zip(found, truth))
    return hit / max(sum(len(t) for t in truth), 1)


def write_nodes(client, data, flags, rows):
    for i in rows:
        client.upsert_node("Doc", node_id(int(i)), {
            "i": int(i), "e": data[i].tolist(), "f1": bool(flags["f1"][i]),
            "f10": bool(flags["f10"][i])})
    client.commit()


def query_text(prop, ef):
    options = [f"ef: {ef}"]
    if prop:
        options.append(f"filter: {{{prop}: true}}")
    return (f"CALL db.index.vector.queryNodes('emb', {K}, $q, {{{', '.join(options)}}}) "
            "YIELD node, score RETURN node.i AS i")


def zelkra_setting(uri, queries, truth, prop):
    """The least ef of EF_STEPS reaching the target (or the last), its recall, queries/s and
    the index events of its queries."""
    client = zelkra.Client(uri)
    plain = [q.tolist() for q in queries]
    for ef in EF_STEPS:
        text = query_text(prop, ef)
        found = [[r["i"] for r in client.cypher(text, {"q": q}).rows()] for q in plain]
        r = recall(found, truth)
        if r >= TARGET:
            break
    start = time.perf_counter()
    for q in plain:
        client.cypher(text, {"q": q}).rows()
    qps = len(plain) / (time.perf_counter() - start)
    del client
    events = probe.cypher_profile_events(uri, [("cypher", text, {"q": q}) for q in plain],
                                         [ANSWER, DECLINED])
    answered = sum(e[ANSWER] for _, e in events)
    declined = sum(e[DECLINED] for _, e in events)
    return {"setting": f"ef={ef}", "recall": r, "qps": qps,
            "index": f"{answered}/{declined}"}


def hnsw_setting(index, queries, truth, keep, selectivity):
    def search(ef, fetch):
        index.set_ef(max(ef, fetch))
        labels, _ = index.knn_query(queries, k=fetch, num_threads=1)
        if keep is None:
            return [row[:K] for row in labels]
        return [[x for x in row if keep[x]][:K] for row in labels]

    best = None
    for over in ([1] if keep is None else [1, 2, 4, 8, 16]):
        fetch = min(index.get_current_count(), math.ceil(K * over / selectivity))
        for ef in sorted({max(ef, fetch) for ef in HNSW_EFS}):
            r = recall(search(ef, fetch), truth)
            best = (ef, fetch, r)
            if r >= TARGET:
                break
        if best[2] >= TARGET:
            break
    ef, fetch, r = best
    index.set_ef(max(ef, fetch))
    start = time.perf_counter()
    for q in queries:
        labels, _ = index.knn_query(q, k=fetch, num_threads=1)
        if keep is not None:
            [x for x in labels[0] if keep[x]][:K]
    qps = len(queries) / (time.perf_counter() - start)
    setting = f"ef={max(ef, fetch)}" + ("" if keep is None else f" fetch={fetch}")
    return {"setting": setting, "recall": r, "qps": qps, "index": "-"}


def newest_manifest(root):
    folder = os.path.join(root, "manifest")
    bodies = [json.load(open(os.path.join(folder, p))) for p in os.listdir(folder)
              if p.startswith("v") and p.endswith(".json")]
    return max(bodies, key=lambda b: b["version"])


def build_base(uri, root, data, flags):
    client = zelkra.Client(uri)
    client.cypher(f"CREATE VECTOR INDEX emb ON :Doc(e) METRIC cosine DIMENSION {DIM}")
    # Three flushes, as a compaction pass wants several tables to merge.
    start = time.perf_counter()
    for part in np.array_split(np.arange(len(data)), 3):
        write_nodes(client, data, flags, part)
        client.flush()
    loaded = time.perf_counter() - start
    os.environ["ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION"] = "1"
    start = time.perf_counter()
    report = client.compact()
    built = time.perf_counter() - start
    del os.environ["ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION"]
    body = newest_manifest(root)
    segments = [g for s in body["search_lsm"] for g in s["segments"]]
    assert [g["role"] for g in segments] == ["base"], segments
    assert report["applied"], report
    return loaded, built


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--deltas", type=int, default=7)
    parser.add_argument("--fractions", default="0.01,0.1")
    args = parser.parse_args()
    import hnswlib

    n = args.nodes
    rng = np.random.default_rng(91)
    base = rng.uniform(-1, 1, size=(n, DIM)).astype(np.float32)
    queries = rng.uniform(-1, 1, size=(args.queries, DIM)).astype(np.float32)
    flags = {"f1": rng.random(n) < 0.01, "f10": rng.random(n) < 0.10}
    folder = tempfile.mkdtemp(prefix="vecside-")
    rows = []
    try:
        loaded, built = build_base(f"file://{folder}/base?ns=g", f"{folder}/base/g", base, flags)
        print(f"load {n} nodes: {loaded:.1f} s ({n / loaded:.0f} nodes/s); "
              f"compaction with the base build: {built:.1f} s", file=sys.stderr)
        for fraction in [float(f) for f in args.fractions.split(",")]:
            root = f"{folder}/f{fraction}"
            shutil.copytree(f"{folder}/base", root)
            uri = f"file://{root}?ns=g"
            data = base.copy()
            index = hnswlib.Index(space="cosine", dim=DIM)
            index.set_num_threads(1)
            index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=1)
            index.add_items(data, np.arange(n))
            urng = np.random.default_rng(int(fraction * 1000))
            for deltas in range(args.deltas + 1):
                if deltas:
                    changed = urng.choice(n, size=max(1, int(n * fraction)), replace=False)
                    data[changed] = urng.uniform(-1, 1, size=(len(changed), DIM))
                    client = zelkra.Client(uri)
                    write_nodes(client, data, flags, changed)
                    client.flush()
                    del client
                    index.add_items(data[changed], changed, num_threads=1)
                for name, prop, selectivity in FILTERS:
                    keep = np.ones(n, dtype=bool) if prop is None else flags[prop]
                    truth = exact_top(data, queries, keep)
                    ours = zelkra_setting(uri, queries, truth, prop)
                    peer = hnsw_setting(index, queries, truth, None if prop is None else keep,
                                        selectivity)
                    rows.append((fraction, deltas, name, ours, peer))
                    print(f"  {fraction:.0%} deltas={deltas} filter={name}: zelkra "
                          f"{ours['qps']:.0f} q/s {ours['setting']} r={ours['recall']:.3f} "
                          f"index {ours['index']}; hnswlib {peer['qps']:.0f} q/s "
                          f"{peer['setting']} r={peer['recall']:.3f}", file=sys.stderr)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print(f"{n} nodes x {DIM} cosine, {args.queries} queries, k {K}, target recall@10 {TARGET}; "
          "index = queries answered/declined by the index")
    print(f"{'update':>6} {'deltas':>6} {'filter':>6} | {'zelkra q/s':>10} {'setting':>9} "
          f"{'recall':>6} {'index':>9} | {'hnswlib q/s':>11} {'setting':>20} {'recall':>6} | "
          f"{'ratio':>5}")
    for fraction, deltas, name, ours, peer in rows:
        print(f"{fraction:>6.0%} {deltas:>6} {name:>6} | {ours['qps']:>10.0f} "
              f"{ours['setting']:>9} {ours['recall']:>6.3f} {ours['index']:>9} | "
              f"{peer['qps']:>11.0f} {peer['setting']:>20} {peer['recall']:>6.3f} | "
              f"{ours['qps'] / peer['qps']:>5.2f}")


if __name__ == "__main__":
    main()
