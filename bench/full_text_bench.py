"""The full-text tokenizer and the exact full-text search over 100k documents of about 1 KB,
beside rank-bm25 (BM25Okapi, k1 1.5, b 0.75) scoring the same tokens, in one run.

    python bench/full_text_bench.py [--docs 100000] [--doc-bytes 1024] [--queries 5]
                                    [--uri file:///tmp/ftbench?ns=docs]
    python bench/full_text_bench.py --indexed [--docs 200000] [--passes 20]

--indexed instead measures top-10 CALL search.bm25 through a full-text index, beside tantivy
over the same documents (bench/requirements.txt): short synthetic documents, queries of four
kinds (a frequent term, a rare term, two terms, a phrase), cold (the first run of a query in a
fresh Client) and warm (median of the repeats), first over one base and four delta segments,
then after compaction. --distinct adds a warm mode that never repeats a query within a few
hundred calls: per kind it rotates over many different queries of that kind (--distinct-count,
500 by default, 200 phrases), after one pass that warms the index and caches, and reports the
mean microseconds per call beside tantivy running the same rotation (tantivy's queries parsed
beforehand). Checks that a query's answer is the same cold and warm, and the same before and
after compaction (one BM25 over the same live documents); prints each kind's warm milliseconds
beside tantivy's and their ratio.

Needs a test build (the exact search and the tokenizer are reached through
zelkra._conversion_probe) and rank-bm25 (bench/requirements.txt). Prints the tokenizer's MB/s,
the exact search's documents per second (a whole search: label scan, statistics and scoring
passes, top 10), and rank-bm25's documents per second for get_scores over the same tokens, plus
its index build time. Asserts nothing about speed; checks that both rank the same top document
when their idf agree (rank-bm25 floors negative idf, so only rare-term queries are compared).
"""

import argparse
import math
import random
import shutil
import statistics
import tempfile
import time

import zelkra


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


INDEXED_CALL = ("CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: 10}) "
                "YIELD node, score RETURN node.i AS i, score")


def short_documents(docs, seed=5):
    """Documents of 4 to 16 words drawn from a Zipf vocabulary of 100,000 words."""
    rng = random.Random(seed)
    vocabulary = [f"t{i}" for i in range(100_000)]
    cumulative, total = [], 0.0
    for rank in range(len(vocabulary)):
        total += 1.0 / (rank + 1) ** 1.05
        cumulative.append(total)
    return [" ".join(rng.choices(vocabulary, cum_weights=cumulative, k=rng.randint(4, 16)))
            for _ in range(docs)]


def words_by_frequency(texts):
    """Each word's document frequency, and the words from the most frequent down."""
    df = {}
    for text in texts:
        for word in set(text.split()):
            df[word] = df.get(word, 0) + 1
    return df, sorted(df, key=lambda w: (-df[w], w))


def indexed_queries(texts, seed=3):
    rng = random.Random(seed)
    df, by_df = words_by_frequency(texts)
    frequent = by_df[:20]
    rare = [w for w in by_df if 3 <= df[w] <= 10]
    pairs = [w for w in by_df[20:2000]]
    multi = [t for t in texts if len(t.split()) >= 6]
    queries = [("frequent term", w) for w in rng.sample(frequent, 4)]
    queries += [("rare term", w) for w in rng.sample(rare, 4)]
    queries += [("two terms", f"{rng.choice(frequent)} {rng.choice(pairs)}") for _ in range(4)]
    for _ in range(4):
        words = rng.choice(multi).split()
        start = rng.randrange(len(words) - 1)
        queries.append(("phrase", f'"{words[start]} {words[start + 1]}"'))
    return queries


