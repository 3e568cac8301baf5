"""A client keeps what its full-text queries opened: the index's state object in its
object-bytes cache and the opened segments in its search-segment cache. A warm repeat answers as
the first query did without reading the segments again, and writes, flushes and compaction are
seen at once: every answer equals an independent BM25 over the live documents. The exact scan is
made to fail (a document limit of one byte) so that only the index can answer."""

import os
import random
import uuid

import pytest

from zelkra import Client

from test_full_text_index_search import INDEX, WORDS, bm25, oracle, require_procedure, write

QUERIES = ["w1", "w2 w3", '"w4 w5"', "w1*", "fox w2*", "absent"]


def assert_answers(client, docs):
    for query in QUERIES:
        for k in (1, 10, 100):
            got = bm25(client, query, k)
            want = oracle(docs, query, k)
            assert [g[0] for g in got] == [w[0] for w in want], (query, k)
            assert [g[1] for g in got] == [pytest.approx(w[1], rel=1e-12) for w in want]


def write_some(client, docs, rng, count):
    for _ in range(count):
        node = str(uuid.UUID(int=rng.getrandbits(128)))
        write(client, docs, node, " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 9))))


def text_segment_files(root):
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                if f.read(8) == b"ZELKFT04":
                    yield path


@pytest.fixture
def indexed(tmp_path, monkeypatch):
    client = Client(f"file://{tmp_path}?ns=fts")
    client.cypher(INDEX)
    docs = {}
    rng = random.Random(7)
    for _ in range(3):  # a base and two deltas
        write_some(client, docs, rng, 80)
        client.commit()
        client.flush()
    require_procedure(client)
    monkeypatch.setenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", "1")
    return tmp_path, client, docs, rng


@pytest.mark.parametrize("memo, looked_up", [("0", True), ("1", False)])
def test_a_warm_repeat_is_served_from_the_clients_caches(indexed, monkeypatch, memo, looked_up):
    root, client, docs, _ = indexed
    monkeypatch.setenv("ZELKRA_TEXT_INDEX_MEMO", memo)
    first = bm25(client, "w1 w2", 10)
    assert first
    before = client.cache_stats()
    assert bm25(client, "w1 w2", 10) == first
    after = client.cache_stats()
    # Nothing new was fetched. Without the memo of prepared indexes the state object came from
    # the object-bytes cache; with it the repeat reuses the state its first run checked.
    assert (after.hits > before.hits, after.misses, after.search_fallbacks) == (
        looked_up, before.misses, 0), (before, after)
    # The opened segments and their pages are kept: even with the segment objects gone the
    # warm repeat answers from them, where an opening would have to fall back.
    removed = list(text_segment_files(root))
    assert len(removed) == 3
    for path in removed:
        os.remove(path)
    assert bm25(client, "w1 w2", 10) == first
    assert client.cache_stats().search_fallbacks == 0
    with pytest.raises(Exception, match="ZELKRA_BM25_MAX_DOCUMENT_BYTES"):
        bm25(Client(f"file://{root}?ns=fts"), "w1 w2", 10)


def test_answers_follow_writes_flushes_and_compaction_in_one_client(indexed):
    _, client, docs, rng = indexed
    assert_answers(client, docs)
    # Re-written and deleted documents, then a new delta: kept segments of the old state
    # must not answer for the new one.
    for node in rng.sample(sorted(docs), 20):
        write(client, docs, node, "fox " * rng.randint(1, 3) + rng.choice(WORDS))
    for node in rng.sample(sorted(docs), 10):
        client.tombstone_node("Doc", node)
        del docs[node]
    write_some(client, docs, rng, 30)
    client.commit()
    client.flush()
    assert_answers(client, docs)
    report = client.compact()
    assert report["applied"], report
    assert_answers(client, docs)
    write_some(client, docs, rng, 15)
    client.commit()
    client.flush()
    assert_answers(client, docs)
