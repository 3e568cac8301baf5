"""Groupings of a scan by keys that repeat (floats, texts, integers, two keys at once) answer as the
row road does.

The column scan's grouping finds each row's group by hashing the key cells' kinds and payloads
and comparing them in place, in every part of the scan, then merges the parts' groups by the same
hashes. Its answers must keep the groups of the group_key texts: 1 apart from 1.0 and '1', 0.0
with -0.0, a missing key with a stored null, one group per distinct text, and the groups' order
(full answers in key text order, ORDER BY ties by key text). Each query is checked against the row
road (every property read written `[a.x][0]`, which no column road takes) on random nodes in small
row groups (many parts per scan), over two flushed tables of interleaved ids with deletes and a
memtable of rewrites, new nodes and deletes; the profile shows the column road answered.

A grouping by two keys one of which every node holds as an integer of its own makes each node its
own group: the columnar pipeline then chooses the TopN's groups from the nodes' values
(ZELKRA_UNIQUE_GROUPS, event "Columnar.unique_groups"), against the road off and the row road.
"""

import math
import random
import re

import pytest

from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

ANSWER = "LabelColumnScan.answer"
UNIQUE = "Columnar.unique_groups"
LABELS = [["P"], ["P"], ["P", "Q"], ["Q"]]
FLOATS = [0.0, -0.0, 1.0, 2.5, 2.5, -7.25, 1e300, 0.1, None]
TEXTS = ["a", "b", "", "é", "ab", "a" * 40, "b" * 17, None]
MIXED = [1, 1.0, "1", True, 0, -0.0, 0.0, None, "x"]

# (query, whether it is ordered)
QUERIES = [
    ("MATCH (a:P) RETURN a.f AS k, count(*) AS c, avg(a.i) AS v, min(a.t) AS m", False),
    ("MATCH (a:P) RETURN a.t AS k, count(*) AS c, sum(a.i) AS s, max(a.f) AS m, "
     "count(DISTINCT a.u) AS d", False),
    ("MATCH (a:Q) RETURN a.i AS k, count(DISTINCT a.x) AS d, count(DISTINCT a.f) AS e", False),
    ("MATCH (a:P) RETURN a.f AS k, a.t AS u, count(*) AS c, count(DISTINCT a.i) AS d", False),
    ("MATCH (a:P) RETURN a.x AS k, a.i AS u, count(a.f) AS c", False),
    ("MATCH (a:P) WHERE a.i >= 3 OR a.t STARTS WITH 'a' RETURN a.i AS k, count(*) AS c, "
     "avg(a.f) AS v", False),
    ("MATCH (a) RETURN a.f AS k, a.i AS u, count(*) AS c, sum(a.i) AS s", False),
    ("MATCH (a) RETURN a.t AS k, count(*) AS c, count(DISTINCT a.f) AS d", False),
    # under ORDER BY ... LIMIT: aggregates first (every group held), keys only (bound groups)
    ("MATCH (a:P) RETURN a.f AS k, min(a.i) AS m, avg(a.f) AS v, count(*) AS c "
     "ORDER BY c DESC, k DESC LIMIT 10", True),
    ("MATCH (a:P) RETURN a.t AS k, a.f AS u, count(*) AS c ORDER BY c ASC, k DESC, u LIMIT 7",
     True),
    ("MATCH (a) RETURN a.i AS k, count(*) AS c, count(*) AS d ORDER BY d DESC, k ASC LIMIT 10",
     True),
    ("MATCH (a:P) RETURN a.f AS k, a.t AS u, count(*) AS c ORDER BY k DESC, u ASC LIMIT 6", True),
    ("MATCH (a:Q) RETURN a.x AS k, count(*) AS c ORDER BY c DESC LIMIT 3", True),
]


def plain(query):
    return re.sub(r"\ba\.(\w+)", r"[a.\1][0]", query)


def node_id(i):
    return f"00000000-0000-4000-8000-{i:012d}"


def props(rng, i):
    values = {"u": i, "f": rng.choice(FLOATS), "t": rng.choice(TEXTS),
              "i": rng.choice([rng.randrange(6), None]), "x": rng.choice(MIXED)}
    return {k: v for k, v in values.items() if v is not None}


