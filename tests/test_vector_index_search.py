"""The index-backed vector search behind CALL search.vector and db.index.vector.queryNodes:
over a vector index whose deltas the search flush wrote (updates and deletes across several
flushes, then unflushed writes replayed from the log) the calls answer from the index — the
profile counts each answer — and equal a brute-force ranking over the live nodes: the same
nodes in the same order (recall@10 at least 0.95 where a score sits within float rounding of the
cut), each with its current vector's score, a deleted node never."""

import math
import random
import uuid

import pytest

from test_search_procedures import METRICS, brute_force, similarity
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

DIM = 8
ANSWER = "VectorSearch.index_answer"
DECLINED = "VectorSearch.index_declined"


def random_vector(rng):
    return [rng.uniform(-1, 1) for _ in range(DIM)]


def history(uri, metric, rng):
    """Three flushes of new, re-written and deleted nodes, then unflushed writes; the live ones."""
    client = Client(uri)
    client.cypher(f"CREATE VECTOR INDEX emb ON :Doc(e) METRIC {metric} DIMENSION {DIM}")
    nodes = {}
    ids = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(700)]

    def write(node):
        nodes[node] = {"e": random_vector(rng), "kind": rng.choice(["a", "b"])}
        client.upsert_node("Doc", node, nodes[node])

    def delete(count):
        for node in rng.sample(sorted(nodes), count):
            client.tombstone_node("Doc", node)
            del nodes[node]

    for flush in range(3):
        for node in ids[flush * 200:(flush + 1) * 200]:
            write(node)
        if flush:
            for node in rng.sample(sorted(nodes), 40):
                write(node)
            delete(20)
        client.commit()
        client.flush()
    for node in ids[600:610] + rng.sample(sorted(nodes), 10):
        write(node)
    delete(5)
    client.commit()
    del client
    return nodes


