"""search.bm25's column road builds each hit node with its identity and the projected properties
alone, straight from the record the node caches keep, where the query reads the yielded node only
through `node.k` properties, id() and elementId().

Through Client.cypher on random documents of several property kinds (some absent, some with a
second label), in the memtable, flushed, under deltas with deleted and rewritten documents,
compacted and after a reopen: every shape answers as with ZELKRA_SEARCH_HIT_PROPERTIES=0 and as
the row road (ZELKRA_CALL_COLUMNS=0), switched between statements of one client; the ranking
equals the brute-force BM25; shapes that read the node whole or its labels still see them. The
road counts one event per call it answers, none where it does not apply or is off."""

import os
import random
import uuid

import pytest
from test_search_procedures import assert_same_hits, bm25, tokens

from zelkra import Client

SWITCH = "ZELKRA_SEARCH_HIT_PROPERTIES"
EVENT = "SearchHits.properties"
# The winner probe's held version pages, switched off with the road.
PAGES = "ZELKRA_SEARCH_VERSION_PAGES_HELD"
PAGES_EVENT = "SearchVersionTable.held_page"
WORDS = ["alpha", "beta", "gamma", "delta", "omega", "sigma", "tau", "rare"]
CALL = "CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: 7})"

# (name, query, whether the road answers); the shapes returning `i` and `score` get the oracle.
SHAPES = [
    ("properties", CALL + " YIELD node, score RETURN node.i AS i, node.f AS f, node.s AS s, "
     "node.b AS b, node.l AS l, score", True),
    ("absent properties", CALL + " YIELD node, score RETURN node.i AS i, node.maybe AS m, "
     "node.nothing AS n, score", True),
    ("identity", CALL + " YIELD node, score RETURN node.i AS i, id(node) AS id, "
     "elementId(node) AS e, score", True),
    ("renamed twice", CALL + " YIELD node AS a, node AS b, score RETURN a.i AS i, b.s AS s, "
     "score", True),
    ("where on a property", CALL + " YIELD node, score WITH node.i AS i, node.f AS f, "
     "node.b AS b WHERE b RETURN i, f", True),
    ("expression", CALL + " YIELD node, score RETURN node.i * 2 + coalesce(node.maybe, 0) AS j",
     True),
    ("order by limit", CALL + " YIELD node, score RETURN node.i AS i, score "
     "ORDER BY node.s DESC, i LIMIT 3", True),
    ("grouped", CALL + " YIELD node, score RETURN node.b AS b, count(*) AS c, "
     "collect(node.i) AS every", True),
    ("whole node", CALL + " YIELD node, score RETURN node, score", False),
    ("labels", CALL + " YIELD node, score RETURN node.i AS i, labels(node) AS labels, score",
     False),
    ("label test", CALL + " YIELD node, score WITH node.i AS i, node:Extra AS x, score "
     "WHERE x RETURN i, score", False),
    ("through a WITH", CALL + " YIELD node, score WITH node, score WHERE node.b "
     "RETURN node.i AS i, score", True),
    ("matched by a label", CALL + " YIELD node, score MATCH (node:Extra) "
     "RETURN node.i AS i, score", False),
    ("keys", CALL + " YIELD node, score RETURN node.i AS i, keys(node) AS k, score", False),
    ("passed on", CALL + " YIELD node AS a, score WITH a, score, a AS b "
     "RETURN a.i AS i, b.s AS s, score", False),
    ("score alone", CALL + " YIELD score RETURN score", False),
]


