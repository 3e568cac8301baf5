"""Random groupings of a scan by one to three keys of every kind answer as the row road does.

The column scan's grouping finds a row's group by hashing its key cells and comparing them with
the keys each part keeps flat, then merges the parts' groups by comparing their keys with the
totals' flat keys. The groups must be those of the group_key texts whatever the keys hold:
integers apart from equal floats and from texts, 0.0 with -0.0, booleans, a stored null with a
missing property, a property of mixed kinds, lists among them (a store holds no NaN). Random shapes (1 to 3 keys; count,
count(DISTINCT), sum, avg, min, max, collect; with or without ORDER BY ... LIMIT; with or without a
filter; over a label or every node) run over three flushed tables of small row groups and a
memtable of rewrites, new nodes and deletes, against the row road (every property read written
`[a.x][0]`, which no column road takes) and against the columnar pipeline off; where the shape
holds no collect the profile shows the column road answered a label scan.
"""

import math
import random
import re

import pytest

from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

ANSWER = "LabelColumnScan.answer"
LABELS = [["P"], ["P"], ["P", "Q"], ["Q"]]
VALUES = {
    "f": [0.0, -0.0, 1.0, 2.5, -7.25, 1e300, -1e-300, None],
    "t": ["a", "b", "", "é", "ab", "a" * 30, None],
    "i": [0, 1, 2, 3, -4, None],
    "b": [True, False, None],
    "x": [1, 1.0, "1", True, 0, -0.0, 0.0, None, "x", 2, [1, 2]],
}
KEYS = sorted(VALUES)
NUMBERS = ["f", "i"]


def node_id(i):
    return f"00000000-0000-4000-8000-{i:012d}"


def props(rng, i):
    values = {name: rng.choice(choices) for name, choices in VALUES.items()}
    values["u"] = i
    return {k: v for k, v in values.items() if v is not None}


def build(uri, rng, nodes):
    """Three flushed tables of interleaved ids (deletes before each flush), then a memtable of
    rewrites, new nodes and deletes over them."""
    client = Client(uri)
    ids = list(range(nodes))
    for part in (ids[0::3], ids[1::3], ids[2::3]):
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


def random_query(rng):
    """A grouping shape, whether it is ordered, and whether the column road must answer it over a
    label: it holds no collect, and no sort item over the mixed kinds of `x` (no total order)."""
    keys = rng.sample(KEYS, rng.randint(1, 3))
    items = [f"a.{k} AS k{n}" for n, k in enumerate(keys)]
    aggregates = []
    for n in range(rng.randint(1, 3)):
        call = rng.choice(["count(*)", "count(a.{p})", "count(DISTINCT a.{p})", "sum(a.{n})",
                           "avg(a.{n})", "min(a.{p})", "max(a.{p})", "collect(a.{p})"])
        aggregates.append(call.format(p=rng.choice(KEYS), n=rng.choice(NUMBERS)) + f" AS v{n}")
    label = rng.choice(["a:P", "a:Q", "a"])
    where = rng.choice(["", "", " WHERE a.i >= 1", " WHERE a.u >= 300",
                        " WHERE a.t STARTS WITH 'a'"])
    query = f"MATCH ({label}){where} RETURN " + ", ".join(items + aggregates)
    ordered = rng.random() < 0.6
    if ordered:
        # every key sorts, so that only groups equal in order (1 and 1.0) tie: their key texts
        # settle that on every road
        sort = [f"v{n}" for n in range(len(aggregates)) if "collect" not in aggregates[n]]
        sort = rng.sample(sort, rng.randint(0, len(sort))) + [f"k{n}" for n in range(len(keys))]
        rng.shuffle(sort)
        query += " ORDER BY " + ", ".join(s + rng.choice(["", " DESC"]) for s in sort)
        query += f" LIMIT {rng.choice([1, 3, 10])}"
    column_road = label != "a" and not any("collect" in a for a in aggregates) and not (
        ordered and "x" in keys)
    return query, ordered, column_road


def plain(query):
    return re.sub(r"\ba\.(\w+)", r"[a.\1][0]", query)


def same_value(a, b):
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) and math.isnan(b):
            return True
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def same_rows(got, want, ordered):
    if isinstance(got, str) or isinstance(want, str):
        return got == want
    if not ordered:
        got, want = sorted(got, key=repr), sorted(want, key=repr)
    return len(got) == len(want) and all(
        g.keys() == w.keys() and all(same_value(g[k], w[k]) for k in g)
        for g, w in zip(got, want))


def answer(uri, query, monkeypatch, env=None):
    for name in ("ZELKRA_COLUMNAR", "ZELKRA_UNIQUE_GROUPS"):
        monkeypatch.delenv(name, raising=False)
    for name, value in (env or {}).items():
        monkeypatch.setenv(name, value)
    try:
        [(result, events)] = probe.cypher_profile_events(uri, [("cypher", query)], [ANSWER])
    except Exception as error:  # noqa: BLE001 (an error is an answer to compare)
        return f"{type(error).__name__}: {error}", 0
    rows = result.rows()
    for row in rows:  # collect's order is the scan's on one road, the rows' on another
        for k, v in row.items():
            if isinstance(v, list):
                row[k] = sorted(v, key=repr)
    return rows, events[ANSWER]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_groupings_answer_as_the_row_road(tmp_path, monkeypatch, seed):
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "64")
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=shapes"
    build(uri, rng, 700)
    differing = []
    answered = 0
    for _ in range(60):
        query, ordered, column_road = random_query(rng)
        got, taken = answer(uri, query, monkeypatch)
        pipeline_off, _ = answer(uri, query, monkeypatch, {"ZELKRA_COLUMNAR": "0"})
        want, plain_taken = answer(uri, plain(query), monkeypatch, {"ZELKRA_COLUMNAR": "0"})
        assert plain_taken == 0, query
        if column_road and isinstance(got, list):
            assert taken == 1, query
            answered += 1
        if not (same_rows(got, want, ordered) and same_rows(pipeline_off, want, ordered)):
            differing.append(f"{query}\n  got  {str(got)[:400]}\n  off  {str(pipeline_off)[:400]}"
                             f"\n  rows {str(want)[:400]}")
    assert not differing, "\n".join(differing)
    assert answered >= 5
