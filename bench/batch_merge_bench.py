"""The chunked MERGE of a parameter list against `merge_nodes`.

    python bench/batch_merge_bench.py [--rows 100000] [--million] [--repeat 0.1]
                                      [--uri memory://bench]

For each size, on a fresh namespace whose label declares the key unique, prints the rows per
second of

    UNWIND $rows AS r MERGE (n:L {k: r.k}) SET n.v = r.v

(parameter conversion, the chunked lookups, staging and the commit), first into an empty label
(every key created), then again over the committed nodes (every key matched); and of
`merge_nodes` + `commit` staging the same rows with identifiers chosen by the caller. A share
`--repeat` of the rows repeats an earlier key. `--million` adds a run of 1,000,000 rows, which
takes minutes. Asserts only that each MERGE leaves one node per distinct key.
"""

import argparse
import random
import time
import uuid

import zelkra


def rate(count, seconds):
    return f"{count / seconds:>12,.0f} rows/s ({seconds:.2f} s)"


def rows_with_repeats(count, repeat):
    rng = random.Random(58)
    keys = []
    for i in range(count):
        keys.append(keys[rng.randrange(len(keys))] if keys and rng.random() < repeat else f"k{i}")
    return [{"k": key, "v": i} for i, key in enumerate(keys)]


def count_nodes(client):
    return client.cypher("MATCH (n:L) RETURN count(n) AS c").rows()[0]["c"]


def bench_merge(uri, rows):
    client = zelkra.Client(uri)
    client.cypher("CREATE CONSTRAINT FOR (n:L) REQUIRE n.k IS UNIQUE")
    statement = "UNWIND $rows AS r MERGE (n:L {k: r.k}) SET n.v = r.v"
    distinct = len({row["k"] for row in rows})
    for phase in ("create", "match"):
        start = time.perf_counter()
        client.cypher(statement, {"rows": rows})
        elapsed = time.perf_counter() - start
        assert count_nodes(client) == distinct, "MERGE must leave one node per distinct key"
        print(f"  MERGE ({phase})         {rate(len(rows), elapsed)}")


def bench_merge_nodes(uri, rows):
    client = zelkra.Client(uri)
    ids = {}
    batch = [{"id": ids.setdefault(row["k"], str(uuid.uuid4())), "k": row["k"], "v": row["v"]}
             for row in rows]
    start = time.perf_counter()
    client.merge_nodes("L", batch)
    client.commit()
    print(f"  merge_nodes + commit   {rate(len(rows), time.perf_counter() - start)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--million", action="store_true", help="also run 1,000,000 rows")
    parser.add_argument("--repeat", type=float, default=0.1)
    parser.add_argument("--uri", default="memory://bench")
    args = parser.parse_args()
    sizes = [args.rows] + ([1_000_000] if args.million else [])
    for run, size in enumerate(sizes):
        rows = rows_with_repeats(size, args.repeat)
        print(f"{size:,} rows, {len({row['k'] for row in rows}):,} distinct keys")
        bench_merge(f"{args.uri}-merge-{run}", rows)
        bench_merge_nodes(f"{args.uri}-nodes-{run}", rows)


if __name__ == "__main__":
    main()
