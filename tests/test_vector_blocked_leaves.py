"""A search of a vector base ranks its pages by the leaf centroids scored eight at a time from a
blocked copy of their codes made when the base is opened. Over a compacted base of every metric
with flushed deltas, unflushed writes, new versions and deletes on top, the answers (nodes, order
and exact scores) at several k and beams, for queries near points, far out and of very large and
very small magnitude, are those of the road that scores the leaves one by one
(ZELKRA_VECTOR_BLOCKED_LEAVES=0), and the profile count shows which road ran."""

import uuid

import numpy as np
import pytest

from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

FORCE = "ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION"
SWITCH = "ZELKRA_VECTOR_BLOCKED_LEAVES"
BLOCKED = "VectorSearch.blocked_leaves"
METRICS = {"Euc": "euclidean", "Cos": "cosine", "Dot": "dot"}
TEXT = ("CALL search.vector({label: $label, property: 'e', query: $q, k: $k, ef: $ef, "
        "metric: $metric}) YIELD node, score RETURN node.i AS i, score")


def node(label, i):
    return str(uuid.UUID(int=(list(METRICS).index(label) + 1) * 10**6 + i))


def write(client, rows):
    for label in METRICS:
        client.merge_nodes(label, [{"id": node(label, i), "i": i, "e": e} for i, e in rows])
    client.commit()


@pytest.mark.parametrize("dim,count,page_rows", [(16, 1500, 40), (13, 700, 24)])
def test_blocked_leaves_answer_as_leaves_scored_one_by_one(tmp_path, monkeypatch, dim, count,
                                                           page_rows):
    rng = np.random.default_rng(dim * 1000 + count)
    centres = rng.normal(0.0, 1.0, size=(25, dim)) * rng.uniform(0.5, 3.0, size=(25, 1))
    points = centres[rng.integers(25, size=count)] + 0.1 * rng.normal(size=(count, dim))
    points[count // 2:count // 2 + 60] = points[:60]  # exact repeats: tied scores
    points = points.astype(np.float32)
    uri = f"file://{tmp_path}?ns=g"
    with monkeypatch.context() as env:
        env.setenv(FORCE, "1")
        env.setenv("ZELKRA_VECTOR_PAGE_ROWS", str(page_rows))
        client = Client(uri)
        for label, metric in METRICS.items():
            client.cypher(f"CREATE VECTOR INDEX {label.lower()} ON :{label}(e) METRIC {metric} "
                          f"DIMENSION {dim}")
        for part in np.array_split(np.arange(count), 2):
            write(client, [(int(i), points[i].tolist()) for i in part])
            client.flush()
        assert client.compact()["applied"]
    for step in range(2):  # two flushed deltas: new rows and new versions of base rows
        moved = rng.choice(count, size=8, replace=False)
        write(client, [(int(i), (points[i] + 0.05 * rng.normal(size=dim)).tolist())
                       for i in moved] + [(count + 100 * step + j, points[j].tolist())
                                          for j in range(5)])
        client.flush()
    write(client, [(count + 500 + j, points[200 + j].tolist()) for j in range(20)])  # memtable
    gone = [int(i) for i in rng.choice(count, size=10, replace=False)]
    for label in METRICS:
        client.cypher(f"MATCH (d:{label}) WHERE d.i IN $gone DETACH DELETE d", {"gone": gone})
    client.commit()
    del client  # the probe's client replays the unflushed writes from the log

    queries = np.concatenate([
        points[rng.integers(count, size=5)] + 0.02 * rng.normal(size=(5, dim)),
        rng.normal(0.0, 4.0, size=(2, dim)),
        rng.normal(0.0, 1.0, size=(1, dim)) * 1e19,  # squares past f32: scored wide
        rng.normal(0.0, 1.0, size=(1, dim)) * 1e-22,
    ]).astype(np.float32)
    steps = [("cypher", TEXT, {"label": label, "q": q.tolist(), "k": k, "ef": ef,
                               "metric": metric})
             for label, metric in METRICS.items() for q in queries
             for k, ef in ((1, 16), (10, 64), (10, 512), (30, 4096))]
    answers, taken = {}, {}
    for road, value in (("blocked", None), ("one by one", "0")):
        if value is None:
            monkeypatch.delenv(SWITCH, raising=False)
        else:
            monkeypatch.setenv(SWITCH, value)
        answers[road], taken[road] = [], 0
        for _, (result, events) in zip(steps, probe.cypher_profile_events(uri, steps, [BLOCKED])):
            answers[road].append([(r["i"], r["score"]) for r in result.rows()])
            taken[road] += events[BLOCKED]
    assert taken["blocked"] > 0 and taken["one by one"] == 0, taken
    assert answers["blocked"] == answers["one by one"]
    assert all(answers["blocked"]), "every search found rows"
