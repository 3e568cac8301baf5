"""ORDER BY ... LIMIT over a scan's columns (with a label or none, a range filter or none), where
the rows whose first sort key cannot beat the n-th best kept so far are left out before their ids
are read (ZELKRA_TOP_N_BOUND). Every answer equals the answer with the bound off, and with the
column TopN of every node and the pipeline off too, on random nodes in flushed tables of small
row groups, a sort property of floats with many ties and nulls, integers and texts set in the
memtable (mixed kinds), tombstones and new nodes; and the shapes of one node under ORDER BY ... LIMIT
that the grammar of bench/cypher_shapes.py draws answer as their plain forms on the row road."""

import json
import os
import random
import subprocess
import sys
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import cypher_shape_grammar as grammar
from environment_settings import environment
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

BOUND = "LabelColumnScan.top_n_bound"
DROPPED = "LabelColumnScan.top_n_dropped"
ROADS = [{}, {"ZELKRA_TOP_N_BOUND": "0"},
         {"ZELKRA_TOP_N_BOUND": "0", "ZELKRA_EVERY_LABEL_TOP_N": "0", "ZELKRA_COLUMNAR": "0"}]


def uid(i):
    return str(uuid.UUID(int=i + 1))


def build(tmp_path, monkeypatch, seed, mixed):
    """Two flushed tables of :P and :Q nodes; with `mixed`, integers and texts of `p` in the
    memtable."""
    rng = random.Random(seed)
    monkeypatch.setenv("ZELKRA_ROW_WINDOW_ROWS", "50")
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "170")
    uri = f"file://{tmp_path}/store?ns=g"
    client = Client(uri)
    for t, label in enumerate(["P", "Q"]):
        ids = list(range(t * 1000, t * 1000 + 700))
        p = [None if rng.random() < 0.1 else rng.randrange(0, 300) / 4 for _ in ids]
        q = [None if rng.random() < 0.2 else rng.randrange(-40, 40) for _ in ids]
        pq.write_table(pa.table({
            "node_id": pa.array([uuid.UUID(uid(i)).bytes for i in ids], pa.binary(16)),
            "p": pa.array(p, pa.float64()), "q": pa.array(q, pa.int64()),
            "name": pa.array([f"n{i:05d}" for i in ids], pa.string())}), tmp_path / f"{t}.parquet")
        client.load_parquet_nodes(label, str(tmp_path / f"{t}.parquet"))
        client.flush()
    for i in rng.sample(range(0, 700), 30):
        if rng.random() < 0.3:
            client.tombstone_node("P", uid(i))
        else:
            value = rng.choice([rng.randrange(0, 300) / 4, -1.5, 80.0] +
                               ([rng.randrange(0, 75), f"t{i}"] if mixed else []))
            client.upsert_node("P", uid(i), {"p": value, "q": 1, "name": f"m{i:05d}"})
    for i in range(5000, 5010):
        client.upsert_node("Q", uid(i), {"p": rng.randrange(0, 300) / 4, "name": f"x{i}"})
    client.commit()
    return client, uri


def queries(rng):
    out = []
    for _ in range(30):
        a, b = sorted(rng.sample(range(0, 80), 2))
        start = rng.choice(["(a:P)", "(a:Q)", "(a)"])
        where = rng.choice(["", f" WHERE a.p >= {a}.5 AND a.p < {b}", " WHERE a.p IS NOT NULL",
                            f" WHERE a.q > {a - 40}", f" WHERE NOT (a.p < {b})"])
        order = rng.choice(["p", "p DESC", "p, q DESC", "p DESC, name", "q DESC, p", "name"])
        skip = rng.choice(["", f" SKIP {rng.randrange(0, 5)}"])
        limit = rng.choice([1, 2, 5, 25])
        out.append(f"MATCH {start}{where} RETURN a.p AS p, a.q AS q, a.name AS name "
                   f"ORDER BY {order}{skip} LIMIT {limit}")
    return out


def answer(client, query, env):
    with environment(env):
        try:
            return [tuple(r.values()) for r in client.cypher(query).rows()]
        except Exception as e:  # noqa: BLE001 - an error is an answer to compare too
            return f"{type(e).__name__}: {e}"