def build(uri, rng, nodes):
    """Two flushed tables of interleaved ids (deletes before each flush), then a memtable of
    rewrites, new nodes and deletes over them."""
    client = Client(uri)
    ids = list(range(nodes))
    for part in (ids[0::2], ids[1::2]):
        for i in part:
            client.upsert_node_with_labels(rng.choice(LABELS), node_id(i), props(rng, i))
        client.commit()
        for i in rng.sample(part, len(part) // 15):
            client.tombstone_node("P", node_id(i))
        client.commit()
        client.flush()
    for i in rng.sample(ids, 40) + list(range(nodes, nodes + 20)):
        client.upsert_node_with_labels(rng.choice(LABELS), node_id(i), props(rng, i))
    for i in rng.sample(ids, 15):
        client.tombstone_node("P", node_id(i))
    client.commit()


def same_value(a, b):
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) and math.isnan(b):
            return True
        # 0.0 and -0.0 are one group: the key keeps its first value on every road
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return type(a) is type(b) and a == b


def same_rows(got, want, ordered):
    if not ordered:
        got, want = sorted(got, key=repr), sorted(want, key=repr)
    return len(got) == len(want) and all(
        g.keys() == w.keys() and all(same_value(g[k], w[k]) for k in g)
        for g, w in zip(got, want))


def answer(uri, query, event, monkeypatch, env=None):
    for name in ("ZELKRA_UNIQUE_GROUPS", "ZELKRA_COLUMNAR"):
        monkeypatch.delenv(name, raising=False)
    for name, value in (env or {}).items():
        monkeypatch.setenv(name, value)
    try:
        [(result, events)] = probe.cypher_profile_events(uri, [("cypher", query)], [event])
    except Exception as error:  # noqa: BLE001 (an error is an answer to compare)
        return f"{type(error).__name__}: {error}", 0
    return result.rows(), events[event]


@pytest.mark.parametrize("seed", [1, 2])
def test_groups_of_repeating_keys_answer_as_the_row_road(tmp_path, monkeypatch, seed):
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "64")
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=groups"
    build(uri, rng, 900)
    differing = []
    for query, ordered in QUERIES:
        got, taken = answer(uri, query, ANSWER, monkeypatch)
        want, plain_taken = answer(uri, plain(query), ANSWER, monkeypatch)
        assert isinstance(got, list), (query, got)
        # over every node, a key met as 0.0 in one label and -0.0 in another sends the grouping
        # to the row road (which keeps the first in id order)
        assert (taken, plain_taken) == (1, 0) or not query.startswith("MATCH (a:"), query
        assert plain_taken == 0, query
        if not same_rows(got, want, ordered):
            differing.append(f"{query}\n  got  {str(got)[:400]}\n  rows {str(want)[:400]}")
    assert not differing, "\n".join(differing)


# (query, whether the nodes' own integer `u` is among the keys and a sort item reads an aggregate)
UNIQUE_QUERIES = [
    ("MATCH (a) RETURN a.f AS k, a.u AS u, count(*) AS c, count(*) AS d, sum(a.u) AS s "
     "ORDER BY c ASC, s DESC, k DESC, u ASC LIMIT 10", True),
    ("MATCH (a:P) RETURN a.u AS u, a.t AS t, avg(a.f) AS v, max(a.x) AS m "
     "ORDER BY v DESC, t, u LIMIT 8", True),
    ("MATCH (a:Q) RETURN a.t AS t, a.x AS x, a.u AS u, count(a.i) AS c "
     "ORDER BY c, u DESC LIMIT 5", True),
    # every group ties on its count: the groups' key texts order them (t, then u as text)
    ("MATCH (a:P) RETURN a.t AS t, a.u AS u, count(*) AS c ORDER BY c LIMIT 12", True),
    # no key of distinct integers, or every sort item a key (the column scan's bound groups)
    ("MATCH (a) RETURN a.f AS k, a.i AS i, count(*) AS c ORDER BY c DESC, k, i LIMIT 5", False),
    ("MATCH (a) RETURN a.f AS k, a.u AS u, count(*) AS c ORDER BY u DESC, k LIMIT 5", False),
]


def test_two_keys_one_unique_answer_as_the_kernel_and_the_row_road(tmp_path, monkeypatch):
    rng = random.Random(7)
    uri = f"file://{tmp_path}?ns=unique"
    build(uri, rng, 600)
    differing = []
    for query, road in UNIQUE_QUERIES:
        got, taken = answer(uri, query, UNIQUE, monkeypatch)
        kernel, off = answer(uri, query, UNIQUE, monkeypatch, {"ZELKRA_UNIQUE_GROUPS": "0"})
        want, _ = answer(uri, plain(query), UNIQUE, monkeypatch, {"ZELKRA_COLUMNAR": "0"})
        assert (taken, off) == (int(road), 0), query
        if not (same_rows(got, kernel, True) and same_rows(got, want, True)):
            differing.append(f"{query}\n  got    {str(got)[:300]}\n  kernel {str(kernel)[:300]}\n"
                             f"  rows   {str(want)[:300]}")
    assert not differing, "\n".join(differing)
