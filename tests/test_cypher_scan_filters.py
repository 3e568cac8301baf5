"""Filters pushed into a label scan answer as the plain row road does.

A table of filters (comparisons, ranges, text matches, IN, IS NULL, and boolean trees of them
under AND / OR / NOT / XOR with Null on either side) runs in several query shapes over one
property holding values of every kind (1, 1.0, '1', Null, 2^63-1, unicode and empty texts,
booleans, a missing property), on the same nodes left in different states of storage; so does
a table of filters with parameters of every kind, and unlabelled scans. Each answer must equal
the plain form's, where every property read `n.p` is written `[n.p][0]`: the same values, but no
scan takes the predicate and no column road reads the property. Rows are compared with their
kinds (1 is not 1.0).
"""

import random
import uuid

import pytest

from zelkra import Client

VALUES = [1, 1.0, "1", None, 2**63 - 1, "ü1ü", "", "abc", 2, 2.5, -0.0, True, "k10", "MISSING",
          -(2**63), "1.0", 0]

FILTERS = [
    "n.x = 1",
    "n.x = 1.0",
    "n.x = '1'",
    "n.x = true",
    "n.x <> 1",
    "n.x < 2",
    "2 < n.x",
    "n.x >= 1 AND n.x < 3",
    "n.x > 1.5 AND n.x <= 2.5",
    "n.x >= 9223372036854775807",
    "n.x = 9223372036854775807.0",
    "n.x < 'b'",
    "n.x IN [1, 'abc', null]",
    "n.x IN [null]",
    "n.x IN []",
    "n.x IN [1.0, true, '']",
    "n.x STARTS WITH 'ü'",
    "n.x STARTS WITH ''",
    "n.x ENDS WITH '1'",
    "n.x CONTAINS 'b'",
    "n.x CONTAINS ''",
    "n.x STARTS WITH 1",
    "n.x IS NULL",
    "n.x IS NOT NULL",
    "n.s STARTS WITH 'k1' AND n.x IS NOT NULL",
    "n.s STARTS WITH 'k1' OR n.x = 1",
    "NOT n.x = 1",
    "NOT n.s ENDS WITH '7'",
    "n.x = 1 XOR n.s CONTAINS '2'",
    "n.s STARTS WITH 'k2' AND n.s ENDS WITH '5'",
    # fused ranges: two bounds of one kind on one property
    "n.x > 0 AND n.x < 9223372036854775807",
    "n.x > 0.5 AND n.x <= 2.5",
    "n.x >= 1 AND n.x <= 1.0",
    "n.x > 'a' AND n.x < 'z'",
    # boolean trees, Null (missing, stored, unordered or a Null IN) on either side
    "n.x IS NULL OR n.x < 0",
    "n.x < 0 OR n.x IS NULL",
    "NOT n.x = 2",
    "NOT n.x <> 2",
    "NOT n.x < 2",
    "NOT n.x >= 1.5",
    "n.x <> 'abc' AND n.s <> 'k3'",
    "NOT (n.x > 1 AND n.s STARTS WITH 'k1')",
    "NOT (n.s STARTS WITH 'k1' AND n.x > 1)",
    "n.x > 1 OR n.x STARTS WITH 'a'",
    "NOT (n.x > 1 OR n.x STARTS WITH 'a')",
    "NOT n.x IN [1, null]",
    "NOT n.x IN [2, 'abc']",
    "NOT n.x IN []",
    "n.x IN [1, null] OR n.s = 'k3'",
    "n.s = 'k3' OR n.x IN [null]",
    "NOT (n.x < 'b' OR n.x = 2)",
    "n.x = 1 XOR n.x = 1.0",
    "n.x > 1 XOR n.s ENDS WITH '1'",
    "NOT (n.x = true XOR n.x CONTAINS 'b')",
    "NOT n.x STARTS WITH 'a' AND NOT n.x IS NULL",
    "NOT n.x CONTAINS '' OR NOT n.s CONTAINS '1'",
    "(n.x >= 1 AND n.x < 3) OR (n.x > 1.5 AND n.x <= 2.5)",
    "NOT (n.x > 1.5 AND n.x <= 2.5)",
    "NOT NOT n.x = 1.0",
    "n.x = 1 OR n.x = 'abc' OR n.x IS NULL OR n.s = 'k1'",
    "NOT (n.x = 1 AND n.x = 1.0 AND n.s <> 'k2')",
    "NOT (n.x = 9223372036854775807 OR n.x < -9223372036854775807)",
]

