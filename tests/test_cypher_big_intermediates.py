"""Aggregates over intermediate results of millions of rows answer within bounded memory: a
count over the product of three 200-node scans (8,000,000 rows) and over a long UNWIND. The
queries run in a child process whose peak RSS is read after it exits."""

import json
import resource
import subprocess
import sys

CHILD = r"""
import json, sys
import zelkra
client = zelkra.Client("memory://big")
client.cypher("UNWIND range(1, 200) AS i CREATE (:P {x: i, name: 'node ' + toString(i)})")
answers = []
for query in json.loads(sys.argv[1]):
    try:
        answers.append(client.cypher(query).rows())
    except RuntimeError as e:
        answers.append(str(e))
print(json.dumps(answers))
"""

ROW_CAP_ERROR = "query exceeded the configured row cap of"

# (query, its answer)
CASES = [
    ("MATCH (a:P),(b:P),(c:P) RETURN count(*) AS n", [{"n": 8_000_000}]),
    # 19,900 ordered pairs times 200
    ("MATCH (a:P),(b:P),(c:P) WHERE a.x < b.x RETURN count(*) AS n", [{"n": 3_980_000}]),
    ("MATCH (a:P),(b:P),(c:P) WHERE a.x < b.x AND b.x < c.x "
     "RETURN c.x % 2 AS odd, count(*) AS n, max(a.name) AS top ORDER BY odd",
     [{"odd": 0, "n": 661_650, "top": "node 99"}, {"odd": 1, "n": 651_750, "top": "node 99"}]),
    ("UNWIND range(1, 6000000) AS x WITH x WHERE x % 4 = 0 RETURN count(*) AS n, sum(x) AS s",
     [{"n": 1_500_000, "s": 4_500_003_000_000}]),
]


def test_aggregates_over_millions_of_rows_stay_under_two_gigabytes():
    queries = [query for query, _ in CASES]
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps(queries)],
                          capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stderr[-2000:]
    answers = json.loads(proc.stdout.strip().splitlines()[-1])
    for (query, expected), answer in zip(CASES, answers):
        # A row cap below the rows a step passes on may stop the query, never a wrong count.
        if isinstance(answer, str):
            assert ROW_CAP_ERROR in answer, (query, answer)
        else:
            assert answer == expected, query
    peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    assert peak_kib < 2 * 1024 * 1024, f"peak RSS {peak_kib / 1024:.0f} MiB"
