"""Top-10 full-text search of a text v4 base, block-max on and off, beside tantivy's Python
package over the same documents in one run: queries per second on one thread, p50/p99 latency,
posting blocks and bytes read per query, and the overlap of each system's top 10.

    python bench/text_search_side_by_side.py [--docs 1000000] [--passes 5]
        [--bench build/tree/bench/text_v4_search_bench] [--keep DIR]

The documents are written to a file once, one a line: paragraphs of the installed manual pages
(/usr/share/man, roff markup stripped crudely) and documentation (/usr/share/doc), at most three
quarters of the count, then a synthetic part drawn from a Zipf vocabulary of Latin-letter words
and CJK words of one or two characters. Every paragraph is reduced to its lower-cased words,
separated by single spaces, so the text v4 tokenizer and tantivy's "default" tokenizer (words,
lower case, no stemming) cut it alike: words of 40 bytes or more are dropped (tantivy drops
them), a word is split where it passes between CJK and other characters, and a CJK run longer
than two characters is written as its overlapping bigrams (what the text v4 tokenizer indexes).

The queries (single terms of high, middle and low document frequency and CJK terms, queries of
2, 3 and 4 terms, prefixes) are chosen from the documents' own frequencies. The C++ benchmark
(built with ZELKRA_BUILD_BENCH=ON) builds the base with the external builder and runs them in
both modes; a child process then indexes the same file with tantivy (one thread, positions as
the base has, one commit) and runs each query as a disjunction of the very terms the base
scored (a prefix as its expansion, at most 64 terms), taking the top 10 without counting
matches. Query objects are built before the timing on both sides. The two systems rank by
BM25 with different constants (text v4 k1 = 1.5, tantivy k1 = 1.2 with quantized lengths), so
a top-10 overlap below 100% is expected; the block-max and exact text v4 hits must be equal.

Prints figures; asserts nothing. --keep DIR keeps (and reuses) the documents and query files.
"""

import argparse
import collections
import gzip
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

WORD = re.compile(r"[^\W_]+")
# Roff escapes: fonts, named characters, strings, sizes and the one-character ones.
ROFF_ESCAPE = re.compile(
    r"\\(?:f(?:\[[^\]]*\]|\(..|.)|\(..|\*(?:\[[^\]]*\]|\(..|.)|\[[^\]]*\]|s[-+]?\d+|[nN]\S|.)"
)
ROFF_BREAKS = {"PP", "P", "LP", "SH", "SS", "TP", "IP", "HP", "sp", "TH", "Sh", "Pp", "It"}
ROFF_TEXT = {"B", "I", "BR", "IR", "RB", "RI", "BI", "IB", "SM", "SB", "Nm", "Nd", "Ar", "Fl"}
DOC_SKIP = {".html", ".htm", ".xml", ".png", ".gif", ".jpg", ".jpeg", ".svg", ".pdf", ".css",
            ".js", ".ico", ".woff", ".ttf", ".zip", ".bz2", ".xz", ".so", ".pyc"}
MAX_WORDS = 500


def is_cjk(c):
    o = ord(c)
    return (0x3040 <= o <= 0x30FF or 0x3400 <= o <= 0x4DBF or 0x4E00 <= o <= 0x9FFF
            or 0xAC00 <= o <= 0xD7AF or 0xF900 <= o <= 0xFAFF or 0x20000 <= o <= 0x2A6DF)


def words_of(text):
    """The lower-cased words of `text` as both tokenizers cut them."""
    out = []
    for word in WORD.findall(text.lower()):
        if word.isascii():
            if len(word) < 40:
                out.append(word)
            continue
        run, run_cjk = [], None
        for c in word + "\0":
            cjk = is_cjk(c) if c != "\0" else None
            if run and (cjk != run_cjk or c == "\0"):
                piece = "".join(run)
                if run_cjk and len(piece) > 2:
                    out.extend(piece[i:i + 2] for i in range(len(piece) - 1))
                elif len(piece.encode()) < 40:
                    out.append(piece)
                run = []
            run.append(c)
            run_cjk = cjk
    return out


def man_paragraphs(text):
    paragraph = []
    for line in text.split("\n"):
        if line.startswith((".", "'")):
            parts = line[1:].split(None, 1)
            macro = parts[0] if parts else ""
            if macro in ROFF_BREAKS:
                if paragraph:
                    yield " ".join(paragraph)
                paragraph = []
            elif macro in ROFF_TEXT and len(parts) > 1:
                paragraph.append(ROFF_ESCAPE.sub(" ", parts[1]))
        elif not line.strip():
            if paragraph:
                yield " ".join(paragraph)
            paragraph = []
        else:
            paragraph.append(ROFF_ESCAPE.sub(" ", line))
    if paragraph:
        yield " ".join(paragraph)