def random_docs(rng, count, first):
    docs = {}
    for i in range(first, first + count):
        props = {"i": i, "f": rng.uniform(-5, 5), "s": rng.choice(["x", "y", "zz"]),
                 "b": rng.random() < 0.5, "l": [rng.randint(0, 9) for _ in range(rng.randint(0, 3))],
                 "body": " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 8)))}
        if rng.random() < 0.4:
            props["maybe"] = rng.randint(1, 100)
        docs[str(uuid.UUID(int=rng.getrandbits(128)))] = props
    return docs


def answers(client, text, params, monkeypatch):
    """The rows with the roads, without them, and from the row road."""
    got = client.cypher(text, params).rows()
    monkeypatch.setenv(SWITCH, "0")
    monkeypatch.setenv(PAGES, "0")
    plain = client.cypher(text, params).rows()
    monkeypatch.delenv(SWITCH)
    monkeypatch.delenv(PAGES)
    monkeypatch.setenv("ZELKRA_CALL_COLUMNS", "0")
    rows = client.cypher(text, params).rows()
    monkeypatch.delenv("ZELKRA_CALL_COLUMNS")
    return got, plain, rows


def check_state(client, nodes, extra, rng, monkeypatch):
    by_i = {p["i"]: (n, p) for n, p in nodes.items()}
    for _ in range(3):
        params = {"q": " ".join(rng.sample(WORDS, 2))}
        docs = {n: (tokens(p["body"]), p) for n, p in nodes.items()}
        want = [(nodes[n]["i"], s) for n, s in bm25(docs, tokens(params["q"]), 7)]
        for name, text, _ in SHAPES:
            got, plain, rows = answers(client, text, params, monkeypatch)
            assert got == plain, name
            assert got == rows, name
            returned = text.split("RETURN")[1]
            if "score" in returned and "i AS i" in text and not any(
                    word in text for word in ("LIMIT", "WHERE", "MATCH")):
                assert_same_hits([(r["i"], r["score"]) for r in got], want, rel=1e-6)
            for row in got:
                if "node" in row:
                    assert row["node"]["properties"] == nodes[row["node"]["id"]], name
                if "labels" in row:
                    node_id = by_i[row["i"]][0]
                    want_labels = ["Doc", "Extra"] if node_id in extra else ["Doc"]
                    assert sorted(row["labels"]) == want_labels, name
                if "m" in row:
                    assert row["m"] == by_i[row["i"]][1].get("maybe"), name
                    assert row["n"] is None, name
                if "id" in row:
                    assert row["id"] == by_i[row["i"]][0], name
                if "k" in row:
                    assert sorted(row["k"]) == sorted(by_i[row["i"]][1]), name
            if name in ("label test", "matched by a label"):
                assert all(by_i[r["i"]][0] in extra for r in got), name


def test_hit_properties_equal_the_plain_reads_and_the_oracle(tmp_path, monkeypatch):
    monkeypatch.delenv(SWITCH, raising=False)
    rng = random.Random(57)
    uri = f"file://{tmp_path}?ns=hits"
    client = Client(uri)
    client.cypher("CREATE FULLTEXT INDEX bodies FOR (n:Doc) ON EACH [n.body]")
    nodes = {}
    extra = set()

    def write(docs):
        nodes.update(docs)
        for node_id, props in docs.items():
            client.upsert_node("Doc", node_id, props)
        client.commit()

    def add_label(count):
        chosen = rng.sample(sorted(set(nodes) - extra), count)
        client.cypher("MATCH (n:Doc) WHERE n.i IN $is SET n:Extra",
                      {"is": [nodes[n]["i"] for n in chosen]})
        extra.update(chosen)

    write(random_docs(rng, 70, 0))
    add_label(15)
    check_state(client, nodes, extra, rng, monkeypatch)  # the memtable
    client.flush()
    check_state(client, nodes, extra, rng, monkeypatch)
    write(random_docs(rng, 30, 70))
    for node_id in rng.sample(sorted(nodes), 10):
        client.tombstone_node("Doc", node_id)
        del nodes[node_id]
        extra.discard(node_id)
    changed = rng.sample(sorted(set(nodes) - extra), 12)
    rewritten = {}
    for n in changed:
        props = dict(nodes[n], body=nodes[n]["body"] + " rare", s="w")
        props.pop("maybe", None)
        rewritten[n] = props
    write(rewritten)
    check_state(client, nodes, extra, rng, monkeypatch)  # the memtable over the tables
    client.flush()
    add_label(5)
    check_state(client, nodes, extra, rng, monkeypatch)
    client.compact()
    check_state(client, nodes, extra, rng, monkeypatch)
    del client
    client = Client(uri)
    check_state(client, nodes, extra, rng, monkeypatch)


def test_hit_properties_are_counted(tmp_path, monkeypatch):
    """The road is taken where it applies: one event per call, none with the switch at 0; the
    winner probes of the hits of one segment (30 documents, one version page) hold its page."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    monkeypatch.delenv(SWITCH, raising=False)
    monkeypatch.delenv(PAGES, raising=False)
    rng = random.Random(58)
    uri = f"file://{tmp_path}?ns=events"
    client = Client(uri)
    client.cypher("CREATE FULLTEXT INDEX bodies FOR (n:Doc) ON EACH [n.body]")
    for node_id, props in random_docs(rng, 30, 0).items():
        client.upsert_node("Doc", node_id, props)
    client.commit()
    client.flush()
    del client
    params = {"q": "alpha beta"}
    steps = [("cypher", text, params) for _, text, _ in SHAPES]
    names = [EVENT, PAGES_EVENT]
    on = probe.cypher_profile_events(uri, steps, names)
    os.environ[SWITCH] = "0"
    os.environ[PAGES] = "0"
    try:
        off = probe.cypher_profile_events(uri, steps, names)
    finally:
        del os.environ[SWITCH]
        del os.environ[PAGES]
    for (name, _, taken), (got, events), (plain, plain_events) in zip(SHAPES, on, off):
        assert got.rows() == plain.rows(), name
        assert events[EVENT] == int(taken), name
        assert plain_events == {EVENT: 0, PAGES_EVENT: 0}, name
    assert sum(events[PAGES_EVENT] for _, events in on) >= len(SHAPES) - 1
