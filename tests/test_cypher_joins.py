"""Multi-hop joins through Client.cypher: starts given by UNWIND lists or IN lists over an indexed
key run as one lookup per key, a correlated OPTIONAL MATCH runs as joins, and the factorised
executor counts without building rows. The same random graph is written to a namespace with a
unique key and an index and to one without; every query gives the same rows on both, under
every executor switch, and EXPLAIN shows the road taken."""

import itertools
import random

import pytest

from zelkra import Client

_names = itertools.count()

SWITCHES = {
    "row": {},
    "factorised": {"ZELKRA_FACTORIZE": "1"},
    "multiway": {"ZELKRA_FACTORIZE": "1", "ZELKRA_WCOJ": "1"},
}

TWO_HOP = "-[:KNOWS]->()-[:KNOWS]->(c)"

# name: (query, text the indexed namespace's plan shows)
QUERIES = {
    "unwind keys, 2 hops": (
        f"UNWIND $ks AS k MATCH (a:P {{k: k}}){TWO_HOP} RETURN k, c.i AS i",
        "NodeByPropertyValue label=P alias=a k=k"),
    "unwind keys, distinct friends of friends": (
        f"UNWIND $ks AS k MATCH (a:P {{k: k}}){TWO_HOP} RETURN count(DISTINCT c) AS n",
        "NodeByPropertyValue label=P alias=a k=k"),
    "in list, 2 hops": (
        f"MATCH (a:P) WHERE a.k IN $ks MATCH (a){TWO_HOP} RETURN a.k AS k, c.i AS i",
        "alias=a k=__in_a"),
    "in list of an indexed property": (
        "MATCH (a:P) WHERE a.g IN $gs AND a.i % 2 = 0 RETURN a.i AS i",
        "alias=a g=__in_a"),
    "in list, triangles": (
        "MATCH (a:P)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(a) WHERE a.k IN $ks "
        "RETURN a.i AS a, b.i AS b, c.i AS c",
        "alias=a k=__in_a"),
    "optional match joined on a value": (
        "MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.v = a.v RETURN a.i AS a, b.i AS b",
        "AntiHashSemiJoin"),
    "optional match with hops and a residual": (
        "MATCH (a:A) OPTIONAL MATCH (b:B)-[:KNOWS]->(c) WHERE b.v = a.v AND c.i > a.i "
        "RETURN a.i AS a, b.i AS b, c.i AS c",
        "AntiHashSemiJoin"),
    "count of 2 hops": (f"MATCH (a:P){TWO_HOP} RETURN count(*) AS n", "Aggregate"),
    "count of a label": ("MATCH (a:P) RETURN count(*) AS n", "Aggregate"),
}


def build(tmp_path, seed):
    """The same random graph in an indexed and a plain namespace: P nodes with a unique key k
    (integers, some stored as equal floats), an indexed group g, A and B nodes sharing values
    v (some null), and KNOWS edges among all of them."""
    indexed = Client(f"file://{tmp_path}?ns=indexed{seed}")
    plain = Client(f"file://{tmp_path}?ns=plain{seed}")
    rng = random.Random(seed)
    people = [{"i": i, "k": i if i % 3 else float(i), "g": f"g{rng.randrange(6)}"}
              for i in range(150)]
    values = [None, 1, 2, 2.0, 3, "x"]
    sides = [{"i": 1000 + i, "v": rng.choice(values)} for i in range(40)]
    ids = list(range(150)) + [1000 + i for i in range(40)]
    edges = [{"s": rng.choice(ids), "d": rng.choice(ids)} for _ in range(700)]
    for client in (indexed, plain):
        client.cypher("UNWIND $rows AS r CREATE (:P {i: r.i, k: r.k, g: r.g})", {"rows": people})
        client.cypher("UNWIND $rows AS r CREATE (:A {i: r.i, v: r.v})", {"rows": sides[:20]})
        client.cypher("UNWIND $rows AS r CREATE (:B {i: r.i, v: r.v})", {"rows": sides[20:]})
        client.cypher("UNWIND $rows AS r MATCH (s {i: r.s}), (d {i: r.d}) CREATE (s)-[:KNOWS]->(d)",
                      {"rows": edges})
        client.flush()
    # Declared over the written nodes, so that the keys take their numeric type.
    indexed.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE p.k IS UNIQUE")
    indexed.cypher("CREATE INDEX FOR (p:P) ON (p.g)")
    return indexed, plain


def rows_of(client, query, params):
    return sorted(repr(sorted(row.items())) for row in client.cypher(query, params).rows())