def plain_paragraphs(text):
    yield from re.split(r"\n\s*\n", text)


def read_text(path):
    try:
        if os.path.getsize(path) > 4 << 20:
            return None
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rb") as f:
            raw = f.read(8 << 20)
    except (OSError, EOFError):
        return None
    if b"\0" in raw[:4096]:
        return None
    return raw.decode("utf-8", errors="replace")


def installed_files():
    for root, folder in (("/usr/share/man", True), ("/usr/share/doc", False)):
        for directory, subdirs, files in os.walk(root):
            subdirs.sort()
            for name in sorted(files):
                path = os.path.join(directory, name)
                if os.path.islink(path):
                    continue
                stem = name[:-3] if name.endswith(".gz") else name
                if not folder and os.path.splitext(stem)[1].lower() in DOC_SKIP:
                    continue
                yield path, folder


def synthetic_documents(count, seed=90):
    rng = random.Random(seed)
    syllables = [a + b for a in "bcdfghklmnprstvz" for b in "aeiou"] + ["an", "er", "is", "on"]
    latin = set()
    while len(latin) < 60_000:
        latin.add("".join(rng.choice(syllables) for _ in range(rng.randint(1, 4))))
    ranges = [(0x4E00, 0x9FFF), (0x3041, 0x3096), (0xAC00, 0xD7A3)]
    cjk = set()
    while len(cjk) < 12_000:
        lo, hi = rng.choice(ranges)
        cjk.add("".join(chr(rng.randint(lo, hi)) for _ in range(rng.randint(1, 2))))
    vocabulary = sorted(latin) + sorted(cjk)
    rng.shuffle(vocabulary)
    cumulative, total = [], 0.0
    for rank in range(len(vocabulary)):
        total += 1.0 / (rank + 1) ** 1.05
        cumulative.append(total)
    for _ in range(count):
        yield rng.choices(vocabulary, cum_weights=cumulative, k=rng.randint(4, 60))


def write_documents(path, docs):
    """Writes `docs` documents and returns the document frequency of every word."""
    frequencies = collections.Counter()
    seen = set()
    real_cap = docs * 3 // 4
    written = 0
    with open(path, "w", encoding="utf-8") as out:
        for file_path, is_man in installed_files():
            if written >= real_cap:
                break
            text = read_text(file_path)
            if text is None:
                continue
            for paragraph in (man_paragraphs if is_man else plain_paragraphs)(text):
                words = words_of(paragraph)[:MAX_WORDS]
                if len(words) < 3:
                    continue
                line = " ".join(words)
                key = hash(line)
                if key in seen:
                    continue
                seen.add(key)
                out.write(line + "\n")
                frequencies.update(set(words))
                written += 1
                if written >= real_cap:
                    break
        real = written
        for words in synthetic_documents(docs - written):
            out.write(" ".join(words) + "\n")
            frequencies.update(set(words))
            written += 1
    print(f"documents: {written} ({real} paragraphs of manual pages and documentation, "
          f"{written - real} synthetic), {len(frequencies)} distinct words")
    return frequencies


def write_queries(path, frequencies, docs, seed=90):
    """Bands of document frequency, at 1M documents: the 60 commonest words, 2,000 to 20,000,
    20 to 200, and CJK words of at least 50; proportionally for another count."""
    rng = random.Random(seed)
    by_df = sorted(frequencies.items(), key=lambda kv: (-kv[1], kv[0]))
    high = [t for t, _ in by_df[:60]]
    middle = [t for t, df in by_df if docs / 500 <= df <= docs / 50]
    low = [t for t, df in by_df if max(3, docs / 50_000) <= df <= max(10, docs / 5_000)]
    cjk = [t for t, df in by_df if df >= max(3, docs / 20_000) and any(is_cjk(c) for c in t)]
    mixed = [t for t, _ in by_df[:30_000]]
    queries = []
    for kind, pool, count in (("term_high", high, 15), ("term_middle", middle, 15),
                              ("term_low", low, 15), ("term_cjk", cjk, 10)):
        queries += [(kind, t) for t in rng.sample(pool, min(count, len(pool)))]
    for terms in (2, 3, 4):
        for _ in range(15):
            words = {rng.choice(rng.choice([p for p in (high, middle, low, mixed) if p]))
                     for _ in range(terms)}
            queries.append((f"terms_{terms}", " ".join(sorted(words))))
    prefixes = set()
    ascii_middle = [t for t in middle if t.isascii() and t.isalpha() and len(t) >= 4]
    for _ in range(1_000 if ascii_middle else 0):
        if len(prefixes) == 15:
            break
        word = rng.choice(ascii_middle)
        prefixes.add(word[: rng.choice((2, 3, 3, 4))])
    queries += [("prefix", p + "*") for p in sorted(prefixes)]
    with open(path, "w", encoding="utf-8") as out:
        for kind, text in queries:
            out.write(f"{kind}\t{text}\n")


