"""Base rebuild rows/s and peak memory of a compaction pass over N nodes with one text and one
vector index, and the share of the pass's time that the search bases take.

    python bench/search_base_rebuild_bench.py [--nodes 1000000] [--flushes 4] [--batch 20000]

For each of two runs (without indexes, and with one full-text index on the body and one cosine
vector index of dimension 8) a child process writes N Doc nodes in `--flushes` flushes; a second
child reopens the store and times one
Client.compact() with ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION=1, so that its peak RSS
(ru_maxrss) is the pass's own. The search share is (pass with indexes - pass without) / pass
with indexes; rows/s is N over that difference and over the whole pass. Asserts that each index
ends with one base. Run through bigrun from 300k nodes up.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

WRITE = r"""
import random, sys, uuid
from zelkra import Client
root, nodes, flushes, batch, indexes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
    int(sys.argv[4]), int(sys.argv[5])
client = Client(f"file://{root}?ns=bench")
if indexes:
    client.cypher("CREATE FULLTEXT INDEX body FOR (n:Doc) ON EACH [n.body]")
    client.cypher("CREATE VECTOR INDEX emb ON :Doc(emb) METRIC cosine DIMENSION 8")
rng = random.Random(7)
words = [f"w{i}" for i in range(5000)]

per = -(-nodes // flushes)
for f in range(flushes):
    ids = list(range(f * per, min(nodes, (f + 1) * per)))
    for start in range(0, len(ids), batch):
        rows = [{"id": str(uuid.UUID(int=i + 1)),
                 "body": " ".join(rng.choice(words) for _ in range(8)),
                 "emb": [rng.random() + 0.01 for _ in range(8)]} for i in ids[start:start + batch]]
        client.cypher("UNWIND $rows AS r CREATE (:Doc {id: r.id, body: r.body, emb: r.emb})",
                      {"rows": rows})
        client.commit()
    client.flush()
"""

COMPACT = r"""
import json, os, resource, sys, time
from zelkra import Client
root = sys.argv[1]
client = Client(f"file://{root}?ns=bench")
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
report = client.compact()
seconds = time.perf_counter() - t
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
assert report["applied"], report
print(json.dumps({"compact_s": seconds, "rss_before_mib": before / 1024,
                  "rss_after_mib": after / 1024}))
"""


def newest_body(root):
    folder = os.path.join(root, "bench", "manifest")
    bodies = [json.load(open(os.path.join(folder, p))) for p in os.listdir(folder)
              if p.startswith("v") and p.endswith(".json")]
    return max(bodies, key=lambda b: b["version"])


def run(args, indexes):
    with tempfile.TemporaryDirectory() as root:
        subprocess.run([sys.executable, "-c", WRITE, root, str(args.nodes), str(args.flushes),
                        str(args.batch), str(indexes)], check=True)
        env = dict(os.environ, ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION="1")
        out = subprocess.run([sys.executable, "-c", COMPACT, root], check=True,
                             capture_output=True, text=True, env=env)
        for line in out.stderr.splitlines():
            print("  child:", line)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        if indexes:
            for s in newest_body(root)["search_lsm"]:
                assert [g["role"] for g in s["segments"]] == ["base"], s
        r["search_lsm"] = newest_body(root)["search_lsm"] if indexes else []
        return r


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--flushes", type=int, default=4)
    parser.add_argument("--batch", type=int, default=20_000)
    args = parser.parse_args()
    plain = run(args, 0)
    search = run(args, 2)
    extra = max(search["compact_s"] - plain["compact_s"], 1e-9)
    print(f"{args.nodes} nodes in {args.flushes} flushes:")
    print(f"  pass without indexes: {plain['compact_s']:.2f} s, peak RSS "
          f"{plain['rss_after_mib']:.0f} MiB (open {plain['rss_before_mib']:.0f} MiB)")
    print(f"  pass with text + vector bases: {search['compact_s']:.2f} s, peak RSS "
          f"{search['rss_after_mib']:.0f} MiB (open {search['rss_before_mib']:.0f} MiB)")
    print(f"  search share of the pass: {extra / search['compact_s']:.0%}; base rebuild "
          f"{args.nodes / extra:,.0f} rows/s over the search time, "
          f"{args.nodes / search['compact_s']:,.0f} rows/s over the whole pass")


if __name__ == "__main__":
    main()
