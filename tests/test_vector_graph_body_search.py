"""search.vector and db.index.vector.queryNodes over a vector index whose only table is an older
writer's vector graph body ("ZELKVG04", or "ZELKVG03" without filter postings: node ids, their
vectors, a navigation graph): the calls answer from the graph (the profile counts each answer)
with recall@10 of at least 0.95 at ef 100 against the exact ranking, a "dot-mips" body ranks by
inner product, a filtered call keeps only matching nodes and judges its answer by the body's count
of allowed nodes, and a body that does not decode declines to the exact scan.

Nothing in this build writes graph bodies, so the test probe encodes one from the nodes' vectors
and the test lays it down as the index's only table in a manifest version published by hand
while no client is open, as an older writer would have left it."""

import math
import uuid

import numpy as np
import pytest

from test_compaction_search import forget_search_flush, publish_by_hand, tables
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

ANSWER = "VectorSearch.index_answer"
DECLINED = "VectorSearch.index_declined"
DIM = 16
KINDS = ["a", "b", "c"]


def namespace_with_vectors(tmp_path, index_metric, count, seed, quantization="none"):
    """`count` Doc nodes with a vector `e`, a text `kind` and a boolean `rare` (true on six), in
    two flushed tables; returns the uri, the namespace root and the nodes by id."""
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    client = Client(uri)
    client.cypher(f"CREATE VECTOR INDEX emb ON :Doc(e) METRIC {index_metric} DIMENSION {DIM} "
                  f"WITH {{quantization: {quantization}}}")
    rng = np.random.default_rng(seed)
    vectors = rng.normal(size=(count, DIM)).astype(np.float32)
    if index_metric == "dot":
        vectors *= rng.uniform(0.2, 3.0, size=(count, 1)).astype(np.float32)  # norms differ
    nodes = {}
    for i, vector in enumerate(vectors):
        node = str(uuid.UUID(int=int(rng.integers(1 << 62)) << 64 | i))
        nodes[node] = {"e": [float(x) for x in vector], "kind": KINDS[i % 3], "rare": i % 331 == 7}
        client.upsert_node("Doc", node, nodes[node])
        if i == count // 2:
            client.commit()
            client.flush()
    client.commit()
    client.flush()
    del client
    return uri, root, nodes


def postings(nodes):
    """The body's filter postings: `kind` by text, `rare` by boolean."""
    out = {"kind": {f"s:{k}": [] for k in KINDS}, "rare": {"b:0": [], "b:1": []}}
    for node, props in nodes.items():
        out["kind"][f"s:{props['kind']}"].append(node)
        out["rare"]["b:1" if props["rare"] else "b:0"].append(node)
    return out


def place_graph_body(root, data, point_count, metric):
    """Replaces the index's flushed segments with one vector graph table holding `data`, built
    up to the node tables' newest LSN."""
    def edit(manifest):
        forget_search_flush(manifest)
        nodes = tables(manifest, "Nodes")
        max_lsn = max(t["max_lsn"] for t in nodes)
        table_id = uuid.uuid4()
        path = f"sst/level1/{table_id.hex}-vector-graph-emb.vg"
        (root / "sst" / "level1").mkdir(parents=True, exist_ok=True)
        (root / path).write_bytes(data)
        table = {k: nodes[0][k] for k in ("created_at", "min_key", "max_key")}
        table.update(id=str(table_id), kind="VectorGraph", scope="emb", level=1, path=path,
                     size_bytes=len(data), row_count=point_count, min_lsn=1, max_lsn=max_lsn,
                     schema_version_min=0, schema_version_max=0,
                     kind_specific={"kind": "VectorGraph", "dim": DIM, "metric": metric,
                                    "point_count": point_count, "r": 16, "l_build": 100,
                                    "alpha": 1.2, "entry_medoid": 0})
        manifest["ssts"].append(table)
    publish_by_hand(root, edit)


def exact_ranking(nodes, metric, query, k, keep=lambda props: True):
    """[(id, score)] best first by the metric's double-precision score of the f32 vectors."""
    ids = [n for n, p in nodes.items() if keep(p)]
    v = np.array([nodes[n]["e"] for n in ids], dtype=np.float32).astype(np.float64)
    q = np.asarray(query, dtype=np.float32).astype(np.float64)
    if metric == "euclidean":
        scores = np.linalg.norm(v - q, axis=1)
        order = np.argsort(scores, kind="stable")
    else:
        scores = v @ q
        if metric == "cosine":
            scores = scores / (np.linalg.norm(v, axis=1) * np.linalg.norm(q))
        order = np.argsort(-scores, kind="stable")
    return [(ids[i], float(scores[i])) for i in order[:k]]


def search_steps(queries, metric, options="", ef=100):
    steps = []
    for q in queries:
        steps.append(("cypher", "CALL search.vector({label: 'Doc', property: 'e', query: $q, "
                      f"k: 10, ef: {ef}, metric: $m{options}}}) YIELD node, score "
                      "RETURN node, score", {"q": q, "m": metric}))
        steps.append(("cypher", f"CALL db.index.vector.queryNodes('emb', 10, $q, {{ef: {ef}"
                      f"{options}}}) YIELD node, score RETURN node, score", {"q": q}))
    return steps


