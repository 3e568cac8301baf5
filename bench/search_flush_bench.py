"""Flush time and peak memory of one flush of N nodes with 0, 1 and 4 search indexes.

    python bench/search_flush_bench.py [--nodes 1000000] [--batch 20000]

Each index count runs in a child process of its own (so that the peak RSS is that run's): it
declares the indexes (one full-text index; then also a second full-text index and two vector
indexes of dimension 8), writes N Doc nodes with a short body, a title and two vectors through
Cypher in batches, commits, then times Client.flush(). Prints seconds and the child's peak RSS
(ru_maxrss) before and after the flush; asserts only the node count. Run through bigrun from
300k nodes up.
"""

import argparse
import json
import subprocess
import sys
import tempfile

CHILD = r"""
import json, random, resource, sys, time, uuid
from zelkra import Client
root, nodes, batch, indexes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
client = Client(f"file://{root}?ns=bench")
statements = [
    "CREATE FULLTEXT INDEX body FOR (n:Doc) ON EACH [n.body]",
    "CREATE FULLTEXT INDEX title FOR (n:Doc) ON EACH [n.title]",
    "CREATE VECTOR INDEX e1 ON :Doc(e1) METRIC cosine DIMENSION 8",
    "CREATE VECTOR INDEX e2 ON :Doc(e2) METRIC euclidean DIMENSION 8",
]
for s in statements[:indexes]:
    client.cypher(s)
rng = random.Random(7)
words = [f"w{i}" for i in range(5000)]
for start in range(0, nodes, batch):
    rows = [{"id": str(uuid.UUID(int=i + 1)),
             "body": " ".join(rng.choice(words) for _ in range(8)),
             "title": rng.choice(words),
             "e1": [rng.random() + 0.01 for _ in range(8)],
             "e2": [rng.random() for _ in range(8)]} for i in range(start, min(nodes, start + batch))]
    client.cypher("UNWIND $rows AS r CREATE (:Doc {id: r.id, body: r.body, title: r.title, "
                  "e1: r.e1, e2: r.e2})", {"rows": rows})
    client.commit()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
client.flush()
seconds = time.perf_counter() - t
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
count = client.cypher("MATCH (d:Doc) RETURN count(d) AS c").rows()[0]["c"]
assert count == nodes, count
print(json.dumps({"indexes": indexes, "flush_s": seconds, "rss_before_mib": before / 1024,
                  "rss_after_mib": after / 1024}))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--batch", type=int, default=20_000)
    args = parser.parse_args()
    for indexes in (0, 1, 4):
        with tempfile.TemporaryDirectory() as root:
            out = subprocess.run([sys.executable, "-c", CHILD, root, str(args.nodes),
                                  str(args.batch), str(indexes)],
                                 check=True, capture_output=True, text=True)
            r = json.loads(out.stdout.strip().splitlines()[-1])
            for line in out.stderr.splitlines():
                print("  child:", line)
            print(f"{args.nodes} nodes, {indexes} indexes: flush {r['flush_s']:.2f} s, peak RSS "
                  f"{r['rss_before_mib']:.0f} MiB before the flush, {r['rss_after_mib']:.0f} "
                  f"MiB after")


if __name__ == "__main__":
    main()
