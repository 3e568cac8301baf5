"""An OPTIONAL MATCH whose WHERE tests the far node's own properties with IN a list or an equality
(`OPTIONAL MATCH (a)-[:LIKES]->(b) WHERE b.lang IN ['en', 'es']`) keeps the far nodes that pass,
found by one column scan, whole with every property its matches read (ZELKRA_FAR_FIRST_KEPT):
the hop screens its partners among them and the matches read their far values in the kept
cells. Every answer (rows, order where ordered, errors) equals the answer with that switch off
and the answer of the row road (ZELKRA_COLUMNAR=0): starts without a passing partner keep one
row with nulls, a far node passing is returned whole with every property it holds.

The graphs are the shape differential's (User and Post nodes, FOLLOWS and LIKES relationships,
compacted, or flushed with rewrites, relationship deletes and node deletes in the memtable over
it), with nodes of two labels and of a third label written over them. The queries are random
optional hops from whole scans and id ranges under TopN, DISTINCT, grouping and plain returns,
and the grammar's shapes that hold an OPTIONAL MATCH."""

import random
import uuid

import pytest

import cypher_shape_grammar as grammar
from test_cypher_shape_differential import SIZES, build
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

EVENT = "Columnar.far_first_kept"
ROADS = {"on": {}, "off": {"ZELKRA_FAR_FIRST_KEPT": "0"}, "row": {"ZELKRA_COLUMNAR": "0"}}
HOPS = ["-[:LIKES]->", "<-[:FOLLOWS]-", "--", "-[:FOLLOWS|LIKES]-", "-->", "<-[:LIKES]-"]
# Conditions on the far node alone, each with an IN list or an equality; lists with nulls and
# numbers of both kinds, a second condition beside them, a property some labels lack.
WHERES = [
    "b.lang IN ['en', 'es', 'pt']",
    "b.city = 'oslo'",
    "b.lang IN ['fr', 1, null] AND b.score > 4.5",
    "b.age IN [20, 30.0, 41, 55]",
    "b.score = 3.0",
    "b.city IN ['rome', 'lima', 'kyiv'] OR b.age < 30",
    "b.lang = 'de' AND b.likes >= 100",
    "b.tag IN ['t1', 't2']",
]
RETURNS = [
    ("RETURN b.score AS c0 ORDER BY c0 ASC LIMIT 7", True),
    ("RETURN b.score AS c0, a.id AS c1 ORDER BY c0 DESC, c1 ASC LIMIT 9", True),
    ("RETURN DISTINCT b.city AS c0, b.lang AS c1 ORDER BY c0, c1", True),
    ("RETURN DISTINCT b.title AS c0", False),
    ("RETURN a.id AS k, count(b) AS n, max(b.score) AS m ORDER BY k LIMIT 30", True),
    ("RETURN b AS node, a.id AS k ORDER BY k, node.id LIMIT 12", True),
    ("RETURN a.id AS k, b.id AS far, b.lang AS l", False),
    ("RETURN count(*) AS n, count(b) AS m, sum(b.likes) AS s, collect(DISTINCT b.tag) AS t", False),
]


def node_key(i):
    return str(uuid.UUID(int=i))


def add_other_labels(client, rng):
    """Nodes of User and Post both and of a third label, with relationships to and from the
    graph's nodes, written in the memtable over it."""
    total = SIZES["User"] + SIZES["Post"]
    for i in range(total, total + 12):
        if i % 3 == 0:
            labels, props = ["Tag"], {"id": i, "tag": f"t{i % 4}", "lang": rng.choice(grammar.LANGS)}
        else:
            props = {**grammar.user_row(i, rng), **grammar.post_row(i, rng)}
            labels, props = ["User", "Post"], {k: v for k, v in props.items() if v is not None}
        client.upsert_node_with_labels(labels, node_key(i), props)
        for _ in range(4):
            other = rng.randrange(total)
            kind = rng.choice(["FOLLOWS", "LIKES"])
            src, dst = (i, other) if rng.random() < 0.5 else (other, i)
            client.upsert_edge(kind, node_key(src), node_key(dst), {"stars": rng.randrange(5)})
    client.commit()


