"""The search procedures through Client.cypher: search.vector, db.index.vector.queryNodes and
the executor's vector top-k against a brute-force ranking written here; search.bm25 against an
independent BM25; search.hybrid against a Python fusion of the two; the `filter` option; the
argument errors and limit messages word for word.

Every test holds with and without declared indexes: the answer is the exact one these references
give. Where the indexes are declared and flushed, the profile counts show that each search
answered from its index and none declined."""

import contextlib
import math
import random
import uuid

import numpy as np
import pytest

from zelkra import Client

DIM = 6
WORDS = ["alpha", "beta", "gamma", "delta", "omega", "sigma", "tau", "rare"]
METRICS = ["cosine", "dot", "euclidean"]


def node_key(node_id):
    return uuid.UUID(node_id).bytes


def as_f32(vector):
    return [float(x) for x in np.asarray(vector, dtype=np.float32)]


def similarity(metric, vector, query):
    """The score of one stored vector: 32-bit components, double products summed in order."""
    a, b = as_f32(vector), as_f32(query)
    if metric == "euclidean":
        total = -0.0
        for x, y in zip(a, b):
            total += (x - y) * (x - y)
        return math.sqrt(total)

    def dot(u, v):
        total = -0.0
        for x, y in zip(u, v):
            total += x * y
        return total

    if metric == "dot":
        return dot(a, b)
    na, nb = dot(a, a), dot(b, b)
    if na == 0 or nb == 0:
        return None
    return dot(a, b) / (math.sqrt(na) * math.sqrt(nb))


def brute_force(nodes, prop, metric, query, k, keep=lambda props: True, narrow=True):
    """[(id, score)] best first: similarity descending (distance ascending), ties by NodeId.
    With `narrow` scores are rounded to 32 bits, as the searches give them (the index stores
    them so), and ties are taken at that precision."""
    scored = []
    for node_id, props in nodes.items():
        if props.get(prop) is None or not keep(props):
            continue
        s = similarity(metric, props[prop], query)
        if s is not None:
            scored.append((node_id, s))
    sign = 1.0 if metric == "euclidean" else -1.0
    scored.sort(key=lambda h: (sign * h[1], node_key(h[0])))
    # numpy's own scores agree (not bit for bit: its sums are not taken in order).
    for node_id, s in scored:
        v = np.asarray(nodes[node_id][prop], dtype=np.float32).astype(np.float64)
        q = np.asarray(query, dtype=np.float32).astype(np.float64)
        if metric == "dot":
            ref = float(v @ q)
        elif metric == "euclidean":
            ref = float(np.linalg.norm(v - q))
        else:
            ref = float(v @ q / (np.linalg.norm(v) * np.linalg.norm(q)))
        assert math.isclose(s, ref, rel_tol=1e-9, abs_tol=1e-12)
    if narrow:
        scored = [(node_id, float(np.float32(s))) for node_id, s in scored]
        scored.sort(key=lambda h: (sign * h[1], node_key(h[0])))
    return scored[:k]


def tokens(text):
    return text.lower().split()


def bm25(docs, query_terms, k=None, keep=lambda props: True):
    """Okapi BM25 over every document of the label (k1 1.5, b 0.75, idf ln((N - df + 0.5) /
    (df + 0.5) + 1), mean length floored at 1), hits filtered afterwards; ties by NodeId."""
    n = len(docs)
    avgdl = max(sum(len(t) for t, _ in docs.values()) / n if n else 1.0, 1.0)
    terms = sorted(set(query_terms))
    df = {t: sum(1 for toks, _ in docs.values() if t in toks) for t in terms}
    idf = {t: math.log((n - df[t] + 0.5) / (df[t] + 0.5) + 1) for t in terms}
    hits = []
    for node, (toks, props) in docs.items():
        if not keep(props):
            continue
        score = 0.0
        for t in terms:
            tf = toks.count(t)
            if tf:
                score += idf[t] * (tf * 2.5) / (tf + 1.5 * (0.25 + 0.75 * len(toks) / avgdl))
        if score > 0:
            hits.append((node, score))
    hits.sort(key=lambda h: (-h[1], node_key(h[0])))
    return hits if k is None else hits[:k]


