"""A projection, ORDER BY ... LIMIT or aggregation right above search.bm25 (through the Filter of
a WHERE after its YIELD) reads the call's hits as a column of nodes and one of scores.

Through Client.cypher on random text corpora, in the memtable, flushed, under delta segments with
deleted and rewritten documents, compacted, without the index (the exact search) and after a
reopen: every shape answers as the row road (ZELKRA_CALL_COLUMNS=0, switched between statements
of one client, so the cached plans serve both), errors word for word, and the plain ranking
equals the brute-force BM25. The road counts an event when it answers and none when it is off."""

import random
import uuid

import pytest
from test_search_procedures import assert_same_hits, bm25, tokens

from zelkra import Client

SWITCH = "ZELKRA_CALL_COLUMNS"
EVENT = "SearchHits.columns"
WORDS = ["alpha", "beta", "gamma", "delta", "omega", "sigma", "tau", "rare", "kappa", "zeta"]
CALL = "CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: 8})"
NO_K = "CALL search.bm25({label: 'Doc', text_property: 'body', query: $q})"
FILTERED = ("CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: 5, "
            "filter: {tag: 'x'}})")

# (name, query); each takes $q and $t.
SHAPES = [
    ("hit properties", CALL + " YIELD node, score RETURN node.i AS i, score"),
    ("score alone", CALL + " YIELD score RETURN score"),
    ("node alone renamed", CALL + " YIELD node AS d RETURN d.i AS i, d.tag AS tag"),
    ("whole node", CALL + " YIELD node, score RETURN node, score"),
    ("odd properties",
     CALL + " YIELD node, score RETURN node._id AS id, node.nothing AS n, score.x AS s"),
    ("expressions", CALL + " YIELD node, score RETURN node.i * 2 + 1 AS j, score * 2 - 1 AS r"),
    ("where on score",
     CALL + " YIELD node, score WITH node, score WHERE score > $t RETURN node.i AS i, score"),
    ("where on a property",
     CALL + " YIELD node, score WITH node, score WHERE node.tag = 'x' RETURN node.i AS i, score"),
    ("with and where",
     CALL + " YIELD node, score WITH node.i AS i, score WHERE i % 2 = 0 RETURN i, score"),
    ("order by limit",
     CALL + " YIELD node, score RETURN node.i AS i, score ORDER BY node.tag, i DESC LIMIT 3"),
    ("order by skip", CALL + " YIELD node AS d, score RETURN d.i AS i ORDER BY score SKIP 2"),
    ("grouped", CALL + " YIELD node, score RETURN node.tag AS tag, count(*) AS c, sum(score) AS s"),
    ("totals", CALL + " YIELD node, score RETURN count(*) AS c, max(score) AS m, "
     "collect(node.i) AS every"),
    ("distinct", CALL + " YIELD node RETURN DISTINCT node.tag AS tag"),
    ("node twice", CALL + " YIELD node AS a, node AS b, score RETURN a.i AS i, b.tag AS t"),
    ("both renamed", CALL + " YIELD score AS s, node AS n RETURN s, n.i AS i"),
    ("no k", NO_K + " YIELD node, score RETURN node.i AS i, score"),
    ("filtered", FILTERED + " YIELD node, score RETURN node.i AS i, score"),
    ("bad column", CALL + " YIELD nope RETURN nope"),
    ("expression error", CALL + " YIELD node, score RETURN node.i / (node.i - node.i) AS x"),
    ("filter error", CALL + " YIELD node, score WITH node WHERE node.i / (node.i - node.i) = 1 "
     "RETURN node.i AS i"),
]


def random_docs(rng, count, first):
    docs = {}
    for i in range(first, first + count):
        body = " ".join(rng.choice(WORDS[:rng.randint(3, len(WORDS))])
                        for _ in range(rng.randint(1, 9)))
        docs[str(uuid.UUID(int=rng.getrandbits(128)))] = {"i": i, "tag": rng.choice("xyz"),
                                                          "body": body}
    return docs