def plan_of(client, query, params):
    return "\n".join(str(r) for r in client.cypher("EXPLAIN " + query, params).rows())


@pytest.mark.parametrize("seed", [3, 8])
def test_join_roads_give_the_plain_rows(tmp_path, monkeypatch, seed):
    indexed, plain = build(tmp_path, seed)
    rng = random.Random(seed * 31)
    # Repeats, equal floats, null, a text and keys no node holds.
    keys = rng.sample(range(150), 12) + [5, 5.0, None, "7", 400]
    params = {"ks": keys, "gs": ["g1", "g4", "g4", None]}
    for name, (query, shows) in QUERIES.items():
        plan = plan_of(indexed, query, params)
        assert shows in plan, (name, plan)
        expected = rows_of(plain, query, params)
        assert expected, name
        for switch, env in SWITCHES.items():
            for key in ("ZELKRA_FACTORIZE", "ZELKRA_WCOJ"):
                monkeypatch.delenv(key, raising=False)
            for key, value in env.items():
                monkeypatch.setenv(key, value)
            for client in (indexed, plain):
                assert rows_of(client, query, params) == expected, (name, switch)


def test_lookups_from_a_list_read_no_label_scan(monkeypatch):
    """With a row cap below the label's size, only the lookups' rows fit: a scan of the label
    would fail the query."""
    client = Client(f"memory://joins{next(_names)}")
    client.cypher("UNWIND range(0, 1499) AS i CREATE (:P {k: i})")
    client.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE p.k IS UNIQUE")
    client.cypher("MATCH (a:P {k: 1}), (b:P {k: 2}) CREATE (a)-[:KNOWS]->(b)")
    monkeypatch.setenv("ZELKRA_QUERY_ROW_CAP", "1000")
    cases = [
        ("MATCH (p:P) WHERE p.k IN [3, 3.0, 7, null, 'x', 99999] RETURN p.k AS k ORDER BY k",
         [{"k": 3}, {"k": 7}]),
        ("UNWIND [1, 2, 1] AS k MATCH (a:P {k: k})-[:KNOWS]->(b) RETURN b.k AS k",
         [{"k": 2}, {"k": 2}]),
        ("MATCH (p:P) WHERE p.k IN 5 RETURN p.k AS k", []),
    ]
    # The same filter over an unindexed expression scans the label and fails.
    with pytest.raises(RuntimeError, match="row cap of 1000"):
        client.cypher("MATCH (p:P) WHERE p.k + 0 IN [3] RETURN p.k AS k")
    for factorize in (False, True):
        if factorize:
            monkeypatch.setenv("ZELKRA_FACTORIZE", "1")
        for query, expected in cases:
            assert client.cypher(query).rows() == expected, (query, factorize)
        # The node count answers from the store's counts on both executors.
        assert client.cypher("MATCH (p:P) RETURN count(*) AS n").rows() == [{"n": 1500}]


@pytest.mark.parametrize("factorize", [False, True])
def test_one_hop_counts_only_targets_that_exist(monkeypatch, factorize):
    """Targets are screened for existence and labels in batches spanning many input rows: an
    edge to a node never written, or to one of another label, is no match."""
    if factorize:
        monkeypatch.setenv("ZELKRA_FACTORIZE", "1")
    client = Client(f"memory://joins{next(_names)}")
    ids = [f"00000000-0000-0000-0000-{i:012d}" for i in range(3000)]
    for i in range(2500):
        client.upsert_node("P" if i % 5 else "Q", ids[i], {"i": i})
    for i in range(2500):
        client.upsert_edge("KNOWS", ids[i], ids[(i * 7 + 1) % 3000], {})
    client.commit()
    exists = [(i * 7 + 1) % 3000 < 2500 for i in range(2500)]
    labelled = [exists[i] and ((i * 7 + 1) % 3000) % 5 != 0 for i in range(2500)]
    sources = [i % 5 != 0 for i in range(2500)]
    cases = [
        ("MATCH (a:P)-[:KNOWS]->(b) RETURN count(*) AS n",
         sum(1 for i in range(2500) if sources[i] and exists[i])),
        ("MATCH (a:P)-[:KNOWS]->(b:P) RETURN count(*) AS n",
         sum(1 for i in range(2500) if sources[i] and labelled[i])),
        ("MATCH (a)-[:KNOWS]->(b:P) RETURN count(DISTINCT b) AS n",
         len({(i * 7 + 1) % 3000 for i in range(2500) if labelled[i]})),
    ]
    for query, expected in cases:
        assert client.cypher(query).rows() == [{"n": expected}], query
