"""A search index's state object is checked against the manifest whenever its bytes are read,
though bytes equal to ones that passed are not decoded again: a state object damaged after a
sound read is still refused (the query reads the nodes instead, with the same answers, and counts
a fallback), a repaired one serves again, and the new state generation a flush writes is the one
searched, by the text and the vector index."""

import json
import random
import uuid
import zlib

import pytest

from zelkra import Client

from test_full_text_index_search import INDEX, WORDS, bm25, oracle, write

VECTOR_INDEX = "CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC euclidean DIMENSION 3"
VECTOR = ("CALL search.vector({label: 'Doc', property: 'embedding', query: $q, k: 5, "
          "metric: 'euclidean'}) "
          "YIELD node, score RETURN node.key AS key, score")
QUERY_VECTOR = [0.3, 0.6, 0.2]


def vector_oracle(vectors, k=5):
    """The k nearest by euclidean distance, ties by NodeId bytes."""
    dist = {n: sum((a - b) ** 2 for a, b in zip(v, QUERY_VECTOR)) ** 0.5
            for n, v in vectors.items()}
    return sorted(dist, key=lambda n: (dist[n], uuid.UUID(n).bytes))[:k]


def vector_keys(client):
    return [r["key"] for r in client.cypher(VECTOR, {"q": QUERY_VECTOR}).rows()]


def write_docs(client, docs, vectors, rng, count):
    for _ in range(count):
        node = str(uuid.UUID(int=rng.getrandbits(128)))
        body = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 8)))
        vector = [rng.uniform(0.0, 1.0) for _ in range(3)]
        client.upsert_node("Doc", node, {"body": body, "key": node, "embedding": vector})
        docs[node] = body
        vectors[node] = vector
    client.commit()
    client.flush()


def state_object(root, index):
    """The path of the index's current state object, from the newest manifest."""
    body = json.loads(sorted((root / "manifest").glob("v*.json"))[-1].read_text())
    state = [s for s in body["search_lsm"] if s["index_name"] == index][0]
    wanted = state["compat_barrier_sst_id"]
    return root / [t["path"] for t in body["ssts"] if t["id"] == wanted][0]


def flip_payload(data):
    """The object with a byte of its JSON payload changed: magic, lengths and size stay, the
    checksum no longer matches."""
    damaged = bytearray(data)
    damaged[len(damaged) // 2] ^= 0x01
    return bytes(damaged)


def swap_digits(data):
    """The object with its payload's checksum recomputed over a payload in which two differing
    digits of the JSON swapped places: it decodes, to a state unlike the manifest's."""
    size = int.from_bytes(data[-12:-4], "little")
    payload = bytearray(data[8:8 + size])
    digits = [i for i in range(10, len(payload)) if chr(payload[i]).isdigit()]
    first = digits[0]
    second = next(i for i in digits if payload[i] != payload[first])
    payload[first], payload[second] = payload[second], payload[first]
    crc = zlib.crc32(bytes(payload)).to_bytes(4, "little")
    return data[:8] + bytes(payload) + data[8 + size:-4] + crc


@pytest.fixture
def indexed(tmp_path):
    uri, root = f"file://{tmp_path}?ns=st", tmp_path / "st"
    client = Client(uri)
    client.cypher(INDEX)
    client.cypher(VECTOR_INDEX)
    docs, vectors, rng = {}, {}, random.Random(11)
    write_docs(client, docs, vectors, rng, 120)
    write_docs(client, docs, vectors, rng, 40)  # a base and a delta
    return uri, root, client, docs, vectors, rng


def text_answers(client, query="w1 w2"):
    return bm25(client, query, 10)


def assert_same_hits(got, want):
    assert [g[0] for g in got] == [w[0] for w in want]
    assert [g[1] for g in got] == [pytest.approx(w[1], rel=1e-12) for w in want]


# A client reads the state object once into its object cache; a new client in the same process
# reads the object's bytes again, after the sound bytes were checked by the first.
@pytest.mark.parametrize("damage", [flip_payload, swap_digits])
def test_a_state_object_damaged_between_queries_is_refused(indexed, damage):
    uri, root, client, docs, _, _ = indexed
    sound = text_answers(client)
    assert [h[0] for h in sound] == [h[0] for h in oracle(docs, "w1 w2", 10)]
    assert client.cache_stats().search_fallbacks == 0
    path = state_object(root, "docs")
    original = path.read_bytes()
    path.write_bytes(damage(original))
    for round_ in range(2):
        damaged = Client(uri)
        assert_same_hits(text_answers(damaged), sound)
        assert damaged.cache_stats().search_fallbacks == 1, round_
    path.write_bytes(original)
    repaired = Client(uri)
    assert text_answers(repaired) == sound
    assert repaired.cache_stats().search_fallbacks == 0


def test_a_new_state_generation_is_searched(indexed, monkeypatch):
    uri, root, client, docs, vectors, rng = indexed
    # The exact scan fails: only the index can answer the text queries.
    monkeypatch.setenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", "1")
    paths = {index: state_object(root, index) for index in ("docs", "emb")}
    for round_ in range(3):
        for query in ("w1", "w2 w3", '"w4 w5"', "fox"):
            got = bm25(client, query, 10)
            want = oracle(docs, query, 10)
            assert [g[0] for g in got] == [w[0] for w in want], (round_, query)
            assert [g[1] for g in got] == [pytest.approx(w[1], rel=1e-12) for w in want]
        assert vector_keys(client) == vector_oracle(vectors), round_
        write_docs(client, docs, vectors, rng, 30)
        for index, path in paths.items():
            assert state_object(root, index) != path  # the flush wrote a new generation
        paths = {index: state_object(root, index) for index in paths}
    assert client.cache_stats().search_fallbacks == 0
