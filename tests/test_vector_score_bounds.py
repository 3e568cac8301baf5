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


def compacted_base(uri, dim, write, parts):
    """A client of `uri` with one vector index per metric (DIMENSION `dim`) over the rows that
    `write(client, part)` writes for each of `parts`, each part flushed, then compacted into one
    base of PAGE_ROWS rows a page."""
    with pytest.MonkeyPatch.context() as env:
        env.setenv(FORCE, "1")
        env.setenv("ZELKRA_VECTOR_PAGE_ROWS", str(PAGE_ROWS))
        client = Client(uri)
        for label, metric in METRICS.items():
            client.cypher(f"CREATE VECTOR INDEX {label.lower()} ON :{label}(e) METRIC {metric} "
                          f"DIMENSION {dim}")
        for part in parts:
            write(client, part)
            client.flush()
        assert client.compact()["applied"]
    return client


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
    def write(client, part):
        for n, label in enumerate(METRICS):
            client.merge_nodes(label, [
                {"id": str(uuid.UUID(int=n * COUNT + int(i) + 1)), "i": int(i),
                 "e": points[i].tolist()} for i in part])
        client.commit()

    compacted_base(uri, DIM, write, np.array_split(np.arange(COUNT), 2))  # closed at once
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


probe = pytest.importorskip("zelkra._conversion_probe")
BOUNDED = "VectorSearch.score_bounds_applied"


def answers_by_road(monkeypatch, uri, steps, roads, event):
    """Each road's answers (node and score per row) to the search steps, and the count of `event`
    over them, with the road's settings alone set."""
    answers, taken = {}, {}
    for road, settings in roads.items():
        for name in ("ZELKRA_VECTOR_SCORE_BOUNDS", "ZELKRA_VECTOR_SCORE_BOUNDS_FROM_PAGES"):
            monkeypatch.delenv(name, raising=False)
        for name, value in settings.items():
            monkeypatch.setenv(name, value)
        got, taken[road] = [], 0
        for (_, _, params), (result, events) in zip(
                steps, probe.cypher_profile_events(uri, steps, [event])):
            rows = result.rows()
            assert len(rows) == params["k"], params
            got.append([(r["i"], r["score"]) for r in rows])
            taken[road] += events[event]
        answers[road] = got
    return answers, taken