def fuse(dense, sparse, fusion="rrf", rrf_k=60.0, alpha=0.5):
    fused = {}
    if fusion == "rrf":
        for leg in (dense, sparse):
            for i, (node, _) in enumerate(leg):
                fused[node] = fused.get(node, 0.0) + 1.0 / ((i + 1.0) + rrf_k)
    else:
        for leg, weight in ((dense, alpha), (sparse, 1.0 - alpha)):
            if not leg:
                continue
            first, last = leg[0][1], leg[-1][1]
            for node, s in leg:
                norm = (s - last) / (first - last) if first - last != 0 else 1.0
                fused[node] = fused.get(node, 0.0) + norm * weight
    out = sorted(fused.items(), key=lambda h: node_key(h[0]))
    out.sort(key=lambda h: -h[1])
    return out


def hits_of(rows, node="node", score="score"):
    return [(r[node]["id"], r[score]) for r in rows]


def assert_same_hits(got, want, rel=1e-12):
    assert [h[0] for h in got] == [h[0] for h in want]
    for (_, g), (_, w) in zip(got, want):
        assert math.isclose(g, w, rel_tol=rel, abs_tol=1e-15), (g, w)


def random_graph(rng, count=80):
    """Doc nodes with a vector `e` (some repeated, for ties; some missing), a `kind`, an `n`
    (sometimes absent or a string) and a `body` text."""
    nodes = {}
    shared = [rng.uniform(-1, 1) for _ in range(DIM)]
    for i in range(count):
        props = {"kind": rng.choice(["a", "b"]), "body": " ".join(
            rng.choice(WORDS) for _ in range(rng.randint(1, 9)))}
        roll = rng.random()
        if roll < 0.1:
            pass  # no vector
        elif roll < 0.25:
            props["e"] = list(shared)  # equal scores, ordered by NodeId
        else:
            props["e"] = [rng.uniform(-1, 1) for _ in range(DIM)]
        roll = rng.random()
        if roll < 0.8:
            props["n"] = rng.randint(0, 6)
        elif roll < 0.9:
            props["n"] = "7"
        nodes[str(uuid.UUID(int=rng.getrandbits(128)))] = props
    return nodes


def store(client, nodes):
    for node_id, props in nodes.items():
        client.upsert_node("Doc", node_id, props)
    # Another label with a vector and text: never a hit of a Doc search.
    client.upsert_node("Other", str(uuid.uuid4()), {"e": [1.0] * DIM, "body": "alpha rare"})
    client.commit()


def declare_indexes(client):
    for metric in METRICS:
        client.cypher(f"CREATE VECTOR INDEX e_{metric} ON :Doc(e) METRIC {metric} DIMENSION {DIM}")
    client.cypher("CREATE FULLTEXT INDEX bodies FOR (n:Doc) ON EACH [n.body]")


def matches_filter(props):
    n = props.get("n")
    return props.get("kind") == "a" and isinstance(n, int) and n >= 3


@pytest.fixture(scope="module", params=["plain", "indexed"])
def graph(request, tmp_path_factory):
    rng = random.Random(93)
    nodes = random_graph(rng)
    uri = f"file://{tmp_path_factory.mktemp(request.param)}?ns=search"
    client = Client(uri)
    if request.param == "indexed":
        declare_indexes(client)
    store(client, nodes)
    if request.param == "indexed":
        # Flushed, so the indexes hold segments; reopened through the probe, whose profile
        # registry counts each index answer and decline.
        client.flush()
        del client
        client = pytest.importorskip("zelkra._conversion_probe").CountingClient(uri)
    return client, nodes, rng, request.param == "indexed"


@contextlib.contextmanager
def answered_by_index(indexed, kind, calls, declined=0):
    """On the indexed graph, the searches run inside answer from a `kind` index ("VectorSearch"
    or "FullTextSearch") `calls` times and decline `declined` times."""
    if not indexed:
        yield
        return
    probe = pytest.importorskip("zelkra._conversion_probe")
    names = [f"{kind}.index_answer", f"{kind}.index_declined"]
    before = [probe.profile_calls(n) for n in names]
    yield
    assert [probe.profile_calls(n) - b for n, b in zip(names, before)] == [calls, declined], kind


# A flushed vector index scores in single precision.
INDEX_SCORE_REL = 1e-6