@pytest.mark.parametrize("seed,mixed", [(4, False), (11, True), (23, True)])
def test_bounded_top_n_answers_as_the_plain_roads(tmp_path, monkeypatch, seed, mixed):
    client, _ = build(tmp_path, monkeypatch, seed, mixed)
    rows = 0
    for query in queries(random.Random(seed * 7)):
        want = answer(client, query, ROADS[0])
        rows += not isinstance(want, str) and len(want) > 0
        for env in ROADS[1:]:
            assert answer(client, query, env) == want, (query, env)
    assert rows > 20


def test_bound_leaves_rows_out(tmp_path, monkeypatch):
    """A TopN of a few rows over every node and over a label, with a range filter or none, is
    answered under the bound, which leaves out most of the passing rows; off, none."""
    client, uri = build(tmp_path, monkeypatch, 5, False)
    del client
    steps = [("cypher", "MATCH (a) WHERE a.p >= 1.5 AND a.p < 60 RETURN a.p AS p "
                        "ORDER BY p LIMIT 1"),
             ("cypher", "MATCH (a:Q) RETURN a.name AS n, a.p AS p ORDER BY p DESC LIMIT 3")]
    for switch in ("1", "0"):
        with environment({"ZELKRA_TOP_N_BOUND": switch}):
            events = probe.cypher_profile_totals(uri, steps, [BOUND, DROPPED])
        # The parts of a small table are read side by side: fewer rows meet a bound there.
        for (_, totals), least in zip(events, (300, 1)):
            bound, dropped = totals[BOUND], totals[DROPPED]
            if switch == "1":
                assert bound[0] == 1 and dropped[1] >= least, events
            else:
                assert bound[0] == 0, events


def grammar_graph(tmp_path, monkeypatch, seed):
    """Grammar nodes (User and Post) in flushed tables of small row groups, with rewrites and
    tombstones in the memtable."""
    rng = random.Random(seed)
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "64")
    client = Client(f"file://{tmp_path}/grammar?ns=g")
    rows = [("User", grammar.user_row(i, rng)) for i in range(1, 601)]
    rows += [("Post", grammar.post_row(i, rng)) for i in range(601, 1001)]
    for n, (label, props) in enumerate(rows):
        client.upsert_node(label, uid(props["id"]), {k: v for k, v in props.items()
                                                    if v is not None})
        if n % 400 == 399:
            client.commit()
            client.flush()
    for label, props in rng.sample(rows, 60):
        if rng.random() < 0.3:
            client.tombstone_node(label, uid(props["id"]))
        else:
            row = (grammar.user_row if label == "User" else grammar.post_row)(props["id"], rng)
            client.upsert_node(label, uid(props["id"]), {k: v for k, v in row.items()
                                                        if v is not None})
    client.commit()
    return client


def scan_top_shapes(seed):
    """Shapes of one scanned node (no hop, no WITH) whose rows are ordered under a LIMIT."""
    sizes = {"User": 600, "Post": 400, "degree": 5}
    out = []
    for shape in grammar.shapes(seed, 4000, sizes):
        text = shape.render("zelkra")
        if (shape.limit is not None and shape.ordered and "--" not in text and "-[" not in text
                and "->" not in text and "WITH" not in text and "(" not in shape.ret):
            out.append(shape)
    return out


@pytest.mark.parametrize("seed", [31, 32])
def test_grammar_scan_top_shapes_answer_as_their_plain_forms(tmp_path, monkeypatch, seed):
    client = grammar_graph(tmp_path, monkeypatch, seed)
    shapes = scan_top_shapes(seed)
    assert len(shapes) > 30
    steps = 0
    for shape in shapes:
        with environment({}):
            got = [tuple(r.values()) for r in client.cypher(shape.render("zelkra")).rows()]
        with environment({"ZELKRA_COLUMNAR": "0"}):
            want = [tuple(r.values()) for r in client.cypher(shape.render("plain")).rows()]
        assert grammar.same_rows(grammar.normal_rows(got, True), grammar.normal_rows(want, True)), (
            shape.render("zelkra"), got, want)
        steps += len(want) > 0
    assert steps > len(shapes) // 2
    # Many of them (those whose first key is a number) are answered under the bound, rows left out.
    del client
    events = probe.cypher_profile_totals(f"file://{tmp_path}/grammar?ns=g",
                                         [("cypher", s.render("zelkra")) for s in shapes],
                                         [BOUND, DROPPED])
    bounded = sum(totals[BOUND][0] > 0 and totals[DROPPED][1] > 0 for _, totals in events)
    assert bounded > len(shapes) // 8, (bounded, len(shapes))


