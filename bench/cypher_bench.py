"""Cypher from Python: the round trip of a trivial query and the conversion of a large result.

    python bench/cypher_bench.py [--calls 20000] [--rows 1000000] [--uri memory://bench]

Prints the mean time of `cypher("RETURN 1 AS x")` and of its `acypher` sibling (argument
conversion, writer mutex, parse, lowering, optimisation, execution, QueryResult) in µs, then the
rows per second of `to_arrow` over a `rows`-row result of an integer, a float and a text column
(built in C++ and handed over through the Arrow C stream), of `to_arrow` for a column that goes
through pyarrow.array (lists), and of `rows()`. Asserts nothing about speed.
"""

import argparse
import asyncio
import time

import zelkra


def per_call_us(count, seconds):
    return f"{seconds / count * 1e6:,.1f} µs per call ({count:,} calls, {seconds:.3f} s)"


def rate(count, seconds):
    return f"{count / seconds:,.0f} rows/s ({seconds:.3f} s)"


def round_trips(client, calls):
    for _ in range(100):
        client.cypher("RETURN 1 AS x")
    start = time.perf_counter()
    for _ in range(calls):
        client.cypher("RETURN 1 AS x")
    print(f"cypher round trip   {per_call_us(calls, time.perf_counter() - start)}")

    async def run():
        start = time.perf_counter()
        for _ in range(calls):
            await client.acypher("RETURN 1 AS x")
        return time.perf_counter() - start

    print(f"acypher round trip  {per_call_us(calls, asyncio.run(run()))}")


def conversions(client, rows):
    start = time.perf_counter()
    result = client.cypher(
        "UNWIND range(1, $n) AS x RETURN x, x * 0.5 AS f, toString(x) AS s", {"n": rows})
    print(f"query ({rows:,} rows)  {rate(rows, time.perf_counter() - start)}")
    for attempt in range(3):
        start = time.perf_counter()
        table = result.to_arrow()
        elapsed = time.perf_counter() - start
        assert table.num_rows == rows
        print(f"to_arrow            {rate(rows, elapsed)}  run {attempt + 1}")
    listed = client.cypher("UNWIND range(1, $n) AS x RETURN [x] AS l", {"n": rows})
    start = time.perf_counter()
    listed.to_arrow()
    print(f"to_arrow of lists   {rate(rows, time.perf_counter() - start)}")
    start = time.perf_counter()
    result.rows()
    print(f"rows()              {rate(rows, time.perf_counter() - start)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--uri", default="memory://bench")
    args = parser.parse_args()
    client = zelkra.Client(args.uri)
    round_trips(client, args.calls)
    conversions(client, args.rows)


if __name__ == "__main__":
    main()