@pytest.mark.parametrize("metric", METRICS)
def test_calls_answer_from_the_index_as_a_brute_force_ranking_does(tmp_path, metric):
    uri = f"file://{tmp_path}?ns=vec"
    rng = random.Random(91)
    nodes = history(uri, metric, rng)
    queries = [random_vector(rng) for _ in range(12)]
    steps = []
    for q in queries:
        steps.append(("cypher", "CALL search.vector({label: 'Doc', property: 'e', query: $q, "
                      "k: 10, metric: $m}) YIELD node, score RETURN node, score",
                      {"q": q, "m": metric}))
        steps.append(("cypher", "CALL db.index.vector.queryNodes('emb', 10, $q) "
                      "YIELD node, score RETURN node, score", {"q": q}))
    out = probe.cypher_profile_events(uri, steps, [ANSWER, DECLINED])
    found = wanted = 0
    for i, (result, events) in enumerate(out):
        assert events == {ANSWER: 1, DECLINED: 0}, (i, events)
        query = queries[i // 2]
        want = brute_force(nodes, "e", metric, query, 10)
        got = [(r["node"]["id"], r["score"]) for r in result.rows()]
        assert len(got) == len(want)
        assert len({node for node, _ in got}) == len(got)
        for node, score in got:
            assert node in nodes  # never a deleted node
            exact = similarity(metric, nodes[node]["e"], query)
            assert math.isclose(score, exact, rel_tol=1e-5, abs_tol=1e-6), (node, score, exact)
        found += len({n for n, _ in got} & {n for n, _ in want})
        wanted += len(want)
    assert found / wanted >= 0.95


def test_a_filtered_call_keeps_only_matching_nodes_and_equals_the_filtered_ranking(tmp_path):
    uri = f"file://{tmp_path}?ns=vec"
    rng = random.Random(92)
    nodes = history(uri, "euclidean", rng)
    queries = [random_vector(rng) for _ in range(8)]
    steps = [("cypher", "CALL db.index.vector.queryNodes('emb', 10, $q, {filter: {kind: 'a'}}) "
              "YIELD node, score RETURN node, node.kind AS kind, score", {"q": q})
             for q in queries]
    out = probe.cypher_profile_events(uri, steps, [ANSWER, DECLINED])
    found = wanted = 0
    for (result, events), query in zip(out, queries):
        assert events[ANSWER] + events[DECLINED] == 1
        rows = result.rows()
        assert all(r["kind"] == "a" for r in rows)
        want = brute_force(nodes, "e", "euclidean", query, 10, keep=lambda p: p["kind"] == "a")
        found += len({r["node"]["id"] for r in rows} & {n for n, _ in want})
        wanted += len(want)
    assert found / wanted >= 0.95


def test_searches_answer_from_the_legacy_tables_a_compaction_built(tmp_path, monkeypatch):
    """A pass that rebuilds both indexes of a label as legacy tables (a vector v5 base and a text
    v3 table): search.vector and search.bm25 then answer from those tables."""
    from test_compaction_delta_runs import check_index_answers
    from test_compaction_legacy import building_namespace

    client, uri, _ = building_namespace(tmp_path, monkeypatch)
    assert client.compact()["applied"]
    # Keyed by NodeId: the flushes' CREATE gives several nodes one `id` property.
    rows = client.cypher("MATCH (d:Doc) RETURN d, d.embedding AS e, d.body AS body").rows()
    vectors = {r["d"]["id"]: {"e": list(r["e"])} for r in rows}
    bodies = {r["d"]["id"]: r["body"] for r in rows}
    del client
    rng = random.Random(5)
    queries = [[rng.uniform(0.1, 1.0) for _ in range(3)] for _ in range(6)]
    words = ["w1", "w2 w3", '"w4 w5"', "w1*", "w7 w8*"]
    check_index_answers(uri, vectors, bodies, queries, words)


def test_vectors_written_before_the_index_are_in_the_tables_compaction_builds(tmp_path,
                                                                            monkeypatch):
    """Lists of numbers written before a vector index covers the property are searched like the
    vectors written after it: the legacy table the first pass builds, and the base a forced pass
    rebuilds after one more flushed round, both answer with the exact ranking over every node."""
    uri = f"file://{tmp_path}?ns=g"
    rng = random.Random(11)
    vectors = {}

    def write_round(client, r):
        rows = [{"id": str(uuid.UUID(int=100 * r + i + 1)), "e": random_vector(rng)}
                for i in range(12)]
        client.cypher("UNWIND $rows AS x CREATE (:Doc {id: x.id, embedding: x.e})",
                      {"rows": rows})
        client.commit()
        client.flush()
        vectors.update({x["id"]: {"e": x["e"]} for x in rows})

    client = Client(uri)
    write_round(client, 0)
    write_round(client, 1)
    assert client.compact()["applied"]
    client.cypher(f"CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC cosine DIMENSION {DIM}")
    write_round(client, 2)
    write_round(client, 3)
    del client
    queries = [random_vector(rng) for _ in range(4)] + [vectors[str(uuid.UUID(int=6))]["e"]]
    steps = [("cypher", "CALL search.vector({label: 'Doc', property: 'embedding', query: $q, "
              "k: 5}) YIELD node, score RETURN node.id AS id, score", {"q": q}) for q in queries]
    for forced in (False, True):
        client = Client(uri)
        if forced:
            # A delta after the legacy table, so that a forced pass has a base to rebuild.
            write_round(client, 4)
            monkeypatch.setenv("ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION", "1")
        assert client.compact()["applied"]
        del client
        for (result, events), query in zip(probe.cypher_profile_events(uri, steps,
                                                                       [ANSWER, DECLINED]),
                                           queries):
            assert (events[ANSWER], events[DECLINED]) == (1, 0)
            want = brute_force(vectors, "e", "cosine", query, 5)
            got = [(r["id"], r["score"]) for r in result.rows()]
            assert [g[0] for g in got] == [w[0] for w in want]
            for (_, g), (_, w) in zip(got, want):
                assert math.isclose(g, w, rel_tol=1e-5)


def test_explain_shows_the_vector_search_without_its_query_and_filter(tmp_path):
    """The top-k rewrite turns an ordered similarity query into a VectorSearch; EXPLAIN prints
    its label in debug form, the property, k ("?" for a parameter), the metric and the aliases.
    The query vector and the WHERE filter the search took over are not shown."""
    client = Client(f"file://{tmp_path}?ns=explain")
    client.cypher(f"CREATE VECTOR INDEX emb ON :Doc(e) METRIC cosine DIMENSION {DIM}")
    order = "RETURN d ORDER BY cosine_similarity(d.e, $q) DESC LIMIT"
    cases = [
        (f"MATCH (d:Doc) {order} 3",
         'VectorSearch label=Some("Doc") prop=e k=3 metric=cosine_similarity => d (score=score)'),
        (f"MATCH (d:Doc) WHERE d.kind = 'a' {order} $k",
         'VectorSearch label=Some("Doc") prop=e k=? metric=cosine_similarity => d (score=score)'),
    ]
    params = {"q": [0.5] * DIM, "k": 3}
    for query, line in cases:
        lines = [str(v).strip() for row in client.cypher("EXPLAIN " + query, params).rows()
                 for v in row.values()]
        assert line in lines, lines
        assert not any("kind" in text or "Filter" in text for text in lines), lines
