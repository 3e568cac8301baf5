"""The hits of search.bm25, search.vector and db.index.vector.queryNodes read only the properties
the rest of the query reads of the yielded node (EXPLAIN shows the call's `projection=[...]`).

Through Client.cypher on random documents, across commits, flushes, deletes, compaction, a
dropped and recreated index and a reopen: every query gives the same rows with the projection
and with ZELKRA_SEARCH_HIT_PROJECTION=0 (switched at run time, so cached plans see both), and
the ranking equals the brute-force BM25 and vector rankings of test_search_procedures. Queries
that read the node whole (returned, keys()) get no projection and still see every property."""

import os
import random
import uuid

import pytest
from test_search_procedures import as_f32, assert_same_hits, bm25, brute_force, tokens

from zelkra import Client

SWITCH = "ZELKRA_SEARCH_HIT_PROJECTION"
WORDS = ["alpha", "beta", "gamma", "delta", "omega", "sigma", "tau", "rare"]
BM25 = "CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: 6})"
VECTOR = ("CALL search.vector({label: 'Doc', property: 'e', query: $v, k: 6, "
          "metric: 'euclidean'})")
VECTOR_FILTERED = ("CALL search.vector({label: 'Doc', property: 'e', query: $v, k: 6, "
                   "metric: 'euclidean', filter: {tag: 'x'}})")
QUERY_NODES = "CALL db.index.vector.queryNodes('emb', 6, $v)"

# (name, text, oracle kind, the projection EXPLAIN shows or None). Each returns `i` and `score`
# where the oracle applies.
CASES = [
    ("bm25 two properties", BM25 + " YIELD node, score RETURN node.i AS i, node.tag AS tag, score",
     "bm25", "[i, tag]"),
    ("bm25 filtered after the call",
     BM25 + " YIELD node AS d, score WITH d.i AS i, d.tag AS tag, score WHERE tag = 'x' "
     "RETURN i, score", None, "[i, tag]"),
    ("bm25 node returned", BM25 + " YIELD node, score RETURN node, score", None, None),
    ("bm25 keys", BM25 + " YIELD node, score RETURN node.i AS i, keys(node) AS k, score", "bm25",
     None),
    ("bm25 node twice",
     BM25 + " YIELD node AS a, node AS b, score RETURN a.i AS i, b.tag AS tag, score", "bm25",
     "[i, tag]"),
    ("bm25 node passed on",
     BM25 + " YIELD node AS a, score WITH a, score, a AS b RETURN a.i AS i, b.tag AS tag, score",
     "bm25", None),
    ("vector with its vector",
     VECTOR + " YIELD node, score RETURN node.i AS i, node.e AS e, score", "vector", "[e, i]"),
    ("vector id only", VECTOR + " YIELD node, score RETURN id(node) AS n, node.i AS i, score",
     "vector", "[i, id]"),
    ("vector filtered", VECTOR_FILTERED + " YIELD node, score RETURN node.i AS i, score",
     "vector x", "[i]"),
    ("vector whole node", VECTOR + " YIELD node, score RETURN node, score", None, None),
    ("queryNodes", QUERY_NODES + " YIELD node AS n, score RETURN n.i AS i, n.none AS m, score",
     "vector", "[i, none]"),
]