def test_vector_searches_equal_the_brute_force_ranking(graph):
    client, nodes, rng, indexed = graph
    rel = INDEX_SCORE_REL if indexed else 1e-12
    for metric in METRICS:
        for k in (1, 7, 500):
            query = [rng.uniform(-1, 1) for _ in range(DIM)]
            want = brute_force(nodes, "e", metric, query, k)
            with answered_by_index(indexed, "VectorSearch", 1):
                rows = client.cypher(
                    "CALL search.vector({label: 'Doc', property: 'e', query: $q, k: $k, "
                    "metric: $m})", {"q": query, "k": k, "m": metric}).rows()
            assert_same_hits(hits_of(rows), want, rel)
            # queryNodes needs an index: only the indexed graph declares them.
            if indexed:
                with answered_by_index(indexed, "VectorSearch", 1):
                    rows = client.cypher(
                        f"CALL db.index.vector.queryNodes('e_{metric}', $k, $q) "
                        "YIELD score AS s, node", {"q": query, "k": k}).rows()
                assert all(set(r) == {"s", "node"} for r in rows)
                assert_same_hits(hits_of(rows, score="s"), want, rel)
    # The default k is 10, the default metric cosine.
    query = [rng.uniform(-1, 1) for _ in range(DIM)]
    with answered_by_index(indexed, "VectorSearch", 1):
        rows = client.cypher("CALL search.vector({label: 'Doc', property: 'e', query: $q})",
                             {"q": query}).rows()
    assert_same_hits(hits_of(rows), brute_force(nodes, "e", "cosine", query, 10), rel)


def test_vector_filter_keeps_exactly_the_matching_nodes(graph):
    client, nodes, rng, indexed = graph
    rel = INDEX_SCORE_REL if indexed else 1e-12
    query = [rng.uniform(-1, 1) for _ in range(DIM)]
    flt = "{kind: 'a', n: {GTE: 3}}"
    for metric in METRICS:
        want = brute_force(nodes, "e", metric, query, 500, matches_filter)
        assert want and len(want) < sum("e" in p for p in nodes.values())
        with answered_by_index(indexed, "VectorSearch", 1):
            rows = client.cypher(
                "CALL search.vector({label: 'Doc', property: 'e', query: $q, k: 500, "
                f"metric: '{metric}', filter: {flt}}})", {"q": query}).rows()
        assert_same_hits(hits_of(rows), want, rel)
        assert all(matches_filter(r["node"]["properties"]) for r in rows)
    # The IN operator written in the statement itself: a reserved word as a map key.
    with answered_by_index(indexed, "VectorSearch", 1):
        rows = client.cypher(
            "CALL search.vector({label: 'Doc', property: 'e', query: $q, k: 500, "
            "metric: 'euclidean', filter: {n: {IN: [3, 4]}}})", {"q": query}).rows()
    assert_same_hits(hits_of(rows), brute_force(nodes, "e", "euclidean", query, 500,
                                                lambda p: p.get("n") in (3, 4)), rel)
    if indexed:
        with answered_by_index(indexed, "VectorSearch", 1):
            rows = client.cypher(
                f"CALL db.index.vector.queryNodes('e_dot', 500, $q, {{filter: {flt}}})",
                {"q": query}).rows()
        assert_same_hits(hits_of(rows), brute_force(nodes, "e", "dot", query, 500, matches_filter),
                         rel)


def test_bm25_equals_an_independent_bm25(tmp_path):
    rng = random.Random(7)
    nodes = random_graph(rng, 120)
    docs = {i: (tokens(p["body"]), p) for i, p in nodes.items()}
    client = Client(f"file://{tmp_path}?ns=bm25")
    store(client, nodes)
    for flushed in (False, True):
        if flushed:
            client.flush()
        for query, k in [("rare", 5), ("alpha beta", None), ("omega tau sigma rare", 3),
                         ("nothing", 4)]:
            # A present null `k` is refused: only an absent one means no limit.
            with_k = "" if k is None else f", k: {k}"
            rows = client.cypher(
                f"CALL search.bm25({{label: 'Doc', text_property: 'body', query: $q{with_k}}})",
                {"q": query}).rows()
            assert_same_hits(hits_of(rows), bm25(docs, tokens(query), k))
            # The filter with k (the filtered search) and without k (the exact search).
            for k_filtered in (k, None):
                with_k = "" if k_filtered is None else f", k: {k_filtered}"
                rows = client.cypher(
                    "CALL search.bm25({label: 'Doc', text_properties: ['body', 'body'], "
                    f"query: $q{with_k}, filter: {{kind: 'a', n: {{GTE: 3}}}}}})",
                    {"q": query}).rows()
                want = bm25(docs, tokens(query), k_filtered, matches_filter)
                assert_same_hits(hits_of(rows), want)


