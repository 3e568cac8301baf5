"""Aggregates, counts and ORDER BY ... LIMIT right over a label scan read the scan's columns as
typed batches (the column road). Every answer equals the plain row road's, where each property
read `p.x` is written `[p.x][0]` (the same values, but no road but the row road can take it), on
random nodes whose properties mix kinds (integers, floats, texts, booleans, missing), in every
state of the store: the memtable alone, one flushed table, the memtable over it (updates,
deletes, relabels, new nodes), reopened, and two flushes; aggregates over every node read each
label's columns in turn. EXPLAIN names the road, and the profile counts it where it answers."""

import math
import random
import re

import pytest

from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

ANSWER = "LabelColumnScan.answer"
KEPT = "NodeTableScan.kept_cells"
KEPT_ROWS = "NodeTableScan.kept_rows"
GROUP_TOP = "LabelColumnScan.group_top_n"
DISTINCT = "LabelColumnScan.distinct"
DISTINCT_TOP = "LabelColumnScan.distinct_top_n"
TOP_BOUND = "LabelColumnScan.top_n_bound"

AGES = [1, 2, 3, 30, 31, 39, 40, 2.5, 30.0, -0.0, 0, "30", "x", True, None, None]
CITIES = ["a", "b", "c", "", "ab", 1, 1.0, None, False, "b", "a"]
SCORES = [0, 1.5, 50, 50.0, 49.9, 100, -1e300, "50", None, 75.25]

QUERIES = [
    # (query, ordered)
    ("MATCH (p:P) RETURN p.city AS city, count(*) AS n, avg(p.age) AS a, avg(p.score) AS s",
     False),
    ("MATCH (p:P) WHERE p.age >= 30 AND p.age < 40 AND p.score >= 50.0 RETURN count(*) AS n",
     False),
    ("MATCH (p:P) RETURN p.name AS name, p.joined AS joined ORDER BY p.joined DESC LIMIT 10",
     True),
    ("MATCH (p:P) RETURN p.city AS city, p.flag AS f, count(p.age) AS n, min(p.age) AS lo, "
     "max(p.age) AS hi, count(p) AS c", False),
    ("MATCH (p:P) RETURN min(p.score) AS lo, max(p.score) AS hi, sum(p.n) AS s, avg(p.n) AS a, "
     "min(p.city) AS c, max(p.name) AS m", False),
    ("MATCH (p:P) WHERE p.city = 'a' OR p.city = 1 RETURN count(*) AS n, sum(p.score) AS s",
     False),
    ("MATCH (p:P) WHERE p.city IN ['a', 1, true] AND p.flag IS NOT NULL "
     "RETURN p.flag AS f, count(*) AS n", False),
    ("MATCH (p:P) WHERE p.age IS NULL RETURN p.city AS c, sum(p.n) AS s", False),
    ("MATCH (p:P) WHERE p.flag = true AND p.n > 3 RETURN count(*) AS n, avg(p.joined) AS j",
     False),
    ("MATCH (p:P) RETURN p.name AS name ORDER BY p.name SKIP 2 LIMIT 5", True),
    ("MATCH (p:P) RETURN p.name AS name, p.score AS s ORDER BY p.score, p.joined DESC LIMIT 7",
     True),
    ("MATCH (p:P) WHERE p.n >= 2 RETURN p.name AS name ORDER BY p.n DESC, p.name LIMIT 4", True),
    ("MATCH (p:P) RETURN p.n AS n, p.name AS name ORDER BY p.n LIMIT 3", True),
    ("MATCH (p:Q) RETURN count(*) AS n, avg(p.n) AS a, min(p.name) AS m", False),
    ("MATCH (p:Nobody) RETURN count(*) AS n, avg(p.n) AS a, sum(p.n) AS s, max(p.n) AS m",
     False),
    ("MATCH (p:Nobody) RETURN p.city AS c, count(*) AS n", False),
    ("MATCH (p:P) WHERE p.n < 4.5 AND p.joined >= 10 AND p.joined <= 40 AND p.score > 3 "
     "RETURN count(*) AS n, sum(p.n) AS s", False),
    ("MATCH (p:P) WHERE p.score >= 12.5 AND p.n = 4.0 AND p.joined > 0.5 "
     "RETURN count(*) AS n, min(p.name) AS m", False),
    ("MATCH (p:P) WHERE p.joined = 7 AND p.score < 30 RETURN count(*) AS n", False),
    # groupings under ORDER BY ... LIMIT keep the best groups before building rows: ties under
    # the sort items in the groups' own order, a limit past the groups, SKIP, and sort values
    # of mixed kinds (left to the full sort)
    ("MATCH (p:P) WHERE NOT (p.city CONTAINS 'a') RETURN p.name AS name, count(*) AS n, "
     "count(p.age) AS c ORDER BY c DESC, name LIMIT 5", True),
    ("MATCH (p:P) RETURN p.joined AS j, count(*) AS n, avg(p.score) AS s ORDER BY n DESC "
     "SKIP 1 LIMIT 3", True),
    ("MATCH (p:P) RETURN p.city AS c, max(p.n) AS m, sum(p.joined) AS s ORDER BY m, c DESC "
     "LIMIT 4", True),
    ("MATCH (p:P) RETURN p.flag AS f, min(p.name) AS m ORDER BY f LIMIT 50", True),
    # a scan of every node reads every label's columns, a node of two labels once: groups,
    # float sums, min and max over values of two labels (the row road's id order decides
    # between 1 and 1.0, 0 and -0.0), filters, and the best groups under ORDER BY ... LIMIT
    ("MATCH (p) RETURN p.city AS city, count(*) AS n, avg(p.age) AS a, sum(p.joined) AS s, "
     "min(p.score) AS lo, max(p.age) AS hi, sum(p.n) AS t", False),
    ("MATCH (p) WHERE p.age IS NULL RETURN p.name AS k, count(*) AS n", False),
    ("MATCH (p) WHERE NOT (p.n >= 2 AND p.n < 5) OR p.name = 'n01' "
     "RETURN p.n AS k, count(*) AS n, min(p.joined) AS m", False),
    ("MATCH (p) RETURN p.joined AS k, count(p.name) AS a, count(p.city) AS c, count(p.score) AS s "
     "ORDER BY a DESC, k DESC LIMIT 5", True),
    ("MATCH (p) RETURN count(*) AS n, min(p.age) AS lo, max(p.n) AS hi, avg(p.score) AS s", False),
    # distinct counts: 1 and 1.0 apart, 0 and -0.0 together, per group and over every label
    ("MATCH (p:P) RETURN p.city AS city, count(DISTINCT p.age) AS d, count(*) AS n", False),
    ("MATCH (p) RETURN count(DISTINCT p.n) AS d, count(DISTINCT p.city) AS c, "
     "count(DISTINCT p.name) AS m", False),
    ("MATCH (p:P) RETURN p.flag AS f, count(DISTINCT p.name) AS m, count(DISTINCT p.city) AS c",
     False),
    # ORDER BY ... LIMIT over every node reads each label's columns: equal keys fall back on the
    # id order across labels; SKIP, a limit past the nodes
    ("MATCH (p) RETURN p.name AS name, p.city AS c ORDER BY p.city, p.name DESC LIMIT 6", True),
    ("MATCH (p) WHERE p.n >= 2 OR p.age IS NULL RETURN p.joined AS j, p.n AS n "
     "ORDER BY p.joined DESC LIMIT 1", True),
    ("MATCH (p) RETURN p.score AS s, p.flag AS f ORDER BY p.score SKIP 3 LIMIT 400", True),
    # DISTINCT property reads right over a scan keep each tuple at its first node: 1 and 1.0
    # apart, 0 and -0.0 together, over one label and over every label
    ("MATCH (p:P) RETURN DISTINCT p.city AS c", True),
    ("MATCH (p) RETURN DISTINCT p.city AS c, p.flag AS f", True),
    ("MATCH (p) WHERE p.age > 30 RETURN DISTINCT p.n AS n, p.age AS a", True),
    ("MATCH (p:Q) WHERE p.city <> 'a' RETURN DISTINCT p.name AS m, p.n AS n ORDER BY m LIMIT 5",
     True),
    ("MATCH (p) RETURN DISTINCT p.age AS a LIMIT 3", True),
    # DISTINCT under ORDER BY ... LIMIT keeps the best distinct tuples only: ties under the sort
    # items in first-node order, repeats of a kept tuple, SKIP, a limit past the tuples, over
    # one label and over every label
    ("MATCH (p) RETURN DISTINCT p.n AS n, p.city AS c, p.flag AS f ORDER BY n DESC, c LIMIT 4",
     True),
    ("MATCH (p:P) WHERE p.score >= 10 RETURN DISTINCT p.age AS a ORDER BY a LIMIT 3", True),
    ("MATCH (p:P) RETURN DISTINCT p.city AS c, p.joined AS j ORDER BY c DESC SKIP 2 LIMIT 5",
     True),
    ("MATCH (p) RETURN DISTINCT p.name AS m, p.n AS n ORDER BY n, m DESC LIMIT 400", True),
    ("MATCH (p:P) RETURN DISTINCT p.joined AS j, p.flag AS f ORDER BY j DESC LIMIT 1", True),
]


