"""A grouping by a key that is an integer of its own on every scanned node, under ORDER BY ...
LIMIT, answers as the group kernel and the row road do.

With each match its own group the pipeline chooses the kept groups over the matches' values
(ZELKRA_UNIQUE_GROUPS; event "Columnar.unique_groups"), instead of holding a group per node. On
random graphs (nodes without a label, of one label and of several, properties missing on some
nodes, a property of mixed kinds: 1 and 1.0, strings, nulls; two flushed tables of overlapping
keys and a memtable over them with rewrites and deletes) each query answers as with the road off
and as with the columnar pipeline off. Where the key repeats, is a float or a string on some nodes
or is missing, the road declines (the event stays at 0) and the answers still agree.

A DISTINCT projection of such a scan tells its rows apart by the cells' kinds and payloads
(ZELKRA_DISTINCT_CELLS; event "Columnar.distinct_cells"), against identity texts and the row road;
so does one after hops, over the cells of each match's nodes (ZELKRA_DISTINCT_FAR_CELLS; event
"Columnar.distinct_far_cells").
"""

import random
import uuid

import pytest

from test_cypher_scan_filters import typed
from zelkra import Client

EVENT = "Columnar.unique_groups"
DISTINCT_EVENT = "Columnar.distinct_cells"
LABELS = [[], [], ["P"], ["P", "Q"], ["Q"]]
X_VALUES = [1, 1.0, "1", None, 2, 2.5, -0.0, 0.0, "abc", 7, "MISSING"]

# (query, whether the road answers it over distinct integer keys)
QUERIES = [
    ("MATCH (n) RETURN n.k AS k, avg(n.f) AS a, max(n.s) AS m, max(n.f) AS x "
     "ORDER BY a ASC, m DESC, k ASC LIMIT 9", True),
    ("MATCH (n) RETURN n.k AS k, collect(n.k) AS c ORDER BY k ASC LIMIT 5", True),
    ("MATCH (n) RETURN n.k AS k, collect(n.x) AS c, count(*) AS t ORDER BY k DESC LIMIT 6", True),
    ("MATCH (n:P) RETURN n.k AS k, sum(n.f) AS s, min(n.x) AS x, count(n.x) AS c "
     "ORDER BY s DESC, c ASC, k ASC LIMIT 8", True),
    ("MATCH (n) RETURN n.k AS k, count(DISTINCT n.s) AS d, sum(DISTINCT n.i) AS s "
     "ORDER BY d ASC, s ASC, k DESC LIMIT 7", True),
    ("MATCH (n) RETURN n.k AS k, avg(n.i) AS a ORDER BY a DESC, k ASC SKIP 3 LIMIT 4", True),
    ("MATCH (n) RETURN n.k AS k, max(n.s) AS m ORDER BY m ASC, k ASC LIMIT 0", True),
    ("MATCH (n:Q) RETURN n.k AS k, count(*) AS c ORDER BY c, k LIMIT 3", True),
    # mixed kinds under a sort item: no total order, the kernel sorts every group
    ("MATCH (n) RETURN n.k AS k, max(n.x) AS m ORDER BY m ASC, k ASC LIMIT 5", False),
    # a sum over strings raises, on every road alike
    ("MATCH (n) RETURN n.k AS k, sum(n.x) AS s ORDER BY k ASC LIMIT 5", False),
    # not under a LIMIT
    ("MATCH (n:Q) RETURN n.k AS k, max(n.f) AS m", False),
    # grouped by two keys, one of them the nodes' own integers
    ("MATCH (n) RETURN n.k AS k, n.s AS s, max(n.f) AS m ORDER BY k LIMIT 5", True),
    ("MATCH (n:P) RETURN n.s AS s, n.k AS k, count(*) AS c, avg(n.f) AS a "
     "ORDER BY c, a DESC, s, k LIMIT 6", True),
]


def key(i):
    return str(uuid.UUID(int=i + 1))


