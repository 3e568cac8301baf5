"""Each hop of the columnar pipeline chooses between reading its sources' partner lists one by one
and one pass over its types' edges (partner tables) from its own distinct sources, foretold over
the whole scan, and its types' edges (ZELKRA_HOP_TABLES=0: every hop from the scanned count). A
later hop may turn to tables part way through the scan, after lists were read for its first
sources. On random graphs whose edges lie in several flushed tables, with deletes and rewrites
and edges left in the memtable, hops of every position, both directions, untyped and of two
types, optional (one hop or several) and after a WITH answer as with the switch off and as the
row road; a later hop from many sources reads tables, a hop from a few sources never does."""

import random
import uuid

import pytest

from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

LATER = "Columnar.later_hop_tables"
TABLES = "Columnar.hop_tables"
USERS = 5000
POSTS = 1200

# (query, whether a later hop turns to tables)
QUERIES = [
    ("MATCH (a:User)-[:FOLLOWS]->(b)-[:LIKES]->(c) WHERE b.k < 45 "
     "RETURN c.k AS k, count(*) AS n", True),
    ("MATCH (a:User)-[:FOLLOWS]->(b)<-[:LIKES]-(c) WHERE a.k < 60 RETURN c.k AS k, count(*) AS n",
     True),
    # few scanned nodes fanning out: the scanned count would never choose tables
    ("MATCH (a:User)-[:FOLLOWS]-(b)-[]-(c) WHERE a.k < 12 RETURN b.k AS k, count(*) AS n, "
     "sum(c.k) AS s", True),
    ("MATCH (a:User)-[:FOLLOWS|LIKES]->(b)-[:FOLLOWS|LIKES]->(c)<-[:FOLLOWS]-(d) WHERE a.k < 30 "
     "RETURN d.k AS k, count(*) AS n", True),
    ("MATCH (a:Post)<-[:LIKES]-(b:User)-[:LIKES]->(c) RETURN c.k AS k, count(*) AS n", True),
    ("MATCH (a:User)-[:FOLLOWS]->(b) WHERE a.k < 70 OPTIONAL MATCH (b)-[:LIKES]->(c) "
     "RETURN b.k AS k, count(c) AS n, sum(c.k) AS s", True),
    ("MATCH (a:User)-[:FOLLOWS]->(b) WHERE a.k < 70 OPTIONAL MATCH (b)<-[:FOLLOWS]-(c)-[:LIKES]->(d) "
     "RETURN b.k AS k, count(d) AS n", True),
    ("MATCH (a:User)-[:FOLLOWS]->(b:User) WHERE a.k < 50 WITH b, count(*) AS w "
     "MATCH (b)-[:FOLLOWS]->(c)-[:LIKES]->(d) RETURN d.k AS k, count(*) AS n", True),
    ("MATCH (a:User)-[:FOLLOWS]->(b)-[:LIKES]->(c) WHERE a.k < 90 RETURN DISTINCT c.k AS k", True),
    # a few sources: lists only
    ("MATCH (a:User)-[:FOLLOWS]->(b)-[:FOLLOWS|LIKES]-(c) WHERE a.i < 20 "
     "RETURN c.k AS k, count(*) AS n", False),
    ("MATCH (a:User) WHERE a.i < 20 OPTIONAL MATCH (a)-[:LIKES]->(c) "
     "RETURN a.k AS k, count(c) AS n", False),
]


def key(i):
    return str(uuid.UUID(int=(5 << 64) + i))


def build(root, seed):
    """Users and posts; FOLLOWS between users and LIKES from users to posts (a few the other way,
    some to nodes never written, some self-loops), flushed in three tables, each flush after
    rewrites and deletes of earlier edges and a few node deletes, then more of both left in the
    memtable."""
    rng = random.Random(seed)
    client = Client(f"file://{root}?ns=g")
    for i in range(USERS + POSTS):
        label = "User" if i < USERS else "Post"
        props = {"i": i, "k": rng.randrange(100)} if rng.random() < 0.95 else {"i": i}
        client.upsert_node(label, key(i), props)
    client.commit()
    hubs = [rng.randrange(USERS) for _ in range(12)]
    edges = []
    for round_ in range(4):
        for _ in range(4000 if round_ < 3 else 800):
            a = rng.randrange(USERS)
            roll = rng.random()
            if roll < 0.55:
                b = rng.choice(hubs) if rng.random() < 0.3 else rng.randrange(USERS)
                b = a if rng.random() < 0.02 else b
                edge = ("FOLLOWS", key(a), key(b))
            elif roll < 0.97:
                edge = ("LIKES", key(a), key(USERS + rng.randrange(POSTS)))
            else:
                edge = ("LIKES", key(USERS + rng.randrange(POSTS + 40)), key(a))
            client.upsert_edge(*edge, {})
            edges.append(edge)
        for _ in range(300):
            client.tombstone_edge(*rng.choice(edges))
        for i in rng.sample(range(USERS + POSTS), 15):
            client.tombstone_node("User" if i < USERS else "Post", key(i))
        client.commit()
        if round_ < 3:
            client.flush()
    return client


def rows_of(result):
    return sorted(map(repr, result.rows()))


def test_each_hop_chooses_tables_from_its_own_sources(tmp_path, monkeypatch):
    build(tmp_path, 7)
    uri = f"file://{tmp_path}?ns=g"
    steps = [("cypher", q) for q, _ in QUERIES]
    monkeypatch.delenv("ZELKRA_COLUMNAR", raising=False)
    monkeypatch.delenv("ZELKRA_HOP_TABLES", raising=False)
    on = probe.cypher_profile_events(uri, steps, [LATER, TABLES])
    monkeypatch.setenv("ZELKRA_HOP_TABLES", "0")
    off = probe.cypher_profile_events(uri, steps, [LATER])
    monkeypatch.delenv("ZELKRA_HOP_TABLES")
    monkeypatch.setenv("ZELKRA_COLUMNAR", "0")
    rows = probe.cypher_profile_events(uri, steps, [])
    for (query, later), (result, events), (plain, off_events), (row, _) in zip(
            QUERIES, on, off, rows):
        assert rows_of(result) == rows_of(row), query
        assert rows_of(plain) == rows_of(row), query
        assert result.rows(), query  # some rows, or little is shown
        assert (events[LATER] > 0) == later, (query, events)
        assert off_events[LATER] == 0, query
        if not later:
            assert events[TABLES] == 0, (query, "a few sources read lists")


@pytest.mark.parametrize("seed", [11, 12])
def test_hop_tables_answer_as_lists_and_the_row_road(tmp_path, monkeypatch, seed):
    """The same queries through one client per seed, the switches set per statement."""
    client = build(tmp_path, seed)
    for query, _ in QUERIES:
        answers = []
        for name in (None, "ZELKRA_HOP_TABLES", "ZELKRA_COLUMNAR"):
            for other in ("ZELKRA_HOP_TABLES", "ZELKRA_COLUMNAR"):
                monkeypatch.delenv(other, raising=False)
            if name:
                monkeypatch.setenv(name, "0")
            answers.append(rows_of(client.cypher(query)))
        assert answers[0] == answers[1] == answers[2], query