def test_bm25_with_a_declared_index_gives_the_exact_top_k(tmp_path):
    rng = random.Random(8)
    nodes = random_graph(rng, 60)
    docs = {i: (tokens(p["body"]), p) for i, p in nodes.items()}
    uri = f"file://{tmp_path}?ns=bm25"
    client = Client(uri)
    declare_indexes(client)
    store(client, nodes)
    del client
    client = pytest.importorskip("zelkra._conversion_probe").CountingClient(uri)
    for flushed in (False, True):
        if flushed:
            client.flush()
        for query, k in [("rare gamma", 4), ("alpha", None)]:
            with_k = "" if k is None else f", k: {k}"
            # Before the first flush the index holds no segment: it declines to the exact
            # search; after it the index answers.
            with answered_by_index(True, "FullTextSearch", int(flushed), int(not flushed)):
                rows = client.cypher(
                    f"CALL search.bm25({{label: 'Doc', text_property: 'body', query: $q{with_k}}})",
                    {"q": query}).rows()
            assert_same_hits(hits_of(rows), bm25(docs, tokens(query), k), rel=1e-9)
            rows = client.cypher(
                "CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: 3, "
                "filter: {kind: 'a', n: {GTE: 3}}})", {"q": query}).rows()
            assert_same_hits(hits_of(rows), bm25(docs, tokens(query), 3, matches_filter),
                             rel=1e-9)


def test_bm25_document_and_result_limits(tmp_path, monkeypatch):
    client = Client(f"file://{tmp_path}?ns=limits")
    for i, body in enumerate(["apple pie", "apple tart", "apple cake", "apple", "pear"]):
        client.upsert_node("Doc", str(uuid.UUID(int=i + 1)), {"body": body})
    client.commit()
    call = "CALL search.bm25({label: 'Doc', text_property: 'body', query: 'apple'})"
    monkeypatch.setenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", "9")
    with pytest.raises(RuntimeError) as err:
        client.cypher(call)
    assert (
        "exact full-text fallback document contains 10 UTF-8 bytes across its configured string "
        "fields, exceeding ZELKRA_BM25_MAX_DOCUMENT_BYTES=9; raise both this limit and "
        "ZELKRA_SEARCH_WORKSPACE_MAX_BYTES with matching process headroom") in str(err.value)
    monkeypatch.setenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", "10")
    assert len(client.cypher(call).rows()) == 4
    # A cap of 3 hits (960 bytes): four hits without k fail, the estimate counting the cap
    # plus one; with k the search is bounded and succeeds.
    monkeypatch.setenv("ZELKRA_SEARCH_MAX_RESULT_BYTES", "960")
    with pytest.raises(RuntimeError) as err:
        client.cypher(call)
    assert (
        "full-text search without a finite k requires an estimated 1280 result bytes, exceeding "
        "ZELKRA_SEARCH_MAX_RESULT_BYTES=960; provide k, raise the limit, or use a streaming "
        "result API") in str(err.value)
    assert len(client.cypher(call[:-2] + ", k: 4})").rows()) == 4
    monkeypatch.setenv("ZELKRA_SEARCH_MAX_RESULT_BYTES", "1280")
    assert len(client.cypher(call).rows()) == 4


