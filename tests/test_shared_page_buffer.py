"""A column scan decompresses a property page into the thread's one buffer when it checks the
page's nodes during the walk, or when its window has no buffer yet (a filtered scan then checks
the nodes by walking the stored page again); a page whose text cells view it is copied out
first, so the text must stay right while later pages reuse the buffer. ZELKRA_SHARED_PAGE_BUFFER=0 gives every page a buffer
of its own.

Random scans answer the same with the switch on and off over small pages (many to a scan
window), texts of every length (empty, multi-byte), numbers, booleans and Nulls, across flushes,
deletions, a memtable layer over the tables and a reopen; the event shows the shared road ran,
and the filtered scans, which check a page's nodes by a second walk, decline no more often."""

import json
import os
import random
import subprocess
import sys
import uuid

import pytest

from zelkra import Client

pytest.importorskip("zelkra._conversion_probe")

SHARED = "NodePropertyPages.shared_buffer"
PAGE_BATCH = "NodeTableScan.page_batch"  # a scan that declines is read again another way
FIXED_UNREAD = "NodeTableScan.fixed_unread"  # the filtered scans' row groups where no row passed
EVENTS = [SHARED, PAGE_BATCH, FIXED_UNREAD]
LABELS = [["User"], ["User"], ["Post"], ["User", "Post"]]
TEXTS = ["", "a", "rome", "ÿ€😀", "x" * 300, "dan-fay3"]

QUERIES = [
    # First: a filtered scan while no scan window holds buffers yet (checks by a second walk).
    "MATCH (n:User) WHERE n.i IN [17, 1020, 2400, 3017] RETURN n.i AS i, n.s AS s, n.t AS t",
    "MATCH (n:User) RETURN n.i AS i, n.s AS s, n.t AS t",
    "MATCH (n) RETURN n.i AS i, n.s AS s, n.f AS f, n.l AS l",
    "MATCH (n:Post) RETURN min(n.s) AS lo, max(n.t) AS hi, collect(n.s) AS every, count(n.f) AS c",
    "MATCH (n:User) RETURN n.s AS s, count(*) AS c, sum(n.k) AS k",
    "MATCH (n:User) RETURN n.t AS t, n.i AS i ORDER BY t DESC, i LIMIT 25",
    "MATCH (n:User) WHERE n.k >= 2 RETURN n.i AS i, n.s AS s",
    "MATCH (n) WHERE n.s CONTAINS 'o' RETURN count(*) AS c, max(n.t) AS t",
    "MATCH (n) WHERE n.k = 3 RETURN n.i AS i, n.t AS t, n.f AS f",
]


def node_key(i):
    return str(uuid.UUID(int=i * 7919 + 1))


def props_of(rng, i):
    props = {"i": i, "k": rng.choice([0, 1, 2, 3, None]), "s": rng.choice(TEXTS + [None]),
             "t": rng.choice([f"t{i}-{rng.randrange(1000)}", rng.choice(TEXTS), None]),
             "f": rng.choice([0.5, -1.0, 7, None]), "l": rng.choice([True, False, None])}
    return {k: v for k, v in props.items() if v is not None}


def write_round(client, rng, keys, count):
    """Upserts of `count` nodes drawn from `keys`, some of them deleted again, committed."""
    for _ in range(count):
        i = rng.choice(keys)
        client.upsert_node_with_labels(rng.choice(LABELS), node_key(i), props_of(rng, i))
    for _ in range(rng.randrange(0, 12)):
        client.tombstone_node(rng.choice(["User", "Post"]), node_key(rng.choice(keys)))
    client.commit()


# Run in a fresh process, as the first scans after opening: the scan windows kept by earlier
# scans in this process would already hold buffers for the pages.
FRESH = """
import json, sys
from zelkra import _conversion_probe as probe
uri, queries, names = json.loads(sys.argv[1])
out = probe.cypher_profile_events(uri, [("cypher", q) for q in queries], names)
print(json.dumps([[sorted(repr(sorted(r.items())) for r in result.rows()),
                   {n: events[n] for n in names}] for result, events in out]))
"""


def answers(uri, shared):
    env = dict(os.environ, ZELKRA_SHARED_PAGE_BUFFER="1" if shared else "0")
    done = subprocess.run([sys.executable, "-c", FRESH, json.dumps([uri, QUERIES, EVENTS])],
                          env=env, capture_output=True, text=True, check=True)
    out = json.loads(done.stdout)
    return [rows for rows, _ in out], {n: sum(events[n] for _, events in out) for n in EVENTS}


@pytest.mark.parametrize("seed", [3, 4])
def test_scans_answer_the_same_with_the_shared_buffer_on_and_off(tmp_path, monkeypatch, seed):
    # Small pages: a scan window spans many pages of a property, decoded one after another on
    # the same threads. Nothing kept between scans: every scan decodes its pages.
    monkeypatch.setenv("ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES", "2048")
    monkeypatch.setenv("ZELKRA_NODE_TABLE_REUSE", "0")
    # Tables of several row groups, read side by side (the filtered scans' road).
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "64")
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    # Each flushed table holds a key range of its own (overlapping tables take another road);
    # the last writes stay in the memtable above the last table.
    for step in range(4):
        write_round(client, rng, range(step * 1000, step * 1000 + 500), rng.randrange(250, 450))
        client.flush()
    write_round(client, rng, range(3000, 3500), 60)
    del client  # the probe reopens the store for each road
    on, on_events = answers(uri, True)
    off, off_events = answers(uri, False)
    assert on_events[SHARED] > 0 and off_events[SHARED] == 0
    # The filtered scans check their pages' nodes again from the stored bytes: a wrong check
    # would decline the scan, read again another way.
    assert on_events[FIXED_UNREAD] > 0
    assert (on_events[PAGE_BATCH], on_events[FIXED_UNREAD]) == (off_events[PAGE_BATCH],
                                                                off_events[FIXED_UNREAD])
    for query, a, b in zip(QUERIES, on, off):
        assert a == b, query
    assert any(len(a) > 100 for a in on)
