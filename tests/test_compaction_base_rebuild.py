"""Base rebuilds through Client.compact: a pass whose Search-LSM plan rebuilds an index's base
merges every node table once, builds one text or vector base per planned index from the winners,
and install puts it in place of all the index's segments (or, when the index's label has no
node, records the empty proof). search.bm25 then answers from the single text base through the
block-max road with the exact BM25 scores over the live documents, and search.vector keeps its
recall against exact k-NN. A rebuild that fails is reported, leaves its index readable and the
node tables of the pass still install; the next pass rebuilds it."""

import math
import random
import uuid

import pytest

from test_compaction_delta_runs import newest_body, state
from test_full_text_index_search import oracle
from test_search_flush import node_id
from test_search_procedures import brute_force

# The probe's client counts its reads into the registry that probe.profile_calls reads.
probe = pytest.importorskip("zelkra._conversion_probe")

DIM = 8
DOCS_INDEX = "CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.body]"
EMB_INDEX = f"CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC cosine DIMENSION {DIM}"
EVENTS = ["FullTextSearch.index_answer", "FullTextSearch.index_declined",
          "FullTextSearch.block_max", "VectorSearch.index_answer", "VectorSearch.index_declined"]
FORCE = "ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION"


@pytest.fixture(params=["memory", "file"])
def store(request, tmp_path):
    """The client's URI and, for the local store, the namespace folder whose manifests the test
    reads (a memory store lives only as long as its client)."""
    if request.param == "memory":
        return f"memory://bases-{uuid.uuid4().hex}", None
    return f"file://{tmp_path}?ns=g", tmp_path / "g"


class Docs:
    """Random upserts and deletes of Doc nodes, flushed as one round."""

    def __init__(self, client, seed, label="Doc"):
        self.client, self.rng, self.label = client, random.Random(seed), label
        self.next = 0

    def round(self, count=25):
        rng = self.rng
        rows = []
        for _ in range(count):
            if self.next and rng.random() < 0.4:
                i = rng.randrange(self.next)  # a new version of an existing key
            else:
                i, self.next = self.next, self.next + 1
            body = " ".join(f"w{int(rng.paretovariate(1.2)) % 40}"
                            for _ in range(rng.randint(1, 8)))
            rows.append({"id": node_id(i), "body": body,
                         "emb": [rng.uniform(-1.0, 1.0) for _ in range(DIM)]})
        self.client.cypher(f"UNWIND $rows AS r MERGE (d:{self.label} {{id: r.id}}) "
                           "SET d.body = r.body, d.embedding = r.emb", {"rows": rows})
        for _ in range(2):
            self.client.cypher(f"MATCH (d:{self.label}) WHERE d.id = $id DETACH DELETE d",
                               {"id": node_id(rng.randrange(max(self.next, 1)))})
        self.client.commit()
        self.client.flush()


def live_docs(client):
    rows = client.cypher("MATCH (d:Doc) RETURN d, d.body AS body, d.embedding AS e").rows()
    return {r["d"]["id"]: (r["body"], list(r["e"])) for r in rows}


def counted(client, query, params):
    before = {name: probe.profile_calls(name) for name in EVENTS}
    result = client.cypher(query, params)
    return result, {name: probe.profile_calls(name) - before[name] for name in EVENTS}


def check_searches(client, rng, block_max):
    """Text searches equal the BM25 oracle over the live documents and come from the index
    (through block-max when `block_max`); vector searches keep recall@10 >= 0.95."""
    live = live_docs(client)
    bodies = {k: b for k, (b, _) in live.items()}
    for query in ["w1", "w2 w3", "w0 w5 w9", "w1*", "nothing"]:
        result, events = counted(
            client, "CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: 10}) "
            "YIELD node, score RETURN node, score", {"q": query})
        assert (events["FullTextSearch.index_answer"],
                events["FullTextSearch.index_declined"]) == (1, 0), query
        if block_max and query in ("w1", "w2 w3", "w0 w5 w9"):
            assert events["FullTextSearch.block_max"] == 1, query
        want = dict(oracle(bodies, query, len(bodies)))
        got = [(r["node"]["id"], r["score"]) for r in result.rows()]
        assert len(got) == min(10, len(want)), query
        best = sorted(want.values(), reverse=True)[:len(got)]
        for (key, score), w in zip(got, best):
            assert math.isclose(score, want[key], rel_tol=1e-12), (query, key)
            assert math.isclose(score, w, rel_tol=1e-12), query
    vectors = {k: {"e": e} for k, (_, e) in live.items()}
    found = expected = 0
    for _ in range(10):
        q = [rng.uniform(-1.0, 1.0) for _ in range(DIM)]
        result, events = counted(
            client, "CALL search.vector({label: 'Doc', property: 'embedding', query: $q, "
            "k: 10}) YIELD node, score RETURN node, score", {"q": q})
        assert (events["VectorSearch.index_answer"], events["VectorSearch.index_declined"]) \
            == (1, 0)
        want = {k for k, _ in brute_force(vectors, "e", "cosine", q, 10)}
        found += len(want & {r["node"]["id"] for r in result.rows()})
        expected += len(want)
    assert found >= 0.95 * expected, (found, expected)