def test_hybrid_fusion_equals_a_python_fusion(graph):
    client, nodes, rng, indexed = graph
    docs = {i: (tokens(p["body"]), p) for i, p in nodes.items()}
    query = [rng.uniform(-1, 1) for _ in range(DIM)]
    text = "rare omega alpha"
    cases = [
        ({}, "rrf", {}),
        ({"fusion": "'LINEAR'", "alpha": "0.3"}, "linear", {"alpha": 0.3}),
        ({"rrf_k": "5", "k_dense": "6", "k_sparse": "9"}, "rrf", {"rrf_k": 5.0}),
        ({"fusion": "'linear'", "metric": "'euclidean'", "filter": "{kind: 'a', n: {GTE: 3}}"},
         "linear", {}),
    ]
    for options, fusion, kwargs in cases:
        k = 7
        k_dense = int(options.get("k_dense", 8 * k))
        k_sparse = int(options.get("k_sparse", 8 * k))
        metric = options.get("metric", "'cosine'").strip("'")
        keep = matches_filter if "filter" in options else (lambda props: True)
        dense = brute_force(nodes, "e", metric, query, k_dense, keep)
        sparse = bm25(docs, tokens(text), k_sparse, keep)
        extra = "".join(f", {key}: {value}" for key, value in options.items())
        rows = client.cypher(
            "CALL search.hybrid({label: 'Doc', query_vector: $q, vector_property: 'e', "
            f"query_text: $t, text_property: 'body', k: {k}{extra}}})",
            {"q": query, "t": text}).rows()
        assert_same_hits(hits_of(rows), fuse(dense, sparse, fusion, **kwargs)[:k],
                         rel=INDEX_SCORE_REL if indexed else 1e-9)
    # Only a sparse leg: reciprocal ranks 1 / (i + 61) in the sparse order.
    rows = client.cypher(
        "CALL search.hybrid({label: 'Doc', query_text: $t, text_properties: ['body'], k: 5})",
        {"t": text}).rows()
    sparse = bm25(docs, tokens(text), 5)
    assert hits_of(rows) == [(node, 1.0 / (i + 61.0)) for i, (node, _) in enumerate(sparse)]
    # Only a dense leg, linear: the first hit 0.5, the last of the leg 0.0.
    rows = client.cypher(
        "CALL search.hybrid({label: 'Doc', query_vector: $q, vector_property: 'e', k: 3, "
        "k_dense: 3, fusion: 'linear'})", {"q": query}).rows()
    assert [r["score"] for r in rows][0] == 0.5 and rows[-1]["score"] == 0.0


def test_vector_top_k_equals_the_plain_ordering(tmp_path):
    rng = random.Random(17)
    nodes = random_graph(rng, 50)
    for props in nodes.values():
        props.setdefault("e", [rng.uniform(-1, 1) for _ in range(DIM)])
    indexed = Client(f"file://{tmp_path}?ns=indexed")
    plain = Client(f"file://{tmp_path}?ns=plain")
    indexed.cypher(f"CREATE VECTOR INDEX e_cos ON :Doc(e) METRIC cosine DIMENSION {DIM}")
    indexed.cypher(f"CREATE VECTOR INDEX e_l2 ON :Doc(f) METRIC euclidean DIMENSION {DIM}")
    for client in (indexed, plain):
        store(client, nodes)
    query = [rng.uniform(-1, 1) for _ in range(DIM)]
    statements = [
        "MATCH (n:Doc) RETURN n.kind AS kind, n ORDER BY cosine_similarity(n.e, $q) DESC LIMIT 3",
        "MATCH (n:Doc) WHERE n.kind = 'a' RETURN n, cosine_similarity(n.e, $q) AS s "
        "ORDER BY cosine_similarity(n.e, $q) DESC LIMIT $k",
    ]
    for statement in statements:
        plan = "\n".join(str(r) for r in indexed.cypher("EXPLAIN " + statement).rows())
        assert "VectorSearch" in plan, plan
        assert "VectorSearch" not in str(plain.cypher("EXPLAIN " + statement).rows())
        params = {"q": query, "k": 4}
        got = indexed.cypher(statement, params).rows()
        assert got == plain.cypher(statement, params).rows()
        keep = (lambda p: p["kind"] == "a") if "WHERE" in statement else (lambda p: True)
        want = brute_force(nodes, "e", "cosine", query, len(got), keep, narrow=False)
        assert [r["n"]["id"] for r in got] == [h[0] for h in want]


def test_non_finite_query_fails_before_any_read(tmp_path):
    client = Client(f"file://{tmp_path}?ns=nan")
    client.cypher(f"CREATE VECTOR INDEX f_cos ON :Doc(f) METRIC cosine DIMENSION {DIM}")
    # A stored vector of another length would fail the scan: the query fails first.
    client.upsert_node("Doc", str(uuid.uuid4()), {"e": [1.0, 2.0], "f": [1.0] * DIM})
    client.commit()
    message = "vector query contains a non-finite component (NaN or infinity)"
    for bad in (float("nan"), float("inf"), float("-inf")):
        q = [0.5] * (DIM - 1) + [bad]
        for statement in [
            "CALL search.vector({label: 'Doc', property: 'e', query: $q})",
            "CALL db.index.vector.queryNodes('f_cos', 3, $q)",
            "CALL search.hybrid({label: 'Doc', query_vector: $q, vector_property: 'e'})",
        ]:
            with pytest.raises(RuntimeError) as err:
                client.cypher(statement, {"q": q})
            assert message in str(err.value), statement
    with pytest.raises(RuntimeError) as err:
        client.cypher("CALL search.vector({label: 'Doc', property: 'e', query: $q})",
                      {"q": [0.5] * DIM})
    assert "vector dimension mismatch (2 vs 6)" in str(err.value)


