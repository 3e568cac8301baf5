"""Vector v5 base segments beside hnswlib on the same vectors, in one run.

    python bench/vector_v5_side_by_side.py [--binary build/tree/bench/vector_v5_bench]
        [--queries 200] [--only euclidean-100k-random]

For each data set (100k x 128 euclidean and 20k x 768 cosine, uniformly random and clustered)
it writes the vectors, the queries and their exact 10 nearest neighbours (numpy, brute force)
to a scratch folder, then:
  - runs the C++ vector v5 benchmark (built with ZELKRA_BUILD_BENCH=ON): build vectors/s, peak
    RSS, index bytes, then queries/s on one thread at the smallest page count (initial pages,
    rerank multiplier 8) whose recall@10 reaches 0.95, with the decoded pages kept in a page
    cache of a client's default search budget, and once more without it ("uncached");
  - builds hnswlib (M 16, ef_construction 200, one thread), raises ef until recall@10 reaches
    0.95, and times the queries one at a time on one thread; index bytes = its saved file.
Prints one table. Asserts nothing about speed. Run memory-heavy sizes through bigrun.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
K = 10
TARGET = 0.95

DATA_SETS = [
    ("euclidean-100k-random", 100_000, 128, "euclidean", 0),
    ("euclidean-100k-clustered", 100_000, 128, "euclidean", 200),
    ("cosine-20k-random", 20_000, 768, "cosine", 0),
    ("cosine-20k-clustered", 20_000, 768, "cosine", 100),
]


def make_vectors(rng, n, dim, clusters):
    """n vectors; the queries are the last rows split off, so they share the clusters' centres."""
    if clusters == 0:
        return rng.uniform(-1, 1, size=(n, dim)).astype(np.float32)
    centres = rng.uniform(-1, 1, size=(clusters, dim)).astype(np.float32)
    picks = rng.integers(0, clusters, size=n)
    return (centres[picks] + rng.normal(0, 0.1, size=(n, dim))).astype(np.float32)


def exact_neighbours(data, queries, metric):
    if metric == "cosine":
        d = data / np.linalg.norm(data, axis=1, keepdims=True)
        q = queries / np.linalg.norm(queries, axis=1, keepdims=True)
        scores = -(q @ d.T)
    else:
        scores = (queries**2).sum(1)[:, None] - 2 * queries @ data.T + (data**2).sum(1)[None, :]
    return np.argsort(scores, axis=1, kind="stable")[:, :K].astype(np.uint32)


def run_v5(binary, folder, dim, metric):
    out = subprocess.run(
        [binary, "--vectors", f"{folder}/vectors.f32", "--queries", f"{folder}/queries.f32",
         "--truth", f"{folder}/truth.u32", "--dim", str(dim), "--metric", metric, "--k", str(K),
         "--recall", str(TARGET), "--spool", folder],
        check=True, capture_output=True, text=True).stdout
    figures, sweep = {}, []
    for line in out.splitlines():
        parts = line.split()
        if parts[0] == "pages" and len(parts) > 2:
            sweep.append(line)
        elif len(parts) == 2:
            figures[parts[0]] = float(parts[1])
    return figures, sweep


def recall(found, truth):
    return np.mean([len(set(f[:K]) & set(t)) / K for f, t in zip(found, truth)])


def run_hnswlib(data, queries, truth, metric, folder):
    import hnswlib

    index = hnswlib.Index(space="cosine" if metric == "cosine" else "l2", dim=data.shape[1])
    index.set_num_threads(1)
    start = time.perf_counter()
    index.init_index(max_elements=len(data), M=16, ef_construction=200, random_seed=1)
    index.add_items(data, np.arange(len(data)))
    build = time.perf_counter() - start
    path = os.path.join(folder, "hnsw.bin")
    index.save_index(path)
    size = os.path.getsize(path)
    def recall_at(ef):
        index.set_ef(ef)
        return recall([index.knn_query(q, k=K)[0][0] for q in queries], truth)

    # Raise ef geometrically until the target is met, then bisect down to the smallest such ef.
    low, ef = K - 1, K
    while recall_at(ef) < TARGET and ef < 4096:
        low, ef = ef, int(ef * 1.5) + 1
    while ef - low > 1:
        middle = (low + ef) // 2
        if recall_at(middle) >= TARGET:
            ef = middle
        else:
            low = middle
    r = recall_at(ef)
    start = time.perf_counter()
    for q in queries:
        index.knn_query(q, k=K)
    qps = len(queries) / (time.perf_counter() - start)
    return {"build_vps": len(data) / build, "bytes": size, "ef": ef, "recall": r, "qps": qps}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build/tree/bench/vector_v5_bench"))
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--only", default=None)
    args = parser.parse_args()
    rows = []
    for name, n, dim, metric, clusters in DATA_SETS:
        if args.only and args.only != name:
            continue
        rng = np.random.default_rng(n + dim + clusters)
        both = make_vectors(rng, n + args.queries, dim, clusters)
        data, queries = both[:n], both[n:]
        truth = exact_neighbours(data, queries, metric)
        with tempfile.TemporaryDirectory(prefix="v5bench-") as folder:
            data.tofile(f"{folder}/vectors.f32")
            queries.tofile(f"{folder}/queries.f32")
            truth.tofile(f"{folder}/truth.u32")
            v5, sweep = run_v5(args.binary, folder, dim, metric)
            hnsw = run_hnswlib(data, queries, truth, metric, folder)
        for line in sweep:
            print(f"  {name} v5 {line}", file=sys.stderr)
        rows.append((name, v5, hnsw))

    print("peak RSS: the bench process's peak during the build, the input vectors it holds included")
    print(f"{'data set':<26} {'engine':<8} {'build vec/s':>11} {'peak RSS MiB':>12} "
          f"{'index MiB':>9} {'setting':>10} {'recall@10':>9} {'queries/s':>9}")
    for name, v5, hnsw in rows:
        print(f"{name:<26} {'v5':<8} {v5['build_vectors_per_s']:>11.0f} "
              f"{v5['build_peak_rss_mib']:>12.1f} {v5['index_bytes'] / 2**20:>9.1f} "
              f"{'p=' + str(int(v5['result_pages'])):>10} {v5['result_recall']:>9.3f} "
              f"{v5['result_qps']:>9.0f}")
        print(f"{'':<26} {'hnswlib':<8} {hnsw['build_vps']:>11.0f} {'-':>12} "
              f"{hnsw['bytes'] / 2**20:>9.1f} {'ef=' + str(hnsw['ef']):>10} "
              f"{hnsw['recall']:>9.3f} {hnsw['qps']:>9.0f}")
        print(f"{'':<26} {'uncached':<8} {'':>11} {'':>12} {'':>9} {'':>10} {'':>9} "
              f"{v5['result_qps_uncached']:>9.0f}")
        print(f"{'':<26} {'default':<8} {'':>11} {'':>12} {'':>9} {'p=4':>10} "
              f"{v5['default_recall']:>9.3f}")
        print(f"{'':<26} {'input':<8} vectors held by the bench before the build: "
              f"{v5['rss_before_build_mib']:.1f} MiB")
        print(f"{'':<26} {'ratio':<8} qps v5/hnswlib {v5['result_qps'] / hnsw['qps']:.2f}, "
              f"bytes v5/hnswlib {v5['index_bytes'] / hnsw['bytes']:.2f}, "
              f"page cache held {v5['page_cache_mib_used']:.0f} MiB")


if __name__ == "__main__":
    main()
