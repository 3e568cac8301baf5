"""The exact full-text search's label reads: streamed one node table at a time (the tables are
disjoint and the memtable holds no node) beside the merged label scan (one unrelated node in
the memtable), over documents that also carry a large property the search never reads.

    python bench/exact_text_stream_bench.py [--docs 200000] [--tables 4] [--payload-bytes 1024]

Each road runs in a child process of its own, which prints its resident size before the
searches and its peak during them (Linux: the peak is reset through /proc/self/clear_refs), and
the time per search (search.bm25 with a filter and k 10, so the exact search
reads the label twice). Asserts nothing about speed or memory; checks that both roads return
the same hits.
"""

import argparse
import json
import random
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

QUERY = ("CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: 10, "
         "filter: {kind: 'a'}}) YIELD node, score RETURN node.key AS key, score")


def load(uri, docs, tables, payload_bytes):
    from zelkra import Client

    rng = random.Random(93)
    client = Client(uri)
    per_table = docs // tables
    payload = "x" * payload_bytes
    for table in range(tables):
        # Ascending id blocks, one flush each: node tables of disjoint key ranges.
        rows = []
        for i in range(table * per_table, (table + 1) * per_table):
            body = " ".join(f"w{rng.randrange(2000)}" for _ in range(rng.randint(5, 30)))
            rows.append({"id": str(uuid.UUID(int=i + 1)), "key": i, "body": body,
                         "kind": rng.choice("abcd"), "payload": payload})
        client.merge_nodes("Doc", rows)
        client.commit()
        client.flush()


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def child(uri, road, queries):
    from zelkra import Client

    client = Client(uri)
    if road == "merged":
        client.cypher("CREATE (:Unrelated {x: 1})")
        client.commit()
    before = status_kb("VmRSS")
    # Resets the peak resident size, so the peak below is that of the searches alone.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    seconds, hits = [], []
    for q in queries:
        start = time.perf_counter()
        rows = client.cypher(QUERY, {"q": q}).rows()
        seconds.append(time.perf_counter() - start)
        hits.append([(r["key"], r["score"]) for r in rows])
    after = status_kb("VmHWM")
    print(json.dumps({"before_kb": before, "after_kb": after, "seconds": seconds, "hits": hits}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=200_000)
    parser.add_argument("--tables", type=int, default=4)
    parser.add_argument("--payload-bytes", type=int, default=1024)
    parser.add_argument("--child", nargs=2, metavar=("URI", "ROAD"))
    args = parser.parse_args()
    queries = ["w1", "w2 w3", "w17 w400 w1999"]
    if args.child:
        child(args.child[0], args.child[1], queries)
        return

    folder = tempfile.mkdtemp(prefix="ftstream")
    try:
        uri = f"file://{folder}?ns=docs"
        start = time.perf_counter()
        load(uri, args.docs, args.tables, args.payload_bytes)
        print(f"loaded {args.docs} docs in {args.tables} tables "
              f"({args.payload_bytes} B unread payload each) in {time.perf_counter() - start:.1f} s")
        results = {}
        # The streamed road first: the merged road leaves a node in the memtable.
        for road in ("streamed", "merged"):
            out = subprocess.run([sys.executable, __file__, "--child", uri, road],
                                 check=True, capture_output=True, text=True).stdout
            results[road] = json.loads(out.strip().splitlines()[-1])
            r = results[road]
            per_search = sorted(r["seconds"])[len(r["seconds"]) // 2]
            print(f"{road:9} RSS {r['before_kb'] / 1024:7.1f} MiB before the searches, peak "
                  f"{r['after_kb'] / 1024:7.1f} MiB during them; median search {per_search:.3f} s, "
                  f"{args.docs / per_search / 1e6:.2f} M docs/s (two passes)")
        assert results["streamed"]["hits"] == results["merged"]["hits"]
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