def check_one_base(root, name, fmt):
    body = newest_body(root)
    s = state(body, name)
    assert s["status"] == "active"
    assert [g["role"] for g in s["segments"]] == ["base"], s["segments"]
    assert s["segments"][0]["format"] == fmt
    listed = {t["id"]: t for t in body["ssts"]}
    table = listed[s["segments"][0]["sst_id"]]
    assert table["scope"] == name and table["path"].startswith("sst/level1/")
    assert (root / table["path"]).exists()
    # No other table of the index is left in the manifest but its compatibility barrier.
    kind = "TextIndex" if fmt == "text_v4" else "VectorGraph"
    assert [t["id"] for t in body["ssts"] if t["kind"] == kind and t["scope"] == name
            and t["id"] != s.get("compat_barrier_sst_id")] == [table["id"]]
    return table["id"]


def test_forced_base_rebuilds_leave_one_base_per_index_and_answer_exactly(store, monkeypatch):
    uri, root = store
    monkeypatch.setenv(FORCE, "1")
    client = probe.PassClient(uri)
    client.cypher(DOCS_INDEX)
    client.cypher(EMB_INDEX)
    docs, rng = Docs(client, 94), random.Random(5)
    bases = set()
    for round_ in range(6):
        docs.round()
        if round_ % 2 == 0:
            continue
        report = client.compact()
        assert report["applied"]
        if root is not None:
            for name, fmt in (("docs", "text_v4"), ("emb", "vector_v5_base")):
                base = check_one_base(root, name, fmt)
                assert base not in bases, "every pass builds a new base"
                bases.add(base)
            builds = {(b["kind"], b["name"]) for b in newest_body(root)["search_index_builds"]}
            assert {("TextIndex", "docs"), ("VectorGraph", "emb")} <= builds
        check_searches(client, rng, block_max=True)
    if root is not None:
        del client
        reopened = probe.PassClient(uri)
        check_searches(reopened, rng, block_max=True)


def test_a_stale_index_gets_its_base_when_due(tmp_path, monkeypatch):
    """Without forcing, a pass rebuilds the base once the deltas' mutations reach the stale
    share of the live documents, and a later pass with nothing due leaves the indexes alone."""
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    monkeypatch.delenv(FORCE, raising=False)
    monkeypatch.setenv("ZELKRA_SEARCH_LSM_BASE_STALE_PERCENT", "50")
    client = probe.PassClient(uri)
    client.cypher(DOCS_INDEX)
    client.cypher(EMB_INDEX)
    docs, rng = Docs(client, 7), random.Random(7)
    for _ in range(3):
        docs.round()
    assert all(g["role"] == "delta" for g in state(newest_body(root), "docs")["segments"])
    assert client.compact()["applied"]
    check_one_base(root, "docs", "text_v4")
    check_one_base(root, "emb", "vector_v5_base")
    check_searches(client, rng, block_max=True)
    before = newest_body(root)["version"]
    assert not client.compact()["applied"]
    assert newest_body(root)["version"] == before


def test_a_label_without_nodes_gets_the_empty_proof(tmp_path, monkeypatch):
    """Every Gone node is deleted before the pass: its index keeps no segment, its event ranges
    are proven empty, and its search answers nothing; the Doc indexes get their bases."""
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    monkeypatch.setenv(FORCE, "1")
    client = probe.PassClient(uri)
    client.cypher(DOCS_INDEX)
    client.cypher(EMB_INDEX)
    client.cypher("CREATE FULLTEXT INDEX gone FOR (n:Gone) ON EACH [n.body]")
    Docs(client, 3).round()
    gone = Docs(client, 4, label="Gone")
    gone.round(10)
    client.cypher("MATCH (g:Gone) DETACH DELETE g")
    client.commit()
    client.flush()
    before = state(newest_body(root), "gone")
    assert before["segments"]

    assert client.compact()["applied"]
    body = newest_body(root)
    after = state(body, "gone")
    assert after["status"] == "active"
    assert after["segments"] == [] and after.get("base_frontier") is None
    assert after["proven_empty_event_ranges"] == [{"start": 0, "end": before["next_event_seq"]}]
    old = {g["sst_id"] for g in before["segments"]}
    assert not old & {t["id"] for t in body["ssts"]}
    assert not [t for t in body["ssts"] if t["kind"] == "TextIndex" and t["scope"] == "gone"
                and t["id"] != after.get("compat_barrier_sst_id")]
    check_one_base(root, "docs", "text_v4")
    rows = client.cypher("CALL search.bm25({label: 'Gone', text_property: 'body', query: 'w1', "
                         "k: 10}) YIELD node RETURN node").rows()
    assert rows == []
    del client
    assert probe.PassClient(uri).cypher("CALL search.bm25({label: 'Gone', text_property: 'body', "
                              "query: 'w1', k: 10}) YIELD node RETURN node").rows() == []


