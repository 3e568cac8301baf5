"""The filtered full-text search of CALL search.bm25 with `filter` and `k`: when the label's
filtered properties are indexed (Utf8 or Bool, declared before the data was flushed), the text
index's segments carry filter postings and the search asks the index for the best hits among the
matching documents only (the native route). Every answer equals an independent BM25 over the
live documents, ranked, then filtered, whatever the filter's selectivity, over a base and deltas
with unflushed writes the index can reconcile. A filter the postings cannot serve (a property without an
index, an operator other than equality) takes the plain route or the exact scan with the same
answer, and so do an unflushed delete of an indexed document and a live unflushed node of the
label."""

import math
import random
import uuid

import pytest

from test_full_text_index_search import oracle
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

TEXT_INDEX = "CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.body]"
KIND_INDEX = "CREATE INDEX FOR (n:Doc) ON (n.kind)"
FLAG_INDEX = "CREATE INDEX FOR (n:Doc) ON (n.flag)"
NATIVE = "FullTextSearch.native_filter"
NATIVE_DECLINED = "FullTextSearch.native_filter_declined"
PLAIN = "FullTextSearch.index_answer"
PLAIN_DECLINED = "FullTextSearch.index_declined"
EVENTS = [NATIVE, NATIVE_DECLINED, PLAIN, PLAIN_DECLINED]
WORDS = [f"w{i}" for i in range(12)]
CALL = ("CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: $k, "
        "filter: $f}) YIELD node, score RETURN node.key AS key, score")

# kind 'a' about 1% of the documents, 'b' 9%, 'c' 40%, 'd' 50%; flag true about half.
KINDS = [("a", 0.01), ("b", 0.10), ("c", 0.50), ("d", 1.0)]


def random_kind(rng):
    roll = rng.random()
    return next(kind for kind, bound in KINDS if roll < bound)


def random_doc(rng):
    return {"body": " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 8))),
            "kind": random_kind(rng), "flag": rng.random() < 0.5, "n": rng.randrange(6)}


# (filter, predicate over a document, whether the native route serves it)
FILTERS = [
    ({"kind": "a"}, lambda d: d["kind"] == "a", True),
    ({"kind": ["a", "b"]}, lambda d: d["kind"] in ("a", "b"), True),
    ({"kind": {"EQ": "d"}}, lambda d: d["kind"] == "d", True),
    ({"kind": {"in": ["a", "b", "c", "d"]}}, lambda d: True, True),
    ({"flag": True}, lambda d: d["flag"] is True, True),
    ({"kind": "d", "flag": False}, lambda d: d["kind"] == "d" and not d["flag"], True),
    ({"kind": "c", "n": {"gte": 3}}, lambda d: d["kind"] == "c" and d["n"] >= 3, True),
    ({"kind": {"in": []}}, lambda d: False, True),
    ({"n": {"gte": 3}}, lambda d: d["n"] >= 3, False),
    ({"kind": {"ne": "d"}}, lambda d: d["kind"] != "d", False),
]
QUERIES = ["w1", "w2 w3", '"w4 w5"', "w1*", "absent"]


def node_key(rng):
    return str(uuid.UUID(int=rng.getrandbits(128)))


def expected(docs, query, k, keep):
    ranked = oracle({key: d["body"] for key, d in docs.items()}, query, len(docs))
    return [hit for hit in ranked if keep(docs[hit[0]])][:k]


def assert_same(got, want, context):
    assert [g[0] for g in got] == [w[0] for w in want], context
    for (_, g), (_, w) in zip(got, want):
        assert math.isclose(g, w, rel_tol=1e-12, abs_tol=1e-12), (context, g, w)


def put(client, docs, key, doc):
    client.upsert_node("Doc", key, dict(doc, key=key))
    docs[key] = doc


def build_history(client, rng, first_batch):
    """A first batch committed, the property indexes declared, then three flushes of new,
    re-written and deleted documents (a base and deltas). Returns the live documents."""
    docs = {}
    for _ in range(first_batch):
        put(client, docs, node_key(rng), random_doc(rng))
    client.commit()
    # The types come from the committed documents: Utf8 for kind, Bool for flag.
    client.cypher(KIND_INDEX)
    client.cypher(FLAG_INDEX)
    for round_ in range(3):
        for _ in range(150):
            put(client, docs, node_key(rng), random_doc(rng))
        for key in rng.sample(sorted(docs), 25):
            put(client, docs, key, random_doc(rng))
        for key in rng.sample(sorted(docs), 10):
            client.tombstone_node("Doc", key)
            del docs[key]
        client.commit()
        client.flush()
    return docs


