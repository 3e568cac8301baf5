"""A batched node lookup (the hits of search.bm25 and search.vector, Cypher's reads of the nodes
an index or a hop finds) asks each node table only for the pending ids within the table's key
range (ZELKRA_BATCH_LOOKUP_TABLE_RANGE, profile event Snapshot::batch_lookup_nodes.table_range).
The store: four flushes of rising id ranges, each after the first rewriting and deleting ids of
earlier ones (so that a later table's range spans the earlier ones), and a memtable of rewrites,
deletes and new ids over them. The same history is built once per road, so that each road reads
its tables cold; every answer equals the other road's, and search.bm25's scores equal an
independent BM25 over the live documents."""

import math
import random
import uuid

import pytest

from zelkra import Client

from test_full_text_index_search import CALL, INDEX, WORDS, oracle

probe = pytest.importorskip("zelkra._conversion_probe")

SWITCH = "ZELKRA_BATCH_LOOKUP_TABLE_RANGE"
RANGED = "Snapshot::batch_lookup_nodes.table_range"
DIM = 4
VECTOR_CALL = ("CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: $k}) "
               "YIELD node, score RETURN node.key AS key, node.body AS body, score")


def flush_id(rng, flush):
    """An id of flush `flush` (0 to 3 flushed, 4 the memtable): its top byte rises by flush."""
    return str(uuid.UUID(int=(0x10 + 0x20 * flush) << 120 | rng.getrandbits(120)))


def body(rng, longest):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, longest)))


def build(root, seed, memtable):
    """The history of `seed` under `root`; returns its uri and the live documents by id. The
    nodes edges touch are never deleted; with `memtable`, the last changes stay unflushed."""
    uri = f"file://{root}?ns=hits"
    rng = random.Random(seed)
    client = Client(uri)
    client.cypher(INDEX)
    client.cypher("CREATE INDEX FOR (n:Doc) ON (n.key)")
    docs, kept = {}, set()

    def write(node, text):
        emb = [rng.uniform(-1.0, 1.0) for _ in range(DIM)]
        client.upsert_node("Doc", node, {"body": text, "key": node, "emb": emb,
                                         "r": rng.randrange(10)})
        docs[node] = text

    def changes(count_new, flush, rewrites, deletes):
        earlier = sorted(docs)
        for _ in range(count_new):
            write(flush_id(rng, flush), body(rng, 9))
        for node in rng.sample(earlier, min(rewrites, len(earlier))):
            write(node, body(rng, 4))
        candidates = sorted(set(earlier) - kept)
        for node in rng.sample(candidates, min(deletes, len(candidates))):
            client.tombstone_node("Doc", node)
            del docs[node]
        nodes = sorted(docs)
        for _ in range(20):
            a, b = rng.choice(nodes), rng.choice(nodes)
            client.upsert_edge("R", a, b, {"w": rng.randrange(5)})
            kept.update((a, b))
        client.commit()

    for flush in range(4):
        changes(150, flush, 0 if flush == 0 else 40, 0 if flush == 0 else 20)
        client.flush()
    if memtable:
        changes(30, 4, 25, 15)
    del client
    return uri, docs


def cypher_queries(rng, docs):
    """Point reads by key (live, deleted and never written ids) and hops to their far nodes."""
    live = sorted(docs)
    out = []
    for _ in range(4):
        keys = rng.sample(live, 40) + [flush_id(rng, rng.randrange(5)) for _ in range(5)]
        out.append(("MATCH (n:Doc) WHERE n.key IN $keys RETURN n.key AS key, n.body AS body",
                    {"keys": keys}))
    out.append(("MATCH (a:Doc)-[r:R]->(b) RETURN a.key AS a, b.key AS b, b.body AS body, r.w AS w",
                None))
    out.append(("MATCH (a:Doc)-[:R]->(b:Doc) WHERE b.body CONTAINS 'w1' RETURN a.body AS a, b AS b",
                None))
    return out


def search_queries(rng):
    out = []
    for query in ["w1", "w2 w3", '"w4 w5"', "w1*", "fox w2*", "absent"]:
        for k in (10, 500):
            out.append((CALL, {"q": query, "k": k}))
    for _ in range(3):
        q = [rng.uniform(-1.0, 1.0) for _ in range(DIM)]
        for k in (10, 300):
            out.append((VECTOR_CALL, {"q": q, "k": k}))
    return out


def run_road(uri, steps, switch, monkeypatch):
    """Each step's rows, in their order (a MATCH's sorted), and ranged-table events on the
    `switch` road, in a client of the probe module, whose profile registry counts the events."""
    monkeypatch.setenv(SWITCH, switch)
    out = probe.cypher_profile_events(uri, [("cypher", q, p) for q, p in steps], [RANGED])
    answers = []
    for (query, _), (result, _) in zip(steps, out):
        rows = [list(row.values()) for row in result.rows()]
        answers.append(sorted(rows, key=repr) if query.startswith("MATCH") else rows)
    return answers, [events[RANGED] for _, events in out]


@pytest.mark.parametrize("seed,memtable", [(3, False), (8, True), (21, True)])
def test_batched_lookups_answer_as_with_every_table_asked(tmp_path, monkeypatch, seed, memtable):
    roads = {}
    for switch in ("1", "0"):
        uri, docs = build(tmp_path / switch, seed, memtable)
        rng = random.Random(seed * 5)
        steps = search_queries(rng) + cypher_queries(rng, docs)
        roads[switch] = run_road(uri, steps, switch, monkeypatch)
    (on, on_events), (off, off_events) = roads["1"], roads["0"]
    for (query, params), got, want in zip(steps, on, off):
        assert got == want, (query, params)
    assert sum(on_events) > 0
    assert sum(off_events) == 0
    # The bm25 hits are the live documents' BM25 ranking, with its scores.
    for (query, params), rows in zip(steps, on):
        if query != CALL:
            continue
        want = oracle(docs, params["q"], params["k"])
        assert [key for key, _ in rows] == [node for node, _ in want], params
        for (_, got), (_, score) in zip(rows, want):
            assert math.isclose(got, score, rel_tol=1e-9, abs_tol=1e-12), params