def optional_query(rng):
    total = SIZES["User"] + SIZES["Post"]
    start = rng.choice(["", ":User", ":Post"])
    text = f"MATCH (a{start})"
    if rng.random() < 0.4:
        low = rng.randrange(total)
        text += f" WHERE a.id >= {low} AND a.id < {low + rng.randrange(5, total)}"
    far = rng.choice(["", "", ":User", ":Post"])
    body, ordered = rng.choice(RETURNS)
    return (f"{text} OPTIONAL MATCH (a){rng.choice(HOPS)}(b{far}) WHERE {rng.choice(WHERES)} "
            f"{body}"), ordered


def queries(seed):
    rng = random.Random(seed)
    out = [optional_query(rng) for _ in range(70)]
    for shape in grammar.shapes(seed, 150, SIZES):
        text = shape.render("zelkra")
        if "OPTIONAL MATCH" in text:
            out.append((text, shape.ordered))
    return out


@pytest.fixture(scope="module", params=["compacted", "mixed"])
def store(request, tmp_path_factory):
    root = tmp_path_factory.mktemp(f"optfar{request.param}")
    uri = f"file://{root}?ns=g"
    client = Client(uri)
    build(17, request.param, [client])
    add_other_labels(client, random.Random(5))
    del client
    return uri


def plain(value):
    """A node as its id, labels and properties in key order (the grammar compares scalars)."""
    if isinstance(value, dict) and value.get("_kind") == "node":
        return repr((value["id"], sorted(value["labels"]), sorted(value["properties"].items())))
    return value


def answers_with(uri, qs, monkeypatch, env, switches, event):
    """Each query's answer (or error) with `switches` unset but for `env`, and how many queries
    showed `event`."""
    for name in switches:
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    out, shown = [], 0
    for query, ordered in qs:
        try:
            [(result, events)] = probe.cypher_profile_events(uri, [("cypher", query)], [event])
            out.append(grammar.normal_rows([[plain(v) for v in r.values()] for r in result.rows()],
                                           ordered))
        except Exception as error:  # noqa: BLE001 (an error is an answer, compared as such)
            out.append(f"{type(error).__name__}: {error}")
            continue
        shown += events[event] > 0
    return out, shown


def answers(uri, qs, monkeypatch, env):
    """Each query's answer (or error) under `env`, and how many queries kept far nodes. The
    far-first scan is taken, and keeps its far nodes, from the first partner met, as on a large
    graph."""
    small = {"ZELKRA_FAR_FIRST_MINIMUM": "1", "ZELKRA_EXPAND_TARGET_SCAN_MINIMUM": "1"}
    return answers_with(uri, qs, monkeypatch, {**small, **env},
                        ("ZELKRA_FAR_FIRST_KEPT", "ZELKRA_COLUMNAR"), EVENT)


@pytest.mark.parametrize("seed", [3, 29])
def test_kept_passing_far_nodes_answer_as_the_plain_roads(store, seed, monkeypatch):
    qs = queries(seed)
    got = {road: answers(store, qs, monkeypatch, env) for road, env in ROADS.items()}
    for i, (query, _) in enumerate(qs):
        want = got["row"][0][i]
        assert grammar.same_rows(got["off"][0][i], want), query
        assert grammar.same_rows(got["on"][0][i], want), query
    # Most drawn queries keep their far nodes; with the switch off none does.
    assert got["on"][1] >= 20, got["on"][1]
    assert got["off"][1] == 0
    # Both kinds of rows are met: starts left with nulls, and far nodes found.
    nulls = [a for a in got["row"][0] if isinstance(a, list) and any(None in r for r in a)]
    assert nulls