def plain(query):
    return re.sub(r"\bp\.(\w+)", r"[p.\1][0]", query)


def outcome(client, query):
    try:
        return "rows", client.cypher(query).rows()
    except Exception as error:  # the same failure on both roads
        return "error", f"{type(error).__name__}: {error}"


def same_value(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


def same_rows(got, want, ordered):
    key = repr
    if not ordered:
        got, want = sorted(got, key=key), sorted(want, key=key)
    return len(got) == len(want) and all(
        g.keys() == w.keys() and all(same_value(g[k], w[k]) for k in g)
        for g, w in zip(got, want))


def person(rng, i, mixed=True):
    """A Person's properties: of mixed kinds, or (not `mixed`) one kind per property but for
    integers among the floats, so that the tables type their columns."""
    if not mixed:
        props = {"name": rng.choice([f"n{i % 37:02d}", f"n{i}", "", None]),
                 "age": rng.choice([rng.randrange(20, 60), rng.randrange(20, 60) + 0.5, None]),
                 "city": rng.choice(["a", "b", "c", "", None]),
                 "score": rng.choice([rng.randrange(100) / 4, None]),
                 "flag": rng.choice([True, False, None]),
                 "joined": rng.choice([rng.randrange(50), None]),
                 "n": rng.choice([rng.randrange(10), None])}
        return {k: v for k, v in props.items() if v is not None}
    props = {"name": rng.choice([f"n{i % 37:02d}", f"n{i}", "", "zz", 7, None]),
             "age": rng.choice(AGES), "city": rng.choice(CITIES), "score": rng.choice(SCORES),
             "flag": rng.choice([True, False, None, 1]),
             "joined": rng.choice([rng.randrange(50), rng.randrange(50) + 0.5, None]),
             "n": rng.choice([rng.randrange(10), None, rng.randrange(10) * 1.0])}
    return {k: v for k, v in props.items() if v is not None}


def node_id(i):
    return f"00000000-0000-4000-8000-{i:012d}"


def check(client, state, row_road=None):
    """Each query's answer on the column road equals the row road's: run beside it, or given
    as `row_road` (what an earlier check returned over the same data). Returns the row road's
    answers."""
    answers = []
    for i, (query, ordered) in enumerate(QUERIES):
        fast = outcome(client, query)
        slow = row_road[i] if row_road else outcome(client, plain(query))
        answers.append(slow)
        assert fast[0] == slow[0], (state, query, fast, slow)
        if fast[0] == "rows":
            assert same_rows(fast[1], slow[1], ordered), (state, query, fast[1], slow[1])
        else:
            assert fast[1] == slow[1], (state, query)
    return answers


@pytest.mark.parametrize("seed,mixed", [(3, True), (17, True), (71, False), (72, False)])
def test_the_column_road_gives_the_rows_of_the_row_road(tmp_path, seed, mixed):
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=cols"
    client = Client(uri)
    for i in range(300):
        labels = rng.choice([["P"], ["P"], ["P", "Q"], ["Q"]])
        client.upsert_node_with_labels(labels, node_id(i), person(rng, i, mixed))
    client.commit()
    check(client, "memtable")
    client.flush()
    check(client, "one table")
    for i in rng.sample(range(300), 60):
        roll = rng.random()
        if roll < 0.3:
            client.tombstone_node("P", node_id(i))
        elif roll < 0.6:
            client.upsert_node_with_labels(rng.choice([["P"], ["Q"], ["P", "Q"]]), node_id(i),
                                           person(rng, i, mixed))
        else:
            client.upsert_node("P", node_id(i), person(rng, i, mixed))
    for i in range(300, 340):
        client.upsert_node("P", node_id(i), person(rng, i, mixed))
    client.commit()
    check(client, "memtable over a table")
    del client
    client = Client(uri)
    check(client, "reopened")
    client.flush()
    check(client, "two flushes")


@pytest.mark.parametrize("seed,mixed", [(4, True), (9, False)])
def test_overlapping_tables_are_merged_by_the_column_road(tmp_path, seed, mixed):
    """Nodes of random ids written over three flushes, with rewrites, relabels and deletes
    between them, leave node tables whose key ranges overlap: the column road merges them (the
    newest version of each node, in id order) and answers as the row road, also under a memtable
    and from a reopened client. With values of one kind per property the road answers."""
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=overlap"
    client = Client(uri)
    ids = rng.sample(range(10**6), 400)

    def write_some(count):
        for i in rng.sample(ids, count):
            roll = rng.random()
            if roll < 0.15:
                client.tombstone_node("P", node_id(i))
            elif roll < 0.35:
                client.upsert_node_with_labels(rng.choice([["P"], ["Q"], ["P", "Q"]]), node_id(i),
                                               person(rng, i, mixed))
            else:
                client.upsert_node("P", node_id(i), person(rng, i, mixed))
        client.commit()

    for tables in range(1, 4):
        write_some(180)
        client.flush()
        check(client, f"{tables} tables")
    write_some(40)
    check(client, "memtable over overlapping tables")
    del client
    if mixed:
        return
    steps = [("cypher", QUERIES[0][0]), ("cypher", QUERIES[2][0]), ("cypher", QUERIES[13][0])]
    for (_, events) in probe.cypher_profile_events(uri, steps, [ANSWER]):
        assert events[ANSWER] == 1


def test_a_sum_past_64_bits_fails_as_on_the_row_road(tmp_path):
    client = Client(f"file://{tmp_path}?ns=sum")
    for i in range(4):
        client.upsert_node("P", node_id(i), {"n": 2**62, "name": "x"})
    client.commit()
    client.flush()
    for query in ("MATCH (p:P) RETURN sum(p.n) AS s", "MATCH (p:P) RETURN avg(p.name) AS a"):
        fast, slow = outcome(client, query), outcome(client, plain(query))
        assert fast[0] == "error" and fast == slow, query


@pytest.mark.parametrize("values,fails", [
    # (label, n) in id order: the row road adds them in that order, one label's scan after the
    # other's would not overflow (first case) or would (second)
    ([("P", 2**62), ("Q", 2**62), ("P", -2**62)], True),
    ([("P", 2**62), ("Q", -2**62), ("P", 2**62)], False),
    ([("P", 2**62), ("P", -2**62), ("Q", 2**62), ("Q", 2**62 - 1)], False),
])
def test_a_sum_over_every_label_overflows_where_the_row_road_does(tmp_path, values, fails):
    client = Client(f"file://{tmp_path}?ns=sum")
    for i, (label, n) in enumerate(values):
        client.upsert_node(label, node_id(i), {"n": n, "k": 1})
    client.commit()
    client.flush()
    query = "MATCH (p) RETURN p.k AS k, sum(p.n) AS s"
    fast, slow = outcome(client, query), outcome(client, plain(query))
    assert fast == slow
    assert (fast[0] == "error") == fails


def test_a_scan_of_every_node_reads_every_label_once(tmp_path, monkeypatch):
    """A grouping over every node reads each label's columns, a node of two labels in one of
    them; with ZELKRA_EVERY_LABEL_GROUPING=0, or once a node without a label exists (in no
    label's columns), the row road answers, the same rows. (The filtered grouping is kept from
    one scan of every node, tests/test_cypher_every_node_aggregates.py.)"""
    monkeypatch.setenv("ZELKRA_EVERY_NODE_AGGREGATES", "0")
    rng = random.Random(8)
    uri = f"file://{tmp_path}?ns=every"
    client = Client(uri)
    for i in range(900):
        labels = rng.choice([["P"], ["Q"], ["P", "Q"], ["R"]])
        client.upsert_node_with_labels(labels, node_id(i), {"i": i, **person(rng, i, False)})
    client.commit()
    client.flush()
    query = ("MATCH (p) WHERE p.age IS NULL OR p.age > 40 RETURN p.city AS c, count(*) AS n, "
             "min(p.i) AS lo, max(p.name) AS m")
    want = outcome(client, plain(query))
    del client
    every = "LabelColumnScan.every_label"
    [(got, events)] = probe.cypher_profile_events(uri, [("cypher", query)], [ANSWER, every])
    assert events == {ANSWER: 1, every: 1}
    assert sum(r["n"] for r in got.rows()) == sum(r["n"] for r in want[1])
    assert same_rows(got.rows(), want[1], False)
    monkeypatch.setenv("ZELKRA_EVERY_LABEL_GROUPING", "0")
    [(off, events)] = probe.cypher_profile_events(uri, [("cypher", query)], [ANSWER, every])
    assert events == {ANSWER: 0, every: 0}
    assert same_rows(off.rows(), want[1], False)
    monkeypatch.delenv("ZELKRA_EVERY_LABEL_GROUPING")
    client = Client(uri)
    client.upsert_node_with_labels([], node_id(5000), {"i": 5000, "city": "a"})
    client.commit()
    want = outcome(client, plain(query))
    del client
    [(bare, events)] = probe.cypher_profile_events(uri, [("cypher", query)], [ANSWER, every])
    assert events[every] == 0
    assert same_rows(bare.rows(), want[1], False)


@pytest.mark.parametrize("layout", ["blocks", "interleaved"])
def test_float_sums_over_every_label_add_in_id_order(tmp_path, monkeypatch, layout):
    """Float sums over every node add in id order on the row road, so one label's values after
    another's round differently. Where each label's nodes hold a run of ids of their own (a
    label's parts do not overlap another's), the column road merges the labels' parts in id
    order and answers; where their ids interleave it leaves the sums to the row road. The rows
    are the row road's either way, and with ZELKRA_EVERY_LABEL_ID_ORDER=0. (A filtered sum read
    by one scan of every node adds in id order too: test_cypher_every_node_aggregates.py.)"""
    monkeypatch.setenv("ZELKRA_EVERY_NODE_AGGREGATES", "0")
    rng = random.Random(21)
    uri = f"file://{tmp_path}?ns=order"
    client = Client(uri)
    labels = ["R", "P", "Q"]  # runs of ids in another order than the labels' names
    magnitudes = [1e16, 1.0, 3.3, 1e-3, 7e15, 0.1]
    for i in range(900):
        label = labels[i // 300] if layout == "blocks" else labels[i % 3]
        x = rng.choice(magnitudes) * rng.choice([1, -1])
        client.upsert_node(label, node_id(i), {"x": x, "k": rng.choice(["a", "b"]), "i": i})
        if i in (250, 650):  # a later table, so that each label spans parts
            client.commit()
            client.flush()
    client.commit()
    client.flush()
    queries = ["MATCH (p) RETURN sum(p.x) AS s, avg(p.x) AS a, count(*) AS n",
               "MATCH (p) WHERE p.i >= 100 RETURN p.k AS k, sum(p.x) AS s, avg(p.i) AS a",
               "MATCH (p) RETURN p.k AS k, sum(p.x) AS s ORDER BY k DESC LIMIT 1"]
    wants = [outcome(client, plain(q)) for q in queries]
    assert all(kind == "rows" for kind, _ in wants)
    del client
    order = "LabelColumnScan.every_label_id_order"
    for query, (_, want) in zip(queries, wants):
        [(got, events)] = probe.cypher_profile_events(uri, [("cypher", query)], [ANSWER, order])
        assert same_rows(got.rows(), want, False), query
        assert events == ({ANSWER: 1, order: 1} if layout == "blocks" else {ANSWER: 0, order: 0})
    monkeypatch.setenv("ZELKRA_EVERY_LABEL_ID_ORDER", "0")
    for query, (_, want) in zip(queries, wants):
        [(got, events)] = probe.cypher_profile_events(uri, [("cypher", query)], [ANSWER, order])
        assert same_rows(got.rows(), want, False) and events[order] == 0, query


@pytest.mark.parametrize("query,event", [
    ("MATCH (p) RETURN p.city AS c, p.i AS i ORDER BY p.city DESC, p.i LIMIT 7", ANSWER),
    ("MATCH (p) WHERE p.age > 30 OR p.name STARTS WITH 'n1' RETURN p.name AS m "
     "ORDER BY p.age, p.name DESC LIMIT 30", ANSWER),
    ("MATCH (p) RETURN DISTINCT p.city AS c, p.n AS n", DISTINCT),
    ("MATCH (p:P) WHERE p.score < 12.5 RETURN DISTINCT p.age AS a", DISTINCT),
])
def test_every_node_top_n_and_scan_distinct_read_cells(tmp_path, monkeypatch, query, event):
    """ORDER BY ... LIMIT over every node and DISTINCT right over a scan read the scan's cells
    (each label's columns for every node, a node of two labels once), in the memtable, in tables
    and both; with their switches off, or once a node without a label exists, another road gives
    the same rows."""
    rng = random.Random(6)
    uri = f"file://{tmp_path}?ns=every"
    client = Client(uri)
    for i in range(1200):
        labels = rng.choice([["P"], ["Q"], ["P", "Q"], ["R"]])
        client.upsert_node_with_labels(labels, node_id(i), {"i": i, **person(rng, i, False)})
        if i == 800:
            client.commit()
            client.flush()
    client.commit()
    want = outcome(client, plain(query))
    del client
    every = "LabelColumnScan.every_label"
    # An ORDER BY ... LIMIT reads every node in one scan under the bound of its kept rows; with
    # the bound off, each label's columns in turn.
    roads = [("1", every)] if event == DISTINCT else [("1", TOP_BOUND), ("0", every)]
    for bounded, road in roads:
        monkeypatch.setenv("ZELKRA_TOP_N_BOUND", bounded)
        [(got, events)] = probe.cypher_profile_events(uri, [("cypher", query)], [event, road])
        assert events == {event: 1, road: 0 if ":P" in query else 1}, bounded
        assert same_rows(got.rows(), want[1], True)
    monkeypatch.delenv("ZELKRA_TOP_N_BOUND")
    switch = "ZELKRA_COLUMN_SCAN_DISTINCT" if event == DISTINCT else "ZELKRA_EVERY_LABEL_TOP_N"
    monkeypatch.setenv(switch, "0")
    [(off, events)] = probe.cypher_profile_events(uri, [("cypher", query)], [event, every])
    assert events == {event: 0, every: 0}
    assert same_rows(off.rows(), want[1], True)
    monkeypatch.delenv(switch)
    if ":P" in query:
        return
    client = Client(uri)
    client.upsert_node_with_labels([], node_id(5000), {"i": 5000, "city": "a", "n": 3})
    client.commit()
    want = outcome(client, plain(query))
    del client
    [(bare, events)] = probe.cypher_profile_events(uri, [("cypher", query)], [event, every])
    assert events[every] == 0
    assert same_rows(bare.rows(), want[1], True)


DISTINCT_TOP_QUERIES = [
    "MATCH (p) RETURN DISTINCT p.age AS a, p.name AS m, p.i AS i "
    "ORDER BY i DESC, m DESC, a LIMIT 1",
    "MATCH (p) RETURN DISTINCT p.city AS c, p.n AS n ORDER BY n DESC, c LIMIT 7",
    "MATCH (p:P) WHERE p.joined >= 10 RETURN DISTINCT p.n AS n, p.flag AS f "
    "ORDER BY f, n DESC SKIP 1 LIMIT 4",
    "MATCH (p:Q) RETURN DISTINCT p.age AS a, p.city AS c ORDER BY a DESC LIMIT 12",
    "MATCH (p) WHERE p.city STARTS WITH 'b' RETURN DISTINCT p.joined AS j ORDER BY j LIMIT 30",
]


@pytest.mark.parametrize("mixed", [False, True])
def test_distinct_under_a_limit_keeps_the_best_tuples_of_the_row_road(tmp_path, monkeypatch,
                                                                      mixed):
    """DISTINCT under ORDER BY ... LIMIT over a scan keeps, per part of the scan, the best
    distinct tuples only (repeats of a kept tuple skipped), and merges the parts at each tuple's
    first node: the same rows, in the same order, as with ZELKRA_DISTINCT_TOP_N=0, with the
    columnar roads off and on the row road. Small row groups cut the tables into many parts;
    tuples repeat across parts and sort items tie; a memtable lies over the tables. Values of
    one kind per property take the road; mixed kinds in a sort item leave it to the full sort."""
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "700")
    rng = random.Random(31 if mixed else 30)
    uri = f"file://{tmp_path}?ns=dtop"
    client = Client(uri)
    for start in range(0, 6000, 2000):
        for i in range(start, start + 2000):
            labels = rng.choice([["P"], ["P"], ["Q"], ["P", "Q"]])
            props = person(rng, i, mixed=mixed and i % 2 == 0)
            props["i"] = rng.choice([i, i // 3, None])
            client.upsert_node_with_labels(labels, node_id(i), props)
        client.commit()
        client.flush()
    for i in rng.sample(range(6000), 80):
        client.upsert_node("P", node_id(i), {"i": i, **person(rng, i, mixed)})
    client.commit()
    want = [outcome(client, plain(q)) for q in DISTINCT_TOP_QUERIES]
    del client
    steps = [("cypher", q) for q in DISTINCT_TOP_QUERIES]
    taken = probe.cypher_profile_events(uri, steps, [DISTINCT_TOP])
    for settings in [{"ZELKRA_DISTINCT_TOP_N": "0"}, {"ZELKRA_COLUMNAR": "0"}]:
        for name, value in settings.items():
            monkeypatch.setenv(name, value)
        other = probe.cypher_profile_events(uri, steps, [DISTINCT_TOP])
        for name in settings:
            monkeypatch.delenv(name)
        for query, (got, _), (off, events) in zip(DISTINCT_TOP_QUERIES, taken, other):
            if "ZELKRA_DISTINCT_TOP_N" in settings:
                assert events[DISTINCT_TOP] == 0, query
            assert same_rows(got.rows(), off.rows(), True), (settings, query)
    for query, (got, events), (kind, rows) in zip(DISTINCT_TOP_QUERIES, taken, want):
        assert kind == "rows", (query, rows)
        assert same_rows(got.rows(), rows, True), query
        if not mixed:
            assert events[DISTINCT_TOP] == 1, query


def test_explain_names_the_road_and_the_road_answers(tmp_path):
    rng = random.Random(5)
    uri = f"file://{tmp_path}?ns=taken"
    client = Client(uri)
    for i in range(2000):
        client.upsert_node("P", node_id(i), {"i": i, **person(rng, i)})
    client.commit()
    client.flush()
    del client
    cases = [
        ("MATCH (p:P) RETURN p.city AS city, count(*) AS n, avg(p.i) AS a",
         "# road: Aggregate over the column scan of :P (city, i)"),
        ("MATCH (p:P) WHERE p.i >= 30 AND p.i < 400 RETURN count(*) AS n",
         "# road: Aggregate over the column scan of :P (i)"),
        ("MATCH (p:P) RETURN p.city AS c, p.i AS i ORDER BY p.i DESC LIMIT 10",
         "# road: TopN over the column scan of :P (i, city)"),
    ]
    steps = [("cypher", "EXPLAIN " + q) for q, _ in cases] + [("cypher", q) for q, _ in cases]
    out = probe.cypher_profile_events(uri, steps, [ANSWER])
    explains, answers = out[:len(cases)], out[len(cases):]
    for (query, line), (result, _) in zip(cases, explains):
        assert line in [str(r) for row in result.rows() for r in row.values()], query
    for (query, _), (result, events) in zip(cases, answers):
        assert events[ANSWER] == 1, query
    assert answers[0][0].rows()[0]["n"] > 0
    assert answers[1][0].rows() == [{"n": 370}]
    assert [r["i"] for r in answers[2][0].rows()] == list(range(1999, 1989, -1))
    # A plain read of the same values takes the row road: nothing counted.
    plain_steps = [("cypher", plain(q)) for q, _ in cases]
    for (result, events) in probe.cypher_profile_events(uri, plain_steps, [ANSWER]):
        assert events[ANSWER] == 0


def test_the_best_groups_are_kept_before_their_rows_are_built(tmp_path, monkeypatch):
    """A grouping under ORDER BY ... LIMIT on the column road builds the rows of the kept
    groups only; with ZELKRA_GROUP_TOP_N=0 it builds every group's row and the TopN sorts them,
    to the same answer (the comparison with the row road above covers both). The keys are each
    node's own, which the columnar pipeline's grouping by unique keys takes first: it is off."""
    monkeypatch.setenv("ZELKRA_UNIQUE_GROUPS", "0")
    rng = random.Random(12)
    uri = f"file://{tmp_path}?ns=top"
    client = Client(uri)
    for i in range(3000):
        client.upsert_node("P", node_id(i), {"i": i, **person(rng, i, mixed=False)})
    client.commit()
    client.flush()
    del client
    query = ("MATCH (p:P) WHERE NOT (p.city CONTAINS 'a') RETURN p.i AS i, count(*) AS n, "
             "count(p.age) AS c ORDER BY c DESC, i DESC LIMIT 5")
    [(kept, events)] = probe.cypher_profile_events(uri, [("cypher", query)], [ANSWER, GROUP_TOP])
    assert events == {ANSWER: 1, GROUP_TOP: 1}
    assert [r["c"] for r in kept.rows()] == [1] * 5
    monkeypatch.setenv("ZELKRA_GROUP_TOP_N", "0")
    [(every, events)] = probe.cypher_profile_events(uri, [("cypher", query)], [ANSWER, GROUP_TOP])
    assert events == {ANSWER: 1, GROUP_TOP: 0}
    assert every.rows() == kept.rows()


@pytest.mark.parametrize("row_group_rows,page_bytes,mixed", [
    (None, None, True), ("1500", "3000", True), (None, None, False)])
def test_a_scan_read_in_parts_gives_the_rows_of_the_row_road(tmp_path, monkeypatch,
                                                              row_group_rows, page_bytes, mixed):
    """Tables large enough that the column road cuts their batches into slices read side by side
    (one row group), or with small row groups and pages, so that pages straddle the batches that
    decode them in parallel; values of mixed kinds, so that float sums meet integers across
    parts, or of one kind per property, so that the tables type their columns. A memtable over
    the tables makes the road read the batches it falls in one by one."""
    if row_group_rows:
        monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", row_group_rows)
        monkeypatch.setenv("ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES", page_bytes)
    rng = random.Random(row_group_rows or 1)
    uri = f"file://{tmp_path}?ns=parts"
    client = Client(uri)
    nodes = 13000
    for start in range(0, nodes, 3250):
        rows = [{"id": node_id(i), **person(rng, i, mixed=mixed and i % 3 != 0)}
                for i in range(start, start + 3250)]
        client.merge_nodes("P", rows)
        client.commit()
    client.flush()
    check(client, "one large table")
    del client
    steps = [("cypher", QUERIES[1][0]), ("cypher", QUERIES[2][0])]
    for (_, events) in probe.cypher_profile_events(uri, steps, [ANSWER]):
        assert events[ANSWER] == 1
    client = Client(uri)
    for i in rng.sample(range(nodes), 40):
        client.upsert_node("P", node_id(i), person(rng, i, mixed))
    client.commit()
    check(client, "memtable over a large table")
    client.flush()
    check(client, "two tables")


@pytest.mark.parametrize("row_group_rows,budget_mib,mixed", [
    ("1500", None, False), ("1500", None, True), ("1500", "0", False), (None, None, False)])
def test_a_repeated_scan_reads_the_cells_an_earlier_scan_kept(tmp_path, monkeypatch,
                                                              row_group_rows, budget_mib, mixed):
    """A table keeps each batch's decoded cells (of one kind as a typed column, of mixed kinds
    as the cells themselves) in the client's decoded row-group cache, whether its row groups are
    read side by side or (one row group) in one sequence; the next scan takes them from there
    instead of the pages. Every answer, cold and warm, equals
    the row road's, also with the memtable over the table; a later flush writes a new table (of
    later ids) whose cells are read afresh; without room in the cache nothing is kept."""
    if row_group_rows:
        monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", row_group_rows)
        monkeypatch.setenv("ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES", "3000")
    if budget_mib is not None:
        monkeypatch.setenv("ZELKRA_DECODED_NODE_RG_CACHE_BUDGET_MIB", budget_mib)
    rng = random.Random(9 if mixed else 10)
    uri = f"file://{tmp_path}?ns=kept"
    client = Client(uri)
    nodes = 7000
    rows = [{"id": node_id(i), **person(rng, i, mixed=mixed)} for i in range(nodes)]
    client.merge_nodes("P", rows)
    client.commit()
    client.flush()
    row_road = check(client, "cold")
    check(client, "warm", row_road)  # the same data: the row road answers as above
    more = [{"id": node_id(i), **person(rng, i, mixed=mixed)} for i in range(nodes, nodes + 3000)]
    client.merge_nodes("P", more)
    client.commit()
    client.flush()
    row_road = check(client, "a second table, cold")
    check(client, "a second table, warm", row_road)
    del client
    # name and joined: texts and integers, or values of mixed kinds, kept where there is room.
    query = QUERIES[2][0]
    (cold, cold_events), (warm, warm_events) = probe.cypher_profile_events(
        uri, [("cypher", query), ("cypher", query)], [ANSWER, KEPT])
    assert cold.rows() == warm.rows()
    assert cold_events == {ANSWER: 1, KEPT: 0}
    kept = budget_mib is None
    assert warm_events[ANSWER] == 1 and (warm_events[KEPT] > 0) == kept
    client = Client(uri)
    for i in rng.sample(range(nodes), 30):
        client.upsert_node("P", node_id(i), person(rng, i, mixed))
    client.commit()
    row_road = check(client, "the memtable over the tables, cold")
    check(client, "the memtable over the tables, warm", row_road)


@pytest.mark.parametrize("seed,budget_mib", [(5, None), (6, None), (7, "0")])
def test_a_repeated_scan_takes_the_live_rows_an_earlier_scan_picked(tmp_path, monkeypatch, seed,
                                                                     budget_mib):
    """Row groups read side by side keep each batch's live rows of the scanned label (rows past
    tombstones and rows of other label sets), and the next scan of that label takes them instead
    of picking again. The table holds deleted nodes, nodes of P, of Q and of both; every answer,
    cold and warm and for either label, equals the row road's; without room nothing is kept.
    The filter is not tested first: the filtered count passes no row, so that road would pick
    none (its own kept rows: test_cypher_scan_filters.py)."""
    monkeypatch.setenv("ZELKRA_SCAN_FILTER_FIRST", "0")
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "1500")
    monkeypatch.setenv("ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES", "3000")
    if budget_mib is not None:
        monkeypatch.setenv("ZELKRA_DECODED_NODE_RG_CACHE_BUDGET_MIB", budget_mib)
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=rows"
    client = Client(uri)
    nodes = 6000
    labels = [rng.choice([["P"], ["P"], ["P", "Q"], ["Q"]]) for _ in range(nodes)]
    for i in range(nodes):
        client.upsert_node_with_labels(labels[i], node_id(i), person(rng, i, mixed=False))
    client.commit()
    for i in rng.sample(range(nodes), nodes // 8):
        client.tombstone_node(labels[i][0], node_id(i))
    client.commit()
    client.flush()
    row_road = check(client, "cold")
    check(client, "warm", row_road)  # the same data: the row road answers as above
    del client
    queries = [QUERIES[1][0], "MATCH (p:Q) RETURN count(*) AS n, sum(p.n) AS s"]
    steps = [("cypher", q) for q in queries for _ in range(2)]
    out = probe.cypher_profile_events(uri, steps, [ANSWER, KEPT_ROWS])
    for q, query in enumerate(queries):
        (cold, cold_events), (warm, warm_events) = out[2 * q], out[2 * q + 1]
        assert cold.rows() == warm.rows(), query
        assert cold_events == {ANSWER: 1, KEPT_ROWS: 0}, query
        assert warm_events[ANSWER] == 1, query
        assert (warm_events[KEPT_ROWS] > 0) == (budget_mib is None), query


BOUND = "LabelColumnScan.bound_groups"

# (query, bound): groupings under ORDER BY ... LIMIT whose sort items all read grouping keys
# keep only the best groups while scanning (`bound`: the road is expected to answer so).
BOUND_QUERIES = [
    ("MATCH (p:P) RETURN p.u AS k, count(*) AS n, sum(p.s) AS s ORDER BY k LIMIT 10", True),
    ("MATCH (p:P) RETURN p.u AS k, count(*) AS n, avg(p.f) AS a ORDER BY k DESC LIMIT 7", True),
    ("MATCH (p:P) RETURN p.u AS u, count(*) ORDER BY p.u LIMIT 10", True),
    ("MATCH (p:P) RETURN p.nu AS k, count(*) AS n, min(p.f) AS lo, max(p.f) AS hi "
     "ORDER BY k DESC SKIP 3 LIMIT 5", True),
    ("MATCH (p:P) RETURN p.eq AS k, count(*) AS n, avg(p.s) AS a ORDER BY k LIMIT 3", True),
    ("MATCH (p:P) RETURN p.nh AS k, count(p.s) AS n, sum(p.f) AS s ORDER BY k DESC LIMIT 4", True),
    ("MATCH (p:P) RETURN p.nh AS k, count(*) AS n ORDER BY k LIMIT 4", True),
    # 1 and 1.0, 0.0 and -0.0: tied under the sort, apart (or together) as groups
    ("MATCH (p:P) RETURN p.num AS k, count(*) AS n, sum(p.f) AS s ORDER BY k LIMIT 6", True),
    ("MATCH (p:P) RETURN p.num AS k, p.nh AS j, count(*) AS n ORDER BY k DESC LIMIT 5", True),
    ("MATCH (p:P) RETURN p.nu AS k, p.eq AS e, max(p.t) AS m ORDER BY e, k LIMIT 8", True),
    ("MATCH (p:P) WHERE p.s > 10 RETURN p.t AS k, count(*) AS n ORDER BY k DESC LIMIT 5", True),
    ("MATCH (p) RETURN p.u AS k, count(*) AS n, min(p.s) AS m ORDER BY k DESC LIMIT 10", True),
    ("MATCH (p:P) RETURN p.nu AS k, count(DISTINCT p.num) AS d ORDER BY k DESC LIMIT 6", True),
    ("MATCH (p:P) RETURN p.u AS k, count(*) AS n ORDER BY k LIMIT 5000", False),
    # sort keys without a total order, a sum over a text or past 64 bits in a group that is
    # not kept: the row road answers (or fails)
    ("MATCH (p:P) RETURN p.mixed AS k, count(*) AS n ORDER BY k LIMIT 4", False),
    ("MATCH (p:P) RETURN p.u AS k, sum(p.mixed) AS s ORDER BY k LIMIT 3", False),
    ("MATCH (p:P) RETURN p.eq AS k, p.u AS u, sum(p.big) AS s ORDER BY k DESC LIMIT 3", False),
]


def keyed(rng, i, nodes):
    props = {"u": i * 7 % nodes, "nu": rng.randrange(nodes), "eq": 7,
             "nh": rng.choice([None] * 9 + [rng.randrange(5)]),
             "num": rng.choice([1, 1.0, 2, 2.0, 0.0, -0.0, 3, 2.5, None]),
             "t": f"t{rng.randrange(nodes):05d}", "s": rng.randrange(-50, 50),
             "f": rng.choice([rng.random(), None]),
             "mixed": rng.choice([1, 2.5, "x", None] if i % 977 == 5 else [1, 2.5, None]),
             "big": 2**62 if i % 1000 in (1, 2) else 0}
    return {k: v for k, v in props.items() if v is not None}


@pytest.mark.parametrize("row_group_rows", [None, "700"])
def test_groups_under_a_limit_keep_only_the_best_while_scanning(tmp_path, monkeypatch,
                                                               row_group_rows):
    """Keys unique, nearly unique, all equal, mostly missing, numbers of both kinds (1 and 1.0)
    and texts, ascending and descending with SKIP: the kept best groups give the rows of the row
    road and of the road with ZELKRA_BOUND_GROUP_TOP_N=0, in one table, in row groups read side
    by side, under a memtable and over every label."""
    if row_group_rows:
        monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", row_group_rows)
    rng = random.Random(31)
    uri = f"file://{tmp_path}?ns=bound"
    client = Client(uri)
    nodes = 3000
    for i in range(nodes):
        labels = ["P"] if i % 5 else ["P", "Q"]
        client.upsert_node_with_labels(labels, node_id(i), keyed(rng, i, nodes))
    client.upsert_node("Q", node_id(nodes), {"u": -1, "s": 1})
    client.commit()
    client.flush()
    for state in ("one table", "memtable over a table"):
        want = [outcome(client, plain(q)) for q, _ in BOUND_QUERIES]
        for (query, _), slow in zip(BOUND_QUERIES, want):
            assert outcome(client, query) == slow, (state, query)
        del client
        answered = [(q, bound, slow[1]) for (q, bound), slow in zip(BOUND_QUERIES, want)
                    if slow[0] == "rows"]
        steps = [("cypher", q) for q, _, _ in answered]
        got = probe.cypher_profile_events(uri, steps, [BOUND])
        monkeypatch.setenv("ZELKRA_BOUND_GROUP_TOP_N", "0")
        off = probe.cypher_profile_events(uri, steps, [BOUND])
        monkeypatch.delenv("ZELKRA_BOUND_GROUP_TOP_N")
        for (query, bound, rows), (fast, events), (every, off_events) in zip(answered, got, off):
            assert events[BOUND] == int(bound), (state, query)
            assert off_events[BOUND] == 0, (state, query)
            assert same_rows(fast.rows(), rows, True), (state, query, fast.rows(), rows)
            assert same_rows(every.rows(), rows, True), (state, query)
        client = Client(uri)
        for i in rng.sample(range(nodes), 200):
            client.upsert_node("P", node_id(i), keyed(rng, i + 1, nodes))
        for i in rng.sample(range(nodes), 50):
            client.tombstone_node("P", node_id(i))
        client.commit()
