"""Vector search over vectors of very large and very small magnitude (finite 32-bit floats from
1e-30 to 1e30), against a brute-force ranking in double precision, on every road an index answers
from: the memtable, the delta segments of a flush, the base a forced compaction builds, and the
legacy table a compaction builds for an index its flushes left building. Cosine ranks by direction
alone, dot and Euclidean by their own measure; an exact match comes first, and wherever the true
scores are well separated (as the 32-bit scores can tell them apart) the ranking is the
brute-force one."""

import json
import math
import random

import numpy as np
import pytest

from zelkra import Client

DIM = 4
K = 10
METRICS = {"cosine": "e_cos", "dot": "e_dot", "euclidean": "e_euc"}
FORCE = "ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION"


def f32(values):
    return [float(x) for x in np.asarray(values, dtype=np.float32)]


def narrowed(x):
    """A true score as a 32-bit score shows it (infinite beyond its range)."""
    with np.errstate(over="ignore"):
        return np.float32(x)


def direction(rng):
    v = [rng.gauss(0.0, 1.0) for _ in range(DIM)]
    norm = math.sqrt(sum(x * x for x in v))
    return [x / norm for x in v]


def dataset(rng):
    """150 vectors of components in [-1, 1], 150 of random direction and a magnitude between
    1e-30 and 1e30, and the two extremes of the two axes' planes."""
    vectors = [f32([rng.uniform(-1.0, 1.0) for _ in range(DIM)]) for _ in range(150)]
    for _ in range(150):
        magnitude = 10.0 ** rng.uniform(-30.0, 30.0)
        vectors.append(f32([x * magnitude for x in direction(rng)]))
    vectors.append(f32([1e30, 1e30, 0.0, 0.0]))
    vectors.append(f32([0.0, 0.0, 1e-30, 1e-30]))
    return vectors


def true_scores(vectors, metric, query):
    v = np.asarray(vectors, dtype=np.float64)
    q = np.asarray(f32(query), dtype=np.float64)
    if metric == "dot":
        return v @ q
    if metric == "euclidean":
        return np.sqrt(((v - q) ** 2).sum(axis=1))
    return (v @ q) / (np.sqrt((v * v).sum(axis=1)) * math.sqrt(q @ q))


def apart(a, b):
    """Whether two true scores differ as 32-bit scores can show: both normal or infinite in f32,
    and not within a relative 1e-4 of each other."""
    a, b = float(narrowed(a)), float(narrowed(b))
    if 0 < abs(a) < 1e-37 or 0 < abs(b) < 1e-37:
        return False
    if math.isinf(a) and math.isinf(b):
        return a != b
    return abs(a - b) > 1e-4 * max(abs(a), abs(b))


def check_search(client, vectors, metric, query, road, match=None):
    rows = client.cypher(
        "CALL search.vector({label: 'Doc', property: 'e', query: $q, k: $k, metric: $m, "
        "ef: 4096}) YIELD node, score RETURN node.k AS k, score",
        {"q": query, "k": K, "m": metric}).rows()
    scores = true_scores(vectors, metric, query)
    sign = 1.0 if metric == "euclidean" else -1.0
    order = sorted(range(len(vectors)), key=lambda i: (sign * scores[i], i))
    got = [r["k"] for r in rows]
    where = (road, metric, query)
    assert len(got) == K, where
    if match is not None:
        assert got[0] == match, (where, got, order[:K])
    for r in rows:
        want, score = narrowed(scores[r["k"]]), narrowed(r["score"])
        if metric == "cosine":
            assert math.isclose(score, want, abs_tol=1e-6), (where, r)
        else:
            assert score == want or math.isclose(score, want, rel_tol=1e-5), (where, r, want)
    for i in range(K):
        before = i == 0 or apart(scores[order[i - 1]], scores[order[i]])
        after = apart(scores[order[i]], scores[order[i + 1]])
        if before and after:
            assert got[i] == order[i], (where, i, got, order[:K])


def check_roads_answer(client, vectors, road, rng):
    queries = [[1e-30, 0.0, 0.0, 0.0], [1e30, 0.0, 0.0, 0.0]]
    for _ in range(4):
        magnitude = 10.0 ** rng.uniform(-30.0, 30.0)
        queries.append(f32([x * magnitude for x in direction(rng)]))
    for metric in METRICS:
        for query in queries:
            check_search(client, vectors, metric, query, road)
    # Exact matches: any positive multiple of a stored vector for cosine, the vector itself for
    # Euclidean.
    targets = [len(vectors) - 2, len(vectors) - 1] + rng.sample(range(len(vectors) - 2), 6)
    for target in targets:
        v = vectors[target]
        factor = 10.0 ** rng.uniform(-30.0, 30.0) / max(abs(x) for x in v)
        scaled = f32([x * factor for x in v])
        check_search(client, vectors, "cosine", scaled, road, match=target)
        check_search(client, vectors, "euclidean", v, road, match=target)


def declare_and_write(client, vectors):
    for metric, name in METRICS.items():
        client.cypher(f"CREATE VECTOR INDEX {name} ON :Doc(e) METRIC {metric} DIMENSION {DIM}")
    half = len(vectors) // 2
    for part in (range(half), range(half, len(vectors))):
        client.cypher("UNWIND $rows AS r CREATE (:Doc {k: r.k, e: r.e})",
                      {"rows": [{"k": i, "e": vectors[i]} for i in part]})
        yield


def segments(root, name):
    bodies = [json.loads(p.read_text()) for p in (root / "manifest").glob("v*.json")]
    body = max(bodies, key=lambda b: b["version"])
    state = [s for s in body["search_lsm"] if s["index_name"] == name]
    assert len(state) == 1, body["search_lsm"]
    return state[0]


def test_memtable_delta_and_base_roads_rank_like_double_precision(tmp_path, monkeypatch):
    rng = random.Random(11)
    vectors = dataset(rng)
    root = tmp_path / "g"
    client = Client(f"file://{tmp_path}?ns=g")
    for _ in declare_and_write(client, vectors):
        pass
    check_roads_answer(client, vectors, "memtable", rng)
    client.flush()
    check_roads_answer(client, vectors, "delta", rng)
    monkeypatch.setenv(FORCE, "1")
    # A second flushed table gives the compaction a pass to run.
    client.cypher("CREATE (:Doc {k: -1})")
    client.flush()
    assert client.compact()["applied"]
    for name in METRICS.values():
        state = segments(root, name)
        assert [(g["role"], g["format"]) for g in state["segments"]] == \
            [("base", "vector_v5_base")], state
    check_roads_answer(client, vectors, "base", rng)


def test_legacy_tables_rank_like_double_precision(tmp_path, monkeypatch):
    rng = random.Random(12)
    vectors = dataset(rng)
    root = tmp_path / "g"
    client = Client(f"file://{tmp_path}?ns=g")
    # Flushes with a build budget the search flush cannot use leave the indexes building.
    monkeypatch.setenv("ZELKRA_INDEX_BUILD_MEMORY_BYTES", "1024")
    for _ in declare_and_write(client, vectors):
        client.flush()
    monkeypatch.delenv("ZELKRA_INDEX_BUILD_MEMORY_BYTES")
    for name in METRICS.values():
        assert segments(root, name)["status"] == "building"
    assert client.compact()["applied"]
    for name in METRICS.values():
        state = segments(root, name)
        assert state["status"] == "active" and [g["role"] for g in state["segments"]] == ["base"]
    check_roads_answer(client, vectors, "legacy", rng)