# ---- sort keys of every kind ----

KIND_ROADS = [{"ZELKRA_TYPED_TOP_N_BOUND": "0"}, {"ZELKRA_TOP_N_BOUND": "0"},
              {"ZELKRA_TOP_N_BOUND": "0", "ZELKRA_EVERY_LABEL_TOP_N": "0", "ZELKRA_COLUMNAR": "0"}]
TYPED = "LabelColumnScan.typed_top_n_bound"
# key property: (Arrow type, a draw of its values)
KIND_COLUMNS = {
    "f": (pa.float64(), lambda rng: rng.choice(
        [None, None, -0.0, 0.0, 1.5, 2.25, -7.0, 1e300] + [rng.randrange(-20, 20) / 2])),
    "i": (pa.int64(), lambda rng: rng.choice([None, None, 0, 3, 3, -5, 2 ** 60, -(2 ** 60)]
                                             + [rng.randrange(-50, 50)])),
    "w": (pa.int32(), lambda rng: rng.choice([None, None, 1, 1, -2] + [rng.randrange(-9, 9)])),
    "s": (pa.string(), lambda rng: rng.choice([None, None, "", "a", "ab", "b", "é"]
                                              + [f"t{rng.randrange(30)}"])),
    "b": (pa.bool_(), lambda rng: rng.choice([None, None, True, False])),
    "z": (pa.float64(), lambda rng: None),  # a property no row of the tables has
}


def kinds_graph(tmp_path, monkeypatch, seed, overlap, mixed, columns=None, interleave=False):
    """Flushed tables of :P and :Q nodes in small row groups (loaded, and written from the
    memtable, of :Q nodes or with `interleave` of both labels by turns; with `overlap`, one more
    rewriting some nodes of the first), then rewrites and tombstones in the memtable: values of
    the column's kind (of KIND_COLUMNS, or `columns`), -0.0, and with `mixed` integers among the
    floats, texts among the integers and other kinds now and then."""
    columns_drawn = KIND_COLUMNS if columns is None else columns
    rng = random.Random(seed)
    monkeypatch.setenv("ZELKRA_ROW_WINDOW_ROWS", "40")
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "90")
    uri = f"file://{tmp_path}/kinds?ns=g"
    client = Client(uri)
    tables = [("P", range(0, 500)), ("Q", range(500, 800))] + ([("P", range(300, 360))]
                                                               if overlap else [])
    for t, (label, ids) in enumerate(tables):
        columns = {"node_id": pa.array([uuid.UUID(uid(i)).bytes for i in ids], pa.binary(16)),
                   "name": pa.array([f"n{i:04d}" for i in ids], pa.string())}
        for key, (kind, draw) in columns_drawn.items():
            columns[key] = pa.array([draw(rng) for _ in ids], kind)
        pq.write_table(pa.table(columns), tmp_path / f"k{t}.parquet")
        client.load_parquet_nodes(label, str(tmp_path / f"k{t}.parquet"))
        client.flush()
    # A table written from the memtable, of new nodes.
    for i in range(800, 1000):
        props = {"name": f"n{i:04d}"}
        for key, (_, draw) in columns_drawn.items():
            value = draw(rng)
            if value is not None and key != "z":
                props[key] = value
        client.upsert_node("P" if interleave and i % 2 else "Q", uid(i), props)
    client.commit()
    client.flush()
    others = {"f": [4, -0.0, 7], "i": ["x", 4.0], "s": [4, True], "b": [1]} if mixed else {}
    for i in rng.sample(range(0, 800), 60):
        if rng.random() < 0.3:
            client.tombstone_node("P" if i < 500 else "Q", uid(i))
            continue
        props = {"name": f"m{i:04d}"}
        for key, (_, draw) in columns_drawn.items():
            value = draw(rng)
            if key in others and rng.random() < 0.2:
                value = rng.choice(others[key])
            if value is not None:
                props[key] = value
        client.upsert_node("P" if i < 500 else "Q", uid(i), props)
    client.commit()
    return client, uri


