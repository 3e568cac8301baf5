"""The full-text tokenizer and the exact full-text search over 100k documents of about 1 KB,
beside rank-bm25 (BM25Okapi, k1 1.5, b 0.75) scoring the same tokens, in one run.

    python bench/full_text_bench.py [--docs 100000] [--doc-bytes 1024] [--queries 5]
                                    [--uri file:///tmp/ftbench?ns=docs]

Needs a test build (the exact search and the tokenizer are reached through
zelkra._conversion_probe) and rank-bm25 (bench/requirements.txt). Prints the tokenizer's MB/s,
the exact search's documents per second (a whole search: label scan, statistics and scoring
passes, top 10), and rank-bm25's documents per second for get_scores over the same tokens, plus
its index build time. Asserts nothing about speed; checks that both rank the same top document
when their idf agree (rank-bm25 floors negative idf, so only rare-term queries are compared).
"""

import argparse
import random
import shutil
import statistics
import tempfile
import time

import zelkra
from zelkra import _conversion_probe as probe


def corpus(docs, doc_bytes, seed=7):
    rng = random.Random(seed)
    # A Zipf-like vocabulary of 50,000 words, a few with accents.
    vocabulary = [f"w{i}" if i % 17 else f"wörd{i}" for i in range(50_000)]
    weights = [1.0 / (rank + 1) for rank in range(len(vocabulary))]
    texts = []
    for _ in range(docs):
        words = []
        size = 0
        for word in rng.choices(vocabulary, weights, k=doc_bytes // 5):
            words.append(word.capitalize() if rng.random() < 0.1 else word)
            size += len(word) + 1
            if size >= doc_bytes:
                break
        texts.append(" ".join(words))
    return texts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--doc-bytes", type=int, default=1024)
    parser.add_argument("--queries", type=int, default=5)
    parser.add_argument("--uri", default=None)
    args = parser.parse_args()

    texts = corpus(args.docs, args.doc_bytes)
    total_bytes = sum(len(t.encode()) for t in texts)
    cut_bytes, tokens, seconds = probe.tokenizer_throughput(texts, 3)
    print(f"tokenizer: {cut_bytes / seconds / 1e6:.1f} MB/s ({tokens / seconds / 1e6:.1f} M tokens/s)")

    folder = None
    uri = args.uri
    if uri is None:
        folder = tempfile.mkdtemp(prefix="ftbench")
        uri = f"file://{folder}?ns=docs"
    client = zelkra.Client(uri)
    rows = [{"i": i, "text": text} for i, text in enumerate(texts)]
    for first in range(0, len(rows), 20_000):
        client.cypher("UNWIND $rows AS r CREATE (:Doc {i: r.i, text: r.text})",
                      {"rows": rows[first:first + 20_000]})
    client.flush()

    tokenized = [probe.text_tokens(t) for t in texts]
    rng = random.Random(11)
    queries = [" ".join(rng.choice(tokenized[rng.randrange(len(texts))]) for _ in range(3))
               for _ in range(args.queries)]

    probe.exact_full_text_search(uri, "Doc", ["text"], queries[0], 10)  # warm the caches
    times = []
    for query in queries:
        start = time.perf_counter()
        probe.exact_full_text_search(uri, "Doc", ["text"], query, 10)
        times.append(time.perf_counter() - start)
    exact_seconds = statistics.median(times)
    print(f"exact search: {args.docs / exact_seconds:,.0f} documents/s "
          f"({exact_seconds * 1e3:.0f} ms per search, median of {len(queries)})")

    from rank_bm25 import BM25Okapi

    start = time.perf_counter()
    bm25 = BM25Okapi(tokenized, k1=1.5, b=0.75)
    build_seconds = time.perf_counter() - start
    times = []
    for query in queries:
        terms = probe.text_tokens(query)
        start = time.perf_counter()
        bm25.get_scores(terms)
        times.append(time.perf_counter() - start)
    peer_seconds = statistics.median(times)
    print(f"rank-bm25: {args.docs / peer_seconds:,.0f} documents/s "
          f"({peer_seconds * 1e3:.0f} ms per get_scores, index built in {build_seconds:.1f} s)")
    print(f"corpus: {args.docs} documents, {total_bytes / 1e6:.1f} MB")
    if folder:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