def random_docs(rng, count, first):
    docs = {}
    shared = [rng.uniform(-1, 1) for _ in range(4)]
    for i in range(first, first + count):
        props = {"i": i, "tag": rng.choice("xy"), "pad": "p" * rng.randint(0, 300),
                 "body": " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 8)))}
        if rng.random() < 0.9:
            # Some share one vector: equal scores come in NodeId order.
            props["e"] = list(shared) if rng.random() < 0.15 else [
                rng.uniform(-1, 1) for _ in range(4)]
        docs[str(uuid.UUID(int=rng.getrandbits(128)))] = props
    return docs


def oracle(kind, nodes, params):
    """[(i, score)] of the brute-force ranking."""
    if kind == "bm25":
        docs = {n: (tokens(p["body"]), p) for n, p in nodes.items()}
        hits = bm25(docs, tokens(params["q"]), 6)
    else:
        keep = (lambda p: p["tag"] == "x") if kind == "vector x" else (lambda p: True)
        hits = brute_force(nodes, "e", "euclidean", params["v"], 6, keep)
    return [(nodes[n]["i"], s) for n, s in hits]


def run_both(client, text, params, monkeypatch):
    with_projection = client.cypher(text, params).rows()
    monkeypatch.setenv(SWITCH, "0")
    plain = client.cypher(text, params).rows()
    monkeypatch.delenv(SWITCH)
    return with_projection, plain


def stored(props):
    """The properties as a read gives them: the indexed vector in 32-bit floats."""
    return dict(props, e=as_f32(props["e"])) if "e" in props else props


def check_state(client, nodes, rng, monkeypatch):
    for _ in range(3):
        params = {"q": " ".join(rng.sample(WORDS, 2)), "v": [rng.uniform(-1, 1) for _ in range(4)]}
        for name, text, kind, projection in CASES:
            got, plain = run_both(client, text, params, monkeypatch)
            assert got == plain, name
            if kind is not None:
                assert_same_hits([(r["i"], r["score"]) for r in got], oracle(kind, nodes, params),
                                 rel=1e-6)
            by_i = {p["i"]: p for p in nodes.values()}
            for row in got:
                if "node" in row:  # a node read whole carries every stored property
                    assert row["node"]["properties"] == stored(nodes[row["node"]["id"]]), name
                if "k" in row:
                    assert sorted(row["k"]) == sorted(by_i[row["i"]]), name


def test_projected_hits_equal_the_plain_reads_and_the_oracles(tmp_path, monkeypatch):
    monkeypatch.delenv(SWITCH, raising=False)
    rng = random.Random(41)
    uri = f"file://{tmp_path}?ns=hits"
    client = Client(uri)
    client.cypher("CREATE FULLTEXT INDEX bodies FOR (n:Doc) ON EACH [n.body]")
    client.cypher("CREATE VECTOR INDEX emb ON :Doc(e) METRIC euclidean DIMENSION 4")
    for name, text, _, projection in CASES:
        plan = "\n".join(r["plan"] for r in client.cypher("EXPLAIN " + text).rows())
        call = next(line for line in plan.splitlines() if "CallProcedure" in line)
        if projection is None:
            assert "projection=" not in call, name
        else:
            assert call.endswith(f"projection={projection}"), (name, call)

    nodes = {}

    def write(docs):
        nodes.update(docs)
        for node_id, props in docs.items():
            client.upsert_node("Doc", node_id, props)
        client.commit()

    write(random_docs(rng, 80, 0))
    check_state(client, nodes, rng, monkeypatch)  # the memtable
    client.flush()
    check_state(client, nodes, rng, monkeypatch)
    write(random_docs(rng, 40, 80))
    gone = rng.sample(sorted(nodes), 10)
    for node_id in gone:
        client.tombstone_node("Doc", node_id)
        del nodes[node_id]
    changed = rng.sample(sorted(nodes), 10)
    write({n: dict(nodes[n], tag="x", body=nodes[n]["body"] + " rare") for n in changed})
    client.flush()
    check_state(client, nodes, rng, monkeypatch)  # deltas over the base
    client.compact()
    check_state(client, nodes, rng, monkeypatch)
    client.cypher("DROP INDEX bodies")
    check_state(client, nodes, rng, monkeypatch)  # the exact search
    client.cypher("CREATE FULLTEXT INDEX bodies FOR (n:Doc) ON EACH [n.body]")
    client.flush()
    del client
    client = Client(uri)
    check_state(client, nodes, rng, monkeypatch)


def test_projected_hits_are_counted(tmp_path, monkeypatch):
    """The road is taken: each projected call counts one event, none with the switch at 0."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    monkeypatch.delenv(SWITCH, raising=False)
    rng = random.Random(42)
    uri = f"file://{tmp_path}?ns=events"
    client = Client(uri)
    client.cypher("CREATE VECTOR INDEX emb ON :Doc(e) METRIC euclidean DIMENSION 4")
    for node_id, props in random_docs(rng, 30, 0).items():
        client.upsert_node("Doc", node_id, props)
    client.commit()
    client.flush()
    del client
    params = {"q": "alpha beta", "v": [0.1, 0.2, 0.3, 0.4]}
    steps = [("cypher", text, params) for _, text, _, _ in CASES]
    names = ["SearchHits.projected"]
    on = probe.cypher_profile_events(uri, steps, names)
    os.environ[SWITCH] = "0"
    try:
        off = probe.cypher_profile_events(uri, steps, names)
    finally:
        del os.environ[SWITCH]
    for (name, _, _, projection), (got, events), (plain, plain_events) in zip(CASES, on, off):
        assert got.rows() == plain.rows(), name
        assert events == {names[0]: int(projection is not None)}, name
        assert plain_events == {names[0]: 0}, name
