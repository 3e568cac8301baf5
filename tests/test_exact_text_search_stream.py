"""The exact full-text search behind CALL search.bm25 without a text index reads its label twice.
Over node tables of disjoint key ranges with nothing in the memtable it streams them one table
at a time, reading only the text properties and those the filter names; otherwise it reads the
merged label scan. Both roads give the same answers, equal to an independent BM25 over the live
documents of the label, on tables that also hold nodes of other labels."""

import math
import random
import uuid

import pytest

from test_full_text_index_search import oracle
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

STREAMED = "LabelScan.streamed"
WORDS = [f"w{i}" for i in range(15)]
SEARCHES = [
    # (query, k, filter or None, predicate over a document)
    ("w1", 10, None, lambda d: True),
    ("w2 w3", 100, None, lambda d: True),
    ('"w4 w5" w6*', 10, None, lambda d: True),
    ("w1 w7", 10, {"kind": "a"}, lambda d: d.get("kind") == "a"),
    ("w2", None, {"kind": ["a", "b"], "n": {"lt": 4}},
     lambda d: d.get("kind") in ("a", "b") and d.get("n", 99) < 4),
    ("w3*", None, {"flag": True}, lambda d: d.get("flag") is True),
]


def call(filter_, k):
    options = "label: 'Doc', text_property: 'body', query: $q"
    if k is not None:
        options += ", k: $k"
    if filter_ is not None:
        options += ", filter: $f"
    return f"CALL search.bm25({{{options}}}) YIELD node, score RETURN node.key AS key, score"


def steps():
    return [("cypher", call(f, k), {"q": q, "k": k, "f": f}) for q, k, f, _ in SEARCHES]


def expected(docs, query, k, keep):
    ranked = oracle({key: d["body"] for key, d in docs.items()}, query, len(docs))
    kept = [hit for hit in ranked if keep(docs[hit[0]])]
    return kept if k is None else kept[:k]


def random_doc(rng):
    doc = {"body": " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 9)))}
    if rng.random() < 0.9:
        doc["kind"] = rng.choice("abcd")
    if rng.random() < 0.9:
        doc["flag"] = rng.random() < 0.5
    doc["n"] = rng.randrange(8)
    return doc


def write_block(client, rng, docs, first, count):
    """Nodes with ids first + 1 .. first + count, ascending: mostly Doc, some Other only, some
    both."""
    for i in range(first, first + count):
        key = str(uuid.UUID(int=i + 1))
        doc = random_doc(rng)
        roll = rng.random()
        client.upsert_node("Other" if roll < 0.2 else "Doc", key, dict(doc, key=key))
        if roll >= 0.2:
            docs[key] = doc
        if roll > 0.9:
            client.cypher("MATCH (n:Doc {key: $key}) SET n:Other", {"key": key})


def searched(uri):
    out = []
    for result, events in probe.cypher_profile_events(uri, steps(), [STREAMED]):
        out.append(([(r["key"], r["score"]) for r in result.rows()], events[STREAMED]))
    return out


def check(docs, found):
    for (query, k, filter_, keep), (got, _) in zip(SEARCHES, found):
        want = expected(docs, query, k, keep)
        assert [g[0] for g in got] == [w[0] for w in want], (query, filter_)
        for (_, g), (_, w) in zip(got, want):
            assert math.isclose(g, w, rel_tol=1e-12, abs_tol=1e-12), (query, filter_)


def test_streamed_and_merged_roads_give_the_same_answers(tmp_path):
    rng = random.Random(111)
    uri = f"file://{tmp_path}?ns=stream"
    client = Client(uri)
    docs = {}
    # Three flushes of ascending id blocks: three node tables of disjoint key ranges.
    for block in range(3):
        write_block(client, rng, docs, block * 200, 200)
        client.commit()
        client.flush()
    del client
    streamed = searched(uri)
    check(docs, streamed)
    assert all(count == 2 for _, count in streamed), streamed  # both passes streamed

    # One node of another label in the memtable: the merged road, with the same answers.
    client = Client(uri)
    client.cypher("CREATE (:Unrelated {x: 1})")
    client.commit()
    del client
    merged = searched(uri)
    assert all(count == 0 for _, count in merged), merged
    assert [hits for hits, _ in merged] == [hits for hits, _ in streamed]

    # Re-written documents flushed into a table that overlaps the older ones: merged as well.
    client = Client(uri)
    for key in rng.sample(sorted(docs), 40):
        docs[key] = random_doc(rng)
        client.cypher("MATCH (n:Doc {key: $key}) SET n = $p", {"p": dict(docs[key], key=key),
                                                                "key": key})
    client.commit()
    client.flush()
    del client
    found = searched(uri)
    check(docs, found)
    assert all(count == 0 for _, count in found), found


def test_a_single_flushed_table_with_other_labels_streams(tmp_path):
    rng = random.Random(5)
    uri = f"file://{tmp_path}?ns=stream"
    client = Client(uri)
    docs = {}
    write_block(client, rng, docs, 0, 300)
    client.commit()
    client.flush()
    del client
    found = searched(uri)
    check(docs, found)
    assert all(count == 2 for _, count in found), found
