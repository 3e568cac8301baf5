"""Filters with boolean trees, parameters and no label, over flushed nodes: each query against
its plain form, which writes every property read `n.p` as `[n.p][0]` so that no scan takes the
filter (the record road every such filter took before the scan could test it).

    python bench/scan_filter_trees_bench.py [--nodes 100000] [--root /tmp/sftbench] [--runs 5]

Writes `nodes` nodes of label U (an integer `a` with some Nulls, a text `s`) and nodes/4 of
label V (the same properties), flushed, then prints for each query the median warm time (one
client, after one run) and the median cold time (a client opened for each run), in ms, of the
query and of its plain form, and checks that both give the same rows. Asserts nothing about
speed.
"""

import argparse
import shutil
import statistics
import time

import zelkra

QUERIES = [
    ("OR of two terms", "MATCH (n:U) WHERE n.a < 100 OR n.s STARTS WITH 'x1' RETURN n.a AS a",
     {}),
    ("NOT", "MATCH (n:U) WHERE NOT n.s <> 's77' RETURN count(*) AS c", {}),
    ("IS NULL OR", "MATCH (n:U) WHERE n.a IS NULL OR n.a < 0 RETURN count(*) AS c", {}),
    ("XOR under NOT", "MATCH (n:U) WHERE NOT (n.a >= 50 XOR n.a > 40) RETURN n.s AS s", {}),
    ("parameter range", "MATCH (n:U) WHERE n.a >= $lo AND n.a < $hi RETURN n.s AS s",
     {"lo": 1000, "hi": 1500}),
    ("parameter IN", "MATCH (n:U) WHERE n.s IN $names RETURN n.a AS a",
     {"names": [f"s{i}" for i in range(0, 400, 7)]}),
    ("parameter text", "MATCH (n:U) WHERE n.s STARTS WITH $p RETURN count(*) AS c", {"p": "s99"}),
    ("unlabelled", "MATCH (n) WHERE n.s = 's5' OR n.a = 7 RETURN n.a AS a", {}),
    ("unlabelled parameter", "MATCH (n) WHERE n.a > $x RETURN n.s AS s", {"x": 99_990}),
]


def load(client, nodes):
    step = 50_000
    for label, count in (("U", nodes), ("V", nodes // 4)):
        for first in range(0, count, step):
            rows = [{"a": None if i % 17 == 0 else i, "s": f"s{i % 1000}"}
                    for i in range(first, min(count, first + step))]
            client.cypher(f"UNWIND $rows AS r CREATE (:{label} {{a: r.a, s: r.s}})",
                          {"rows": rows})
    client.flush()


def plain(query):
    return query.replace("n.a", "[n.a][0]").replace("n.s", "[n.s][0]")


def timed(client, query, params):
    start = time.perf_counter()
    rows = client.cypher(query, params).rows()
    return (time.perf_counter() - start) * 1e3, rows


def canonical(rows):
    return sorted(repr(sorted(r.items())) for r in rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--root", default="/tmp/sftbench")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    shutil.rmtree(args.root, ignore_errors=True)
    uri = f"file://{args.root}?ns=g"
    start = time.perf_counter()
    load(zelkra.Client(uri), args.nodes)
    print(f"loaded {args.nodes:,} + {args.nodes // 4:,} nodes in "
          f"{time.perf_counter() - start:.1f} s")
    print(f"{'query':24} {'warm':>9} {'plain':>9} {'cold':>9} {'plain':>9}")
    warm_client = zelkra.Client(uri)
    for name, query, params in QUERIES:
        figures = []
        answers = []
        for q in (query, plain(query)):
            _, rows = timed(warm_client, q, params)
            answers.append(canonical(rows))
            warm = statistics.median(timed(warm_client, q, params)[0] for _ in range(args.runs))
            cold = statistics.median(timed(zelkra.Client(uri), q, params)[0]
                                     for _ in range(args.runs))
            figures.append((warm, cold))
        assert answers[0] == answers[1], name
        (warm, cold), (plain_warm, plain_cold) = figures
        print(f"{name:24} {warm:9.2f} {plain_warm:9.2f} {cold:9.2f} {plain_cold:9.2f}")
    shutil.rmtree(args.root, ignore_errors=True)


if __name__ == "__main__":
    main()
