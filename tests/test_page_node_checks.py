"""A filtered column scan decodes a batch's cells before it reads the table's ids, then checks the
pages' nodes against the ids in the batches where a row passes. It keeps the nodes it met on
each page for that check instead of walking the page again (which decompressed a page held in
the thread's buffer a second time); ZELKRA_PAGE_NODE_CHECKS=0 walks the pages again.

Random stores of flushed tables (several flushes, key ranges disjoint or overlapping, deletions,
a memtable layer over the tables), reopened in a fresh process: every query answers the same
the first time (cold) and when repeated (warm, from kept cells), with the kept checks on and
off, and as the row road answers (ZELKRA_COLUMNAR=0). The event shows the kept checks ran, and
the scans decline no more often with them."""

import json
import os
import random
import subprocess
import sys

import pytest

from test_shared_page_buffer import write_round
from zelkra import Client

pytest.importorskip("zelkra._conversion_probe")

CHECKED = "NodeTableScan.page_node_checks"
PAGE_BATCH = "NodeTableScan.page_batch"  # a scan that declines is read again another way
FIXED_UNREAD = "NodeTableScan.fixed_unread"  # row groups of a filtered scan where no row passed
EVENTS = [CHECKED, PAGE_BATCH, FIXED_UNREAD]

QUERIES = [
    # Filters that pass most rows, some rows and none, on one label and on every node, with
    # texts (their pages are kept while the cells view them) and numbers read beside the filter.
    "MATCH (n:User) WHERE n.k >= 1 RETURN n.i AS i, n.s AS s, n.t AS t",
    "MATCH (n) WHERE n.f < 1 RETURN n.i AS i, n.f AS f, n.l AS l",
    "MATCH (n:Post) WHERE n.i IN [17, 1020, 2400, 3017] RETURN n.i AS i, n.s AS s",
    "MATCH (n) WHERE n.s STARTS WITH 'r' OR n.s = '' RETURN count(*) AS c, max(n.i) AS m",
    "MATCH (n:User) WHERE n.k = 7 RETURN n.i AS i",
    "MATCH (n) WHERE n.f >= -1.0 AND n.f < 7 RETURN n.f AS f ORDER BY f ASC, n.i LIMIT 3",
    "MATCH (n:User) WHERE NOT (n.k < 2) RETURN min(n.i) AS lo, count(*) AS c",
    "MATCH (n:Post) WHERE n.l IS NULL RETURN DISTINCT n.s AS s ORDER BY s LIMIT 25",
    "MATCH (n:User) WHERE n.t ENDS WITH '7' RETURN n.t AS t, n.i AS i ORDER BY t DESC LIMIT 10",
]

# Runs the queries twice in a fresh process (the first run after opening, then repeated) and
# prints both answers with the events of the first run.
FRESH = """
import json, sys
from zelkra import _conversion_probe as probe
uri, queries, names = json.loads(sys.argv[1])
out = probe.cypher_profile_events(uri, [("cypher", q) for q in queries + queries], names)
rows = [sorted(repr(sorted(r.items())) for r in result.rows()) for result, _ in out]
events = {n: sum(e[n] for _, e in out[:len(queries)]) for n in names}
print(json.dumps([rows[:len(queries)], rows[len(queries):], events]))
"""


def answers(uri, switches):
    env = dict(os.environ, **switches)
    done = subprocess.run([sys.executable, "-c", FRESH, json.dumps([uri, QUERIES, EVENTS])],
                          env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


@pytest.mark.parametrize("seed,overlapping", [(5, False), (6, False), (7, True)])
def test_filtered_scans_answer_the_same_cold_warm_and_with_the_checks_off(tmp_path, monkeypatch,
                                                                         seed, overlapping):
    # Small pages (many to a scan window) and tables of several row groups, read side by side
    # (the filtered scans' road); nothing kept between scans but the cells of the scan itself.
    monkeypatch.setenv("ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES", "2048")
    monkeypatch.setenv("ZELKRA_NODE_TABLE_REUSE", "0")
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "64")
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    for step in range(4):
        # Disjoint key ranges per table, or ranges that overlap the table before.
        low = step * (600 if overlapping else 1000)
        write_round(client, rng, range(low, low + 1000 if overlapping else low + 500),
                    rng.randrange(250, 450))
        client.flush()
    write_round(client, rng, range(3000, 3500), 60)
    del client  # each road reopens the store in a process of its own
    cold, warm, on = answers(uri, {})
    off_cold, off_warm, off = answers(uri, {"ZELKRA_PAGE_NODE_CHECKS": "0"})
    rows_cold, rows_warm, _ = answers(uri, {"ZELKRA_COLUMNAR": "0"})
    if not overlapping:
        assert on[CHECKED] > 0 and on[FIXED_UNREAD] > 0
    assert off[CHECKED] == 0
    # The row groups read depend on the TopN bound that the parts read side by side set first:
    # the counts are compared without it.
    _, _, unbound_on = answers(uri, {"ZELKRA_TOP_N_BOUND": "0"})
    _, _, unbound_off = answers(uri, {"ZELKRA_TOP_N_BOUND": "0", "ZELKRA_PAGE_NODE_CHECKS": "0"})
    assert (unbound_on[PAGE_BATCH], unbound_on[FIXED_UNREAD]) == (unbound_off[PAGE_BATCH],
                                                                  unbound_off[FIXED_UNREAD])
    for k, query in enumerate(QUERIES):
        assert cold[k] == warm[k] == off_cold[k] == off_warm[k] == rows_cold[k] == rows_warm[k], query
    assert any(len(a) > 100 for a in cold)
