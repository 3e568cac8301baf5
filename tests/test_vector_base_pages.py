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
