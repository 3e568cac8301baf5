"""search.bm25 over a namespace whose full-text index is an older writer's version 2 body
("ZELKFT02": one serialised inverted index, read whole): the body answers the query with the
exact BM25 scores, and a damaged body declines to the exact scan, which still answers exactly.

Nothing in this build writes version 2 bodies, so the test probe encodes one from the documents
and the test lays it down as the index's only table, with its build record, in a manifest version
published by hand while no client is open."""

import math
import random
import struct
import uuid

import pytest

from test_compaction_search import add_legacy_table, forget_search_flush, publish_by_hand, tables
from test_full_text_index_search import oracle
from test_search_flush import DOCS_INDEX, node_id
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

ANSWER = "FullTextSearch.index_answer"
DECLINED = "FullTextSearch.index_declined"
QUERIES = ["w1", "w2 w3", '"w4 w5"', "w1*", "w7 w2*", "absent", '"w3 w3"']


def namespace_with_docs(tmp_path, count=120, seed=86):
    """Doc nodes over three flushes; returns the uri, the namespace root and the bodies by id."""
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    client = Client(uri)
    client.cypher(DOCS_INDEX)
    rng = random.Random(seed)
    bodies = {}
    for round_ in range(3):
        for i in range(round_ * 40, round_ * 40 + count // 3):
            body = " ".join(f"w{rng.randrange(12)}" for _ in range(rng.randint(1, 8)))
            client.upsert_node("Doc", node_id(i), {"body": body})
            bodies[node_id(i)] = body
        client.commit()
        client.flush()
    del client
    return uri, root, bodies


def place_body(root, data, bodies):
    """Replaces the index's flushed segments with one legacy table holding `data`."""
    def edit(manifest):
        forget_search_flush(manifest)
        max_lsn = max(t["max_lsn"] for t in tables(manifest, "Nodes"))
        table_id = add_legacy_table(root, manifest, max_lsn)
        table = next(t for t in manifest["ssts"] if t["id"] == table_id)
        (root / table["path"]).write_bytes(data)
        table["size_bytes"] = len(data)
        table["row_count"] = len(bodies)
        table["kind_specific"].update(doc_count=len(bodies))
    publish_by_hand(root, edit)


def search_steps(queries, k=10):
    return [("cypher", "CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, "
             "k: $k}) YIELD node, score RETURN node, score", {"q": q, "k": k}) for q in queries]


def check_exact(bodies, query, result, k=10):
    want = oracle(bodies, query, len(bodies))
    got = [(r["node"]["id"], r["score"]) for r in result.rows()]
    assert len(got) == min(k, len(want)), query
    scores = dict(want)
    for (key, score), (_, best) in zip(got, want):
        assert math.isclose(score, scores[key], rel_tol=1e-12), (query, key)
        assert math.isclose(score, best, rel_tol=1e-12), query


def test_a_version_2_body_answers_bm25_searches_like_the_oracle(tmp_path):
    uri, root, bodies = namespace_with_docs(tmp_path)
    # Documents in an order other than their ids: the body keeps its own ordinals.
    documents = sorted(bodies.items(), key=lambda d: uuid.UUID(d[0]).bytes[::-1])
    data = probe.text_index_body_bytes(documents)
    assert data[:8] == b"ZELKFT02"
    place_body(root, data, bodies)
    steps = search_steps(QUERIES) + search_steps(["w1 w2"], k=1000)
    out = probe.cypher_profile_events(uri, steps, [ANSWER, DECLINED])
    for (result, events), (_, _, params) in zip(out, steps):
        assert (events[ANSWER], events[DECLINED]) == (1, 0), params
        check_exact(bodies, params["q"], result, params["k"])


def damaged_bodies(data, documents):
    """(name, bytes) of bodies that must not be read: cut short, with a trailing byte, with a
    foreign magic, with a posting naming the ordinal one past the last document, and with the
    first term's two first postings swapped."""
    n = len(documents)
    terms_at = 8 + 4 + 8 + 8 + 16 * n + 8 + 4 * n
    term_length = struct.unpack_from("<Q", data, terms_at + 8)[0]
    first_posting = terms_at + 8 + 8 + term_length + 8

    def patched(offset, value):
        out = bytearray(data)
        struct.pack_into("<I", out, offset, value)
        return bytes(out)

    positions = struct.unpack_from("<Q", data, first_posting + 8)[0]
    second_posting = first_posting + 16 + 4 * positions
    first_doc = struct.unpack_from("<I", data, first_posting)[0]
    second_doc = struct.unpack_from("<I", data, second_posting)[0]
    swapped = bytearray(patched(first_posting, second_doc))
    struct.pack_into("<I", swapped, second_posting, first_doc)
    return {
        "cut short": data[:-1],
        "trailing byte": data + b"\x00",
        "foreign magic": b"ZELKFT09" + data[8:],
        "ordinal at the node count": patched(first_posting, n),
        "unsorted posting list": bytes(swapped),
    }


DAMAGES = ["cut short", "trailing byte", "foreign magic", "ordinal at the node count",
           "unsorted posting list"]


@pytest.mark.parametrize("name", DAMAGES)
def test_a_damaged_version_2_body_declines_to_the_exact_scan(tmp_path, name):
    uri, root, bodies = namespace_with_docs(tmp_path, count=60, seed=DAMAGES.index(name))
    documents = sorted(bodies.items())
    # The first term in byte order is in many documents, so its list has two postings.
    data = probe.text_index_body_bytes(documents)
    place_body(root, damaged_bodies(data, documents)[name], bodies)
    steps = search_steps(QUERIES)
    out = probe.cypher_profile_events(uri, steps, [ANSWER, DECLINED])
    for (result, events), query in zip(out, QUERIES):
        assert (events[ANSWER], events[DECLINED]) == (0, 1), (name, query)
        check_exact(bodies, query, result)
