"""Groupings by two keys in the columnar pipeline's group kernel: while every key value is a null,
boolean, integer or float, the kernel keeps the keys as fixed-width typed cells and builds their
values only for the rows it returns (ZELKRA_GROUP_TYPED_KEYS; event "Columnar.group_typed_keys");
a first value of another kind (a string, a node, a list) moves the groups seen to the general
keys. The answers, rows, order and errors, are those with the typed keys off and of the row road
(ZELKRA_COLUMNAR=0): integers apart from equal floats, both float zeros one group keeping the
first one's sign, keys of mixed kinds, under ORDER BY ... LIMIT and without."""

import random

import pytest

from environment_settings import set_switches
from test_cypher_columnar_differential import build, compare_roads, rows_or_error

LABELS = ["", ":User", ":Post"]
ARROWS = ["-[{}]->", "<-[{}]-", "-[{}]-"]
TYPES = ["", ":FOLLOWS", ":LIKES"]
# i, k: integers; f: floats with both zeros; t: booleans; n: integers and floats, equal ones
# among them; v: values of mixed kinds; s: strings
TYPED = ["i", "k", "f", "t", "n"]
OTHER = ["v", "s"]
CALLS = ["count(*)", "count({y}.k)", "sum({x}.i)", "max({x}.k)", "min({y}.f)", "avg({y}.i)",
         "collect({y}.k)", "count(DISTINCT {y}.k)"]


def random_query(rng):
    query = f"MATCH (a{rng.choice(LABELS)})"
    joint = rng.choice([" OPTIONAL MATCH ", " MATCH "])
    query += f"{joint}(a){rng.choice(ARROWS).format(rng.choice(TYPES))}(b{rng.choice(LABELS)})"
    keys = []
    for node in rng.sample(["a", "b"], 2):
        roll = rng.random()
        if roll < 0.1:
            keys.append(node)
        elif roll < 0.25:
            keys.append(f"{node}.{rng.choice(OTHER)}")
        else:
            keys.append(f"{node}.{rng.choice(TYPED)}")
    items = [f"{k} AS g{i}" for i, k in enumerate(keys)]
    calls = [rng.choice(CALLS).format(x="a", y="b") for _ in range(rng.randint(1, 3))]
    items += [f"{c} AS r{i}" for i, c in enumerate(calls)]
    query += f" RETURN {', '.join(items)}"
    if rng.random() < 0.5:
        sortable = [i.split(" AS ")[1] for i in items
                    if i.split(" AS ")[0] not in ("a", "b") and "collect" not in i]
        order = ", ".join(f"{s} {rng.choice(['ASC', 'DESC'])}"
                          for s in rng.sample(sortable, rng.randint(1, len(sortable))))
        query += f" ORDER BY {order} LIMIT {rng.choice([1, 4, 20])}"
    return query


QUERIES = [random_query(random.Random(seed)) for seed in range(50)]
QUERIES += [
    # every node with each of its in-partners, the partner null where it has none
    "MATCH (a) OPTIONAL MATCH (a)<-[:FOLLOWS]-(b) RETURN a.i AS k0, b.i AS k1, count(*) AS a0,"
    " sum(a.i) AS a1, max(a.k) AS a2 ORDER BY a0 DESC, k0 ASC, k1 DESC LIMIT 5",
    # float keys of both zeros and integer keys equal to floats
    "MATCH (a)--(b) RETURN a.f AS f, b.n AS n, count(*) AS c",
    # typed keys first, then keys of other kinds
    "MATCH (a)-->(b) RETURN a.k AS k, b.v AS v, count(*) AS c ORDER BY c DESC, k LIMIT 7",
]
# (name, ZELKRA_COLUMNAR, ZELKRA_GROUP_TYPED_KEYS): the first is the answer wanted
ROADS = [("typed keys off", "1", "0"), ("typed keys", "1", None), ("row road", "0", None)]
STATES = ("memtable", "flushed", "mixed")


@pytest.fixture(scope="module")
def clients(tmp_path_factory):
    built = {}

    def get(state):
        if state not in built:
            root = tmp_path_factory.mktemp(f"typed{state}")
            built[state] = build(root, 37, state)
        return built[state]

    return get


def answer(client, query, monkeypatch, columnar, typed):
    set_switches(monkeypatch, {"ZELKRA_COLUMNAR": columnar, "ZELKRA_GROUP_TYPED_KEYS": typed})
    return rows_or_error(client, query)


@pytest.mark.parametrize("state", STATES)
def test_typed_group_keys_answer_as_the_general_keys(clients, state, monkeypatch):
    client = clients(state)
    differing, rows = compare_roads(
        QUERIES, ROADS, lambda q, *road: answer(client, q, monkeypatch, *road))
    assert not differing, "\n".join(differing)
    assert rows > len(QUERIES) // 2


def test_typed_group_keys_are_taken(tmp_path, monkeypatch):
    """Many queries above keep their keys typed, and none with the switch off: the comparison
    above is between distinct roads."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = build(tmp_path, 37, "flushed")
    steps = [("cypher", query) for query in QUERIES
             if not isinstance(rows_or_error(client, query), str)]
    del client
    uri = f"file://{tmp_path}?ns=g"
    event = "Columnar.group_typed_keys"

    def taken(typed):
        monkeypatch.setenv("ZELKRA_GROUP_TYPED_KEYS", typed)
        return [seen[event] > 0 for _, seen in probe.cypher_profile_events(uri, steps, [event])]

    typed = taken("1")
    assert sum(typed) > len(steps) // 4, typed
    assert not any(taken("0"))