SHAPES = [
    "MATCH (n:T) WHERE {f} RETURN n.k AS k, n.x AS x ORDER BY k",
    "MATCH (n:T) WHERE {f} RETURN count(*) AS c",
    "MATCH (n:T) WHERE {f} RETURN n.k AS k LIMIT 3",
    "MATCH (n:T) WHERE {f} RETURN n ORDER BY n.k",
    "OPTIONAL MATCH (n:T) WHERE {f} RETURN n.k AS k ORDER BY k",
    "MATCH (m:M) WITH m MATCH (n:T) WHERE {f} AND n.k < m.k RETURN m.k AS a, n.k AS b "
    "ORDER BY a, b",
    "MATCH (n:T) WHERE {f} WITH n MATCH (n)-[:E]->(o) RETURN n.k AS a, o.k AS b ORDER BY a, b",
    # unlabelled: every label's nodes, some of two labels
    "MATCH (n) WHERE {f} RETURN n.k AS k, n.x AS x, labels(n) AS l ORDER BY k",
    "MATCH (n) WHERE {f} RETURN n.k AS k LIMIT 4",
]

NODES = 160


def key(i):
    return str(uuid.UUID(int=i + 1))


def properties(i, rng):
    props = {"k": i, "s": f"k{rng.randrange(40)}"}
    value = VALUES[i % len(VALUES)] if i % 3 else rng.choice(VALUES)
    if value != "MISSING":
        props["x"] = value
    return props


def write(client, ids, rng, label="T"):
    for i in ids:
        client.upsert_node(label, key(i), properties(i, rng))
    client.commit()


