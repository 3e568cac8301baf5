"""A columnar hop that reads its sources' partners node by node reads those of a batch's sources
ahead, a table at a time, with the reads of nearby sources joined (ZELKRA_PARTNERS_AHEAD=0: each
source's lists when the hop meets it). On a graph whose edges lie in several flushed tables
(later tables deleting and rewriting edges of earlier ones) under a memtable that changes them
again, hops of every direction, of one or two types, first, middle and optional, answer as with
the switch off and as the row road, and the lists are read ahead only with the switch on."""

import random
import uuid

import pytest

from zelkra import Client

EVENT = "Snapshot.partners_ahead"
TYPES = ["FOLLOWS", "LIKES"]

QUERIES = [
    "MATCH (a:User)-[:FOLLOWS]->(b) WHERE a.k < 40 RETURN a.k AS k, count(*) AS n, sum(b.k) AS s",
    "MATCH (a:User)<-[:LIKES]-(b) WHERE a.k >= 50 RETURN b.k AS k, count(*) AS n",
    "MATCH (a:User)-[:FOLLOWS|LIKES]-(b:User) WHERE a.k < 30 RETURN count(*) AS n, min(b.k) AS m",
    "MATCH (a:User)-[:FOLLOWS]->(b)-[:LIKES]-(c) WHERE a.k < 25 RETURN c.k AS k, count(*) AS n",
    "MATCH (a:User) WHERE a.k < 20 OPTIONAL MATCH (a)<-[:FOLLOWS]-(b) "
    "RETURN a.k AS k, count(b) AS n, collect(b.k) AS l",
    "MATCH (a:Post)-[:LIKES|FOLLOWS]->(b) WHERE a.k > 60 RETURN DISTINCT b.k AS k",
]


def key(i):
    return str(uuid.UUID(int=i))


def build(root, seed):
    """Nodes 1..200; edges in three flushed tables, each flush after random upserts and deletes
    of edges (some of earlier tables), then more of both left in the memtable."""
    rng = random.Random(seed)
    client = Client(f"file://{root}?ns=g")
    for i in range(1, 201):
        label = ["User"] if i % 5 else ["Post"]
        props = {"k": rng.randrange(100)} if rng.random() < 0.9 else {}
        client.upsert_node_with_labels(label, key(i), props)
    edges = []
    for round_ in range(4):
        for _ in range(400):
            a = rng.randrange(1, 201)
            b = a if rng.random() < 0.05 else rng.randrange(1, 201)
            edge = (rng.choice(TYPES), key(a), key(b))
            client.upsert_edge(*edge, {})
            edges.append(edge)
        for _ in range(60):
            client.tombstone_edge(*rng.choice(edges))
        client.commit()
        if round_ < 3:
            client.flush()
    return client


def answer(client, query, monkeypatch, ahead, columnar):
    for name, on in (("ZELKRA_PARTNERS_AHEAD", ahead), ("ZELKRA_COLUMNAR", columnar)):
        if on:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, "0")
    rows = client.cypher(query).rows()
    return sorted(repr({k: sorted(v) if k == "l" else v for k, v in r.items()}) for r in rows)


@pytest.mark.parametrize("seed", [1, 2])
def test_partners_read_ahead_answer_as_node_by_node(tmp_path, monkeypatch, seed):
    client = build(tmp_path, seed)
    for query in QUERIES:
        on = answer(client, query, monkeypatch, True, True)
        assert on == answer(client, query, monkeypatch, False, True), query
        assert on == answer(client, query, monkeypatch, True, False), query


def test_partners_are_read_ahead_only_with_the_switch_on(tmp_path, monkeypatch):
    probe = pytest.importorskip("zelkra._conversion_probe")
    build(tmp_path, 3)
    uri = f"file://{tmp_path}?ns=g"
    steps = [("cypher", q) for q in QUERIES]
    answers = []
    for on in (True, False):
        if on:
            monkeypatch.delenv("ZELKRA_PARTNERS_AHEAD", raising=False)
        else:
            monkeypatch.setenv("ZELKRA_PARTNERS_AHEAD", "0")
        out = probe.cypher_profile_events(uri, steps, [EVENT])
        for query, (_, events) in zip(QUERIES, out):
            assert (events[EVENT] > 0) == on, (query, on, events)
        answers.append([sorted(map(repr, result.rows())) for result, _ in out])
    assert answers[0] == answers[1]
