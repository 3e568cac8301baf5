"""The vector index search keeps opened deltas, their decoded pages and postings, and the base's
exact pages in the client's caches: with the caches (cold, then warm) and without them
(ZELKRA_*_INDEX_CACHE_BUDGET_MIB=0) every call returns the same nodes with the same scores, over
a v5 base that compaction built and deltas that later flushes wrote (updates and deletes), plain
and filtered by a native Bool filter, for each metric."""

import random
import uuid

import pytest

from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

DIM = 12
ANSWER = "VectorSearch.index_answer"
DECLINED = "VectorSearch.index_declined"


def random_vector(rng):
    return [rng.uniform(-1, 1) for _ in range(DIM)]


def build(uri, metric, rng, monkeypatch):
    """1500 nodes in three flushes whose index build is put off, a compaction that builds the
    base, then two flushes of updates and deletes (two deltas)."""
    client = Client(uri)
    client.cypher(f"CREATE VECTOR INDEX emb ON :Doc(e) METRIC {metric} DIMENSION {DIM}")
    ids = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(1500)]

    def write(node):
        client.upsert_node("Doc", node, {"e": random_vector(rng), "f": rng.random() < 0.2})

    with monkeypatch.context() as m:
        m.setenv("ZELKRA_INDEX_BUILD_MEMORY_BYTES", "1048576")
        for part in range(3):
            for node in ids[part * 500:(part + 1) * 500]:
                write(node)
            client.commit()
            client.flush()
    assert client.compact()["applied"]
    for _ in range(2):
        for node in rng.sample(ids, 120):
            write(node)
        for node in rng.sample(ids, 15):
            client.tombstone_node("Doc", node)
        client.commit()
        client.flush()
    del client


def calls(rng):
    out = []
    for _ in range(6):
        q = random_vector(rng)
        for options in ("{}", "{ef: 256}", "{filter: {f: true}}", "{ef: 512, filter: {f: true}}"):
            out.append(("cypher", "CALL db.index.vector.queryNodes('emb', 10, $q, " + options +
                        ") YIELD node, score RETURN node, score", {"q": q}))
    return out


def answers(results):
    return [[(r["node"]["id"], r["score"]) for r in result.rows()] for result, _ in results]


@pytest.mark.parametrize("metric", ["cosine", "dot", "euclidean"])
def test_cached_and_uncached_searches_answer_alike(tmp_path, monkeypatch, metric):
    uri = f"file://{tmp_path}?ns=vec"
    rng = random.Random({"cosine": 1, "dot": 2, "euclidean": 3}[metric])
    build(uri, metric, rng, monkeypatch)
    steps = calls(rng)
    # One client, each call twice: the second run takes what the first one kept.
    cached = probe.cypher_profile_events(uri, steps + steps, [ANSWER, DECLINED])
    assert all(events[ANSWER] == 1 for _, events in cached), [e for _, e in cached]
    cold, warm = answers(cached[:len(steps)]), answers(cached[len(steps):])
    monkeypatch.setenv("ZELKRA_VECTOR_INDEX_CACHE_BUDGET_MIB", "0")
    monkeypatch.setenv("ZELKRA_TEXT_INDEX_CACHE_BUDGET_MIB", "0")
    plain = probe.cypher_profile_events(uri, steps, [ANSWER, DECLINED])
    assert all(events[ANSWER] == 1 for _, events in plain)
    uncached = answers(plain)
    assert all(len(rows) == 10 for rows in uncached)
    assert cold == uncached
    assert warm == uncached
