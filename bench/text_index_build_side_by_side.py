"""The build of a full-text index through Client beside tantivy's Python package indexing the same
short documents: seconds of the search flushes and of the compaction that rebuilds the base,
and the size of the finished index object beside tantivy's index folder.

    python bench/text_index_build_side_by_side.py [--docs 1000000] [--flushes 4] [--batch 20000]

The documents are those of text_v4_side_by_side.py (1 to 16 Zipf words of a 20,000-word
vocabulary), written to a file once. A child process declares one full-text index, writes the
documents as Doc nodes through Cypher in `--flushes` parts, flushing after each, then runs one
Client.compact() with ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION=1, so the index ends as one base
built from every document. The node writes are timed apart; the index build time is the
flushes plus the compaction (which also rewrites the node tables: a pass without the index is
timed as well, and its time is taken off). A second child runs tantivy (one indexing thread, a
64 MB writer heap, one commit). ZELKRA_INDEX_BUILD_MEMORY_BYTES is passed through. Prints
figures (wall and CPU seconds, the base object's regions, the namespace's bytes by kind);
asserts only that the index ends as one base.
"""

import argparse
import itertools
import json
import os
import random
import struct
import subprocess
import sys
import tempfile

ZELKRA = r"""
import json, os, sys, time, uuid
from zelkra import Client
root, path, flushes, batch, indexed = sys.argv[1], sys.argv[2], int(sys.argv[3]), \
    int(sys.argv[4]), sys.argv[5] == "1"
texts = [line.rstrip("\n").partition("\t")[0] for line in open(path, encoding="utf-8")]
client = Client(f"file://{root}?ns=bench")
if indexed:
    client.cypher("CREATE FULLTEXT INDEX body FOR (n:Doc) ON EACH [n.body]")
per = -(-len(texts) // flushes)
write_s = flush_s = flush_cpu = 0.0
for f in range(flushes):
    part = range(f * per, min(len(texts), (f + 1) * per))
    t = time.perf_counter()
    for start in range(part.start, part.stop, batch):
        rows = [{"id": str(uuid.UUID(int=i + 1)), "body": texts[i]}
                for i in range(start, min(part.stop, start + batch))]
        client.cypher("UNWIND $rows AS r CREATE (:Doc {id: r.id, body: r.body})", {"rows": rows})
        client.commit()
    write_s += time.perf_counter() - t
    t, c = time.perf_counter(), time.process_time()
    client.flush()
    flush_s += time.perf_counter() - t
    flush_cpu += time.process_time() - c
t, c = time.perf_counter(), time.process_time()
report = client.compact()
compact_s = time.perf_counter() - t
compact_cpu = time.process_time() - c
assert report["applied"], report
print(json.dumps({"write_s": write_s, "flush_s": flush_s, "compact_s": compact_s,
                  "flush_cpu": flush_cpu, "compact_cpu": compact_cpu}))
"""

TANTIVY = r"""
import json, os, sys, tempfile, time
import tantivy
path = sys.argv[1]
builder = tantivy.SchemaBuilder()
builder.add_text_field("body", stored=False)
schema = builder.build()
with tempfile.TemporaryDirectory() as folder:
    index = tantivy.Index(schema, path=folder)
    t, c = time.perf_counter(), time.process_time()
    writer = index.writer(heap_size=64_000_000, num_threads=1)
    for line in open(path, encoding="utf-8"):
        writer.add_document(tantivy.Document(body=line.rstrip("\n").partition("\t")[0]))
    writer.commit()
    writer.wait_merging_threads()
    seconds = time.perf_counter() - t
    cpu = time.process_time() - c
    size = sum(os.path.getsize(os.path.join(folder, p)) for p in os.listdir(folder))
print(json.dumps({"build_s": seconds, "build_cpu": cpu, "bytes": size}))
"""


def write_documents(path, docs, seed=7):
    """The documents of text_v4_side_by_side.py (the same draws, with the cumulative weights
    summed once instead of per document)."""
    rng = random.Random(seed)
    vocabulary = [f"w{i * 7919 % 20_000}" for i in range(20_000)]
    cumulative = list(itertools.accumulate(1.0 / (rank + 1) for rank in range(len(vocabulary))))
    with open(path, "w", encoding="utf-8") as out:
        for _ in range(docs):
            words = rng.choices(vocabulary, cum_weights=cumulative, k=rng.randint(1, 16))
            line = " ".join(words)
            if rng.randrange(3) == 0:
                line += f"\t{1950 + rng.randrange(75)}"
            out.write(line + "\n")