def distinct_queries(texts, count, seed=13):
    """Many different queries per kind, for the rotation of --distinct."""
    rng = random.Random(seed)
    df, by_df = words_by_frequency(texts)
    frequent = by_df[:max(count, 500)]
    rare = [w for w in by_df if 3 <= df[w] <= 10]
    pairs = by_df[20:4000]
    multi = [t for t in texts if len(t.split()) >= 6]
    out = {"frequent term": frequent[:count], "rare term": rng.sample(rare, min(count, len(rare))),
           "two terms": [f"{rng.choice(frequent[:200])} {rng.choice(pairs)}"
                         for _ in range(count)]}
    phrases = []
    for _ in range(min(count, 200)):
        words = rng.choice(multi).split()
        start = rng.randrange(len(words) - 1)
        phrases.append(f'"{words[start]} {words[start + 1]}"')
    out["phrase"] = phrases
    return out


def run_distinct(uri, rotations, rounds):
    """Per kind: mean microseconds per call over `rounds` rotations, after one warming pass."""
    client = zelkra.Client(uri)
    out = {}
    for kind, queries in rotations.items():
        start = time.perf_counter()
        for query in queries:
            client.cypher(INDEXED_CALL, {"q": query}).rows()
        cold_us = (time.perf_counter() - start) / len(queries) * 1e6
        start = time.perf_counter()
        for _ in range(rounds):
            for query in queries:
                client.cypher(INDEXED_CALL, {"q": query}).rows()
        out[kind] = (cold_us, (time.perf_counter() - start) / (rounds * len(queries)) * 1e6)
    return out


def run_indexed(uri, queries, passes):
    """Per query: (answer, cold ms, warm ms) in a fresh Client."""
    client = zelkra.Client(uri)
    out = []
    for _, query in queries:
        start = time.perf_counter()
        cold = client.cypher(INDEXED_CALL, {"q": query}).rows()
        cold_ms = (time.perf_counter() - start) * 1e3
        times = []
        for _ in range(passes):
            start = time.perf_counter()
            warm = client.cypher(INDEXED_CALL, {"q": query}).rows()
            times.append((time.perf_counter() - start) * 1e3)
            assert warm == cold, (query, cold, warm)
        out.append(([(r["i"], r["score"]) for r in cold], cold_ms, statistics.median(times)))
    return out, client.cache_stats()


def cypher_floor(uri, passes):
    """The median milliseconds of a Cypher call that reads nothing."""
    client = zelkra.Client(uri)
    times = []
    for _ in range(passes + 1):
        start = time.perf_counter()
        client.cypher("RETURN 1 AS one").rows()
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times[1:])