def test_a_failed_base_rebuild_is_reported_and_the_next_pass_retries(tmp_path, monkeypatch,
                                                                    capfd):
    """A build budget too small for two builders fails both rebuilds: the pass reports each
    index once, keeps their segments, and still merges the node tables; the indexes answer as
    before, and the next pass with a sound budget builds both bases."""
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    monkeypatch.setenv(FORCE, "1")
    client = probe.PassClient(uri)
    client.cypher(DOCS_INDEX)
    client.cypher(EMB_INDEX)
    docs, rng = Docs(client, 11), random.Random(11)
    for _ in range(5):
        docs.round()
    before = newest_body(root)
    capfd.readouterr()

    monkeypatch.setenv("ZELKRA_INDEX_BUILD_MEMORY_BYTES", "100000")
    report = client.compact()
    monkeypatch.delenv("ZELKRA_INDEX_BUILD_MEMORY_BYTES")
    assert report["applied"]
    err = capfd.readouterr().err
    for kind, name in (("text", "docs"), ("vector", "emb")):
        line = f"{kind} index '{name}' was not compacted into a new base"
        assert err.count(line) == 1, err
    assert "cannot fund 2 concurrent search-index collectors" in err
    after = newest_body(root)
    for name in ("docs", "emb"):
        assert [g["sst_id"] for g in state(after, name)["segments"]] \
            == [g["sst_id"] for g in state(before, name)["segments"]]
    nodes = lambda body: [t["id"] for t in body["ssts"] if t["kind"] == "Nodes"]
    assert len(nodes(after)) < len(nodes(before))
    check_searches(client, rng, block_max=False)

    assert client.compact()["applied"]
    assert "was not compacted" not in capfd.readouterr().err
    check_one_base(root, "docs", "text_v4")
    check_one_base(root, "emb", "vector_v5_base")
    check_searches(client, rng, block_max=True)


def test_a_range_index_on_a_number_does_not_fail_the_rebuild(tmp_path, monkeypatch, capfd):
    """A range index declared on the label before its values were known makes the property a
    native filter of the indexes; its values are Integers, which a base cannot filter by: they
    go into the base as Null, both bases are built, and searches filtered on the property
    still answer exactly."""
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    monkeypatch.setenv(FORCE, "1")
    client = probe.PassClient(uri)
    client.cypher("CREATE INDEX FOR (n:Doc) ON (n.n)")
    client.cypher(DOCS_INDEX)
    client.cypher(EMB_INDEX)
    docs, rng = Docs(client, 21), random.Random(21)
    for _ in range(3):
        docs.round()
        client.cypher("MATCH (d:Doc) SET d.n = size(d.body) % 3")
        client.commit()
        client.flush()
    capfd.readouterr()
    assert client.compact()["applied"]
    assert "was not compacted" not in capfd.readouterr().err
    check_one_base(root, "docs", "text_v4")
    check_one_base(root, "emb", "vector_v5_base")
    check_searches(client, rng, block_max=True)
    rows = client.cypher("MATCH (d:Doc) RETURN d, d.n AS n, d.embedding AS e").rows()
    vectors = {r["d"]["id"]: {"e": list(r["e"]), "n": r["n"]} for r in rows}
    for n in range(3):
        q = [rng.uniform(-1.0, 1.0) for _ in range(DIM)]
        got = client.cypher(
            "CALL search.vector({label: 'Doc', property: 'embedding', query: $q, k: 5, "
            "filter: {n: $n}}) YIELD node RETURN node", {"q": q, "n": n}).rows()
        want = brute_force(vectors, "e", "cosine", q, 5, lambda p, n=n: p["n"] == n)
        assert [r["node"]["id"] for r in got] == [k for k, _ in want], n