def build(root, state):
    """One namespace of :T nodes (a few :M, some :E relationships) left in `state`."""
    client = Client(f"file://{root}?ns=g")
    rng = random.Random(7)
    order = list(range(NODES))
    if state == "overlapping":
        # two flushes of interleaved ids: the tables' key ranges overlap
        write(client, order[0::2], rng)
        client.flush()
        write(client, order[1::2], rng)
        client.flush()
    elif state == "disjoint":
        write(client, order[: NODES // 2], rng)
        client.flush()
        write(client, order[NODES // 2:], rng)
        client.flush()
    else:
        write(client, order, rng)
        if state != "memtable":
            client.flush()
    if state == "memtable_over_tables":
        # rewrites, relabels and deletes over the flushed rows, left in the memtable
        write(client, order[5::9], rng)
        write(client, order[7::13], rng, label="U")
        for i in order[3::11]:
            client.tombstone_node("T", key(i))
        client.commit()
    for i in range(4):
        client.upsert_node("M", key(1000 + i), {"k": 40 * i + 20})
    client.commit()
    client.cypher("CREATE (:T:V {k: 500, x: 1, s: 'k3'}), (:V:A {k: 501, x: 'abc', s: 'k7'})")
    for i in range(0, NODES, 3):
        client.upsert_edge("E", key(i), key(1000 + i % 4), {})
    client.commit()
    if state == "flushed":
        client.flush()
        del client
        client = Client(f"file://{root}?ns=g")
    return client


def plain(query):
    return query.replace("n.x", "[n.x][0]").replace("n.s", "[n.s][0]")


def typed(value):
    if isinstance(value, dict):
        return {k: typed(v) for k, v in value.items()}
    if isinstance(value, list):
        return [typed(v) for v in value]
    return (type(value).__name__, repr(value))


def rows(client, query, params=None):
    try:
        result = client.cypher(query) if params is None else client.cypher(query, params)
        return [typed(r) for r in result.rows()]
    except Exception as error:  # noqa: BLE001 (an error is an answer to compare)
        return f"{type(error).__name__}: {error}"


STATES = ["memtable", "flushed", "disjoint", "overlapping", "memtable_over_tables"]


@pytest.mark.parametrize("state", STATES)
def test_pushed_filters_answer_as_the_plain_road(tmp_path, state):
    client = build(tmp_path, state)
    differing = []
    for shape in SHAPES:
        for f in FILTERS:
            query = shape.format(f=f)
            want = rows(client, plain(query))
            assert not isinstance(want, str), (plain(query), want)
            got = rows(client, query)
            if got != want:
                differing.append(f"{query}\n  got  {str(got)[:400]}\n  want {str(want)[:400]}")
    assert not differing, "\n".join(differing)


PARAMETER_VALUES = [1, 1.0, "1", None, True, 2**63 - 1, float("nan"), "ü", "k1", "", [],
                    [1, None], [1, "abc", 2.5], [None], [[1]], {"a": 1}]

PARAMETER_FILTERS = [
    "n.x = $p",
    "n.x <> $p",
    "n.x < $p",
    "$p <= n.x",
    "n.x IN $p",
    "NOT n.x IN $p",
    "n.x STARTS WITH $p",
    "n.s CONTAINS $p",
    "NOT n.x ENDS WITH $p",
    "n.x > $p OR n.x IS NULL",
    "n.x >= $p AND n.x < $q",
    "NOT (n.x = $p XOR n.s = $q)",
]

PARAMETER_SHAPES = SHAPES[:2] + SHAPES[5:6]


@pytest.mark.parametrize("state", ["memtable", "flushed", "memtable_over_tables"])
def test_parameters_answer_as_the_plain_road(tmp_path, state):
    """Parameters of every kind, wrong kinds and Null among them, as operands of comparisons,
    ranges, IN and text matches in the scan, against the same filters the Filter evaluates."""
    client = build(tmp_path, state)
    differing = []
    for shape in PARAMETER_SHAPES:
        for f in PARAMETER_FILTERS:
            query = shape.format(f=f)
            for value in PARAMETER_VALUES:
                params = {"p": value, "q": "k3" if "n.s" in f else 2}
                want = rows(client, plain(query), params)
                assert not isinstance(want, str), (plain(query), value, want)
                got = rows(client, query, params)
                if got != want:
                    differing.append(f"{query} {params}\n  got  {str(got)[:300]}\n"
                                     f"  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)


def test_a_missing_parameter_fails_as_the_filter_does(tmp_path):
    client = build(tmp_path, "flushed")
    for query in ["MATCH (n:T) WHERE n.x = $nope RETURN count(*) AS c",
                  "MATCH (n:T) WHERE n.x > 1 OR n.s IN $nope RETURN n.k AS k"]:
        for q in (query, plain(query)):
            with pytest.raises(Exception, match=r"parameter `\$nope` not provided"):
                client.cypher(q, {"p": 1}).rows()
    # no node to test, no error: as a Filter over no rows
    assert client.cypher("MATCH (n:Nothing) WHERE n.x = $nope RETURN count(*) AS c").rows() == [
        {"c": 0}]


def test_selective_filters_take_the_column_road(tmp_path):
    """A selective pushed filter over flushed tables reads the filter's column and builds node
    values only for the nodes that pass; an unselective one reads the records."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = build(tmp_path, "disjoint")
    del client
    uri = f"file://{tmp_path}?ns=g"
    events = ["ColumnFilteredScan.answer"]
    cases = [
        ("MATCH (n:T) WHERE n.s STARTS WITH 'k1' AND n.s ENDS WITH '3' RETURN n.k AS k", 1),
        ("MATCH (n:T) WHERE n.x = 'abc' WITH n MATCH (n)-[:E]->(o) RETURN n.k, o.k", 1),
        # the matches, and the test for none (a scan with a budget of one)
        ("OPTIONAL MATCH (n:T) WHERE n.x IN ['ü1ü'] RETURN n.k", 2),
        ("MATCH (n:T) WHERE n.k = 17 RETURN n.s", 1),  # the equality lookup's scan
        ("MATCH (n:T) WHERE n.s STARTS WITH 'k' RETURN n.k LIMIT 2", 1),  # two lookups
        ("MATCH (n:T) WHERE n.s STARTS WITH 'k' RETURN n.k", 0),  # every node passes
        ("MATCH (n:T) WHERE [n.s][0] STARTS WITH 'k1' RETURN n.k", 0),  # nothing pushed
        # boolean trees and parameters
        ("MATCH (n:T) WHERE n.s = 'k3' OR n.s = 'k7' RETURN n.k", 1),
        ("MATCH (n:T) WHERE NOT n.s <> 'k3' RETURN n.x", 1),
        ("MATCH (n:T) WHERE n.x IS NULL AND (n.s ENDS WITH '3' XOR n.k < 10) RETURN n.k", 1),
        ("MATCH (n:T) WHERE n.s = $p RETURN n.k", 1),
        ("MATCH (n:T) WHERE n.k >= $lo AND n.k < $hi RETURN n.x", 1),
        ("MATCH (n:T) WHERE n.s IN $list OR n.x STARTS WITH $p RETURN n.k", 1),
        ("MATCH (n:T) WHERE n.x = $list RETURN n.k", 0),  # a list: the evaluator's test
        ("MATCH (n) WHERE n.s = 'k3' OR n.s = 'k7' RETURN n.k", 1),  # every label's columns
        ("MATCH (n) WHERE n.s = $p RETURN n.k LIMIT 1", 1),
    ]
    params = {"p": "k3", "lo": 10, "hi": 15, "list": ["k5"]}
    steps = [("cypher", q, params) for q, _ in cases]
    for (_, counts), (query, taken) in zip(probe.cypher_profile_events(uri, steps, events),
                                           cases):
        assert counts["ColumnFilteredScan.answer"] == taken, query


# Values of every kind for the filter-first scan's random store (NaN cannot be stored: it is
# the filters' parameter): -0.0, numbers of both kinds, texts, booleans, a missing property.
FIRST_VALUES = [1, 1.0, 2, 2.5, -0.0, 0, "1", "abc", "ab", "", "ü1ü", True, False, 2**63 - 1,
                "MISSING"]
FIRST_LEAVES = [
    "n.x = {v}", "n.x <> {v}", "n.x < {v}", "n.x >= {v}", "n.x > {v} AND n.x <= {w}",
    "n.x IN [{v}, {w}]", "n.x IN [{v}, null]", "n.x STARTS WITH 'a'", "n.x ENDS WITH '1'",
    "n.x CONTAINS 'b'", "n.x IS NULL", "n.x IS NOT NULL", "n.x = $nan", "n.x >= $nan",
    "n.s = 'k{r}'", "n.s STARTS WITH 'k1'", "n.s < 'k2'",
]
FIRST_LITERALS = ["1", "1.0", "2", "2.5", "0", "-0.0", "'1'", "'abc'", "''", "true", "null",
                  "9223372036854775807"]
FIRST_SHAPES = [
    "MATCH (n:P) WHERE {f} RETURN n.k AS k, n.x AS x, labels(n) AS l ORDER BY k",
    "MATCH (n:Q) WHERE {f} RETURN n.k AS k, n.s AS s ORDER BY k LIMIT 5",
    "MATCH (n:P) WHERE {f} RETURN count(*) AS c, sum(n.k) AS s, count(n.x) AS x, max(n.s) AS m",
]


def first_filter(rng, nodes):
    """An anchor that keeps few nodes (an equality, a narrow range, an IN list on the unique
    `k`, or a rare text), joined to a random tree of leaves on the mixed-kind `x` and `s`."""
    a = rng.randrange(nodes)
    anchor = rng.choice([f"n.k = {a}", f"n.k >= {a} AND n.k < {a + rng.randrange(1, 40)}",
                         f"n.k IN [{a}, {rng.randrange(nodes)}, {rng.randrange(nodes)}]",
                         f"n.s = 'k{rng.randrange(500)}'"])

    def leaf():
        text = rng.choice(FIRST_LEAVES).format(v=rng.choice(FIRST_LITERALS),
                                               w=rng.choice(FIRST_LITERALS),
                                               r=rng.randrange(500))
        return f"NOT ({text})" if rng.random() < 0.2 else f"({text})"

    tree = leaf()
    for _ in range(rng.randrange(3)):
        tree = f"({tree} {rng.choice(['AND', 'OR', 'XOR'])} {leaf()})"
    join = rng.choice(["AND", "AND", "OR"])
    if join == "OR":  # two anchors, so that an OR stays selective
        return f"({anchor} AND {tree}) OR n.k = {rng.randrange(nodes)}"
    return f"{anchor} AND {tree}"


def first_properties(i, rng):
    props = {"k": i, "s": f"k{rng.randrange(500)}"}
    value = rng.choice(FIRST_VALUES)
    if value != "MISSING":
        props["x"] = value
    return props


@pytest.mark.parametrize("seed", [3, 4])
def test_a_scan_that_tests_cells_first_answers_as_the_plain_road(tmp_path, monkeypatch, seed):
    """Paged tables of many small row groups are scanned with the filter tested on the cells
    first, the ids and labels read only where a row passes. Random selective filters of every
    kind (equality, ranges, IN, text matches, IS NULL, NaN, mixed kinds, boolean trees) over
    nodes of P, Q and both, deleted nodes, relabelled nodes, three flushed tables and the
    memtable over the last, answer as the plain road and as the scan without the filter first
    (ZELKRA_SCAN_FILTER_FIRST=0), cold (a new client each time) and warm (the same client's
    kept cells and fixed columns)."""
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "300")
    monkeypatch.setenv("ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES", "2000")
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=first"
    client = Client(uri)
    nodes, tables = 3600, 3
    per_table = nodes // tables
    for t in range(tables):
        ids = range(t * per_table, (t + 1) * per_table)
        for i in ids:
            labels = rng.choice([["P"], ["P"], ["P", "Q"], ["Q"], ["R"]])
            client.upsert_node_with_labels(labels, key(i), first_properties(i, rng))
        client.commit()
        for i in rng.sample(ids, per_table // 10):  # relabelled before the flush
            client.upsert_node_with_labels(rng.choice([["Q"], ["P"]]), key(i),
                                           first_properties(i, rng))
        for i in rng.sample(ids, per_table // 8):
            client.tombstone_node("P", key(i))
        client.commit()
        client.flush()
    # the memtable over the last table, and new nodes past it
    last = range((tables - 1) * per_table, nodes)
    for i in list(rng.sample(last, 30)) + list(range(nodes, nodes + 20)):
        client.upsert_node_with_labels(rng.choice([["P"], ["Q", "P"]]), key(i),
                                       first_properties(i, rng))
    for i in rng.sample(last, 10):
        client.tombstone_node("P", key(i))
    client.commit()
    del client

    warm = Client(uri)
    params = {"nan": float("nan")}
    differing = []
    for _ in range(40):
        f = first_filter(rng, nodes)
        for shape in FIRST_SHAPES:
            query = shape.format(f=f)
            want = rows(warm, query.replace("n.k", "[n.k][0]").replace("n.x", "[n.x][0]")
                        .replace("n.s", "[n.s][0]"), params)
            assert not isinstance(want, str), (query, want)
            got = {"cold": rows(Client(uri), query, params), "warm": rows(warm, query, params)}
            got["warm again"] = rows(warm, query, params)
            monkeypatch.setenv("ZELKRA_SCAN_FILTER_FIRST", "0")
            got["off"] = rows(Client(uri), query, params)
            monkeypatch.delenv("ZELKRA_SCAN_FILTER_FIRST")
            for how, answer in got.items():
                if answer != want:
                    differing.append(f"{how}: {query}\n  got  {str(answer)[:300]}\n"
                                     f"  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)

    # An anchored scan leaves the fixed columns of the row groups where nothing passes unread;
    # with the road off it reads them all.
    probe = pytest.importorskip("zelkra._conversion_probe")
    events = ["ColumnFilteredScan.answer", "NodeTableScan.fixed_unread"]
    # A warm repeat takes the live rows the first scan picked in the row groups it read.
    kept_rows = "NodeTableScan.kept_rows"
    events = ["ColumnFilteredScan.answer", "LabelColumnScan.answer", "NodeTableScan.fixed_unread",
              kept_rows]
    steps = [("MATCH (n:P) WHERE n.k = 17 RETURN n.s AS s", "ColumnFilteredScan.answer"),
             ("MATCH (n:P) WHERE n.k < 9 RETURN count(*) AS c", "LabelColumnScan.answer")]
    for switch, unread in [(None, True), ("0", False)]:
        if switch is None:
            monkeypatch.delenv("ZELKRA_SCAN_FILTER_FIRST", raising=False)
        else:
            monkeypatch.setenv("ZELKRA_SCAN_FILTER_FIRST", switch)
        for (query, road) in steps:
            [(cold, cold_counts), (again, again_counts)] = probe.cypher_profile_events(
                uri, [("cypher", query)] * 2, events)
            for counts in (cold_counts, again_counts):
                assert counts[road] == 1, query
                assert (counts["NodeTableScan.fixed_unread"] > 0) == unread, (switch, query)
            assert cold_counts[kept_rows] == 0 and again_counts[kept_rows] > 0, (switch, query)
            assert cold.rows() == again.rows() == warm.cypher(query).rows()