def kinds_queries(rng, count):
    out = []
    for _ in range(count):
        key = rng.choice(list(KIND_COLUMNS))
        start = rng.choice(["(a:P)", "(a:Q)", "(a)"])
        where = rng.choice(["", "", " WHERE a.i > -10", " WHERE a.f IS NOT NULL"])
        order = f"k{rng.choice(['', ' DESC'])}" + rng.choice(["", ", name", ", w DESC"])
        skip = rng.choice(["", f" SKIP {rng.randrange(0, 4)}"])
        limit = rng.choice([1, 2, 3, 25, 400])
        out.append(f"MATCH {start}{where} RETURN a.{key} AS k, a.w AS w, a.name AS name "
                   f"ORDER BY {order}{skip} LIMIT {limit}")
    return out


def kinds_answer(client, query, env):
    with environment(env):
        try:
            return repr([tuple(r.values()) for r in client.cypher(query).rows()])
        except Exception as e:  # noqa: BLE001 - an error is an answer to compare too
            return f"{type(e).__name__}: {e}"


@pytest.mark.parametrize("seed,overlap,mixed", [(5, False, False), (6, False, True),
                                               (7, True, True)])
def test_bound_over_keys_of_every_kind_answers_as_the_plain_roads(tmp_path, monkeypatch, seed,
                                                                 overlap, mixed):
    """Keys of Arrow floats (-0.0 beside 0.0), integers past 2^53, int32, texts, booleans, a
    property no table row has, and values of other kinds in the memtable, ascending and
    descending (where Null sorts first), SKIP and LIMIT: every answer (compared by repr, so -0.0
    counts) equals the answers with the typed loop off, the bound off, and the row road. Reopened
    too. With values of one kind per property, many are answered under the bound by typed loops."""
    client, uri = kinds_graph(tmp_path, monkeypatch, seed, overlap, mixed)
    queries = kinds_queries(random.Random(seed), 70)
    answered = 0
    for reopened in (False, True):
        if reopened:
            del client
            client = Client(uri)
        for query in queries:
            want = kinds_answer(client, query, {})
            answered += want.startswith("[(")
            for env in KIND_ROADS:
                assert kinds_answer(client, query, env) == want, (query, env)
    assert answered > 100
    if overlap or mixed:
        return
    del client
    events = probe.cypher_profile_totals(uri, [("cypher", q) for q in queries], [TYPED, DROPPED])
    typed = sum(totals[TYPED][0] > 0 and totals[DROPPED][1] > 0 for _, totals in events)
    assert typed > len(queries) // 25, (typed, len(queries))


def test_typed_and_null_bounds_leave_rows_out(tmp_path, monkeypatch):
    """The bound runs as a loop of the column's kind (off: none); descending, where Null sorts
    first, the nulls kept bound the scan, leaving out the rows with values (booleans too)."""
    client, uri = kinds_graph(tmp_path, monkeypatch, 9, False, False)
    del client
    steps = [("cypher", "MATCH (a:P) RETURN a.w AS k ORDER BY k LIMIT 2"),
             ("cypher", "MATCH (a) RETURN a.s AS k, a.name AS n ORDER BY k LIMIT 3"),
             ("cypher", "MATCH (a) RETURN a.f AS k, a.name AS n ORDER BY k DESC LIMIT 3"),
             ("cypher", "MATCH (a:P) RETURN a.b AS k ORDER BY k DESC, a.w LIMIT 2")]
    for switch in ("1", "0"):
        with environment({"ZELKRA_TYPED_TOP_N_BOUND": switch}):
            events = probe.cypher_profile_totals(uri, steps, [BOUND, DROPPED, TYPED])
        for _, totals in events:
            assert totals[BOUND][0] == 1 and totals[DROPPED][1] >= 100, events
            assert totals[TYPED][0] == (1 if switch == "1" else 0), events


# ---- ties of the bound in later parts ----

TIES = "LabelColumnScan.top_n_ties"
# Few values per key, so that most rows tie the bound: (Arrow type, a draw of its values)
TIE_COLUMNS = {
    "f": (pa.float64(), lambda rng: rng.choice([None, 0.0, 0.0, -0.0, 1.5])),
    "i": (pa.int64(), lambda rng: rng.choice([None, 0, 0, 0, 1, 2 ** 60])),
    "w": (pa.int32(), lambda rng: rng.choice([None, 1, 1, 2])),
    "s": (pa.string(), lambda rng: rng.choice([None, "a", "a", "b"])),
    "b": (pa.bool_(), lambda rng: rng.choice([None, True, False])),
    "z": (pa.float64(), lambda rng: None),
}
TIE_ROADS = [{"ZELKRA_TOP_N_BOUND_TIES": "0"}] + KIND_ROADS
# The roads whose answers are compared with them: each label's scan in turn for a scan of every
# node too, where parts do not follow id order.
TIED_ROADS = [{}, {"ZELKRA_EVERY_NODE_SCAN": "0"}]


