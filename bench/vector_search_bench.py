"""The exact vector search of search.vector (no vector index: every node of the label scored)
beside a numpy brute force over the same vectors, and the latency of a hybrid query (that
exact dense leg plus the exact BM25 leg), in one run.

    python bench/vector_search_bench.py [--nodes 1000000] [--dim 384] [--queries 5]
                                        [--uri file:///tmp/vsbench?ns=docs]

Runs of 300k nodes or more go through /work/tools/bin/bigrun. The nodes are written and
flushed once; each search then runs in a fresh interpreter over the stored namespace, so its
peak RSS (VmHWM of that process) is the search's own plus the interpreter's, printed beside
numpy's peak for holding and scoring the same float32 matrix. Prints nodes per second of a
whole search (scan, scoring, top 10, the ten winners read back) and of numpy's matrix-vector
product with argpartition; checks that both rank the same best node. Asserts nothing about
speed.
"""

import argparse
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import zelkra

WORDS = [f"w{i}" for i in range(2000)]


def vectors(nodes, dim, seed=7):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((nodes, dim), dtype=np.float32)


def write(uri, matrix, batch=20_000):
    client = zelkra.Client(uri)
    rng = np.random.default_rng(3)
    for first in range(0, len(matrix), batch):
        part = matrix[first:first + batch]
        words = rng.integers(0, len(WORDS), size=(len(part), 12))
        rows = [{"i": first + j, "e": part[j].tolist(),
                 "body": " ".join(WORDS[w] for w in words[j])} for j in range(len(part))]
        client.cypher("UNWIND $rows AS r CREATE (:Doc {i: r.i, e: vector(r.e), body: r.body})",
                      {"rows": rows})
    client.flush()


# ru_maxrss survives exec (the parent's peak would show); VmHWM starts anew with the process.
PEAK = """
def peak_kb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
"""

SEARCH = PEAK + """
import json, sys, time
import numpy as np
import zelkra
uri, queries = sys.argv[1], json.loads(sys.argv[2])
client = zelkra.Client(uri)
times, best, hybrid = [], [], []
for q in queries:
    start = time.perf_counter()
    rows = client.cypher("CALL search.vector({label: 'Doc', property: 'e', query: $q, k: 10}) "
                         "YIELD node, score RETURN node.i AS i, score", {"q": q}).rows()
    times.append(time.perf_counter() - start)
    best.append(rows[0]["i"])
    start = time.perf_counter()
    client.cypher("CALL search.hybrid({label: 'Doc', query_vector: $q, vector_property: 'e', "
                  "query_text: 'w1 w2 w3', text_property: 'body', k: 10})", {"q": q}).rows()
    hybrid.append(time.perf_counter() - start)
print(json.dumps({"times": times, "best": best, "hybrid": hybrid, "rss_kb": peak_kb()}))
"""

NUMPY = PEAK + """
import json, sys, time
import numpy as np
nodes, dim, queries = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])
matrix = np.random.default_rng(7).standard_normal((nodes, dim), dtype=np.float32)
norms = np.linalg.norm(matrix, axis=1)
times, best = [], []
for q in queries:
    q = np.asarray(q, dtype=np.float32)
    start = time.perf_counter()
    scores = (matrix @ q) / (norms * np.linalg.norm(q))
    top = np.argpartition(-scores, 10)[:10]
    top = top[np.argsort(-scores[top], kind="stable")]
    times.append(time.perf_counter() - start)
    best.append(int(top[0]))
print(json.dumps({"times": times, "best": best, "rss_kb": peak_kb()}))
"""


def run(script, *args):
    out = subprocess.run([sys.executable, "-c", script, *args], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--queries", type=int, default=5)
    parser.add_argument("--uri", default=None)
    args = parser.parse_args()

    folder = None
    uri = args.uri
    if uri is None:
        folder = tempfile.mkdtemp(prefix="vsbench")
        uri = f"file://{folder}?ns=docs"
    matrix = vectors(args.nodes, args.dim)
    start = time.perf_counter()
    write(uri, matrix)
    print(f"write + flush: {time.perf_counter() - start:.1f} s for {args.nodes} nodes, "
          f"dim {args.dim}")
    del matrix

    rng = np.random.default_rng(11)
    queries = [rng.standard_normal(args.dim).astype(np.float32).tolist()
               for _ in range(args.queries)]
    ours = run(SEARCH, uri, json.dumps(queries))
    peer = run(NUMPY, str(args.nodes), str(args.dim), json.dumps(queries))
    ours_s, peer_s = statistics.median(ours["times"]), statistics.median(peer["times"])
    print(f"search.vector exact: {args.nodes / ours_s / 1e6:.2f} M nodes/s "
          f"(median {ours_s * 1e3:.0f} ms), peak RSS {ours['rss_kb'] / 1024:.0f} MiB")
    print(f"numpy brute force:   {args.nodes / peer_s / 1e6:.2f} M nodes/s "
          f"(median {peer_s * 1e3:.0f} ms), peak RSS {peer['rss_kb'] / 1024:.0f} MiB")
    print(f"search.hybrid (exact legs): median {statistics.median(ours['hybrid']) * 1e3:.0f} ms")
    print(f"same best node: {ours['best'] == peer['best']}")
    if folder:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