@pytest.mark.parametrize("call,message", [
    ("db.index.vector.queryNodes('e_cos', 3)",
     "db.index.vector.queryNodes(indexName, k, queryVector [, {ef: \u2026, filter: {\u2026}}])"),
    ("db.index.vector.queryNodes('e_cos', 3, [1], {}, 5)",
     "db.index.vector.queryNodes(indexName, k, queryVector [, {ef: \u2026, filter: {\u2026}}])"),
    ("db.index.vector.queryNodes(1, -1, [1])", "queryNodes `indexName` must be a string"),
    ("db.index.vector.queryNodes('e_cos', -1, [1])",
     "queryNodes `k` must be a non-negative integer"),
    ("db.index.vector.queryNodes('e_cos', 2.0, [1])",
     "queryNodes `k` must be a non-negative integer"),
    ("db.index.vector.queryNodes('e_cos', 2, 'x')",
     "queryNodes `queryVector` must be a list or vector()"),
    ("db.index.vector.queryNodes('e_cos', 2, [1], null)",
     "queryNodes optional fourth argument must be a map"),
    ("db.index.vector.queryNodes('e_cos', 2, [1], {ef: null})",
     "db.index.vector.queryNodes `ef` must be a non-negative integer"),
    ("db.index.vector.queryNodes('e_cos', 2, [1], {ef: 5, efSearch: 5})",
     "db.index.vector.queryNodes does not recognise the option `efSearch`; allowed options: ef, "
     "filter"),
    ("db.index.vector.queryNodes('e_cos', 2, [1], {filter: {n: {LIKE: 1}}})",
     "`filter` `n`: unknown operator `like` (eq|ne|gt|gte|lt|lte|in)"),
    ("db.index.vector.queryNodes('E_COS', 2, [1])", "no vector index named `E_COS`"),
    ("db.index.vector.query('e_cos', 2, [1])",
     "unknown procedure `db.index.vector.query` (supported: queryNodes)"),
    ("search.Vector({})",
     "unknown procedure `search.Vector` (supported: search.bm25, search.vector, search.hybrid)"),
    ("search.vector({label: 'Doc', property: 'e', query: [1], top: 3})",
     "search.vector does not recognise the option `top`; allowed options: label, property, "
     "query, k, ef, metric, filter"),
    ("search.vector({label: 'Doc', property: 'e', query: 'x'})",
     "search.vector requires a `query` vector (list or vector())"),
    ("search.vector({label: 'Doc', property: 'e', query: [1], k: 5.0})",
     "search.vector `k` must be a non-negative integer"),
    ("search.vector({label: 'Doc', property: 'e', query: [1], metric: 'manhattan'})",
     "unknown metric `manhattan` (cosine|dot|euclidean)"),
    ("search.vector({label: 'Doc', property: 'e', query: [1], filter: null})",
     "`filter` must be a map of property → value or { op: value }"),
    ("search.vector({label: 'Doc', property: 'e', query: [1], filter: {}})",
     "`filter` must not be empty"),
    ("search.vector({label: 'Doc', property: 'e', query: [1], filter: {n: {}}})",
     "`filter` `n`: a condition map needs at least one operator (eq|ne|gt|gte|lt|lte|in)"),
    ("search.vector({label: 'Doc', property: 'e', query: [1], filter: {n: {`In`: 'a'}}})",
     "`filter` `n.in` must be a list"),
    ("search.vector({label: 'Doc', property: 'e', query: [1], filter: {n: [1, null]}})",
     "`filter` values cannot be null (a null comparison matches no rows); omit the key instead"),
    ("search.vector({label: 'Doc', property: 'e', query: [1], filter: {n: [{a: 1}]}})",
     "`filter` values must be scalars (string/number/bool) or lists of them"),
    ("search.bm25({label: 'Doc'}, {})",
     "search.bm25 requires one map argument, e.g. {label: 'Note', text_property: 'body', "
     "query: $q}"),
    ("search.bm25('x')",
     "search.bm25 expects a single map argument, e.g. {label: 'Note', text_property: 'body', "
     "query: $q}"),
    ("search.bm25({query: 'x'})", "search.bm25 requires a `label` string"),
    ("search.bm25({label: 'Doc'})", "search.bm25 requires a `query` string"),
    ("search.bm25({label: 'Doc', query: 'x'})",
     "search.bm25 requires `text_property` (string) or `text_properties` (list)"),
    ("search.bm25({label: 'Doc', query: 'x', text_properties: []})",
     "search.bm25 `text_properties` must be non-empty"),
    ("search.bm25({label: 'Doc', query: 'x', text_property: 'b', k: 5.0})",
     "search.bm25 `k` must be a non-negative integer"),
    ("search.bm25({label: 'Doc', query: 'x', text_property: 'b', top: 1})",
     "search.bm25 does not recognise the option `top`; allowed options: label, query, "
     "text_property, text_properties, k, filter"),
    ("search.hybrid({label: 'Doc', query_vector: [1]})",
     "search.hybrid dense leg needs both `query_vector` and `vector_property`"),
    ("search.hybrid({label: 'Doc'})",
     "search.hybrid needs a dense leg (query_vector + vector_property) and/or a sparse leg "
     "(query_text + text_property/properties)"),
    ("search.hybrid({label: 'Doc', query_text: 'x', alpha: 1.5})",
     "search.hybrid `alpha` must be in [0, 1], got 1.5"),
    ("search.hybrid({label: 'Doc', query_text: 'x', rrf_k: 0})",
     "search.hybrid `rrf_k` must be finite and > 0, got 0"),
    ("search.hybrid({label: 'Doc', query_text: 'x', rrf_k: 1.0 / 0.0})",
     "search.hybrid `rrf_k` must be finite and > 0, got inf"),
    ("search.hybrid({label: 'Doc', query_text: 'x', k_sparse: null})",
     "search.hybrid `k_sparse` must be a non-negative integer"),
    ("search.hybrid({label: 'Doc', query_text: 'x'})",
     "search.hybrid sparse leg requires `text_property` or `text_properties`"),
    ("search.hybrid({label: 'Doc', query_text: 'x', text_property: 'body', fusion: 'Max'})",
     "unknown fusion `max` (rrf|linear)"),
])
def test_argument_errors_come_verbatim(tmp_path, call, message):
    client = Client(f"file://{tmp_path}?ns=args")
    client.cypher(f"CREATE VECTOR INDEX e_cos ON :Doc(e) METRIC cosine DIMENSION {DIM}")
    client.upsert_node("Doc", str(uuid.uuid4()), {"e": [1.0] * DIM, "body": "x"})
    client.commit()
    with pytest.raises(ValueError) as err:
        client.cypher("CALL " + call)
    assert str(err.value) == "Cypher procedure error: " + message


