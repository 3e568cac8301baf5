"""How many pages of a vector base a call visits is set by its beam: without `ef` a call reads the
few best pages by centroid, and a beam of 64 per page reads them all, which on uniformly random
points (no clusters for the centroids to follow) is what it takes to reach the exact ranking."""

import math
import uuid

import numpy as np
import pytest

from test_compaction_legacy import newest_body, state, tables
from zelkra import Client

DIM = 16
COUNT = 3000
PAGE_ROWS = 32
FORCE = "ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION"


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    """Random points written over two flushes, then compacted into one vector base of
    PAGE_ROWS rows per page."""
    folder = tmp_path_factory.mktemp("pages")
    uri, root = f"file://{folder}?ns=g", folder / "g"
    rng = np.random.default_rng(88)
    vectors = {}
    with pytest.MonkeyPatch.context() as env:
        env.setenv(FORCE, "1")
        env.setenv("ZELKRA_VECTOR_PAGE_ROWS", str(PAGE_ROWS))
        client = Client(uri)
        client.cypher(f"CREATE VECTOR INDEX emb ON :Doc(e) METRIC euclidean DIMENSION {DIM}")
        for half in range(2):
            for i in range(half * COUNT // 2, (half + 1) * COUNT // 2):
                node = str(uuid.UUID(int=i + 1))
                vectors[node] = rng.uniform(-1, 1, size=DIM).astype(np.float32)
                client.upsert_node("Doc", node, {"e": [float(x) for x in vectors[node]]})
            client.commit()
            client.flush()
        assert client.compact()["applied"]
        body = newest_body(root)
        assert [g["role"] for g in state(body, "emb")["segments"]] == ["base"]
        [table] = [t for t in tables(body, "VectorGraph") if t["path"].endswith("-emb.vg")]
        assert (root / table["path"]).read_bytes()[:8] == b"ZELKVG05"
        del client
    return uri, vectors


def recall_and_scores(client, vectors, queries, options):
    ids = list(vectors)
    matrix = np.array([vectors[n] for n in ids], dtype=np.float64)
    found = 0
    for q in queries:
        result = client.cypher(
            "CALL search.vector({label: 'Doc', property: 'e', query: $q, k: 10, "
            f"metric: 'euclidean'{options}}}) YIELD node, score RETURN node, score",
            {"q": [float(x) for x in q]})
        got = [(r["node"]["id"], r["score"]) for r in result.rows()]
        assert len(got) == 10
        for node, score in got:
            exact = float(np.linalg.norm(vectors[node].astype(np.float64) - q))
            assert math.isclose(score, exact, rel_tol=1e-5), node
        order = np.argsort(np.linalg.norm(matrix - q, axis=1), kind="stable")[:10]
        found += len({ids[i] for i in order} & {n for n, _ in got})
    return found / (10 * len(queries))


def test_the_beam_sets_the_pages_visited_and_all_pages_reach_the_exact_ranking(base):
    uri, vectors = base
    client = Client(uri)
    queries = np.random.default_rng(5).uniform(-1, 1, size=(20, DIM))
    pages = math.ceil(COUNT / PAGE_ROWS) * 2  # above the base's page count, whatever its fill
    default = recall_and_scores(client, vectors, queries, "")
    wider = recall_and_scores(client, vectors, queries, ", ef: 1024")
    every = recall_and_scores(client, vectors, queries, f", ef: {64 * pages}")
    assert default < wider < every
    assert every >= 0.99, every


CLUSTERED_DIM = 64
CLUSTERED_COUNT = 4000
# Measured recall@10 of the default search over this base: 0.914 (50 queries; 0.88 to 0.93 with
# other seeds of the same shape). The floor sits below it by that spread, so that a default
# beam or page choice that loses neighbours shows.
DEFAULT_RECALL_FLOOR = 0.85


def clustered_points(rng, count, centres, spread):
    """Points around `centres` (one picked at random per point), with Gaussian noise."""
    picks = rng.integers(len(centres), size=count)
    noise = rng.normal(0.0, spread, size=(count, centres.shape[1]))
    return (centres[picks] + noise).astype(np.float32)


@pytest.fixture(scope="module")
def clustered(tmp_path_factory):
    """A realistic shape at the default settings: 4000 64-d vectors in 40 clusters, written over
    two flushes and compacted into one cosine vector base (page rows, beam and metric at their
    defaults)."""
    folder = tmp_path_factory.mktemp("clustered")
    uri, root = f"file://{folder}?ns=g", folder / "g"
    rng = np.random.default_rng(17)
    centres = rng.normal(0.0, 1.0, size=(40, CLUSTERED_DIM))
    points = clustered_points(rng, CLUSTERED_COUNT, centres, 0.35)
    vectors = {str(uuid.UUID(int=i + 1)): points[i] for i in range(CLUSTERED_COUNT)}
    ids = list(vectors)
    with pytest.MonkeyPatch.context() as env:
        env.setenv(FORCE, "1")
        client = Client(uri)
        client.cypher("CREATE VECTOR INDEX emb ON :Doc(e) METRIC cosine "
                      f"DIMENSION {CLUSTERED_DIM}")
        for half in (ids[:CLUSTERED_COUNT // 2], ids[CLUSTERED_COUNT // 2:]):
            client.cypher("UNWIND $rows AS r CREATE (:Doc {id: r.id, e: r.e})",
                          {"rows": [{"id": n, "e": [float(x) for x in vectors[n]]}
                                    for n in half]})
            client.commit()
            client.flush()
        assert client.compact()["applied"]
        body = newest_body(root)
        assert [g["role"] for g in state(body, "emb")["segments"]] == ["base"]
        del client
    queries = clustered_points(rng, 50, centres, 0.35)
    return uri, vectors, queries


def test_default_search_over_a_clustered_base_keeps_its_recall(clustered):
    uri, vectors, queries = clustered
    client = Client(uri)
    ids = list(vectors)
    matrix = np.array([vectors[n] for n in ids], dtype=np.float64)
    matrix /= np.linalg.norm(matrix, axis=1, keepdims=True)
    found = 0
    for q in queries:
        result = client.cypher(
            "CALL search.vector({label: 'Doc', property: 'e', query: $q}) "
            "YIELD node, score RETURN node.id AS id, score", {"q": [float(x) for x in q]})
        got = [r["id"] for r in result.rows()]
        assert len(got) == 10
        exact = matrix @ (q.astype(np.float64) / np.linalg.norm(q))
        order = np.argsort(-exact, kind="stable")[:10]
        found += len({ids[i] for i in order} & set(got))
    recall = found / (10 * len(queries))
    assert recall >= DEFAULT_RECALL_FLOOR, recall
