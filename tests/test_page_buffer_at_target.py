"""A buffer that node property pages are decompressed into is allocated at the page target size,
so the next pages of a column, each closed by the writer a few bytes below the target, fit in it
too; ZELKRA_PAGE_BUFFER_AT_TARGET=0 allocates the size of the page at hand (again for nearly
every page longer than all before it). A filtered scan's node checks take their room at once.

Random stores (several flushes, tables whose key ranges overlap, deletions, a memtable layer
over the tables, small pages spanning row groups, texts of every length) answer the same with the
switch on and off, on the first run of each query after opening and on its second run, which
reads what the first kept; the switch on allocates fewer buffers than off."""

import json
import os
import random
import subprocess
import sys
import uuid

import pytest

from zelkra import Client

pytest.importorskip("zelkra._conversion_probe")

ALLOCATED = "NodePropertyPages.buffer_allocated"
NODE_CHECKS = "NodeTableScan.page_node_checks"  # a filtered scan checked a page from kept nodes
EVENTS = [ALLOCATED, NODE_CHECKS]
LABELS = [["User"], ["User"], ["Post"], ["User", "Post"]]
TEXTS = ["", "a", "rome", "ÿ€😀", "x" * 300, "dan-fay3"]

QUERIES = [
    "MATCH (n:User) WHERE n.i IN [17, 1020, 2400, 3017] RETURN n.i AS i, n.s AS s, n.t AS t",
    "MATCH (n:User) WHERE n.k = 2 AND n.t STARTS WITH 't1' RETURN n.i AS i, n.t AS t, n.f AS f",
    "MATCH (n:User) RETURN n.i AS i, n.s AS s, n.t AS t",
    "MATCH (n) RETURN n.i AS i, n.s AS s, n.f AS f, n.l AS l",
    "MATCH (n:Post) RETURN min(n.s) AS lo, max(n.t) AS hi, collect(n.s) AS every, count(n.f) AS c",
    "MATCH (n:User) RETURN n.t AS t, n.i AS i ORDER BY t DESC, i LIMIT 25",
    "MATCH (n) WHERE n.s CONTAINS 'o' RETURN count(*) AS c, max(n.t) AS t",
    "MATCH (n:User)-[:KNOWS]->(m) WHERE n.i < 900 RETURN n.i AS i, m.t AS t, m.s AS s",
]


def node_key(i):
    return str(uuid.UUID(int=i * 7919 + 1))


def props_of(rng, i):
    props = {"i": i, "k": rng.choice([0, 1, 2, 3, None]), "s": rng.choice(TEXTS + [None]),
             "t": rng.choice([f"t{i}-{rng.randrange(1000)}", rng.choice(TEXTS), None]),
             "f": rng.choice([0.5, -1.0, 7, None]), "l": rng.choice([True, False, None])}
    return {k: v for k, v in props.items() if v is not None}


def write_round(client, rng, keys, count):
    """Upserts of `count` nodes drawn from `keys`, edges among them, some nodes deleted again."""
    written = []
    for _ in range(count):
        i = rng.choice(keys)
        client.upsert_node_with_labels(rng.choice(LABELS), node_key(i), props_of(rng, i))
        written.append(i)
    for _ in range(count // 4):
        a, b = rng.choice(written), rng.choice(written)
        client.upsert_edge("KNOWS", node_key(a), node_key(b), {})
    for _ in range(rng.randrange(0, 12)):
        client.tombstone_node(rng.choice(["User", "Post"]), node_key(rng.choice(keys)))
    client.commit()


# Run in a fresh process on one core (the same threads for either road): each query once as the
# first run after opening, then again.
FRESH = """
import json, os, sys
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
from zelkra import _conversion_probe as probe
uri, queries, names = json.loads(sys.argv[1])
out = probe.cypher_profile_events(uri, [("cypher", q) for q in queries + queries], names)
print(json.dumps([[sorted(repr(sorted(r.items())) for r in result.rows()),
                   {n: events[n] for n in names}] for result, events in out]))
"""


def answers(uri, at_target):
    env = dict(os.environ, ZELKRA_PAGE_BUFFER_AT_TARGET="1" if at_target else "0")
    done = subprocess.run([sys.executable, "-c", FRESH, json.dumps([uri, QUERIES, EVENTS])],
                          env=env, capture_output=True, text=True, check=True)
    out = json.loads(done.stdout)
    rows = [r for r, _ in out]
    return rows[:len(QUERIES)], rows[len(QUERIES):], {
        n: sum(events[n] for _, events in out) for n in EVENTS}


@pytest.mark.parametrize("seed", [5, 6])
def test_scans_answer_the_same_with_buffers_at_the_page_target_and_at_the_page_size(
        tmp_path, monkeypatch, seed):
    # Small pages, many to a scan window and spanning the small row groups.
    monkeypatch.setenv("ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES", "2048")
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "64")
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    # Key ranges of their own, then one overlapping two of them; the last writes stay in the
    # memtable.
    for first in (0, 1000, 2000, 500):
        write_round(client, rng, range(first, first + 800), rng.randrange(250, 450))
        client.flush()
    write_round(client, rng, range(2500, 3200), 60)
    del client  # each road reopens the store
    on_cold, on_warm, on_events = answers(uri, True)
    off_cold, off_warm, off_events = answers(uri, False)
    assert 0 < on_events[ALLOCATED] < off_events[ALLOCATED]
    assert on_events[NODE_CHECKS] > 0 and on_events[NODE_CHECKS] == off_events[NODE_CHECKS]
    for query, a, b, c, d in zip(QUERIES, on_cold, on_warm, off_cold, off_warm):
        assert a == b == c == d, query
    assert any(len(a) > 100 for a in on_cold)
