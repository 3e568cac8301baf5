"""A statement run again reuses its plan while the manifest it was planned against is current,
and is planned anew once a commit, flush, index, constraint or other catalog change publishes
another, or once the client is reopened.

The same text with a comment appended is another cache key, so it is always planned fresh: the
cached run must give its rows for parameters of every kind, and the road it takes must be the one
a fresh EXPLAIN names (an index lookup or a label scan), which a plan kept past an index change
would not be."""

import random
import uuid

import pytest

probe = pytest.importorskip("zelkra._conversion_probe")

PLANNED = "StatementDriver::plan"
# Reads of the lookup-by-value operators (index or their scan fallback) and of label scans.
LOOKUPS = ["SnapshotGraphReads::nodes_by_properties.value_index",
           "SnapshotGraphReads::nodes_by_properties.scan",
           "Snapshot::batch_lookup_nodes_by_property_multi.index",
           "Snapshot::batch_lookup_nodes_by_property_multi.scan",
           "Snapshot::batch_lookup_nodes_by_property_values.index",
           "SnapshotGraphReads::batch_nodes_by_values.scan"]

VALUES = [0, 3, 7, 3.0, 7.5, "3", "t3", "t8", True, None, [3], {"k": 3}]

READS = [
    "MATCH (p:P {k: $v}) RETURN p.i AS i",
    "MATCH (p:P) WHERE p.t = $v RETURN p.i AS i",
    "MATCH (p:P {k: $v})-[:R]->(q:P) RETURN p.i AS a, q.i AS b",
    "UNWIND $rows AS r MATCH (p:P {t: r}) RETURN r AS r, p.i AS i",
    "MATCH (p:P) WHERE p.k = $v OR p.i = 1 RETURN count(*) AS c",
]
WRITE = "MATCH (p:P {k: $v}) SET p.seen = coalesce(p.seen, 0) + 1 RETURN p.i AS i"


def calls(name):
    return probe.profile_calls(name)


def lookups():
    return sum(calls(name) for name in LOOKUPS)


def rows_of(result):
    return sorted(repr(sorted(row.items())) for row in result.rows())


def fresh(query):
    return f"{query} /* {uuid.uuid4().hex} */"


def params_of(query, rng):
    if "$rows" in query:
        return {"rows": rng.sample(["t1", "t3", "t8", "t40", 3, None], 3)}
    return {"v": rng.choice(VALUES)}


class Namespace:
    def __init__(self, root, rng):
        self.client = probe.CountingClient(f"file://{root}?ns=plans")
        self.rng = rng
        self.serial = 0

    def add(self, n):
        first = self.serial + 1
        self.serial += n
        self.client.cypher(
            "UNWIND range($a, $b) AS i CREATE (:P {i: i, k: i % 9, t: 't' + toString(i)})",
            {"a": first, "b": self.serial})
        self.client.cypher("MATCH (a:P), (b:P) WHERE b.i = a.i + 1 AND a.i >= $a "
                           "CREATE (a)-[:R]->(b)", {"a": first})

    def check_reads(self, phase):
        """Each read three times: planned by the first run only, rows and road as a fresh plan's."""
        for query in READS:
            planned = []
            for _ in range(3):
                params = params_of(query, self.rng)
                explain = "\n".join(r["plan"] for r in
                                    self.client.cypher("EXPLAIN " + query, params).rows())
                before_plans, before_lookups = calls(PLANNED), lookups()
                got = rows_of(self.client.cypher(query, params))
                planned.append(calls(PLANNED) - before_plans)
                looked_up = lookups() - before_lookups
                want = rows_of(self.client.cypher(fresh(query), params))
                context = f"{phase} / {query} / {params}"
                assert got == want, context
                # A lookup of null reads nothing.
                by_value = "NodeByPropertyValue" in explain and params.get("v", 0) is not None
                assert (looked_up > 0) == by_value, f"{context}: ran {looked_up}\n{explain}"
            assert planned == [1, 0, 0], f"{phase} / {query}: plans {planned}"

    def check_write(self, phase):
        """A write commits, which moves the manifest on: each run is planned again."""
        for _ in range(2):
            params = {"v": self.rng.choice([1, 2, 2.0])}
            before = calls(PLANNED)
            got = rows_of(self.client.cypher(WRITE, params))
            assert calls(PLANNED) - before == 1, phase
            assert got == rows_of(self.client.cypher(fresh(WRITE), params)), phase


def test_cached_plans_follow_every_change_of_the_catalog_and_tables(tmp_path):
    ns = Namespace(tmp_path, random.Random(70))
    ns.add(40)
    changes = [
        ("memtable only", lambda: None),
        ("index on k", lambda: ns.client.cypher("CREATE INDEX FOR (p:P) ON (p.k)")),
        ("flushed", ns.client.flush),
        ("unique t", lambda: ns.client.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE p.t IS UNIQUE")),
        ("more rows", lambda: ns.add(30)),
        ("flushed again", ns.client.flush),
        ("text index", lambda: ns.client.cypher(
            "CREATE FULLTEXT INDEX notes FOR (p:P) ON EACH [p.t]")),
        ("text index dropped", lambda: ns.client.cypher("DROP INDEX notes")),
        ("reopened", ns.client.reopen),
        ("deleted", lambda: ns.client.cypher("MATCH (p:P) WHERE p.i % 4 = 0 DETACH DELETE p")),
    ]
    for phase, change in changes:
        change()
        ns.check_reads(phase)
        ns.check_write(phase)


def test_a_failed_statement_leaves_no_plan_and_fails_again_alike(tmp_path):
    client = probe.CountingClient(f"file://{tmp_path}?ns=fails")
    client.cypher("CREATE (:P {k: 1})")
    cases = [
        ("MATCH (p:P RETURN p", ValueError, "Cypher parse error"),
        ("MATCH (p:P) RETURN q", ValueError, "Cypher lower error"),
        ("MATCH (p:P) RETURN p.k / $z AS x", RuntimeError, "Cypher execution error"),
    ]
    for query, error, prefix in cases:
        for _ in range(2):
            with pytest.raises(error, match=f"^{prefix}"):
                client.cypher(query, {"z": 0})
    # The statement that failed only at execution was planned once and then reused.
    before = calls(PLANNED)
    with pytest.raises(RuntimeError, match="^Cypher execution error"):
        client.cypher("MATCH (p:P) RETURN p.k / $z AS x", {"z": 0})
    assert calls(PLANNED) == before
    assert client.cypher("MATCH (p:P) RETURN p.k / $z AS x", {"z": 2}).rows() == [{"x": 0}]


def test_the_multiway_switches_are_part_of_a_plan(tmp_path, monkeypatch):
    client = probe.CountingClient(f"file://{tmp_path}?ns=switches")
    client.cypher("UNWIND range(1, 6) AS i CREATE (:P {i: i})")
    client.cypher("MATCH (a:P), (b:P) WHERE a.i < b.i CREATE (a)-[:R]->(b)")
    triangles = "MATCH (a)-[:R]->(b)-[:R]->(c), (a)-[:R]->(c) RETURN count(*) AS n"
    monkeypatch.setenv("ZELKRA_FACTORIZE", "1")
    settings = [("0", 1), ("0", 0), ("1", 1), ("1", 0), ("0", 1)]
    for wcoj, plans in settings:
        monkeypatch.setenv("ZELKRA_WCOJ", wcoj)
        before = calls(PLANNED)
        assert client.cypher(triangles).rows() == [{"n": 20}], wcoj
        assert calls(PLANNED) - before == plans, wcoj