def test_search_rows_bind_like_other_procedures(tmp_path):
    client = Client(f"file://{tmp_path}?ns=yield")
    ids = [str(uuid.UUID(int=i + 1)) for i in range(3)]
    for i, node_id in enumerate(ids):
        client.upsert_node("Doc", node_id, {"e": [1.0, float(i)], "body": "word " * (i + 1)})
    client.commit()
    result = client.cypher(
        "CALL search.vector({label: 'Doc', property: 'e', query: [1.0, 0.0], k: 0})")
    assert result.columns == ["node", "score"] and result.rows() == []
    rows = client.cypher(
        "CALL search.vector({label: 'Doc', property: 'e', query: [1.0, 0.0], metric: 'L2'}) "
        "YIELD node RETURN node.body AS body").rows()
    assert [r["body"] for r in rows] == ["word ", "word word ", "word word word "]
    with pytest.raises(ValueError) as err:
        client.cypher("CALL search.bm25({label: 'Doc', query: 'x', text_property: 'body'}) "
                      "YIELD nope")
    assert "procedure `search.bm25` has no output column `nope` (available: node, score)" in str(
        err.value)
    # A `text_property` of the wrong kind beside `text_properties` is not read.
    rows = client.cypher(
        "CALL search.bm25({label: 'Doc', query: 'word', text_properties: ['body'], "
        "text_property: 1}) YIELD node, score RETURN node.body AS b, score").rows()
    assert len(rows) == 3 and rows[0]["b"] == "word word word "


