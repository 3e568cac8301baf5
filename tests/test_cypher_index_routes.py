"""Every road an EXPLAIN route names is the road the query takes, and it answers as no index would.

The same random graph (several flushes, updates and deletes in the memtable, a reopen) is written
to a namespace with indexes of every kind (label side-cars, equality on integers, floats, booleans,
dates and texts, unique keys, a composite tuple mixing kinds, ordered text) and to one with no
index. Each query shape gives the same rows on both; on the indexed one, the read counters of its
roads (the profile registry of a client opened in the probe module) show that the road the
EXPLAIN route names ran: a route whose road did not run fails the test."""

import datetime
import random
import re
import uuid

import pytest

from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

POOL = [0, 1, 2, 7, 0.0, 1.0, 1.5, 2.0, True, False, datetime.date(1970, 1, 8),
        datetime.date(2024, 2, 29), "1", "a", "b", ""]
TEXTS = ["a", "b", "c", "ab", "", "zz"]
FLOATS = [0.5, 1.0, 2.0, 2.5, -1.0]
DATES = [datetime.date(2020, 1, 1), datetime.date(2024, 2, 29), datetime.date(1970, 1, 8)]
J_POOL = ["x", "y", 1, 1.0]
C_POOL = ["x", "y", "z"]

INDEXES = [
    "CREATE INDEX FOR (n:L) ON (n.k)",
    "CREATE INDEX FOR (n:L) ON (n.f)",
    "CREATE INDEX FOR (n:L) ON (n.b)",
    "CREATE INDEX FOR (n:L) ON (n.d)",
    "CREATE INDEX FOR (n:L) ON (n.t)",
    "CREATE INDEX FOR (n:L) ON (n.c, n.e)",
    "CREATE INDEX FOR (n:M) ON (n.t)",
    "CREATE CONSTRAINT FOR (n:U) REQUIRE n.u IS UNIQUE",
    "CREATE CONSTRAINT FOR (n:V) REQUIRE n.v IS UNIQUE",
]

# Counters of the roads, as the reads record them.
VALUE_INDEX = "SnapshotGraphReads::nodes_by_properties.value_index"
VALUE_SIDECAR = "Snapshot::indexed_node_ids_by_property_value.sidecar"
TUPLE_INDEX = "SnapshotGraphReads::nodes_by_properties.tuple_index"
TUPLE_SIDECAR = "Snapshot::indexed_node_ids_by_property_tuple.sidecar"
LOOKUP_SCAN = "SnapshotGraphReads::nodes_by_properties.scan"
BATCH_INDEX = "Snapshot::batch_lookup_nodes_by_property_multi.index"
BATCH_SCAN = "Snapshot::batch_lookup_nodes_by_property_multi.scan"
VALUES_INDEX = "Snapshot::batch_lookup_nodes_by_property_values.index"
VALUES_SIDECAR = "Snapshot::batch_lookup_nodes_by_property_values.sidecar"
VALUES_SCAN = "SnapshotGraphReads::batch_nodes_by_values.scan"
ORDERED = "SnapshotGraphReads::ordered_node_ids_by_string_property"
ANY_CACHE = "Snapshot::batch_lookup_nodes_by_property_any_label.cache"
ANY_INDEX = "Snapshot::batch_lookup_nodes_by_property_any_label.index"
ANY_SCAN = "Snapshot::batch_lookup_nodes_by_property_any_label.scan"
MEMBERSHIP_SCAN = "Snapshot::label_membership_scan.answer"
ENDPOINT_MEMBERSHIP = "Snapshot::batch_endpoint_membership.answer"
ENDPOINT_EXISTENCE = "Snapshot::batch_endpoint_existence.answer"
LABEL_INDEX_READ = "LabelIndexReader::membership"
# a label's live nodes read whole from a table's side-car, or kept from an earlier such read
LABEL_MEMBERS_READ = "Snapshot::label_members.read"
LABEL_MEMBERS_KEPT = "Snapshot::label_members.kept"
TABLE_PAGES = "NodeTableScan.page_batch"
TABLE_ROWS = "NodeTableScan.row_batch"
COUNTERS = [VALUE_INDEX, VALUE_SIDECAR, TUPLE_INDEX, TUPLE_SIDECAR, LOOKUP_SCAN, BATCH_INDEX,
            BATCH_SCAN, VALUES_INDEX, VALUES_SIDECAR, VALUES_SCAN, ORDERED, ANY_CACHE, ANY_INDEX,
            ANY_SCAN, MEMBERSHIP_SCAN, ENDPOINT_MEMBERSHIP, ENDPOINT_EXISTENCE, LABEL_INDEX_READ,
            LABEL_MEMBERS_READ, LABEL_MEMBERS_KEPT, TABLE_PAGES, TABLE_ROWS]