def read_queries(path):
    with open(path, encoding="utf-8") as lines:
        return [line.rstrip("\n").split("\t", 1) for line in lines]


def read_results(path):
    """query index -> mode -> {micros, blocks, bytes, postings, skipped, top, terms}"""
    out = collections.defaultdict(dict)
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            index, mode, micros, blocks, read, postings, skipped, top, terms = (
                line.rstrip("\n").split("\t"))
            out[int(index)][mode] = {
                "micros": [float(m) for m in micros.split(",") if m],
                "blocks": int(blocks), "bytes": int(read), "postings": int(postings),
                "skipped": int(skipped), "top": [int(t) for t in top.split(",") if t],
                "terms": terms.split(" ") if terms else [],
            }
    return out


def tantivy_child(docs_path, terms_path, results_path, passes, k):
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field("body", stored=False, tokenizer_name="default", index_option="position")
    builder.add_unsigned_field("line", stored=True, indexed=False, fast=False)
    schema = builder.build()
    with tempfile.TemporaryDirectory() as folder:
        index = tantivy.Index(schema, path=folder)
        start = time.perf_counter()
        writer = index.writer(heap_size=1_000_000_000, num_threads=1)
        docs = 0
        with open(docs_path, encoding="utf-8") as lines:
            for line in lines:
                writer.add_document(tantivy.Document(body=line.rstrip("\n"), line=docs))
                docs += 1
        writer.commit()
        writer.wait_merging_threads()
        index_seconds = time.perf_counter() - start
        index.reload()
        searcher = index.searcher()
        with open(terms_path, encoding="utf-8") as lines:
            term_lists = [json.loads(line) for line in lines]
        queries = []
        for terms in term_lists:
            parts = [tantivy.Query.term_query(schema, "body", t) for t in terms]
            if not parts:
                queries.append(tantivy.Query.empty_query())
            elif len(parts) == 1:
                queries.append(parts[0])
            else:
                queries.append(tantivy.Query.boolean_query([(tantivy.Occur.Should, p)
                                                            for p in parts]))
        for q in queries:
            searcher.search(q, k, count=False)
        micros = [[] for _ in queries]
        tops = [None] * len(queries)
        for _ in range(passes):
            for i, q in enumerate(queries):
                t0 = time.perf_counter()
                hits = searcher.search(q, k, count=False).hits
                micros[i].append((time.perf_counter() - t0) * 1e6)
                tops[i] = hits
        with open(results_path, "w", encoding="utf-8") as out:
            for i, hits in enumerate(tops):
                top = [searcher.doc(address)["line"][0] for _, address in hits]
                out.write(f"{i}\ttantivy\t{','.join(f'{m:.2f}' for m in micros[i])}\t0\t0\t0\t0\t"
                          f"{','.join(map(str, top))}\t{' '.join(term_lists[i])}\n")
        print(json.dumps({"docs": docs, "index_seconds": index_seconds,
                          "segments": searcher.num_segments}))


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def summary_row(name, rows):
    micros = [m for r in rows for m in r["micros"]]
    if not micros:
        return f"{name:<22} (no queries)", 0.0
    qps = len(micros) / (sum(micros) / 1e6)
    counters = f"{'-':>10} {'-':>10}"  # tantivy reports no block counts
    if "tantivy" not in name:
        blocks = statistics.mean(r["blocks"] for r in rows)
        read = statistics.mean(r["bytes"] for r in rows)
        counters = f"{blocks:>10.1f} {read / 1024:>10.1f}"
    return (f"{name:<22} {qps:>10.0f} {statistics.median(micros):>10.1f} "
            f"{percentile(micros, 0.99):>10.1f} {counters}"), qps


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--passes", type=int, default=5)
    parser.add_argument("--bench", default="build/tree/bench/text_v4_search_bench")
    parser.add_argument("--keep", help="a folder to keep (and reuse) the documents and queries in")
    parser.add_argument("--tantivy-child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    k = 10
    if args.tantivy_child:
        tantivy_child(*args.tantivy_child, args.passes, k)
        return
    with tempfile.TemporaryDirectory() as scratch:
        folder = args.keep or scratch
        os.makedirs(folder, exist_ok=True)
        docs_path = os.path.join(folder, f"docs-{args.docs}.txt")
        queries_path = os.path.join(folder, f"queries-{args.docs}.tsv")
        if not (os.path.exists(docs_path) and os.path.exists(queries_path)):
            start = time.perf_counter()
            frequencies = write_documents(docs_path, args.docs)
            write_queries(queries_path, frequencies, args.docs)
            print(f"documents and queries written in {time.perf_counter() - start:.1f} s")
        ours_path = os.path.join(scratch, "text_v4.tsv")
        run = subprocess.run([args.bench, docs_path, queries_path, ours_path, str(args.passes),
                              str(k)], capture_output=True, text=True, check=True)
        print(run.stdout.strip())
        ours = read_results(ours_path)
        terms_path = os.path.join(scratch, "terms.jsonl")
        with open(terms_path, "w", encoding="utf-8") as out:
            for i in range(len(ours)):
                out.write(json.dumps(ours[i]["exact"]["terms"], ensure_ascii=False) + "\n")
        peer_path = os.path.join(scratch, "tantivy.tsv")
        peer_run = subprocess.run([sys.executable, __file__, "--passes", str(args.passes),
                                   "--tantivy-child", docs_path, terms_path, peer_path],
                                  capture_output=True, text=True, check=True)
        peer_info = json.loads(peer_run.stdout.strip().splitlines()[-1])
        print(f"tantivy: {peer_info['docs']} docs indexed in {peer_info['index_seconds']:.1f} s, "
              f"{peer_info['segments']} segments")
        peer = read_results(peer_path)

    queries = read_queries(queries_path)
    kinds = list(dict.fromkeys(kind for kind, _ in queries))
    header = (f"{'':<22} {'q/s':>10} {'p50 us':>10} {'p99 us':>10} {'blocks/q':>10} "
              f"{'KiB/q':>10}")
    print(f"\ntop-{k}, one thread, {args.passes} timed passes over {len(queries)} queries")
    print(header)
    rates = {}
    for mode, results in (("text v4 exact", ours), ("text v4 block-max", ours),
                          ("tantivy", peer)):
        key = {"text v4 exact": "exact", "text v4 block-max": "block_max"}.get(mode, "tantivy")
        line, rates[mode] = summary_row(mode, [results[i][key] for i in range(len(queries))])
        print(line)
    print(f"block-max / tantivy: {rates['text v4 block-max'] / rates['tantivy']:.2f}x, "
          f"exact / tantivy: {rates['text v4 exact'] / rates['tantivy']:.2f}x")

    print("\nby query kind (q/s, p50 us, p99 us, blocks/q, KiB/q)")
    for kind in kinds:
        chosen = [i for i, (q_kind, _) in enumerate(queries) if q_kind == kind]
        print(f"{kind} ({len(chosen)} queries)")
        for mode, key, results in (("  exact", "exact", ours), ("  block-max", "block_max", ours),
                                   ("  tantivy", "tantivy", peer)):
            print(summary_row(mode, [results[i][key] for i in chosen])[0])

    same = sum(ours[i]["exact"]["top"] == ours[i]["block_max"]["top"] for i in range(len(queries)))
    overlaps = []
    for i in range(len(queries)):
        mine, theirs = ours[i]["block_max"]["top"], peer[i]["tantivy"]["top"]
        if mine or theirs:
            overlaps.append(len(set(mine) & set(theirs)) / max(len(mine), len(theirs)))
    print(f"\nblock-max top-{k} equals the exact search's in {same} of {len(queries)} queries")
    print(f"top-{k} overlap with tantivy: mean {statistics.mean(overlaps):.3f}, "
          f"{sum(o == 1.0 for o in overlaps)} of {len(overlaps)} queries identical as sets")
    skipped = statistics.mean(ours[i]["block_max"]["skipped"] for i in range(len(queries)))
    postings = [statistics.mean(ours[i][m]["postings"] for i in range(len(queries)))
                for m in ("exact", "block_max")]
    print(f"postings decoded per query: exact {postings[0]:.0f}, block-max {postings[1]:.0f} "
          f"(block-max skipped {skipped:.1f} blocks per query)")


if __name__ == "__main__":
    main()
