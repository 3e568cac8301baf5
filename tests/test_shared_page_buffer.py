"""A column scan that checks a page's nodes while it walks the page decompresses it into the
thread's one buffer; a page whose text cells view it is copied out first, so the text must stay
right while later pages reuse the buffer. ZELKRA_SHARED_PAGE_BUFFER=0 gives every page a buffer
of its own.

Random scans answer the same with the switch on and off over small pages (many to a scan
window), texts of every length (empty, multi-byte), numbers, booleans and Nulls, across flushes,
deletions, a memtable layer over the tables and a reopen; the event shows the shared road ran."""

import random
import uuid

import pytest

from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

SHARED = "NodePropertyPages.shared_buffer"
LABELS = [["User"], ["User"], ["Post"], ["User", "Post"]]
TEXTS = ["", "a", "rome", "ÿ€😀", "x" * 300, "dan-fay3"]

QUERIES = [
    "MATCH (n:User) RETURN n.i AS i, n.s AS s, n.t AS t",
    "MATCH (n) RETURN n.i AS i, n.s AS s, n.f AS f, n.l AS l",
    "MATCH (n:Post) RETURN min(n.s) AS lo, max(n.t) AS hi, collect(n.s) AS every, count(n.f) AS c",
    "MATCH (n:User) RETURN n.s AS s, count(*) AS c, sum(n.k) AS k",
    "MATCH (n:User) RETURN n.t AS t, n.i AS i ORDER BY t DESC, i LIMIT 25",
    "MATCH (n:User) WHERE n.k >= 2 RETURN n.i AS i, n.s AS s",
    "MATCH (n) WHERE n.s CONTAINS 'o' RETURN count(*) AS c, max(n.t) AS t",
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


def answers(uri, monkeypatch, shared):
    if shared:
        monkeypatch.delenv("ZELKRA_SHARED_PAGE_BUFFER", raising=False)
    else:
        monkeypatch.setenv("ZELKRA_SHARED_PAGE_BUFFER", "0")
    out = probe.cypher_profile_events(uri, [("cypher", q) for q in QUERIES], [SHARED])
    rows = [sorted(repr(sorted(r.items())) for r in result.rows()) for result, _ in out]
    return rows, sum(events[SHARED] for _, events in out)


@pytest.mark.parametrize("seed", [3, 4])
def test_scans_answer_the_same_with_the_shared_buffer_on_and_off(tmp_path, monkeypatch, seed):
    # Small pages: a scan window spans many pages of a property, decoded one after another on
    # the same threads. Nothing kept between scans: every scan decodes its pages.
    monkeypatch.setenv("ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES", "2048")
    monkeypatch.setenv("ZELKRA_NODE_TABLE_REUSE", "0")
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    # Each flushed table holds a key range of its own (overlapping tables take another road);
    # the last writes, over every range, stay in the memtable above the tables.
    for step in range(4):
        write_round(client, rng, range(step * 1000, step * 1000 + 500), rng.randrange(250, 450))
        client.flush()
    write_round(client, rng, range(0, 4000), 60)
    del client  # the probe reopens the store for each road
    on, shared_pages = answers(uri, monkeypatch, True)
    off, plain_pages = answers(uri, monkeypatch, False)
    assert shared_pages > 0 and plain_pages == 0
    for query, a, b in zip(QUERIES, on, off):
        assert a == b, query
    assert any(len(a) > 100 for a in on)
