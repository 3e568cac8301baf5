"""Text v4 segment builds beside tantivy's Python package indexing the same short documents in
one run: documents per second and peak resident memory of each, and the bytes the text v4
builder spilled, at budgets of 8 MiB and 64 MiB.

    python bench/text_v4_side_by_side.py [--docs 1000000] [--bench build/tree/bench/text_v4_build_bench]

The documents (1 to 16 Zipf words of a 20,000-word vocabulary; one in three with an integer
"year", a native filter for text v4 and an indexed fast field for tantivy) are written to a file
once; the C++ benchmark (built with ZELKRA_BUILD_BENCH=ON) and a child process running tantivy
(one indexing thread, a 64 MB writer heap, one commit) both read it line by line. Needs tantivy
(bench/requirements.txt). Prints figures; asserts nothing.
"""

import argparse
import os
import random
import resource
import subprocess
import sys
import tempfile
import time


def write_documents(path, docs, seed=7):
    rng = random.Random(seed)
    vocabulary = [f"w{i * 7919 % 20_000}" for i in range(20_000)]
    weights = [1.0 / (rank + 1) for rank in range(len(vocabulary))]
    with open(path, "w", encoding="utf-8") as out:
        for _ in range(docs):
            words = rng.choices(vocabulary, weights, k=rng.randint(1, 16))
            line = " ".join(words)
            if rng.randrange(3) == 0:
                line += f"\t{1950 + rng.randrange(75)}"
            out.write(line + "\n")


def tantivy_child(path):
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field("body", stored=False)
    builder.add_integer_field("year", indexed=True, fast=True)
    schema = builder.build()
    with tempfile.TemporaryDirectory() as folder:
        index = tantivy.Index(schema, path=folder)
        start = time.perf_counter()
        writer = index.writer(heap_size=64_000_000, num_threads=1)
        docs = 0
        with open(path, encoding="utf-8") as lines:
            for line in lines:
                text, _, year = line.rstrip("\n").partition("\t")
                fields = {"body": text}
                if year:
                    fields["year"] = int(year)
                writer.add_document(tantivy.Document(**fields))
                docs += 1
        writer.commit()
        writer.wait_merging_threads()
        seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"tantivy {docs} docs {docs / seconds:.0f} docs/s in {seconds:.2f} s, peak RSS {peak:.1f} MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--bench", default="build/tree/bench/text_v4_build_bench")
    parser.add_argument("--tantivy-child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.tantivy_child:
        tantivy_child(args.tantivy_child)
        return
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "docs.tsv")
        write_documents(path, args.docs)
        peer = subprocess.run([sys.executable, __file__, "--tantivy-child", path],
                              capture_output=True, text=True, check=True).stdout.strip()
        print(peer)
        peer_rate = float(peer.split(" docs/s")[0].rsplit(" ", 1)[1])
        for budget in (8, 64):
            line = subprocess.run([args.bench, path, str(budget)], capture_output=True, text=True,
                                  check=True).stdout.strip()
            rate = float(line.split(" docs/s")[0].rsplit(" ", 1)[1])
            print(f"text v4 {line}")
            print(f"  ratio to tantivy: {rate / peer_rate:.2f}x")


if __name__ == "__main__":
    main()
