"""A label scan over a flushed node table skips the row groups whose label-id statistics leave
out the label: neither their fixed columns nor their property pages are read.
ZELKRA_LABEL_GROUP_SKIP=0 reads every row group.

Random label scans (filters, grouping, ORDER BY ... LIMIT, every property kind, Nulls) answer the
same with the switch on and off over tables of small row groups where labels come in runs of
keys (groups of one label, of another, and of mixed labels), across several flushes, deletions
and a memtable layer over the last table; the event shows groups were skipped, and a scan of
every node skips none."""

import random
import uuid

import pytest

from test_cypher_scan_filters import typed
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

SKIPPED = "NodeTableScan.label_group_skipped"
PAGE_BATCH = "NodeTableScan.page_batch"
# Runs of keys: one label alone, the other alone, then a mix (a node of both, one of a label no
# query asks for).
RUNS = [[["User"]], [["Post"]], [["User"], ["Post"], ["User", "Post"], ["Tag"]]]

QUERIES = [
    "MATCH (n:Post) RETURN n.b AS b, n.l AS l, count(*) AS c, sum(n.i) AS i, min(n.f) AS f",
    "MATCH (n:User) RETURN n.i AS i, n.s AS s, n.f AS f, n.l AS l ORDER BY l, f DESC, i LIMIT 60",
    "MATCH (n:User) WHERE n.k >= 2 RETURN n.i AS i, n.s AS s",
    "MATCH (n:Post) WHERE n.s STARTS WITH 'r' RETURN count(*) AS c, sum(n.i) AS s",
    "MATCH (n:User) RETURN n.k AS k, count(*) AS c, max(n.s) AS s, avg(n.f) AS f",
    "MATCH (n:Post) RETURN n.s AS s, n.i AS i ORDER BY s DESC, i LIMIT 7",
    "MATCH (n:Tag) RETURN count(*) AS c, max(n.i) AS i, sum(n.k) AS k",
    "MATCH (n:Post) WHERE n.k IS NULL AND n.f < 3 RETURN n.i AS i",
    "MATCH (n) WHERE n.k = 1 RETURN n.i AS i, labels(n) AS l",
]
EVERY_NODE = QUERIES[-1]


def node_key(i):
    return str(uuid.UUID(int=i * 7919 + 1))


def props_of(rng, i):
    props = {"i": i, "k": rng.choice([0, 1, 2, 3, None]),
             "s": rng.choice(["", "rome", "ÿ€😀", f"r{i}", "bern", None]),
             "f": rng.choice([0.5, -1.0, 7, 2.25, None]), "b": rng.choice([True, False, None]),
             "l": rng.choice([2**63 - 1, -5, None])}
    return {k: v for k, v in props.items() if v is not None}


def labels_at(position, rng):
    run = RUNS[(position // 150) % len(RUNS)]
    return rng.choice(run)


def write_round(client, rng, first, count):
    """Nodes `first`.. in key order (their labels in runs), some deleted again, committed."""
    for i in range(first, first + count):
        client.upsert_node_with_labels(labels_at(i - first, rng), node_key(i), props_of(rng, i))
    for _ in range(rng.randrange(3, 12)):
        i = rng.randrange(first, first + count)
        client.tombstone_node(rng.choice(["User", "Post"]), node_key(i))
    client.commit()


def answers(uri, monkeypatch, skip):
    monkeypatch.setenv("ZELKRA_LABEL_GROUP_SKIP", "1" if skip else "0")
    out = probe.cypher_profile_events(uri, [("cypher", q) for q in QUERIES], [SKIPPED, PAGE_BATCH])
    return [(sorted(repr(typed(r)) for r in result.rows()), events) for result, events in out]


@pytest.mark.parametrize("seed", [5, 6])
def test_label_scans_answer_the_same_with_group_skipping_on_and_off(tmp_path, monkeypatch, seed):
    # Small row groups (read side by side, the road that skips) and small pages; nothing kept
    # from scan to scan.
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "64")
    monkeypatch.setenv("ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES", "2048")
    monkeypatch.setenv("ZELKRA_NODE_TABLE_REUSE", "0")
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    # Disjoint key ranges per table; the last round stays in the memtable over the last table.
    for step in range(3):
        write_round(client, rng, step * 1000, rng.randrange(500, 700))
        client.flush()
    for i in rng.sample(range(2000, 2500), 40):
        client.upsert_node_with_labels(rng.choice([["User"], ["Post"]]), node_key(i),
                                       props_of(rng, i))
    client.commit()
    del client
    on = answers(uri, monkeypatch, True)
    off = answers(uri, monkeypatch, False)
    for query, (rows_on, events_on), (rows_off, events_off) in zip(QUERIES, on, off):
        assert rows_on == rows_off, query
        assert events_off[SKIPPED] == 0, query
        if query == EVERY_NODE:
            assert events_on[SKIPPED] == 0
        else:
            # The skipped groups are not decoded.
            assert events_on[SKIPPED] > 0, query
            assert events_on[PAGE_BATCH] < events_off[PAGE_BATCH], query
    assert sum(len(rows) for rows, _ in on) > 300