def tie_queries(rng, count):
    out = []
    for _ in range(count):
        key = rng.choice(list(TIE_COLUMNS))
        start = rng.choice(["(a:P)", "(a:Q)", "(a)"])
        # Names from n0800 up: the nodes of both labels by turns.
        where = rng.choice(["", "", " WHERE a.w >= 1", " WHERE a.f IS NULL",
                            " WHERE a.name >= 'n0800'"])
        order = f"k{rng.choice(['', ' DESC'])}" + rng.choice(["", "", "", ", name DESC"])
        skip = rng.choice(["", f" SKIP {rng.randrange(0, 4)}"])
        limit = rng.choice([1, 3, 10, 60])
        out.append(f"MATCH {start}{where} RETURN a.{key} AS k, a.name AS name "
                   f"ORDER BY {order}{skip} LIMIT {limit}")
    return out


def roads_agree(client, queries, plain, roads):
    """Asserts that each query answers under every env of `roads` as under `plain`; returns how
    many of them answered rows."""
    answered = 0
    for query in queries:
        want = kinds_answer(client, query, plain)
        answered += want.startswith("[(")
        for env in roads:
            assert kinds_answer(client, query, env) == want, (query, env)
    return answered


@pytest.mark.parametrize("seed,overlap,mixed", [(12, False, False), (13, True, True)])
def test_ties_of_later_parts_answer_as_the_plain_roads(tmp_path, monkeypatch, seed, overlap,
                                                      mixed):
    """Keys of few values (most rows tie, nulls among them) over flushed tables of many parts (one
    of both labels by turns), rewrites and tombstones in the memtable, one sort key or two,
    ascending and descending, each label's scan in turn or one scan of every node: which
    tied rows are kept (their names) equals the answers with the ties kept, the typed loop off,
    the bound off, and the row road. Reopened too."""
    client, uri = kinds_graph(tmp_path, monkeypatch, seed, overlap, mixed, TIE_COLUMNS, True)
    queries = tie_queries(random.Random(seed), 50)
    answered = roads_agree(client, queries, TIE_ROADS[-1], TIED_ROADS + TIE_ROADS[:-1])
    del client
    client = Client(uri)
    answered += roads_agree(client, queries, TIE_ROADS[-1], TIED_ROADS + TIE_ROADS[:-1])
    assert answered > 70


def test_ties_of_later_parts_are_left_out(tmp_path, monkeypatch):
    """With one sort key, the rows of later parts that tie the bound (values, or descending the
    nulls) are left out too: more rows than with the ties kept; with two keys, none more."""
    client, uri = kinds_graph(tmp_path, monkeypatch, 14, False, False, TIE_COLUMNS, True)
    del client
    steps = [("cypher", "MATCH (a:Q) RETURN a.i AS k ORDER BY k LIMIT 3"),
             ("cypher", "MATCH (a) RETURN a.f AS k, a.name AS n ORDER BY k LIMIT 5"),
             ("cypher", "MATCH (a) RETURN a.s AS k ORDER BY k DESC LIMIT 4"),
             ("cypher", "MATCH (a:Q) RETURN a.w AS k, a.name AS n ORDER BY k DESC, n LIMIT 2")]
    totals = {}
    for switch in ("1", "0"):
        # The first key alone: with two keys, no ties are left out.
        with environment({"ZELKRA_TOP_N_BOUND_TIES": switch, "ZELKRA_TOP_N_BOUND_KEYS": "0"}):
            totals[switch] = probe.cypher_profile_totals(uri, steps, [BOUND, DROPPED, TIES])
    for n, ((_, on), (_, off)) in enumerate(zip(totals["1"], totals["0"])):
        assert on[BOUND][0] == 1 and off[BOUND][0] == 1 and off[TIES][0] == 0, totals
        if n < 3:
            assert on[TIES][0] == 1 and on[DROPPED][1] > off[DROPPED][1] + 40, totals
        else:
            assert on[TIES][0] == 0 and on[DROPPED][1] == off[DROPPED][1], totals


# ---- later sort keys and steps ----

