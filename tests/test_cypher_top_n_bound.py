"""ORDER BY ... LIMIT over a scan's columns (with a label or none, a range filter or none), where
the rows whose first sort key cannot beat the n-th best kept so far are left out before their ids
are read (ZELKRA_TOP_N_BOUND). Every answer equals the answer with the bound off, and with the
column TopN of every node and the pipeline off too, on random nodes in flushed tables of small
row groups, a sort property of floats with many ties and nulls, integers and texts set in the
memtable (mixed kinds), tombstones and new nodes; and the shapes of one node under ORDER BY ... LIMIT
that the grammar of bench/cypher_shapes.py draws answer as their plain forms on the row road."""

import random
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
