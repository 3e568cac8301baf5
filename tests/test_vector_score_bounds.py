"""A search of a vector base passes over the rows, and the groups of near rows, whose int8 scores
cannot reach the candidates it keeps (from ZELKRA_VECTOR_SCORE_BOUNDS_FROM_PAGES pages visited
on, or at every breadth when that is 0); that only saves work. On random clustered bases of every
metric, at several k and beams, the answers (nodes, order and exact scores) are those of the
plain road that scores every visited row (ZELKRA_VECTOR_SCORE_BOUNDS=0)."""

import uuid

import numpy as np
import pytest

from zelkra import Client

DIM = 24
COUNT = 3000
PAGE_ROWS = 48
FORCE = "ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION"
METRICS = {"Euc": "euclidean", "Cos": "cosine", "Dot": "dot"}


@pytest.fixture(scope="module")
def bases(tmp_path_factory):
    """The same clustered points (tight clusters of varied size and spread, some far from the
    origin) under one label per metric, each compacted into one base of PAGE_ROWS rows a page;
    queries near points, between clusters and far out."""
    folder = tmp_path_factory.mktemp("bounds")
    uri = f"file://{folder}?ns=g"
    rng = np.random.default_rng(31)
    centres = rng.normal(0.0, 1.0, size=(60, DIM)) * rng.uniform(0.5, 3.0, size=(60, 1))
    picks = rng.integers(len(centres), size=COUNT)
    spreads = rng.uniform(0.02, 0.3, size=len(centres))[picks][:, None]
    points = (centres[picks] + spreads * rng.normal(size=(COUNT, DIM))).astype(np.float32)
    with pytest.MonkeyPatch.context() as env:
        env.setenv(FORCE, "1")
        env.setenv("ZELKRA_VECTOR_PAGE_ROWS", str(PAGE_ROWS))
        client = Client(uri)
        for label, metric in METRICS.items():
            client.cypher(f"CREATE VECTOR INDEX {label.lower()} ON :{label}(e) METRIC {metric} "
                          f"DIMENSION {DIM}")
        for part in np.array_split(np.arange(COUNT), 2):
            for n, label in enumerate(METRICS):
                client.merge_nodes(label, [
                    {"id": str(uuid.UUID(int=n * COUNT + int(i) + 1)), "i": int(i),
                     "e": points[i].tolist()} for i in part])
            client.commit()
            client.flush()
        assert client.compact()["applied"]
        del client
    near = points[rng.integers(COUNT, size=12)] + 0.05 * rng.normal(size=(12, DIM))
    between = (centres[rng.integers(60, size=4)] + centres[rng.integers(60, size=4)]) / 2
    far = rng.normal(0.0, 10.0, size=(2, DIM))
    queries = np.concatenate([near, between, far]).astype(np.float32)
    return uri, queries


@pytest.mark.parametrize("label", list(METRICS))
def test_bounded_roads_answer_as_the_plain_road(bases, label, monkeypatch):
    uri, queries = bases
    client = Client(uri)
    text = ("CALL search.vector({label: $label, property: 'e', query: $q, k: $k, ef: $ef, "
            "metric: $metric}) YIELD node, score RETURN node.i AS i, score")
    answers = {}
    # The bounds at every breadth, at the default breadths only, and never.
    roads = {"bounded": {"ZELKRA_VECTOR_SCORE_BOUNDS_FROM_PAGES": "0"}, "default": {},
             "plain": {"ZELKRA_VECTOR_SCORE_BOUNDS": "0"}}
    for road, settings in roads.items():
        monkeypatch.delenv("ZELKRA_VECTOR_SCORE_BOUNDS_FROM_PAGES", raising=False)
        for name, value in settings.items():
            monkeypatch.setenv(name, value)
        got = []
        for q in queries:
            for k, ef in ((1, 64), (10, 64), (10, 640), (25, 4096)):
                rows = client.cypher(text, {"label": label, "q": q.tolist(), "k": k, "ef": ef,
                                            "metric": METRICS[label]}).rows()
                assert len(rows) == k, (k, ef, q)
                got.append([(r["i"], r["score"]) for r in rows])
        answers[road] = got
    assert answers["bounded"] == answers["plain"]
    assert answers["default"] == answers["plain"]