# name: (query, parameters of one probe drawn from rng, marks)
SHAPES = {
    "integer or mixed value": ("MATCH (n:L {k: $v}) RETURN n.i AS i",
                               lambda rng: {"v": rng.choice(POOL)}),
    "float in where": ("MATCH (n:L) WHERE n.f = $v RETURN n.i AS i",
                       lambda rng: {"v": rng.choice(FLOATS + [1, 2])}),
    "boolean": ("MATCH (n:L {b: $v}) RETURN n.i AS i", lambda rng: {"v": rng.choice([True, False])}),
    "date": ("MATCH (n:L {d: $v}) RETURN n.i AS i", lambda rng: {"v": rng.choice(DATES)}),
    "text": ("MATCH (n:L {t: $v}) RETURN n.i AS i", lambda rng: {"v": rng.choice(TEXTS)}),
    "tuple mixing kinds": ("MATCH (n:L {c: $v, e: $w}) RETURN n.i AS i",
                           lambda rng: {"v": rng.choice(C_POOL), "w": rng.choice([0, 1, 2, 1.0])}),
    "unique integer": ("MATCH (n:U {u: $v}) RETURN n.i AS i",
                       lambda rng: {"v": rng.randrange(0, 400)}),
    "unique text": ("MATCH (n:V {v: $v}) RETURN n.i AS i",
                    lambda rng: {"v": f"v{rng.randrange(0, 400)}"}),
    "unique integer per row": (
        "UNWIND $rows AS r MATCH (n:U {u: r}) RETURN r AS r, n.i AS i",
        lambda rng: {"rows": [rng.randrange(0, 400) for _ in range(8)]}),
    "text per row": ("UNWIND $rows AS r MATCH (n:L {t: r}) RETURN r AS r, n.i AS i",
                     lambda rng: {"rows": rng.sample(TEXTS, 3)}),
    "ordered text": ("MATCH (n:L) RETURN n.t AS t ORDER BY n.t LIMIT 7", lambda rng: {}),
    "text of any label": ("MATCH (n {t: $v}) RETURN n.i AS i", lambda rng: {"v": rng.choice(TEXTS)}),
    "label scan": ("MATCH (n:M) RETURN n.i AS i", lambda rng: {}),
    # Whole nodes: a projected scan never asks the side-cars of tables with property pages.
    "small label scan": ("MATCH (n:S) RETURN n.i AS i, keys(n) AS k", lambda rng: {}),
    "screened targets": ("MATCH (a:L)-[:R]->(b:M) RETURN count(*) AS c", lambda rng: {}),
    "existing targets": ("MATCH (a:L)-[:R]->(b) RETURN count(*) AS c", lambda rng: {}),
}

ROUTE = re.compile(r"# route: (.+?) \u2192 (index|memtable|SCAN FALLBACK) \((\w+)")
# The shapes whose plans look nodes up by value: each prints at least one route line.
ROUTED = {"integer or mixed value", "float in where", "boolean", "date", "text",
          "tuple mixing kinds", "unique integer", "unique text", "unique integer per row",
          "text per row", "text of any label"}


def rows_of(result):
    return sorted(repr(sorted(row.items())) for row in result.rows())


def counts():
    return {name: probe.profile_calls(name) for name in COUNTERS}


def ran(before, after):
    return {name: after[name] - before[name] for name in COUNTERS if after[name] != before[name]}


def route_proof(kind, where, shape_ran):
    """The failure text when the counted reads do not show the road of one route line."""
    lookups = shape_ran.get(VALUE_INDEX, 0) + shape_ran.get(TUPLE_INDEX, 0) + \
        shape_ran.get(BATCH_INDEX, 0) + shape_ran.get(ANY_INDEX, 0) + \
        shape_ran.get(ANY_CACHE, 0) + shape_ran.get(VALUES_INDEX, 0)
    sidecars = shape_ran.get(VALUE_SIDECAR, 0) + shape_ran.get(TUPLE_SIDECAR, 0) + \
        shape_ran.get(VALUES_SIDECAR, 0)
    scans = shape_ran.get(LOOKUP_SCAN, 0) + shape_ran.get(BATCH_SCAN, 0) + \
        shape_ran.get(ANY_SCAN, 0) + shape_ran.get(VALUES_SCAN, 0)
    if where == "SCAN FALLBACK":
        return None if scans else "no lookup scan ran"
    if scans:
        return f"the lookup scanned ({scans} scans)"
    if not lookups:
        return "no index lookup answered"
    if where == "index" and kind == "tuple" and not shape_ran.get(TUPLE_SIDECAR):
        return "no composite side-car was read"
    if where == "index" and kind != "tuple" and not sidecars and not (
            shape_ran.get(BATCH_INDEX) or shape_ran.get(ANY_INDEX)):
        return "no side-car was read"
    return None