def newest_body(root):
    folder = os.path.join(root, "bench", "manifest")
    bodies = [json.load(open(os.path.join(folder, p))) for p in os.listdir(folder)
              if p.startswith("v") and p.endswith(".json")]
    return max(bodies, key=lambda b: b["version"])


def object_regions(path):
    """Bytes of the base object's regions: the search version table at offset 8 (its header
    holds its record and page counts), the 40-byte document records, and the rest (posting
    blocks, dictionary blocks, filter blocks, footer)."""
    with open(path, "rb") as f:
        header = f.read(8 + 160)[8:]
    records, live = struct.unpack_from("<QQ", header, 24)
    pages = struct.unpack_from("<I", header, 48)[0]
    table = 160 + 48 * records + 80 * pages
    documents = 40 * live
    return {"version table": table, "document table": documents,
            "postings, dictionary, footer": os.path.getsize(path) - 8 - table - documents}


def namespace_split(root, body):
    """Bytes of the namespace by kind of object, those the newest manifest lists apart from
    those it no longer lists (WAL segments after their flush, tables a compaction replaced)."""
    listed = {t["path"].rsplit("/", 1)[-1].split("-", 1)[0] for t in body["ssts"]}
    split = {}
    for folder, _, names in os.walk(root):
        for name in names:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, root)
            if rel.startswith("wal" + os.sep):
                kind = "wal"
            elif rel.startswith("manifest" + os.sep):
                kind = "manifest"
            else:
                kind = name.split(".", 1)[-1] if "." in name else name
            if rel.startswith("sst" + os.sep):
                # A table's side-cars share its id, the first part of its name.
                kind += "" if name.split("-", 1)[0] in listed else " (unlisted)"
            split[kind] = split.get(kind, 0) + os.path.getsize(full)
    return split


def run_zelkra(path, args, indexed):
    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ, ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION="1")
        out = subprocess.run([sys.executable, "-c", ZELKRA, root, path, str(args.flushes),
                              str(args.batch), "1" if indexed else "0"],
                             check=True, capture_output=True, text=True, env=env)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        if indexed:
            body = newest_body(root)
            (state,) = body["search_lsm"]
            assert [g["role"] for g in state["segments"]] == ["base"], state
            listed = {t["id"]: t for t in body["ssts"]}
            base = listed[state["segments"][0]["sst_id"]]
            r["bytes"] = os.path.getsize(os.path.join(root, "bench", base["path"]))
            r["regions"] = object_regions(os.path.join(root, "bench", base["path"]))
            r["namespace"] = namespace_split(os.path.join(root, "bench"), body)
        return r


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--flushes", type=int, default=4)
    parser.add_argument("--batch", type=int, default=20_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "docs.tsv")
        write_documents(path, args.docs)
        peer = json.loads(subprocess.run([sys.executable, "-c", TANTIVY, path], check=True,
                                         capture_output=True, text=True).stdout)
        plain = run_zelkra(path, args, False)
        indexed = run_zelkra(path, args, True)
    build = indexed["flush_s"] - plain["flush_s"] + indexed["compact_s"] - plain["compact_s"]
    print(f"{args.docs} docs, {args.flushes} flushes and one base compaction "
          f"(budget {os.environ.get('ZELKRA_INDEX_BUILD_MEMORY_BYTES', 'default')}):")
    print(f"  tantivy: {peer['build_s']:.2f} s, index {peer['bytes'] / 1e6:.1f} MB")
    print(f"  zelkra: index build {build:.2f} s ({build / peer['build_s']:.1f}x tantivy): "
          f"flushes {indexed['flush_s']:.2f} s (without the index {plain['flush_s']:.2f} s), "
          f"compaction {indexed['compact_s']:.2f} s (without {plain['compact_s']:.2f} s); "
          f"node writes {indexed['write_s']:.2f} s")
    cpu = indexed["flush_cpu"] - plain["flush_cpu"] + indexed["compact_cpu"] - plain["compact_cpu"]
    print(f"  CPU seconds (steadier on a shared machine): zelkra index build {cpu:.2f} s "
          f"({cpu / peer['build_cpu']:.1f}x tantivy's {peer['build_cpu']:.2f} s)")
    print(f"  zelkra base object {indexed['bytes'] / 1e6:.1f} MB "
          f"({indexed['bytes'] / peer['bytes']:.1f}x tantivy): " +
          ", ".join(f"{k} {v / 1e6:.1f} MB" for k, v in indexed["regions"].items()))
    print("  zelkra namespace: " + ", ".join(
        f"{k} {v / 1e6:.1f} MB" for k, v in sorted(indexed["namespace"].items(),
                                                    key=lambda kv: -kv[1])))


if __name__ == "__main__":
    main()