LATER = "LabelColumnScan.top_n_later_keys"
STEPS = "LabelColumnScan.top_n_steps"
# Few-valued keys (most rows tie the first keys, nulls among them) and keys of many values:
# (Arrow type, a draw of its values)
KEY_COLUMNS = {
    "c": (pa.string(), lambda rng: rng.choice([None, "a", "b", "b", "é"])),
    "g": (pa.int64(), lambda rng: rng.choice([None, 0, 1, 1, 2 ** 60, 2 ** 53 + 1])),
    "f": (pa.float64(), lambda rng: rng.choice([None, -0.0, 0.0, 1.5] + [rng.randrange(-8, 8) / 4])),
    "i": (pa.int64(), lambda rng: rng.choice([None, 2 ** 60, -(2 ** 60)] + [rng.randrange(-60, 60)])),
    "s": (pa.string(), lambda rng: rng.choice([None, "", "a", "ab"] + [f"t{rng.randrange(40)}"])),
    "w": (pa.int32(), lambda rng: rng.choice([None, 1, 1, 2, -3])),
}
KEY_ROADS = [{"ZELKRA_TOP_N_BOUND_KEYS": "0"}, {"ZELKRA_TOP_N_BOUND_STEPS": "0"},
             {"ZELKRA_EVERY_NODE_SCAN": "0"}, {"ZELKRA_TOP_N_BOUND": "0"},
             {"ZELKRA_TOP_N_BOUND": "0", "ZELKRA_EVERY_LABEL_TOP_N": "0", "ZELKRA_COLUMNAR": "0"}]


def key_queries(rng, count):
    out = []
    for _ in range(count):
        keys = rng.sample(["c", "g", "w"], 1) + rng.sample(["c", "g", "f", "i", "s", "w", "name"],
                                                          rng.choice([1, 2]))
        keys = list(dict.fromkeys(keys))
        order = ", ".join(k + rng.choice(["", " DESC"]) for k in keys)
        start = rng.choice(["(a:P)", "(a:Q)", "(a)"])
        where = rng.choice(["", "", " WHERE a.w >= 1", " WHERE a.c IS NULL", " WHERE a.i > -20",
                            " WHERE a.name >= 'n0800'"])
        skip = rng.choice(["", "", f" SKIP {rng.randrange(0, 5)}"])
        limit = rng.choice([1, 2, 5, 20, 70])
        out.append(f"MATCH {start}{where} RETURN a.c AS c, a.g AS g, a.f AS f, a.i AS i, "
                   f"a.s AS s, a.w AS w, a.name AS name ORDER BY {order}{skip} LIMIT {limit}")
    return out


@pytest.mark.parametrize("seed,overlap,mixed,interleave", [(41, False, False, False),
                                                          (42, False, True, True),
                                                          (43, True, True, False),
                                                          (44, True, False, True)])
def test_later_keys_answer_as_the_plain_roads(tmp_path, monkeypatch, seed, overlap, mixed,
                                              interleave):
    """Two and three sort keys over few-valued first keys (texts, integers past 2^53, int32),
    floats with -0.0 beside 0.0, nulls, ascending and descending mixed, SKIP and LIMIT, over
    flushed tables of many parts (overlapping ones, one of both labels by turns) with rewrites,
    tombstones and values of other kinds in the memtable: every answer (by repr) equals the
    answers with the first key alone bounding the scan, the steps off, each label's scan in turn,
    the bound off and the row road. Reopened too. Without other kinds, many are decided by a
    later key."""
    client, uri = kinds_graph(tmp_path, monkeypatch, seed, overlap, mixed, KEY_COLUMNS,
                              interleave)
    queries = key_queries(random.Random(seed), 60)
    answered = roads_agree(client, queries, KEY_ROADS[-1], [{}] + KEY_ROADS[:-1])
    del client
    client = Client(uri)
    answered += roads_agree(client, queries, KEY_ROADS[-1], [{}] + KEY_ROADS[:-1])
    assert answered > 90
    if mixed:
        return
    del client
    events = probe.cypher_profile_totals(uri, [("cypher", q) for q in queries], [LATER, BOUND])
    later = sum(totals[LATER][0] > 0 for _, totals in events)
    assert later > len(queries) // 6, (later, len(queries))