def properties(i, k, rng):
    props = {"k": k, "f": rng.choice([None, 0.5, 1.5, -2.0, float(i % 7)]),
             "s": rng.choice([None, f"s{rng.randrange(40)}", "é", ""]),
             "i": rng.choice([None, rng.randrange(-5, 50)]),
             "l": rng.choice([None, None, 3, [1, 2]])}
    value = rng.choice(X_VALUES)
    if value != "MISSING":
        props["x"] = value
    return {name: value for name, value in props.items() if value is not None}


def build(uri, rng, nodes, keys):
    """Nodes 0..nodes-1 with key k = keys(i): two flushes of interleaved ids (overlapping key
    ranges), rewrites and deletes before each flush, then a memtable of rewrites, new nodes and
    deletes over them. `keys` may give None (no `k` on that node)."""
    client = Client(uri)
    ids = list(range(nodes))
    for part in (ids[0::2], ids[1::2]):
        for i in part + rng.sample(part, len(part) // 10):
            client.upsert_node_with_labels(rng.choice(LABELS), key(i), properties(i, keys(i), rng))
        client.commit()
        for i in rng.sample(part, len(part) // 12):
            client.tombstone_node("P", key(i))
        client.commit()
        client.flush()
    for i in rng.sample(ids, 30) + list(range(nodes, nodes + 15)):
        client.upsert_node_with_labels(rng.choice(LABELS), key(i), properties(i, keys(i), rng))
    for i in rng.sample(ids, 10):
        client.tombstone_node("P", key(i))
    client.commit()
    return client


def run(probe, uri, query, monkeypatch, env, event=EVENT):
    """The typed rows (or error text) of `query` and `event`'s count under `env`."""
    for name in ("ZELKRA_UNIQUE_GROUPS", "ZELKRA_DISTINCT_CELLS", "ZELKRA_DISTINCT_FAR_CELLS",
                 "ZELKRA_COLUMNAR"):
        monkeypatch.delenv(name, raising=False)
    # a DISTINCT projection right over a scan is otherwise read from its columns ahead of the
    # pipeline
    monkeypatch.setenv("ZELKRA_COLUMN_SCAN_DISTINCT", "0")
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    try:
        [(result, counts)] = probe.cypher_profile_events(uri, [("cypher", query)], [event])
    except Exception as error:  # noqa: BLE001 (an error is an answer to compare)
        return f"{type(error).__name__}: {error}", 0
    return [typed(r) for r in result.rows()], counts[event]


FIXTURES = {
    # name: (key of node i, whether the keys are distinct integers on every live node); every
    # ninth node odd, so that each label holds live odd ones
    "distinct": (lambda i: 3 * i - 40, True),
    "repeats": (lambda i: i + 1 if i % 9 == 0 else i, False),
    "some floats": (lambda i: float(i) if i % 9 == 0 else i, False),
    "some missing": (lambda i: None if i % 9 == 0 else i, False),
    "some strings": (lambda i: str(i) if i % 9 == 0 else i, False),
}


@pytest.mark.parametrize("fixture", sorted(FIXTURES))
def test_unique_key_groups_answer_as_the_kernel_and_the_row_road(tmp_path, monkeypatch, fixture):
    probe = pytest.importorskip("zelkra._conversion_probe")
    keys, distinct = FIXTURES[fixture]
    rng = random.Random(sorted(FIXTURES).index(fixture) + 11)
    uri = f"file://{tmp_path}?ns=unique"
    # committed and left in the memtable: each probe call opens the store afresh
    build(uri, rng, 400, keys)
    differing = []
    for query, road in QUERIES:
        got, taken = run(probe, uri, query, monkeypatch, {})
        want, off = run(probe, uri, query, monkeypatch, {"ZELKRA_UNIQUE_GROUPS": "0"})
        rows, _ = run(probe, uri, query, monkeypatch, {"ZELKRA_COLUMNAR": "0"})
        if got != want or got != rows:
            differing.append(f"{query}\n  got  {str(got)[:300]}\n  kernel {str(want)[:300]}\n"
                             f"  rows {str(rows)[:300]}")
        assert off == 0, query
        assert taken == (1 if road and distinct else 0), (fixture, query, got)
    assert not differing, "\n".join(differing)


# (query, whether the cells decide it: every item a property of the scanned node, no list met)
DISTINCT_QUERIES = [
    ("MATCH (n) RETURN DISTINCT n.x AS x", True),
    ("MATCH (n) RETURN DISTINCT n.x AS x, n.s AS s", True),
    ("MATCH (n) RETURN DISTINCT n.x AS a, n.x AS b, n.f AS f", True),
    ("MATCH (n:P) WHERE n.i > 10 RETURN DISTINCT n.f AS f, n.x AS x", True),
    ("MATCH (n) RETURN DISTINCT n.s AS s ORDER BY s LIMIT 4", True),
    ("MATCH (n:Q) RETURN DISTINCT n.i AS i, n.x AS x SKIP 2 LIMIT 9", True),
    ("MATCH (n) RETURN DISTINCT n.l AS l, n.x AS x", False),  # a list: identity texts decide
    ("MATCH (n) RETURN DISTINCT n.x AS x, n.i + 1 AS j", False),
]


@pytest.mark.parametrize("seed", [3, 4])
def test_distinct_cells_answer_as_identity_texts_and_the_row_road(tmp_path, monkeypatch, seed):
    """A DISTINCT projection of a scan read as cells keeps the first of each tuple of kinds and
    payloads (1 apart from 1.0 and '1', 0.0 with -0.0), in first-seen order, as the identity
    texts (ZELKRA_DISTINCT_CELLS=0) and the row road do."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=distinct"
    build(uri, rng, 400, lambda i: rng.randrange(60))
    differing = []
    for query, road in DISTINCT_QUERIES:
        got, taken = run(probe, uri, query, monkeypatch, {}, DISTINCT_EVENT)
        texts, off = run(probe, uri, query, monkeypatch, {"ZELKRA_DISTINCT_CELLS": "0"},
                         DISTINCT_EVENT)
        rows, _ = run(probe, uri, query, monkeypatch, {"ZELKRA_COLUMNAR": "0"}, DISTINCT_EVENT)
        # the same projection read from the scan's columns, part by part
        scan, _ = run(probe, uri, query, monkeypatch, {"ZELKRA_COLUMN_SCAN_DISTINCT": "1"},
                      DISTINCT_EVENT)
        if got != texts or got != rows or scan != rows:
            differing.append(f"{query}\n  got  {str(got)[:300]}\n  texts {str(texts)[:300]}\n"
                             f"  scan {str(scan)[:300]}\n  rows {str(rows)[:300]}")
        assert (taken, off) == (int(road), 0), query
    assert not differing, "\n".join(differing)


FAR_EVENT = "Columnar.distinct_far_cells"

# (query, whether the matches' cells decide it: every item a property of a matched node, no list
# met; None where another road may answer first)
HOP_DISTINCT_QUERIES = [
    ("MATCH (a)-[:T]->(b) RETURN DISTINCT b.x AS x", True),
    ("MATCH (a:P)-[:T]-(b) RETURN DISTINCT a.x AS ax, b.x AS bx", True),
    ("MATCH (a)-[:T]->(b:Q)<-[:T]-(c) RETURN DISTINCT c.s AS s, a.x AS x", True),
    ("MATCH (a)-[:T]->(b)-[:U]->(c)<-[:T]-(d) WHERE a.i > 5 "
     "RETURN DISTINCT d.x AS d, b.f AS f, a.s AS s", True),
    ("MATCH (a)-[:T|U]-(b) RETURN DISTINCT b.f AS f, a.x AS x, b.x AS y ORDER BY f DESC LIMIT 6",
     None),
    ("MATCH (a:P)<-[:U]-(b) RETURN DISTINCT b.s AS s ORDER BY s LIMIT 3", None),
    ("MATCH (a)-[:T]->(b) OPTIONAL MATCH (b)-[:U]->(c) RETURN DISTINCT c.x AS c, a.s AS s", None),
    ("MATCH (a)-[:T]->(b) RETURN DISTINCT b.l AS l, a.x AS x", False),  # a list: identity texts
    ("MATCH (a)-[:T]->(b) RETURN DISTINCT b.x AS x, b.i + 1 AS j", False),
]


@pytest.mark.parametrize("seed", [5, 6])
def test_distinct_after_hops_reads_the_matches_cells(tmp_path, monkeypatch, seed):
    """A DISTINCT projection after one to three hops keeps the first of each tuple of the
    matches' cells (1 apart from 1.0 and '1', 0.0 with -0.0, a missing property and a Null of an
    optional hop alike), in first-seen order, as identity texts (ZELKRA_DISTINCT_FAR_CELLS=0)
    and the row road do; under ORDER BY ... LIMIT as well."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=hops"
    client = build(uri, rng, 300, lambda i: rng.randrange(60))
    for i in range(900):
        src, dst = rng.randrange(315), rng.randrange(315)
        client.upsert_edge(rng.choice(["T", "T", "U"]), key(src), key(dst), {})
        if i == 600:
            client.commit()
            client.flush()
    client.commit()
    del client
    differing = []
    for query, road in HOP_DISTINCT_QUERIES:
        got, taken = run(probe, uri, query, monkeypatch, {}, FAR_EVENT)
        texts, off = run(probe, uri, query, monkeypatch, {"ZELKRA_DISTINCT_FAR_CELLS": "0"},
                         FAR_EVENT)
        rows, _ = run(probe, uri, query, monkeypatch, {"ZELKRA_COLUMNAR": "0"}, FAR_EVENT)
        if got != texts or got != rows:
            differing.append(f"{query}\n  got  {str(got)[:300]}\n  texts {str(texts)[:300]}\n"
                             f"  rows {str(rows)[:300]}")
        assert off == 0, query
        if road is not None:
            assert taken == int(road), query
    assert not differing, "\n".join(differing)


FIXED_UNREAD = "NodeTableScan.fixed_unread"

# (query, key of node i, whether the keys are distinct integers): a TopN over an aggregate, so
# that the road order is chosen by a look at the keys' cells before any road answers
LOOK_CASES = [
    ("MATCH (n:P) RETURN n.k AS k, count(*) AS c ORDER BY c DESC, k LIMIT 3", lambda i: i, True),
    ("MATCH (n) RETURN n.k AS k, max(n.f) AS m ORDER BY m, k LIMIT 4", lambda i: 2 * i, True),
    ("MATCH (n:P) RETURN n.k AS k, count(*) AS c ORDER BY c DESC, k LIMIT 3", lambda i: i % 7,
     False),
    ("MATCH (n) RETURN n.k AS k, n.s AS s, count(*) AS c ORDER BY c, k, s LIMIT 5",
     lambda i: float(i % 5), False),
]


@pytest.mark.parametrize("case", range(len(LOOK_CASES)))
def test_the_look_at_the_keys_reads_cells_only(tmp_path, monkeypatch, case):
    """The look that orders the roads reads the keys' cells of the row groups and none of their
    ids, labels or liveness columns (every row group it reads counts as one whose fixed columns
    stay unread), and the answers stay those of the road off and of the row road."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    query, keys, distinct = LOOK_CASES[case]
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "300")
    monkeypatch.setenv("ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES", "2000")
    rng = random.Random(case + 40)
    uri = f"file://{tmp_path}?ns=look"
    client = Client(uri)
    for part in range(2):
        for i in range(part * 1200, part * 1200 + 1200):
            client.upsert_node_with_labels(["P"], key(i), properties(i, keys(i), rng))
        client.commit()
        client.flush()
    del client
    [(result, counts)] = probe.cypher_profile_events(uri, [("cypher", query)],
                                                     [FIXED_UNREAD, EVENT])
    got = [typed(r) for r in result.rows()]
    assert counts[FIXED_UNREAD] > 0 and counts[EVENT] == int(distinct), counts
    want, off = run(probe, uri, query, monkeypatch, {"ZELKRA_UNIQUE_GROUPS": "0"})
    rows, _ = run(probe, uri, query, monkeypatch, {"ZELKRA_COLUMNAR": "0"})
    assert (got, got, off) == (want, rows, 0), query