def run_searches(uri, cases):
    """Runs (query, k, filter) cases on a fresh client; returns (hits, events) per case."""
    steps = [("cypher", CALL, {"q": q, "k": k, "f": f}) for q, k, f in cases]
    return [([(r["key"], r["score"]) for r in result.rows()], events)
            for result, events in probe.cypher_profile_events(uri, steps, EVENTS)]


@pytest.mark.parametrize("seed", [93, 94])
def test_filtered_searches_take_the_native_route_and_equal_the_oracle(tmp_path, seed):
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=native"
    client = Client(uri)
    client.cypher(TEXT_INDEX)
    docs = build_history(client, rng, 40)
    # Unflushed writes the index reconciles: nodes of another label, and documents written and
    # deleted again before any flush. The search excludes them, and the index still answers.
    for _ in range(5):
        client.upsert_node("Note", node_key(rng), {"body": "w1 w2 w3", "kind": "a", "flag": True})
    brief = [node_key(rng) for _ in range(3)]
    for key in brief:
        put(client, docs, key, random_doc(rng))
    client.commit()
    for key in brief:
        client.tombstone_node("Doc", key)
        del docs[key]
    client.commit()
    del client

    cases = [(q, k, f) for q in QUERIES for k in (1, 10, 100) for f, _, _ in FILTERS]
    for (query, k, filter_), (got, events) in zip(cases, run_searches(uri, cases)):
        keep = next(p for f, p, _ in FILTERS if f == filter_)
        native = next(n for f, _, n in FILTERS if f == filter_)
        context = (query, k, filter_)
        assert_same(got, expected(docs, query, k, keep), context)
        if query == "absent":
            continue
        if native:
            assert events[NATIVE] >= 1 and events[NATIVE_DECLINED] == 0, (context, events)
            assert events[PLAIN] == 0, (context, events)
        else:
            assert events[NATIVE] == 0 and events[PLAIN] >= 1, (context, events)


def test_a_property_without_postings_and_an_unflushed_node_still_give_the_oracle(tmp_path):
    rng = random.Random(7)
    uri = f"file://{tmp_path}?ns=native"
    client = Client(uri)
    client.cypher(TEXT_INDEX)
    docs = build_history(client, rng, 40)
    for key, doc in docs.items():
        doc["tag"] = rng.choice(["x", "y"])
    client.cypher("UNWIND $rows AS r MATCH (d:Doc {key: r.key}) SET d.tag = r.tag",
                  {"rows": [{"key": key, "tag": d["tag"]} for key, d in docs.items()]})
    client.commit()
    client.flush()
    del client

    # `tag` is a string but has no index: the segments hold no postings for it, so the native
    # route declines before any hit is checked and the plain route answers.
    cases = [("w1", 10, {"tag": "x"}), ("w2 w3", 10, {"tag": "y", "kind": "c"})]
    for (query, k, filter_), (got, events) in zip(cases, run_searches(uri, cases)):
        keep = (lambda d, f=filter_: all(d[p] == v for p, v in f.items()))
        assert_same(got, expected(docs, query, k, keep), filter_)
        assert (events[NATIVE], events[NATIVE_DECLINED], events[PLAIN]) == (0, 1, 1), events

    # Unflushed deletes of indexed documents: the index still holds their versions, so neither
    # route may answer, and the exact scan does.
    client = Client(uri)
    for key in rng.sample(sorted(docs), 6):
        client.tombstone_node("Doc", key)
        del docs[key]
    client.commit()
    del client
    cases = [("w1", 10, {"kind": "d"}), ("w2", 10, {"flag": False, "kind": ["b", "c"]})]
    for (query, k, filter_), (got, events) in zip(cases, run_searches(uri, cases)):
        keep = (lambda d, f=filter_: all(
            d[p] in v if isinstance(v, list) else d[p] == v for p, v in f.items()))
        assert_same(got, expected(docs, query, k, keep), filter_)
        assert (events[NATIVE], events[NATIVE_DECLINED]) == (0, 1), events
        assert (events[PLAIN], events[PLAIN_DECLINED]) == (0, 1), events

    # A live node of the label in the memtable: neither route may answer; the exact scan does.
    client = Client(uri)
    key = node_key(rng)
    put(client, docs, key, {"body": "w1 w1 w1", "kind": "a", "flag": True, "n": 1, "tag": "x"})
    client.commit()
    del client
    cases = [("w1", 10, {"kind": "a"}), ("w1", 5, {"flag": True})]
    for (query, k, filter_), (got, events) in zip(cases, run_searches(uri, cases)):
        keep = (lambda d, f=filter_: all(d[p] == v for p, v in f.items()))
        assert_same(got, expected(docs, query, k, keep), filter_)
        assert key in [g[0] for g in got]
        assert (events[NATIVE], events[NATIVE_DECLINED]) == (0, 1), events
        assert (events[PLAIN], events[PLAIN_DECLINED]) == (0, 1), events