def test_later_keys_leave_rows_out(tmp_path, monkeypatch):
    """A row tying the bound's first key is left out by a later key (an ascending Null first key
    included) and the ties of every key of a later part too: more rows left out than with the
    first key alone, which leaves out no ties with two keys."""
    client, uri = kinds_graph(tmp_path, monkeypatch, 14, False, False, TIE_COLUMNS, True)
    del client
    steps = [("cypher", "MATCH (a:Q) RETURN a.w AS k, a.name AS n ORDER BY k DESC, n LIMIT 2"),
             ("cypher", "MATCH (a) RETURN a.s AS k, a.i AS i ORDER BY k, i DESC LIMIT 5"),
             ("cypher", "MATCH (a) RETURN a.f AS k, a.s AS s, a.w AS w ORDER BY k DESC, s DESC, w "
                        "LIMIT 4"),
             ("cypher", "MATCH (a:P) WHERE a.s IS NULL RETURN a.s AS k, a.w AS w "
                        "ORDER BY k, w DESC LIMIT 3")]
    totals = {}
    for switch in ("1", "0"):
        with environment({"ZELKRA_TOP_N_BOUND_KEYS": switch}):
            totals[switch] = probe.cypher_profile_totals(uri, steps, [BOUND, DROPPED, TIES, LATER])
    for (_, on), (_, off) in zip(totals["1"], totals["0"]):
        assert on[LATER][0] == 1 and on[TIES][0] == 1, totals
        assert off[LATER][0] == 0 and off[TIES][0] == 0, totals
        assert on[DROPPED][1] > off[DROPPED][1] + 40, totals


def test_steps_tighten_the_bound_within_a_batch(tmp_path, monkeypatch):
    """40,000 nodes in one flushed table of one row group, read in slices of more than 4,096
    rows side by side: the first slice to reach its TopN meets no bound yet and is taken in
    steps (off: none are); every answer equals the ones with the steps off, the bound off and the
    row road, with one sort key or several, SKIP and LIMIT, nulls and -0.0."""
    rng = random.Random(77)
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "0")
    uri = f"file://{tmp_path}/steps?ns=g"
    client = Client(uri)
    ids = range(0, 40000)
    pq.write_table(pa.table({
        "node_id": pa.array([uuid.UUID(uid(i)).bytes for i in ids], pa.binary(16)),
        "c": pa.array([rng.choice([None, "a", "b", "c"]) for _ in ids], pa.string()),
        "x": pa.array([rng.randrange(-5000, 5000) for _ in ids], pa.int64()),
        "f": pa.array([rng.choice([None, -0.0, 0.0]) if rng.random() < 0.1
                       else rng.randrange(0, 900) / 8 for _ in ids], pa.float64()),
        "name": pa.array([f"n{i:05d}" for i in ids], pa.string())}), tmp_path / "s.parquet")
    client.load_parquet_nodes("P", str(tmp_path / "s.parquet"))
    client.flush()
    queries = ["MATCH (a:P) RETURN a.x AS x, a.name AS n ORDER BY x LIMIT 3",
               "MATCH (a:P) RETURN a.c AS c, a.x AS x ORDER BY c, x DESC LIMIT 5",
               "MATCH (a) WHERE a.x > -4900 RETURN a.f AS f, a.c AS c ORDER BY f DESC, c SKIP 2 "
               "LIMIT 4",
               "MATCH (a:P) RETURN a.c AS c, a.f AS f, a.x AS x ORDER BY c DESC, f, x LIMIT 10",
               "MATCH (a:P) RETURN a.f AS f, a.x AS x ORDER BY f, x LIMIT 30"]
    roads = [{"ZELKRA_TOP_N_BOUND_STEPS": "0"}, {"ZELKRA_TOP_N_BOUND": "0"},
             {"ZELKRA_TOP_N_BOUND": "0", "ZELKRA_EVERY_LABEL_TOP_N": "0", "ZELKRA_COLUMNAR": "0"}]
    for query in queries:
        want = kinds_answer(client, query, {})
        assert want.startswith("[("), (query, want)
        for env in roads:
            assert kinds_answer(client, query, env) == want, (query, env)
    del client
    for switch in ("1", "0"):
        with environment({"ZELKRA_TOP_N_BOUND_STEPS": switch}):
            events = probe.cypher_profile_totals(uri, [("cypher", q) for q in queries],
                                                 [BOUND, STEPS])
        for _, totals in events:
            assert totals[BOUND][0] == 1 and totals[STEPS][0] == int(switch), events


# ---- later keys that leave out too few rows ----

