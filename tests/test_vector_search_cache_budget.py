"""A vector index base heavier than the client's search segment cache: the cache refuses it (the
refusal is counted), the search reads the base uncached at every call and still answers from the
index with the recall of the exact ranking; with room for it the base is cached once and nothing is
refused."""

import math
import uuid

import numpy as np
import pytest

from test_compaction_legacy import newest_body, state, tables
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

ANSWER = "VectorSearch.index_answer"
DECLINED = "VectorSearch.index_declined"
DIM = 256
COUNT = 4000


def namespace_with_a_base(tmp_path, monkeypatch):
    """Doc nodes over two flushes that leave the index building, then a compaction that rebuilds
    it as a vector base of two rows per page under a binary centroid tree: a footer of well over
    1 MiB. Returns the uri, the vectors by node id and the subspace's basis."""
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    client = Client(uri)
    client.cypher(f"CREATE VECTOR INDEX emb ON :Doc(e) METRIC euclidean DIMENSION {DIM}")
    rng = np.random.default_rng(91)
    vectors = {}
    # Points of an 8-dimensional subspace: their nearest neighbours stand out from the rest.
    basis = rng.normal(size=(8, DIM))
    monkeypatch.setenv("ZELKRA_INDEX_BUILD_MEMORY_BYTES", "65536")
    for half in range(2):
        for i in range(half * COUNT // 2, (half + 1) * COUNT // 2):
            node = str(uuid.UUID(int=i + 1))
            vectors[node] = (rng.normal(size=8) @ basis).astype(np.float32)
            client.upsert_node("Doc", node, {"e": [float(x) for x in vectors[node]]})
        client.commit()
        client.flush()
    monkeypatch.delenv("ZELKRA_INDEX_BUILD_MEMORY_BYTES")
    assert state(newest_body(root), "emb")["status"] == "building"
    monkeypatch.setenv("ZELKRA_VECTOR_PAGE_ROWS", "2")
    monkeypatch.setenv("ZELKRA_VECTOR_BRANCH_FACTOR", "2")
    assert client.compact()["applied"]
    body = newest_body(root)
    base = [t for t in tables(body, "VectorGraph") if t["path"].endswith("-emb.vg")]
    assert len(base) == 1 and (root / base[0]["path"]).read_bytes()[:8] == b"ZELKVG05"
    assert [g["role"] for g in state(body, "emb")["segments"]] == ["base"]
    del client
    return uri, vectors, basis


def exact_ranking(vectors, query, k):
    """[(id, distance)] of the k nearest."""
    ids = list(vectors)
    distances = np.linalg.norm(
        np.array([vectors[n] for n in ids], dtype=np.float64) - np.asarray(query, np.float64),
        axis=1)
    order = np.argsort(distances, kind="stable")[:k]
    return [(ids[i], float(distances[i])) for i in order]


def test_a_base_heavier_than_the_search_cache_is_refused_and_still_answers(tmp_path,
                                                                           monkeypatch):
    uri, vectors, basis = namespace_with_a_base(tmp_path, monkeypatch)
    rng = np.random.default_rng(3)
    queries = [[float(x) for x in rng.normal(size=8) @ basis] for _ in range(4)]
    # A beam this wide visits every page of the base.
    steps = [("cypher", "CALL search.vector({label: 'Doc', property: 'e', query: $q, k: 10, "
              "ef: 20000, metric: 'euclidean'}) YIELD node, score RETURN node, score",
              {"q": q}) for q in queries]
    for vector_mib, budget, refused in [("1", 1 << 20, [1, 2, 3, 4]),
                                        ("512", 512 << 20, [0, 0, 0, 0])]:
        monkeypatch.setenv("ZELKRA_TEXT_INDEX_CACHE_BUDGET_MIB", "0")
        monkeypatch.setenv("ZELKRA_VECTOR_INDEX_CACHE_BUDGET_MIB", vector_mib)
        got_budget, out = probe.search_cache_refusals_by_step(uri, steps, [ANSWER, DECLINED])
        assert got_budget == budget
        assert [refusals for _, refusals, _ in out] == refused
        found = 0
        for (result, _, events), query in zip(out, queries):
            assert events == {ANSWER: 1, DECLINED: 0}, vector_mib
            want = {n for n, _ in exact_ranking(vectors, query, 10)}
            got = [(r["node"]["id"], r["score"]) for r in result.rows()]
            assert len(got) == 10
            for node, score in got:
                exact = float(np.linalg.norm(vectors[node].astype(np.float64) -
                                             np.asarray(query, np.float64)))
                assert math.isclose(score, exact, rel_tol=1e-5), node
            found += len(want & {n for n, _ in got})
        assert found / (10 * len(queries)) >= 0.95, vector_mib