@pytest.mark.parametrize("flushed", [False, True])
def test_vector_top_k_keeps_the_nodes_without_a_vector(tmp_path, flushed):
    """A node without a vector has no similarity, and the plan without an index sorts that Null
    first for a similarity sorted descending, last for a distance: the top-k rewrite gives the
    same rows, from a table or from the memtable, with or without a filter, and with fewer
    scored nodes than the limit."""
    rng = random.Random(31)
    nodes = random_graph(rng, 40)
    for i, props in enumerate(nodes.values()):
        if i % 8 == 0:
            props["f"] = [rng.uniform(-1, 1) for _ in range(DIM)]  # few nodes have an `f`
    late = random_graph(rng, 6)
    indexed = Client(f"file://{tmp_path}?ns=indexed")
    plain = Client(f"file://{tmp_path}?ns=plain")
    indexed.cypher(f"CREATE VECTOR INDEX e_cos ON :Doc(e) METRIC cosine DIMENSION {DIM}")
    indexed.cypher(f"CREATE VECTOR INDEX e_dot ON :Doc(e) METRIC dot DIMENSION {DIM}")
    indexed.cypher(f"CREATE VECTOR INDEX f_l2 ON :Doc(f) METRIC euclidean DIMENSION {DIM}")
    for client in (indexed, plain):
        store(client, nodes)
        if flushed:
            client.flush()
            store(client, late)
    assert any("e" not in p for p in list(nodes.values()) + list(late.values()))
    query = [rng.uniform(-1, 1) for _ in range(DIM)]
    ret = "RETURN elementId(n) AS id, n.kind AS kind"
    statements = [
        f"MATCH (n:Doc) {ret} ORDER BY cosine_similarity(n.e, $q) DESC LIMIT 6",
        f"MATCH (n:Doc) {ret}, dot_product(n.e, $q) AS s ORDER BY dot_product(n.e, $q) DESC "
        "LIMIT $k",
        f"MATCH (n:Doc) WHERE n.kind = 'a' {ret} ORDER BY cosine_similarity($q, n.e) DESC LIMIT 3",
        f"MATCH (n:Doc) {ret} ORDER BY euclidean_distance(n.f, $q) LIMIT 9",
        f"MATCH (n:Doc) {ret} ORDER BY euclidean_distance(n.e, $q) LIMIT 100",
        f"MATCH (n:Doc) {ret} ORDER BY euclidean_distance(n.f, $q) LIMIT 2",
    ]
    params = {"q": query, "k": 5}
    for statement in statements:
        plan = "\n".join(str(r) for r in indexed.cypher("EXPLAIN " + statement, params).rows())
        if "euclidean_distance(n.e" not in statement:
            assert "VectorSearch" in plan, plan
        assert indexed.cypher(statement, params).rows() == plain.cypher(statement, params).rows(), \
            statement


@pytest.mark.parametrize("flushed", [False, True])
def test_scores_tied_at_the_stored_precision_come_in_id_order(tmp_path, flushed):
    """Two notes whose cosines differ only beyond 32-bit precision tie on every road: scored in
    the memtable or read from the index's segments, they come in id order with equal scores,
    in search.vector, queryNodes and the dense leg of search.hybrid."""
    client = Client(f"file://{tmp_path}?ns=ties")
    client.cypher("CREATE VECTOR INDEX notes ON :Note(e) METRIC cosine DIMENSION 2")
    low, high = str(uuid.UUID(int=1 << 100)), str(uuid.UUID(int=2 << 100))
    # In double precision the note with the greater id is the nearer one.
    client.upsert_node("Note", low, {"e": [1.0, 2e-4]})
    client.upsert_node("Note", high, {"e": [1.0, 1e-4]})
    client.commit()
    if flushed:
        client.flush()
    calls = [
        "CALL search.vector({label: 'Note', property: 'e', query: $q, k: 2})",
        "CALL db.index.vector.queryNodes('notes', 2, $q)",
        "CALL search.hybrid({label: 'Note', query_vector: $q, vector_property: 'e', k: 2})",
    ]
    for call in calls:
        rows = client.cypher(call, {"q": [1.0, 0.0]}).rows()
        assert [r["node"]["id"] for r in rows] == [low, high], call
        if "hybrid" not in call:  # fused scores follow the ranks
            assert rows[0]["score"] == rows[1]["score"], call
