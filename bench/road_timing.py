"""Times one Cypher query in a fresh process: the first call after opening the store (cold),
then the median of the repeats (warm), wall and CPU milliseconds, with the rows it answered.

The benches that set a road's switches per run share it: each road gets its own process, so
neither inherits the other's caches.
"""

import json
import os
import subprocess
import sys

CHILD = r"""
import json, resource, statistics, sys, time
import zelkra

uri, query, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
client = zelkra.Client(uri)
runs = []
for _ in range(1 + repeats):
    usage = resource.getrusage(resource.RUSAGE_SELF)
    cpu = usage.ru_utime + usage.ru_stime
    start = time.perf_counter()
    rows = [list(r.values()) for r in client.cypher(query).rows()]
    wall = time.perf_counter() - start
    usage = resource.getrusage(resource.RUSAGE_SELF)
    runs.append((wall * 1000, (usage.ru_utime + usage.ru_stime - cpu) * 1000))
warm = runs[1:] or runs
print(json.dumps({"cold": runs[0][0], "cold_cpu": runs[0][1],
                  "warm": statistics.median(r[0] for r in warm),
                  "warm_cpu": statistics.median(r[1] for r in warm),
                  "rows": [repr(r) for r in rows]}))
"""


def time_query(uri, query, repeats=3, switches=None, cleared=(), python=None):
    """Runs `query` against the store at `uri` in a new interpreter (`python`, or this one) with
    the environment's `cleared` variables removed and `switches` set; returns the child's
    figures (milliseconds) and its rows as reprs, in the order the query gave them."""
    env = dict(os.environ)
    for name in cleared:
        env.pop(name, None)
    env.update(switches or {})
    out = subprocess.run([python or sys.executable, "-c", CHILD, uri, query, str(repeats)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])
