"""A filtered column scan tests only the candidate rows of a batch that the page screen keeps (the
rows whose windows' value bounds can hold a passing value), instead of every row of the batch
(ZELKRA_SCREENED_CANDIDATES=0). On flushed tables of nodes whose properties follow their ids, two
disjoint ones, then an overlapping one of overwrites and deletes, then unflushed writes on top,
(small row groups, row windows and pages) point, IN, range and prefix filters answer alike on both roads in the first statement of a
client and warm; the narrowing is taken (profile event NodeTableScan.screened_candidates) only
with the switch on, and on the disjoint tables it is taken."""

import json
import random
import uuid

import pytest

probe = pytest.importorskip("zelkra._conversion_probe")

SWITCH = "ZELKRA_SCREENED_CANDIDATES"
EVENT = "NodeTableScan.screened_candidates"

QUERIES = [
    "MATCH (u:User) WHERE u.k = 5000 RETURN u.k, u.s, u.t",
    "MATCH (u:User) WHERE u.k IN [3, 9001, 15000, 40000] RETURN u.k, u.t ORDER BY u.k",
    "MATCH (u:User) WHERE u.k >= 4000 AND u.k < 4300 AND u.s > 10 RETURN count(*), sum(u.s)",
    "MATCH (u:User)-[:R]->(v) WHERE u.k = 12345 RETURN v.k ORDER BY v.k",
    "MATCH (u) WHERE u.k = 777 OR u.k = 13000 RETURN u.k, u.s ORDER BY u.k",
    "MATCH (u:User) WHERE u.t STARTS WITH 't0123' RETURN u.t ORDER BY u.t",
    "MATCH (u:User) WHERE u.k > 15990 RETURN u.k ORDER BY u.k DESC LIMIT 3",
]


def node_id(i):
    return str(uuid.UUID(int=i + 1))  # ids ascend with i, as the properties do


def user(i, rng):
    return {"k": i, "s": rng.randrange(40), "t": f"t{i:05d}"}


def build(root, stage, monkeypatch):
    """16,000 users in two disjoint flushed tables of small row groups, row windows and pages;
    stage >= 1 adds a flushed table of overwrites and deletes over both; stage 2 adds unflushed
    writes on top."""
    from zelkra import Client
    monkeypatch.setenv("ZELKRA_ROW_WINDOW_ROWS", "64")
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "1000")
    monkeypatch.setenv("ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES", "2000")
    rng = random.Random(5 + stage)
    uri = f"file://{root}?ns=s"
    client = Client(uri)
    for first in (0, 8000):
        for i in range(first, first + 8000):
            client.upsert_node("User", node_id(i), user(i, rng))
        for _ in range(3000):
            a, b = rng.randrange(first, first + 8000), rng.randrange(16000)
            client.upsert_edge("R", node_id(a), node_id(b), {})
        client.commit()
        client.flush()
    if stage >= 1:
        for i in rng.sample(range(16000), 1500):
            if rng.random() < 0.3:
                client.tombstone_node("User", node_id(i))
            else:
                client.upsert_node("User", node_id(i), user(i, rng))
        client.upsert_node("User", node_id(5000), {"k": 5000, "s": 99, "t": "moved"})
        client.commit()
        client.flush()
    if stage >= 2:
        for i in rng.sample(range(16000), 300):
            client.upsert_node("User", node_id(i), user(i, rng))
        client.tombstone_node("User", node_id(12345))
        client.upsert_node("User", node_id(9001), {"k": 9001, "s": 7, "t": "fresh"})
        client.commit()
    del client
    return uri


def answers(uri, switch):
    """Per query, the cold answer (the first statement of a fresh client) and the warm one, and
    the events the narrowing recorded over all of them."""
    out, events = [], 0
    for q in QUERIES:
        steps = [("setenv", SWITCH, switch), ("cypher", q), ("cypher", q)]
        try:
            got = probe.cypher_profile_events(uri, steps, [EVENT])
        except Exception as error:  # noqa: BLE001 (an error is an answer to compare)
            out.append(f"{type(error).__name__}: {error}")
            continue
        rows = [sorted(json.dumps(list(r.values()), default=str) for r in res.rows())
                for res, _ in got[1:]]
        out.append(rows)
        events += sum(e[EVENT] for _, e in got)
    return out, events


@pytest.mark.parametrize("stage", [0, 1, 2])
def test_screened_candidates_answer_as_every_row(tmp_path, monkeypatch, stage):
    monkeypatch.delenv(SWITCH, raising=False)
    uri = build(tmp_path, stage, monkeypatch)
    plain, plain_events = answers(uri, "0")
    narrowed, events = answers(uri, None)
    for q, a, b in zip(QUERIES, plain, narrowed):
        assert isinstance(a, list), (q, a)
        cold, warm = a
        assert cold == warm, q
        assert b == a, q
    assert any(cold for cold, _ in plain)
    assert plain_events == 0
    if stage == 0:
        assert events > 0