def rows_of(result):
    return [(r["node"]["id"], r["score"]) for r in result.rows()]


# (index metric, body metric, body version, int8 storage)
BODIES = [
    ("cosine", "cosine", 4, False),
    ("euclidean", "euclidean", 3, False),
    ("cosine", "cosine", 4, True),
]


@pytest.mark.parametrize("index_metric, body_metric, version, int8", BODIES)
def test_calls_answer_from_the_graph_with_the_recall_of_an_exact_ranking(
        tmp_path, index_metric, body_metric, version, int8):
    uri, root, nodes = namespace_with_vectors(
        tmp_path, index_metric, 2000, seed=77, quantization="int8" if int8 else "none")
    rows = [(node, props["e"]) for node, props in nodes.items()]
    data = probe.vector_graph_body_bytes(rows, body_metric, version=version, int8=int8)
    assert data[:8] == (b"ZELKVG04" if version == 4 else b"ZELKVG03")
    assert probe.vector_graph_body_error(data) is None
    place_graph_body(root, data, len(rows), body_metric)
    rng = np.random.default_rng(5)
    queries = [[float(x) for x in rng.normal(size=DIM)] for _ in range(15)]
    out = probe.cypher_profile_events(uri, search_steps(queries, index_metric),
                                      [ANSWER, DECLINED])
    found = 0
    for i, (result, events) in enumerate(out):
        assert events == {ANSWER: 1, DECLINED: 0}, i
        query = queries[i // 2]
        want = exact_ranking(nodes, index_metric, query, 10)
        got = rows_of(result)
        assert len(got) == 10 and len({n for n, _ in got}) == 10
        # Best first by the exact score of the metric.
        scores = [s for _, s in got]
        assert scores == sorted(scores, reverse=index_metric != "euclidean")
        exact = dict(exact_ranking(nodes, index_metric, query, len(nodes)))
        for node, score in got:
            assert math.isclose(score, exact[node], rel_tol=1e-5, abs_tol=1e-6), (node, score)
        found += len({n for n, _ in got} & {n for n, _ in want})
    assert found / (10 * len(out)) >= 0.95


def test_a_dot_mips_body_ranks_by_inner_product(tmp_path):
    """Nodes whose norms differ widely, under a "dot" index: the body navigates by the cosine of
    vectors it extends to one norm, so a beam over every node gives the exact inner-product
    ranking (not the cosine one)."""
    uri, root, nodes = namespace_with_vectors(tmp_path, "dot", 2000, seed=81)
    rows = [(node, props["e"]) for node, props in nodes.items()]
    place_graph_body(root, probe.vector_graph_body_bytes(rows, "dot-mips"), len(rows), "dot-mips")
    rng = np.random.default_rng(8)
    queries = [[float(x) for x in rng.normal(size=DIM)] for _ in range(6)]
    out = probe.cypher_profile_events(uri, search_steps(queries, "dot", ef=len(rows)),
                                      [ANSWER, DECLINED])
    for i, (result, events) in enumerate(out):
        assert events == {ANSWER: 1, DECLINED: 0}, i
        want = exact_ranking(nodes, "dot", queries[i // 2], 10)
        assert [n for n, _ in rows_of(result)] == [n for n, _ in want], i
        for (_, got), (_, score) in zip(rows_of(result), want):
            assert math.isclose(got, score, rel_tol=1e-5, abs_tol=1e-6)
        assert want != exact_ranking(nodes, "cosine", queries[i // 2], 10)


@pytest.mark.parametrize("dense", [False, True])
def test_a_filtered_call_keeps_matching_nodes_and_counts_the_allowed_ones(tmp_path, dense):
    uri, root, nodes = namespace_with_vectors(tmp_path, "cosine", 2000, seed=78)
    rows = [(node, props["e"]) for node, props in nodes.items()]
    data = probe.vector_graph_body_bytes(rows, "cosine", filters=postings(nodes), dense=dense)
    place_graph_body(root, data, len(rows), "cosine")
    rare = {n for n, p in nodes.items() if p["rare"]}
    assert 0 < len(rare) < 10
    rng = np.random.default_rng(6)
    queries = [[float(x) for x in rng.normal(size=DIM)] for _ in range(6)]
    cases = [(", filter: {kind: 'b'}", lambda p: p["kind"] == "b"),
             (", filter: {rare: true}", lambda p: p["rare"]),
             (", filter: {kind: 'b', rare: true}", lambda p: p["kind"] == "b" and p["rare"])]
    for options, keep in cases:
        out = probe.cypher_profile_events(uri, search_steps(queries, "cosine", options),
                                          [ANSWER, DECLINED])
        found = wanted = 0
        for i, (result, events) in enumerate(out):
            assert events == {ANSWER: 1, DECLINED: 0}, (options, i)
            got = rows_of(result)
            assert all(keep(nodes[n]) for n, _ in got), options
            want = exact_ranking(nodes, "cosine", queries[i // 2], 10, keep)
            if len(want) < 10:
                # Fewer matching nodes than k: the answer is whole only because the body's
                # allowed count says every matching node was found.
                assert [n for n, _ in got] == [n for n, _ in want], options
            found += len({n for n, _ in got} & {n for n, _ in want})
            wanted += len(want)
        assert found / wanted >= 0.95, options


def damaged_bodies(nodes):
    """(name, bytes, the message decoding fails with) of bodies over `nodes` that must not be
    read."""
    rows = [(node, props["e"]) for node, props in nodes.items()]
    n = len(rows)
    data = probe.vector_graph_body_bytes(rows, "cosine")
    ring = [[(i + 1) % n] for i in range(n)]

    def with_links(ordinal, links):
        adjacency = [list(a) for a in ring]
        adjacency[ordinal] = links
        return probe.vector_graph_body_bytes(rows, "cosine", adjacency=adjacency)

    twice = rows[:3] + [(rows[1][0], rows[3][1])] + rows[4:]
    return [
        ("cut short", data[:-1], "vector graph decode failed: "),
        ("trailing byte", data + b"\x00", "vector graph decode failed: "),
        ("foreign magic", b"ZELKVG09" + data[8:],
         "vector graph magic mismatch: [90, 69, 76, 75, 86, 71, 48, 57]"),
        ("unknown metric", probe.vector_graph_body_bytes(rows, "manhattan", adjacency=ring),
         "vector graph unknown metric: manhattan"),
        ("entry out of range", probe.vector_graph_body_bytes(rows, "cosine", entry=n),
         "vector graph entry out of range"),
        ("duplicate node ids", probe.vector_graph_body_bytes(twice, "cosine", adjacency=ring),
         "vector graph contains duplicate node ids"),
        ("out-of-range neighbour", with_links(5, [1, n]),
         "vector graph adjacency 5 has an out-of-range neighbor"),
        ("self-loop", with_links(7, [7]), "vector graph adjacency 7 contains a self-loop"),
        ("repeated neighbour", with_links(9, [3, 3]),
         "vector graph adjacency 9 contains a duplicate neighbor"),
    ]


def test_a_body_that_does_not_decode_declines_to_the_exact_scan(tmp_path):
    uri, root, nodes = namespace_with_vectors(tmp_path, "cosine", 200, seed=79)
    rng = np.random.default_rng(7)
    queries = [[float(x) for x in rng.normal(size=DIM)] for _ in range(2)]
    for name, data, message in damaged_bodies(nodes):
        error = probe.vector_graph_body_error(data)
        assert error is not None and message in error, (name, error)
        place_graph_body(root, data, len(nodes), "cosine")
        out = probe.cypher_profile_events(uri, search_steps(queries, "cosine"),
                                          [ANSWER, DECLINED])
        for i, (result, events) in enumerate(out):
            assert events == {ANSWER: 0, DECLINED: 1}, (name, i)
            want = exact_ranking(nodes, "cosine", queries[i // 2], 10)
            assert [n for n, _ in rows_of(result)] == [n for n, _ in want], name


def test_a_body_heavier_than_the_search_cache_fails_the_search_with_its_size(tmp_path,
                                                                              monkeypatch):
    uri, root, nodes = namespace_with_vectors(tmp_path, "cosine", 2000, seed=80)
    rows = [(node, props["e"]) for node, props in nodes.items()]
    place_graph_body(root, probe.vector_graph_body_bytes(rows, "cosine"), len(rows), "cosine")
    # 2,000 x (8 x 16 + 512) decoded bytes are estimated: above a pool of 1 MiB.
    monkeypatch.setenv("ZELKRA_TEXT_INDEX_CACHE_BUDGET_MIB", "0")
    monkeypatch.setenv("ZELKRA_VECTOR_INDEX_CACHE_BUDGET_MIB", "1")
    query = [1.0] * DIM
    with pytest.raises(RuntimeError) as failure:
        probe.cypher_profile_events(uri, search_steps([query], "cosine")[:1], [ANSWER])
    text = str(failure.value)
    assert "vector index at " in text and "-vector-graph-emb.vg requires an estimated " in text
    assert ("decoded bytes, but the shared search-index cache pool has 1048576 bytes; raise "
            "ZELKRA_SEARCH_INDEX_CACHE_MAX_BYTES and, if needed, ZELKRA_CACHE_MAX_BYTES") in text
    # With the default pool the same body answers.
    monkeypatch.delenv("ZELKRA_TEXT_INDEX_CACHE_BUDGET_MIB")
    monkeypatch.delenv("ZELKRA_VECTOR_INDEX_CACHE_BUDGET_MIB")
    out = probe.cypher_profile_events(uri, search_steps([query], "cosine"), [ANSWER])
    assert [events[ANSWER] for _, events in out] == [1, 1]