def answer(client, text, params):
    try:
        return client.cypher(text, params).rows()
    except (ValueError, RuntimeError) as e:
        return (type(e).__name__, str(e))


def check_state(client, nodes, rng, monkeypatch):
    for _ in range(3):
        params = {"q": " ".join(rng.sample(WORDS, rng.randint(1, 3))),
                  "t": rng.uniform(0.0, 1.5)}
        for name, text in SHAPES:
            monkeypatch.delenv(SWITCH, raising=False)
            got = answer(client, text, params)
            monkeypatch.setenv(SWITCH, "0")
            plain = answer(client, text, params)
            monkeypatch.delenv(SWITCH)
            assert got == plain, (name, params)
        rows = client.cypher(SHAPES[0][1], params).rows()
        docs = {n: (tokens(p["body"]), p) for n, p in nodes.items()}
        want = [(nodes[n]["i"], s) for n, s in bm25(docs, tokens(params["q"]), 8)]
        assert_same_hits([(r["i"], r["score"]) for r in rows], want, rel=1e-9)


@pytest.mark.parametrize("seed", [5, 17])
def test_column_road_answers_as_the_row_road(tmp_path, monkeypatch, seed):
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=docs"
    client = Client(uri)
    client.cypher("CREATE FULLTEXT INDEX bodies FOR (n:Doc) ON EACH [n.body]")
    nodes = {}

    def write(docs):
        nodes.update(docs)
        for node_id, props in docs.items():
            client.upsert_node("Doc", node_id, props)
        client.commit()

    write(random_docs(rng, 60, 0))
    check_state(client, nodes, rng, monkeypatch)  # the memtable
    client.flush()
    check_state(client, nodes, rng, monkeypatch)
    for part in range(2):
        write(random_docs(rng, 20, 60 + 20 * part))
        for node_id in rng.sample(sorted(nodes), 6):
            client.tombstone_node("Doc", node_id)
            del nodes[node_id]
        changed = rng.sample(sorted(nodes), 6)
        write({n: dict(nodes[n], body=nodes[n]["body"] + " rare zeta") for n in changed})
        client.flush()
    check_state(client, nodes, rng, monkeypatch)  # deltas over the base
    client.compact()
    check_state(client, nodes, rng, monkeypatch)
    client.cypher("DROP INDEX bodies")
    check_state(client, nodes, rng, monkeypatch)  # the exact search
    client.cypher("CREATE FULLTEXT INDEX bodies FOR (n:Doc) ON EACH [n.body]")
    client.flush()
    del client
    check_state(Client(uri), nodes, rng, monkeypatch)


def test_column_road_is_taken_and_follows_its_switch(tmp_path, monkeypatch):
    """Each shape but the erroneous ones takes the road; the switch, changed between two runs of
    one statement on one client (its plan cached), turns it off and on again."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    monkeypatch.delenv(SWITCH, raising=False)
    rng = random.Random(3)
    uri = f"file://{tmp_path}?ns=docs"
    client = Client(uri)
    client.cypher("CREATE FULLTEXT INDEX bodies FOR (n:Doc) ON EACH [n.body]")
    for node_id, props in random_docs(rng, 40, 0).items():
        client.upsert_node("Doc", node_id, props)
    client.commit()
    client.flush()
    del client
    params = {"q": "alpha rare", "t": 0.5}
    erroneous = ("bad column", "expression error", "filter error")
    for name, text in SHAPES:
        if name in erroneous:
            continue
        steps = [("cypher", text, params), ("setenv", SWITCH, "0"), ("cypher", text, params),
                 ("setenv", SWITCH, None), ("cypher", text, params)]
        out = probe.cypher_profile_events(uri, steps, [EVENT])
        counts = [events[EVENT] for _, events in out[::2]]
        # A DISTINCT projection is not a shape the road takes.
        taken = 0 if name == "distinct" else 1
        assert counts == [taken, 0, taken], (name, counts)
        results = [r.rows() for r, _ in out[::2]]
        assert results[0] == results[1] == results[2], name