STOPPED = "LabelColumnScan.top_n_later_keys_stopped"
# Run in a fresh process on one core, so that the parts reach the TopN in id order: each query's
# events, each on a client of its own.
ONE_CORE = """
import json, os, sys
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
from zelkra import _conversion_probe as probe
uri, queries, names = json.loads(sys.argv[1])
out = [probe.cypher_profile_totals(uri, [("cypher", q)], names)[0] for q in queries]
print(json.dumps([totals for _, totals in out]))
"""


def one_core_events(uri, queries, names, env):
    done = subprocess.run([sys.executable, "-c", ONE_CORE, json.dumps([uri, queries, names])],
                          env=dict(os.environ, **env), capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def test_later_keys_stop_where_they_leave_out_too_few(tmp_path, monkeypatch):
    """30,000 nodes of a first key of three values and nulls and an x rising with the ids, in
    small row groups: ordered by x descending after the first key, every later row sorts before
    the kept ones, so the later keys stop once tried (trial off: they never do, and they do not
    stop where x ascending leaves rows out); every answer equals the ones with the trial off,
    the first key alone, the bound off and the row road, stopped or not."""
    rng = random.Random(88)
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "700")
    uri = f"file://{tmp_path}/trial?ns=g"
    client = Client(uri)
    ids = range(0, 30000)
    pq.write_table(pa.table({
        "node_id": pa.array([uuid.UUID(uid(i)).bytes for i in ids], pa.binary(16)),
        "c": pa.array([rng.choice([None, None, "a", "a", "b", "c"]) for _ in ids], pa.string()),
        "x": pa.array([i * 3 for i in ids], pa.int64()),
        "f": pa.array([rng.choice([None, -0.0, 0.0, 2.5]) for _ in ids], pa.float64()),
        "name": pa.array([f"n{i:05d}" for i in ids], pa.string())}), tmp_path / "t.parquet")
    client.load_parquet_nodes("P", str(tmp_path / "t.parquet"))
    client.flush()
    for i in rng.sample(range(0, 30000), 40):
        client.upsert_node("P", uid(i), {"c": rng.choice(["a", "b"]), "x": i * 3 + 1,
                                         "name": f"m{i:05d}"})
    client.commit()
    # (query, whether the later keys stop)
    cases = [("MATCH (a:P) RETURN a.c AS c, a.x AS x ORDER BY c, x DESC LIMIT 5", True),
             ("MATCH (a) RETURN a.c AS c, a.x AS x, a.name AS n ORDER BY c DESC, x DESC, n "
              "SKIP 3 LIMIT 4", True),
             ("MATCH (a:P) WHERE a.c IS NULL RETURN a.c AS c, a.x AS x ORDER BY c, x DESC "
              "LIMIT 3", True),
             ("MATCH (a:P) WHERE a.x > 600 RETURN a.f AS f, a.x AS x ORDER BY f DESC, x DESC "
              "LIMIT 20", True),
             ("MATCH (a:P) RETURN a.c AS c, a.x AS x ORDER BY c, x LIMIT 5", False),
             ("MATCH (a) RETURN a.f AS f, a.name AS n ORDER BY f, n LIMIT 7", False)]
    roads = [{"ZELKRA_TOP_N_BOUND_KEYS_TRIAL": "0"}, {"ZELKRA_TOP_N_BOUND_KEYS": "0"},
             {"ZELKRA_TOP_N_BOUND": "0"},
             {"ZELKRA_TOP_N_BOUND": "0", "ZELKRA_EVERY_LABEL_TOP_N": "0", "ZELKRA_COLUMNAR": "0"}]
    for query, _ in cases:
        want = kinds_answer(client, query, {})
        assert want.startswith("[("), (query, want)
        for env in roads:
            assert kinds_answer(client, query, env) == want, (query, env)
    del client
    queries = [query for query, _ in cases]
    for switch in ("1", "0"):
        events = one_core_events(uri, queries, [BOUND, STOPPED, LATER],
                                 {"ZELKRA_TOP_N_BOUND_KEYS_TRIAL": switch})
        for (query, stops), totals in zip(cases, events):
            assert totals[BOUND][0] == 1, (query, totals)
            stopped = stops and switch == "1"
            assert totals[STOPPED][0] == int(stopped), (query, switch, totals)
            if stopped:
                assert totals[STOPPED][1] >= 4096, (query, totals)
            if not stops:
                assert totals[LATER][0] == 1, (query, totals)