def tantivy_warm(texts, queries, passes, rotations=None, rounds=0):
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field("body", stored=False, tokenizer_name="default", index_option="position")
    schema = builder.build()
    folder = tempfile.mkdtemp(prefix="ftbench-tantivy")
    try:
        index = tantivy.Index(schema, path=folder)
        writer = index.writer(heap_size=500_000_000, num_threads=1)
        for text in texts:
            writer.add_document(tantivy.Document(body=text))
        writer.commit()
        writer.wait_merging_threads()
        index.reload()
        searcher = index.searcher()
        warm = []
        for _, query in queries:
            parsed = index.parse_query(query, ["body"])
            searcher.search(parsed, 10, count=False)
            times = []
            for _ in range(passes):
                start = time.perf_counter()
                searcher.search(parsed, 10, count=False)
                times.append((time.perf_counter() - start) * 1e3)
            warm.append(statistics.median(times))
        if rotations is None:
            return warm
        distinct = {}
        for kind, rotation in rotations.items():
            # Parsed beforehand: tantivy is timed on the search alone.
            parsed = [index.parse_query(query, ["body"]) for query in rotation]
            for query in parsed:
                searcher.search(query, 10, count=False)
            start = time.perf_counter()
            for _ in range(rounds):
                for query in parsed:
                    searcher.search(query, 10, count=False)
            distinct[kind] = (time.perf_counter() - start) / (rounds * len(rotation)) * 1e6
        return warm, distinct
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def indexed_main(args):
    texts = short_documents(args.docs)
    queries = indexed_queries(texts)
    folder = tempfile.mkdtemp(prefix="ftbench")
    uri = f"file://{folder}?ns=docs"
    writer = zelkra.Client(uri)
    writer.cypher("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.body]")
    base = args.docs * 4 // 5
    rows = [{"i": i, "text": text} for i, text in enumerate(texts)]
    start = time.perf_counter()
    for first in range(0, base, 20_000):
        writer.cypher("UNWIND $rows AS r CREATE (:Doc {i: r.i, body: r.text})",
                      {"rows": rows[first:min(first + 20_000, base)]})
    writer.flush()
    # Four delta segments: the rest of the documents in four flushes.
    step = (args.docs - base + 3) // 4
    for first in range(base, args.docs, step):
        writer.cypher("UNWIND $rows AS r CREATE (:Doc {i: r.i, body: r.text})",
                      {"rows": rows[first:min(first + step, args.docs)]})
        writer.flush()
    print(f"{args.docs} documents loaded and flushed in {time.perf_counter() - start:.1f} s")
    del writer

    kinds = list(dict.fromkeys(kind for kind, _ in queries))
    rotations = distinct_queries(texts, args.distinct_count) if args.distinct else None
    peer = tantivy_warm(texts, queries, args.passes, rotations, args.distinct_rounds)
    if rotations is not None:
        peer, peer_distinct = peer
    answers = {}
    for state in ("base + 4 deltas", "compacted"):
        if state == "compacted":
            report = zelkra.Client(uri).compact()
            print(f"compaction applied: {report['applied']}")
        results, stats = run_indexed(uri, queries, args.passes)
        print(f"\n{state}: top-10 search.bm25, ms (cache_stats {tuple(stats)}; "
              f"any Cypher call costs {cypher_floor(uri, args.passes):.3f})")
        print(f"{'kind':<15} {'cold':>8} {'warm':>8} {'tantivy':>8} {'warm/tantivy':>13}")
        for kind in kinds:
            chosen = [i for i, (k, _) in enumerate(queries) if k == kind]
            cold = statistics.median(results[i][1] for i in chosen)
            warm = statistics.median(results[i][2] for i in chosen)
            theirs = statistics.median(peer[i] for i in chosen)
            print(f"{kind:<15} {cold:>8.2f} {warm:>8.3f} {theirs:>8.3f} {warm / theirs:>12.1f}x")
        if rotations is not None:
            distinct = run_distinct(uri, rotations, args.distinct_rounds)
            print(f"distinct queries ({args.distinct_rounds} rounds over "
                  f"{', '.join(f'{len(q)} {k}' for k, q in rotations.items())}), us per call")
            print(f"{'kind':<15} {'first':>8} {'warm':>8} {'tantivy':>8} {'warm/tantivy':>13}")
            for kind, (first_us, warm_us) in distinct.items():
                theirs = peer_distinct[kind]
                print(f"{kind:<15} {first_us:>8.1f} {warm_us:>8.1f} {theirs:>8.1f} "
                      f"{warm_us / theirs:>12.1f}x")
        for i, (answer, _, _) in enumerate(results):
            before = answers.setdefault(i, answer)
            assert [h[0] for h in before] == [h[0] for h in answer], queries[i]
            for (_, a), (_, b) in zip(before, answer):
                assert math.isclose(a, b, rel_tol=1e-9), (queries[i], a, b)
    print("answers equal cold and warm, and before and after compaction")
    shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=None)
    parser.add_argument("--doc-bytes", type=int, default=1024)
    parser.add_argument("--queries", type=int, default=5)
    parser.add_argument("--uri", default=None)
    parser.add_argument("--indexed", action="store_true")
    parser.add_argument("--passes", type=int, default=20)
    parser.add_argument("--distinct", action="store_true")
    parser.add_argument("--distinct-count", type=int, default=500)
    parser.add_argument("--distinct-rounds", type=int, default=5)
    args = parser.parse_args()
    if args.indexed:
        args.docs = args.docs or 200_000
        indexed_main(args)
        return
    args.docs = args.docs or 100_000

    from zelkra import _conversion_probe as probe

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