class Graph:
    """The random graph, written in steps to both namespaces; `ids` are the live L serials."""

    def __init__(self, rng, indexed, plain):
        self.rng, self.indexed, self.plain = rng, indexed, plain
        self.serial = 0
        self.live = []

    def both(self, query, params=None):
        self.indexed.cypher(query, params or {})
        self.plain.cypher(query, params or {})

    def add(self, n):
        rng = self.rng
        rows = []
        for _ in range(n):
            self.serial += 1
            rows.append({"i": self.serial, "k": rng.choice(POOL), "f": rng.choice(FLOATS),
                         "b": rng.random() < 0.5, "d": rng.choice(DATES),
                         "t": rng.choice(TEXTS), "j": rng.choice(J_POOL),
                         "c": rng.choice(C_POOL), "e": rng.randrange(0, 3)})
        self.both("UNWIND $rows AS r CREATE (:L {i: r.i, k: r.k, f: r.f, b: r.b, d: r.d, t: r.t,"
                  " j: r.j, c: r.c, e: r.e})", {"rows": rows})
        self.both("UNWIND $rows AS r CREATE (:M {i: r.i, t: r.t})",
                  {"rows": [r for r in rows if r["i"] % 3 == 0]})
        # A label too small for a table scan to pay: its scan reads the label side-cars.
        self.both("UNWIND $rows AS r CREATE (:S {i: r.i})",
                  {"rows": [r for r in rows if r["i"] % 97 == 0]})
        self.both("UNWIND $rows AS r CREATE (:U {i: r.i, u: r.i})",
                  {"rows": [r for r in rows if r["i"] % 2 == 0]})
        self.both("UNWIND $rows AS r CREATE (:V {i: r.i, v: 'v' + toString(r.i)})",
                  {"rows": [r for r in rows if r["i"] % 2 == 1]})
        # Nodes without labels: no label side-car names them.
        self.both("UNWIND $rows AS r CREATE (:W {i: r.i})",
                  {"rows": [r for r in rows if r["i"] % 5 == 0]})
        self.both("MATCH (n:W) REMOVE n:W")
        edges = [{"a": r["i"], "b": rng.randrange(1, self.serial + 1)} for r in rows]
        self.both("UNWIND $rows AS r MATCH (a:L {i: r.a}), (b {i: r.b}) CREATE (a)-[:R]->(b)",
                  {"rows": edges})
        self.live.extend(r["i"] for r in rows)

    def churn(self, n):
        """Rewrites some L nodes in one statement, then deletes some serials' nodes in one."""
        rng = self.rng
        rows = [{"i": i, "k": rng.choice(POOL), "t": rng.choice(TEXTS)}
                for i in rng.sample(self.live, n)]
        self.both("UNWIND $rows AS r MATCH (n:L {i: r.i}) SET n.k = r.k, n.t = r.t",
                  {"rows": rows})
        gone = rng.sample(self.live, n // 2)
        self.both("UNWIND $ids AS i MATCH (n {i: i}) DETACH DELETE n", {"ids": gone})
        for i in gone:
            self.live.remove(i)

    def flush(self):
        self.indexed.flush()
        self.plain.flush()


def check_shapes(graph, phase, disjoint, failures):
    for name, (query, draw) in SHAPES.items():
        for _ in range(3):
            params = draw(graph.rng)
            explain = "\n".join(str(r) for r in graph.indexed.cypher("EXPLAIN " + query,
                                                                      params).rows())
            before = counts()
            got = rows_of(graph.indexed.cypher(query, params))
            shape_ran = ran(before, counts())
            want = rows_of(graph.plain.cypher(query, params))
            context = f"{phase} / {name} / {params}"
            assert got == want, context
            routes = ROUTE.findall(explain)
            if name in ROUTED and not routes:
                failures.setdefault(name, []).append(f"{context}: no route line in {explain}")
            for label, where, kind in routes:
                problem = route_proof(kind, where, shape_ran)
                if problem:
                    failures.setdefault(name, []).append(
                        f"{context}: route {label} \u2192 {where} ({kind}): {problem}; {shape_ran}")
            extra = extra_proof(name, disjoint, shape_ran)
            if extra:
                failures.setdefault(name, []).append(f"{context}: {extra}; {shape_ran}")


def extra_proof(name, disjoint, shape_ran):
    """The roads without a route line: ordered text, any label, label side-cars."""
    if name == "ordered text" and not shape_ran.get(ORDERED):
        return "the ordered text index did not answer"
    if name == "text of any label" and not (shape_ran.get(ANY_CACHE) or shape_ran.get(ANY_INDEX)
                                            or shape_ran.get(ANY_SCAN)):
        return "the any-label lookup did not run"
    if name == "label scan" and not (shape_ran.get(TABLE_PAGES) or shape_ran.get(TABLE_ROWS)):
        return "the node tables were not read in order"
    if name == "small label scan" and disjoint and not shape_ran.get(MEMBERSHIP_SCAN):
        return "the label side-cars did not answer the scan"
    if name == "screened targets" and disjoint and not (
            shape_ran.get(ENDPOINT_MEMBERSHIP) and (
                shape_ran.get(LABEL_INDEX_READ) or shape_ran.get(LABEL_MEMBERS_READ)
                or shape_ran.get(LABEL_MEMBERS_KEPT))):
        return "the label side-cars did not screen the targets"
    if name == "existing targets" and disjoint and not shape_ran.get(ENDPOINT_EXISTENCE):
        return "the label side-cars did not find the targets"
    return None


@pytest.fixture(scope="module")
def route_failures(tmp_path_factory):
    """Runs every shape over every phase of the graph; the failures of each shape, by name."""
    root = tmp_path_factory.mktemp("routes")
    uri = f"file://{root}?ns=indexed"
    indexed = probe.CountingClient(uri)
    plain = Client(f"file://{root}?ns=plain")
    for statement in INDEXES:
        indexed.cypher(statement)
    graph = Graph(random.Random(69), indexed, plain)
    failures = {}
    graph.add(150)
    graph.flush()
    graph.add(150)
    graph.flush()
    check_shapes(graph, "two flushed tables", True, failures)
    graph.add(60)
    graph.churn(30)
    check_shapes(graph, "tables and memtable", False, failures)
    graph.flush()
    graph.add(40)
    graph.churn(20)
    check_shapes(graph, "overlapping tables and memtable", False, failures)
    indexed.reopen()
    check_shapes(graph, "reopened", False, failures)
    graph.flush()
    check_shapes(graph, "all flushed", False, failures)
    return failures


@pytest.mark.parametrize("shape", list(SHAPES))
def test_each_route_is_the_road_taken(route_failures, shape):
    assert not route_failures.get(shape), "\n".join(route_failures[shape][:5])


def test_any_label_lookups_leave_a_map_that_later_lookups_of_the_generation_read(tmp_path):
    client = probe.CountingClient(f"file://{tmp_path}?ns=any")
    client.cypher("UNWIND range(1, 40) AS i CREATE (:A {i: i, t: 't' + toString(i % 5)})")
    # Flushed before any index names the property: the table has no side-car for it, so the
    # lookups of any label scan (and leave their map) until the table is rewritten.
    client.flush()
    client.cypher("CREATE INDEX FOR (n:D) ON (n.t)")
    client.cypher("UNWIND range(41, 60) AS i CREATE (:B {i: i, t: 't' + toString(i % 5)})")
    client.cypher("CREATE (:C {i: 61, t: 't1'}), (:C {i: 62, t: 1}), (:C {i: 64, u: 't1'})")
    held = {i: f"t{i % 5}" for i in range(1, 61)}
    held[61] = "t1"
    steps = [
        ("t1", ANY_SCAN, None),
        ("t2", ANY_CACHE, None),
        ("none", ANY_CACHE, None),
        ("t2", ANY_SCAN, "CREATE (:A {i: 63, t: 't2'})"),  # a write moves the generation on
        ("t2", ANY_CACHE, None),
        ("t3", ANY_SCAN, "MATCH (n {i: 3}) SET n.t = 't4'"),
        ("t4", ANY_CACHE, None),
    ]
    for text, road, write in steps:
        if write:
            client.cypher(write)
            if write.startswith("CREATE"):
                held[63] = "t2"
            else:
                held[3] = "t4"
        before = counts()
        got = sorted(r["i"] for r in client.cypher("MATCH (n {t: $v}) RETURN n.i AS i",
                                                   {"v": text}).rows())
        road_ran = ran(before, counts())
        assert got == sorted(i for i, t in held.items() if t == text), (text, write)
        assert road_ran.get(road) == 1, (text, write, road_ran)
