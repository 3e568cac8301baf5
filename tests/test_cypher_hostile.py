"""Hostile query texts (long operator chains, deep nesting, values nested by reduce(), many
clauses) end in rows or in a clear error, on every thread a query runs on. Each case runs in a
child interpreter, so a crash fails the case instead of ending the test run."""

import json
import os
import subprocess
import sys

import pytest

# The child runs one query and prints its outcome as JSON: the rows, or the error's class and
# text. `how` chooses the thread: the calling thread, acypher's bridge pool, or a Python thread
# with a small stack.
CHILD = r"""
import asyncio, json, sys, threading
from zelkra import Client

query, how = sys.stdin.read(), sys.argv[1]
client = Client("memory://hostile")
client.cypher("CREATE (:P {x: 1}), (:P {x: 2})")

def outcome(run):
    try:
        return {"rows": [list(row.values()) for row in run().rows()]}
    except Exception as e:
        return {"error": type(e).__name__, "message": str(e)}

if how == "calling":
    result = outcome(lambda: client.cypher(query))
elif how == "acypher":
    async def run_on_bridge():
        return await client.acypher(query)
    result = outcome(lambda: asyncio.run(run_on_bridge()))
else:
    threading.stack_size(int(how))
    box = {}
    worker = threading.Thread(target=lambda: box.update(outcome(lambda: client.cypher(query))))
    worker.start()
    worker.join()
    result = box
print(json.dumps(result, default=repr))
"""


def run_isolated(query, how="calling"):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CHILD, how], env=env, input=query,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"child ended with {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


def chain(term, op, n):
    return op.join([term] * n)


def nested_list(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


TOO_DEEP = ("ValueError", "expression is too deep: its syntax tree exceeds 2000 levels")
VALUE_NESTING = ("RuntimeError", "value nesting exceeds the limit of 512")

CASES = [
    # A left chain just inside the height limit gives its rows (lowering copies it once).
    ("sum chain within the limit", "RETURN " + chain("1", " + ", 1999) + " AS x",
     {"rows": [[1999]]}),
    ("AND chain in WHERE within the limit",
     "UNWIND [1, 2] AS a WITH a WHERE " + chain("a = 1", " AND ", 999) + " RETURN a",
     {"rows": [[1]]}),
    ("OR chain of generated alternatives",
     "MATCH (n:P) WHERE " + " OR ".join(f"n.x = {i}" for i in range(2, 1000)) +
     " RETURN n.x AS x", {"rows": [[2]]}),
    ("chain under an aggregate, sorted",
     "MATCH (n:P) RETURN count(*) AS c, " + chain("n.x", " + ", 1500) + " AS s ORDER BY s",
     {"rows": [[1, 1500], [1, 3000]]}),
    # Past the limit: a parse error instead of quadratic memory or a stack overflow.
    ("sum chain of 4,000 terms", "RETURN " + chain("1", "+", 4000), TOO_DEEP),
    ("sum chain of 100,000 terms", "RETURN " + chain("1", "+", 100_000), TOO_DEEP),
    ("AND chain of 100,000 terms",
     "WITH 1 AS a RETURN " + chain("a = 1", " AND ", 100_000) + " AS x", TOO_DEEP),
    ("EXPLAIN of a long chain", "EXPLAIN RETURN " + chain("1", "+", 50_000), TOO_DEEP),
    ("thousands of parentheses", "RETURN " + "(" * 5000 + "1" + ")" * 5000,
     ("ValueError", "expression nesting exceeds the limit of 128")),
    # Values nested by reduce(): a clear error past the limit, rows within it.
    ("list nested 100,000 deep", "RETURN reduce(acc = [], x IN range(1, 100000) | [acc]) AS v",
     VALUE_NESTING),
    ("map nested 100,000 deep",
     "RETURN reduce(acc = {}, x IN range(1, 100000) | {a: acc}) AS v", VALUE_NESTING),
    ("comprehension nested 100,000 deep",
     "RETURN reduce(acc = [], x IN range(1, 100000) | [y IN [1] | acc]) AS v", VALUE_NESTING),
    ("list nested 500 deep, compared and returned",
     "WITH reduce(acc = [], x IN range(1, 499) | [acc]) AS v RETURN v = v AS same, v",
     {"rows": [[True, nested_list(500)]]}),
]


@pytest.mark.parametrize("query, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_query_ends_in_rows_or_a_clear_error(query, expected):
    got = run_isolated(query)
    if isinstance(expected, tuple):
        assert got.get("error") == expected[0], got
        assert expected[1] in got["message"]
    else:
        assert got == expected


# The deepest accepted shapes on each thread a query can run on: acypher's bridge pool and a
# Python thread with a small stack.
THREAD_QUERIES = [
    ("RETURN " + chain("1", " + ", 1999) + " AS x", [[1999]]),
    ("WITH 1 AS a RETURN " + chain("(a = 1)", " AND ", 1999) + " AS x", [[True]]),  # 2000 high
    ("RETURN size(reduce(acc = [], x IN range(1, 511) | [acc])) AS n", [[1]]),
]


@pytest.mark.parametrize("how", ["acypher", str(512 * 1024)])
def test_deepest_accepted_queries_run_on_every_thread(how):
    for query, rows in THREAD_QUERIES:
        assert run_isolated(query, how) == {"rows": rows}, query[:80]
