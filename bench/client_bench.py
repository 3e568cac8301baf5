"""Client throughput: merge_nodes, commit, scan_label_arrow and scan_label rows per second.

    python bench/client_bench.py [--rows 100000] [--uri memory://bench] [--flush]

Stages `rows` nodes of ten properties with one merge_nodes call, commits, then scans the label
as an Arrow table and as a list of dicts. With --flush the memtable is flushed first, so the
scans read the node table (by its label index, the memtable being empty). Prints figures;
asserts nothing about speed.
"""

import argparse
import time
import uuid

import zelkra


def rows_of(count):
    return [{"id": str(uuid.UUID(int=i + 1)), "name": f"n{i}", "age": i % 90, "score": i / 3,
             "active": i % 2 == 0, "city": f"c{i % 100}", "rank": i, "weight": 1.5,
             "tag": "t", "code": i * 7, "note": None} for i in range(count)]


def rate(count, seconds):
    return f"{count / seconds:,.0f} rows/s ({seconds:.3f} s)"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--uri", default="memory://bench")
    parser.add_argument("--flush", action="store_true")
    args = parser.parse_args()

    client = zelkra.Client(args.uri)
    rows = rows_of(args.rows)

    start = time.perf_counter()
    client.merge_nodes("Item", rows)
    staged = time.perf_counter() - start
    start = time.perf_counter()
    client.commit()
    committed = time.perf_counter() - start
    print(f"merge_nodes       {rate(args.rows, staged)}")
    print(f"commit            {rate(args.rows, committed)}")
    if args.flush:
        start = time.perf_counter()
        client.flush()
        print(f"flush             {rate(args.rows, time.perf_counter() - start)}")

    for attempt in range(3):
        start = time.perf_counter()
        table = client.scan_label_arrow("Item")
        elapsed = time.perf_counter() - start
        assert table.num_rows == args.rows
        print(f"scan_label_arrow  {rate(args.rows, elapsed)}  run {attempt + 1}")
    for attempt in range(3):
        start = time.perf_counter()
        nodes = client.scan_label("Item")
        elapsed = time.perf_counter() - start
        assert len(nodes) == args.rows
        print(f"scan_label        {rate(args.rows, elapsed)}  run {attempt + 1}")


if __name__ == "__main__":
    main()