def test_bounded_roads_answer_as_the_plain_road_over_deltas_deletes_and_ties(tmp_path,
                                                                           monkeypatch):
    """A compacted base with rows repeated exactly (ties of score, broken by node), then two
    flushed deltas, unflushed writes, new versions and deletes of base rows: every metric's
    answers with the bounds at every breadth equal the plain road's, and the profile count shows
    that the bounds were taken (and not on the plain road)."""
    rng = np.random.default_rng(47)
    dim, count = 16, 1500
    centres = rng.normal(0.0, 1.0, size=(30, dim)) * 2
    points = (centres[rng.integers(30, size=count)] + 0.1 * rng.normal(size=(count, dim)))
    points[count // 2:count // 2 + 200] = points[:200]  # exact repeats: tied scores
    points = points.astype(np.float32)
    uri = f"file://{tmp_path}?ns=g"

    def node(label, i):
        return str(uuid.UUID(int=(list(METRICS).index(label) + 1) * 10**6 + i))

    def write(client, rows):
        for label in METRICS:
            client.merge_nodes(label, [{"id": node(label, i), "i": i, "e": e} for i, e in rows])
        client.commit()

    client = compacted_base(uri, dim, lambda c, part: write(c, [(int(i), points[i].tolist())
                                                                for i in part]),
                            np.array_split(np.arange(count), 2))
    for step in range(2):  # two flushed deltas: new rows and new versions of base rows
        moved = rng.choice(count, size=8, replace=False)
        rows = [(int(i), (points[i] + 0.05 * rng.normal(size=dim)).tolist()) for i in moved]
        rows += [(count + 100 * step + j, points[j].tolist()) for j in range(6)]  # more ties
        write(client, rows)
        client.flush()
    write(client, [(count + 500 + j, points[300 + j].tolist()) for j in range(30)])  # memtable
    gone = [int(i) for i in rng.choice(count, size=8, replace=False)]
    for label in METRICS:
        client.cypher(f"MATCH (d:{label}) WHERE d.i IN $gone DETACH DELETE d", {"gone": gone})
    client.commit()

    queries = np.concatenate([points[rng.integers(count, size=6)],
                              points[:3] + 0.01 * rng.normal(size=(3, dim)),
                              rng.normal(0.0, 3.0, size=(2, dim))]).astype(np.float32)
    text = ("CALL search.vector({label: $label, property: 'e', query: $q, k: $k, ef: $ef, "
            "metric: $metric}) YIELD node, score RETURN node.i AS i, score")
    roads = {"bounded": {"ZELKRA_VECTOR_SCORE_BOUNDS_FROM_PAGES": "0"},
             "plain": {"ZELKRA_VECTOR_SCORE_BOUNDS": "0"}}
    steps = [("cypher", text, {"label": label, "q": q.tolist(), "k": k, "ef": ef,
                               "metric": metric})
             for label, metric in METRICS.items() for q in queries
             for k, ef in ((1, 64), (1, 2048), (10, 512), (30, 4096))]
    del client  # the probe's client replays the unflushed writes from the log
    answers, taken = answers_by_road(monkeypatch, uri, steps, roads, BOUNDED)
    assert taken["bounded"] > 0 and taken["plain"] == 0, taken
    assert answers["bounded"] == answers["plain"]


STARTED = "VectorSearch.starting_cutoff"


def test_starting_cutoff_answers_as_the_plain_road(bases, monkeypatch):
    """Euclidean searches over the clustered base take a cutoff from the slabs' centres and radii
    before they score any row (the profile count shows it, never on the plain road), and their
    answers (nodes, order and exact scores) at several k and beams, for queries near points,
    between clusters and far out, equal the plain road's."""
    uri, queries = bases
    text = ("CALL search.vector({label: 'Euc', property: 'e', query: $q, k: $k, ef: $ef, "
            "metric: 'euclidean'}) YIELD node, score RETURN node.i AS i, score")
    steps = [("cypher", text, {"q": q.tolist(), "k": k, "ef": ef})
             for q in queries for k, ef in ((1, 64), (10, 640), (25, 4096))]
    roads = {"bounded": {"ZELKRA_VECTOR_SCORE_BOUNDS_FROM_PAGES": "0"},
             "plain": {"ZELKRA_VECTOR_SCORE_BOUNDS": "0"}}
    answers, taken = answers_by_road(monkeypatch, uri, steps, roads, STARTED)
    assert taken["bounded"] > 0 and taken["plain"] == 0, taken
    assert answers["bounded"] == answers["plain"]


SLABS = "VectorSearch.slab_scores"


def test_rows_scored_by_slabs_answer_as_the_plain_road(bases, monkeypatch):
    """Where the rows left by the bounds lie in fewer slabs of near rows than row-order blocks,
    they are scored from the slabs (the profile count shows it, never on the plain road): every
    metric's answers (nodes, order and exact scores) at several k and beams equal the plain
    road's."""
    uri, queries = bases
    text = ("CALL search.vector({label: $label, property: 'e', query: $q, k: $k, ef: $ef, "
            "metric: $metric}) YIELD node, score RETURN node.i AS i, score")
    steps = [("cypher", text, {"label": label, "q": q.tolist(), "k": k, "ef": ef,
                               "metric": metric})
             for label, metric in METRICS.items() for q in queries
             for k, ef in ((1, 64), (10, 640), (25, 4096))]
    roads = {"bounded": {"ZELKRA_VECTOR_SCORE_BOUNDS_FROM_PAGES": "0"},
             "plain": {"ZELKRA_VECTOR_SCORE_BOUNDS": "0"}}
    answers, taken = answers_by_road(monkeypatch, uri, steps, roads, SLABS)
    assert taken["bounded"] > 0 and taken["plain"] == 0, taken
    assert answers["bounded"] == answers["plain"]