def test_a_property_index_declared_after_the_text_index_keeps_answers_exact(tmp_path):
    """The text index's segments were written without postings for `kind`. Declaring the
    property index changes the index's catalog identity, so those segments are no longer
    trusted: filtered and unfiltered searches answer exactly (never from segments that would
    miss the filter) until the index is written again, and equal the oracle throughout."""
    rng = random.Random(12)
    uri = f"file://{tmp_path}?ns=late"
    client = Client(uri)
    client.cypher(TEXT_INDEX)
    docs = {}
    for round_ in range(2):
        for _ in range(120):
            put(client, docs, node_key(rng), random_doc(rng))
        client.commit()
        client.flush()
    client.cypher(KIND_INDEX)
    cases = [("w1", 10, {"kind": "b"}), ("w2 w3", 5, {"kind": ["a", "c"]}),
             ("w4", 10, {"flag": True})]

    def check(stage):
        for (query, k, filter_), (got, events) in zip(cases, run_searches(uri, cases)):
            keep = (lambda d, f=filter_: all(
                d[p] in v if isinstance(v, list) else d[p] == v for p, v in f.items()))
            assert_same(got, expected(docs, query, k, keep), (stage, filter_))
            if stage == "declared":
                assert events[NATIVE] == 0, (stage, filter_, events)

    del client
    check("declared")
    client = Client(uri)
    for _ in range(60):
        put(client, docs, node_key(rng), random_doc(rng))
    client.commit()
    client.flush()
    del client
    check("flushed")
    client = Client(uri)
    client.compact()
    del client
    check("compacted")


def test_the_sparse_leg_of_a_filtered_hybrid_search_takes_the_native_route(tmp_path):
    rng = random.Random(31)
    uri = f"file://{tmp_path}?ns=hybrid"
    client = Client(uri)
    client.cypher(TEXT_INDEX)
    docs = build_history(client, rng, 40)
    del client
    hybrid = ("CALL search.hybrid({label: 'Doc', query_text: $q, text_property: 'body', k: $k, "
              "filter: $f}) YIELD node, score RETURN node.key AS key, score")
    cases = [("w1", 5, {"kind": "b"}), ("w2 w3", 10, {"flag": True, "kind": ["c", "d"]})]
    steps = [("cypher", hybrid, {"q": q, "k": k, "f": f}) for q, k, f in cases]
    for (query, k, filter_), (result, events) in zip(
            cases, probe.cypher_profile_events(uri, steps, EVENTS)):
        keep = (lambda d, f=filter_: all(
            d[p] in v if isinstance(v, list) else d[p] == v for p, v in f.items()))
        # Reciprocal-rank fusion of the sparse leg alone: position i scores 1 / (i + 61).
        want = [(key, 1.0 / (i + 61.0))
                for i, (key, _) in enumerate(expected(docs, query, 8 * k, keep))][:k]
        got = [(r["key"], r["score"]) for r in result.rows()]
        assert_same(got, want, filter_)
        assert events[NATIVE] >= 1 and events[PLAIN] == 0, events
