"""DISTINCT aggregates in the columnar pipeline's group kernel: count, sum, avg, collect, min and
max DISTINCT take their values through one table of (state, value) pairs for the whole kernel,
each state's first value held in the state itself (ZELKRA_GROUP_DISTINCT_PAIRS; event
"Columnar.group_distinct_pairs"). The answers, rows, order and errors, are those with the pairs
off (a set per state) and of the row road (ZELKRA_COLUMNAR=0): Integer 1 apart from Float 1.0,
0.0 with -0.0, NaN with NaN, texts byte for byte, lists, nodes and values of mixed kinds, nulls
skipped; few groups and many, few values a group and many, grouping keys of several kinds,
under ORDER BY ... LIMIT (a bound on the keys, or groups run one at a time) and without."""

import random

import pytest

from environment_settings import set_switches
from test_cypher_columnar_differential import build, compare_roads, node_key, rows_or_error
from zelkra import Client

# Arguments: the graph's properties of mixed kinds (v), integers and floats equal to them (n),
# both zeros (f), texts with the empty one (s), booleans (t), nodes, lists, evaluated NaN and
# -0.0, an integer or the equal float by the node (e), and many values a group (i).
ARGUMENTS = ["{y}.v", "{y}.n", "{y}.f", "{y}.s", "{y}.t", "{y}.k", "{y}", "[{y}.k, {y}.s]",
             "CASE WHEN {y}.k < 2 THEN 0.0 / 0.0 WHEN {y}.k < 4 THEN -0.0 ELSE {y}.f END",
             "CASE WHEN {y}.i % 2 = 0 THEN {y}.k ELSE toFloat({y}.k) END", "{y}.i", "{x}.i + {y}.i"]
CALLS = ["count(DISTINCT {a})", "sum(DISTINCT {a})", "avg(DISTINCT {a})",
         "collect(DISTINCT {a})", "min(DISTINCT {a})", "max(DISTINCT {a})"]
NUMERIC = ["{y}.n", "{y}.f", "{y}.k", "{y}.i", "{x}.i + {y}.i",
           "CASE WHEN {y}.i % 2 = 0 THEN {y}.k ELSE toFloat({y}.k) END"]
# none (one group), few groups, many (a.i, a whole node), keys of every kind
KEYS = [[], ["a.k"], ["a.t"], ["a.i"], ["a"], ["a.s", "b.f"], ["a.v"], ["a.f", "b.s"],
        ["b.k", "a.n"]]


def random_query(rng):
    query = "MATCH (a{})-[{}]-(b{})".format(rng.choice(["", ":User", ":Post"]),
                                           rng.choice(["", ":LIKES", ":FOLLOWS"]),
                                           rng.choice(["", ":User", ":Post"]))
    keys = rng.choice(KEYS)
    items = [f"{k} AS g{i}" for i, k in enumerate(keys)]
    calls = []
    for _ in range(rng.randint(1, 3)):
        call = rng.choice(CALLS)
        numeric = call.startswith(("sum", "avg")) and rng.random() < 0.8
        argument = rng.choice(NUMERIC if numeric else ARGUMENTS)
        calls.append(call.format(a=argument).format(x="a", y="b"))
    if rng.random() < 0.3:
        calls.append("count(*)")
    items += [f"{c} AS r{i}" for i, c in enumerate(calls)]
    query += f" RETURN {', '.join(items)}"
    sortable = [i.split(" AS ")[1] for i in items
                if i.split(" AS ")[0] not in ("a", "b") and "collect" not in i]
    if keys and sortable and rng.random() < 0.5:
        order = ", ".join(f"{s} {rng.choice(['ASC', 'DESC'])}"
                          for s in rng.sample(sortable, rng.randint(1, len(sortable))))
        query += f" ORDER BY {order} LIMIT {rng.choice([1, 3, 20])}"
    return query


QUERIES = [random_query(random.Random(seed)) for seed in range(60)]
QUERIES += [
    # one value a group, then its repeats: the value held in the state
    "MATCH (a)--(b) RETURN a AS g, count(DISTINCT a.k) AS c, collect(DISTINCT a.f) AS l",
    # NaN, -0.0, 0.0, 1 and 1.0 in one group and in several
    "MATCH (a)--(b) RETURN a.t AS t, collect(DISTINCT CASE b.k WHEN 0 THEN 0.0 / 0.0"
    " WHEN 1 THEN -0.0 WHEN 2 THEN 0.0 WHEN 3 THEN 1 ELSE 1.0 END) AS l, count(DISTINCT"
    " CASE b.k WHEN 0 THEN 0.0 / 0.0 WHEN 1 THEN -0.0 WHEN 2 THEN 0.0 WHEN 3 THEN 1"
    " ELSE 1.0 END) AS c",
    # sums past a text: the error of the row road
    "MATCH (a)--(b) RETURN a.k AS k, sum(DISTINCT b.v) AS s",
    # groups run one at a time under a TopN on an aggregate
    "MATCH (a)--(b) RETURN a AS g, count(DISTINCT b.v) AS c ORDER BY c DESC LIMIT 4",
    "MATCH (a)--(b) RETURN a.i AS g, count(DISTINCT b.k) AS c, sum(DISTINCT b.n) AS s"
    " ORDER BY c DESC, s ASC LIMIT 5",
    "MATCH (a:User)-[:LIKES]->(b) RETURN a.i AS g, count(DISTINCT b.k) AS c,"
    " avg(DISTINCT b.f) AS m ORDER BY c DESC, m ASC, g ASC LIMIT 4",
]
# (name, ZELKRA_COLUMNAR, ZELKRA_GROUP_DISTINCT_PAIRS): the first is the answer wanted
ROADS = [("row road", "0", None), ("pairs off", "1", "0"), ("pairs", "1", None)]
STATES = ("memtable", "flushed", "mixed")


@pytest.fixture(scope="module")
def clients(tmp_path_factory):
    built = {}

    def get(state):
        if state not in built:
            root = tmp_path_factory.mktemp(f"pairs{state}")
            built[state] = build(root, 53, state)
        return built[state]

    return get


def answer(client, query, monkeypatch, columnar, pairs):
    set_switches(monkeypatch, {"ZELKRA_COLUMNAR": columnar, "ZELKRA_GROUP_DISTINCT_PAIRS": pairs})
    return rows_or_error(client, query)


@pytest.mark.parametrize("state", STATES)
def test_distinct_pairs_answer_as_a_set_per_state_and_the_row_road(clients, state, monkeypatch):
    client = clients(state)
    differing, rows = compare_roads(
        QUERIES, ROADS, lambda q, *road: answer(client, q, monkeypatch, *road))
    assert not differing, "\n".join(differing)
    assert rows > len(QUERIES) // 2


def build_wide(root):
    """1,500 nodes and 9,000 relationships: thousands of pairs, so that both tables grow, a
    group taking hundreds of values, and groups run one at a time that each take many."""
    rng = random.Random(11)
    client = Client(f"file://{root}?ns=w")
    for i in range(1500):
        value = rng.choice([i, float(i % 40), -0.0, 0.0, f"t{i % 300}", i % 2 == 0, None])
        props = {"i": i, "k": i % 9, "g": i % 3, "v": value}
        client.upsert_node_with_labels(["User"], node_key(i + 1),
                                       {k: v for k, v in props.items() if v is not None})
    for _ in range(9000):
        client.upsert_edge("LIKES", node_key(rng.randrange(1500) + 1),
                           node_key(rng.randrange(1500) + 1), {})
    client.commit()
    client.flush()
    return client


WIDE_QUERIES = [
    "MATCH (a:User)-[:LIKES]->(b) RETURN a.g AS g, count(DISTINCT b.v) AS c,"
    " collect(DISTINCT b.i) AS l",
    "MATCH (a:User)-[:LIKES]-(b) RETURN a.k AS k, b.g AS g, count(DISTINCT b.v) AS c,"
    " sum(DISTINCT b.i) AS s, avg(DISTINCT b.i % 50) AS m",
    "MATCH (a:User)-[:LIKES]->(b) RETURN a AS n, count(DISTINCT b.v) AS c,"
    " count(DISTINCT b.k) AS d ORDER BY c DESC, d ASC LIMIT 7",
    "MATCH (a:User)-[:LIKES]-(b) RETURN count(DISTINCT a.i * 2000 + b.i) AS c,"
    " count(DISTINCT b.v) AS d",
    "MATCH (a:User)<-[:LIKES]-(b) RETURN a.v AS v, count(DISTINCT b) AS c ORDER BY v LIMIT 9",
    "MATCH (a:User)-[:LIKES]->(b) RETURN a.i AS g, count(DISTINCT b.v) AS c,"
    " count(DISTINCT b.k) AS d ORDER BY c DESC, d ASC, g ASC LIMIT 7",
    "MATCH (a:User)<-[:LIKES]-(b) RETURN a.i AS g, sum(DISTINCT b.k) AS s,"
    " max(DISTINCT b.v) AS m ORDER BY s DESC, g ASC LIMIT 5",
]


def test_distinct_pairs_answer_as_the_row_road_on_many_pairs(tmp_path, monkeypatch):
    client = build_wide(tmp_path)
    differing, rows = compare_roads(
        WIDE_QUERIES, ROADS, lambda q, *road: answer(client, q, monkeypatch, *road))
    assert not differing, "\n".join(differing)
    assert rows == len(WIDE_QUERIES)


def test_distinct_pairs_are_taken(tmp_path, monkeypatch):
    """Most queries above take their DISTINCT values through the pairs, and none with the switch
    off: the comparison above is between distinct roads."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = build(tmp_path, 53, "flushed")
    steps = [("cypher", query) for query in QUERIES
             if not isinstance(rows_or_error(client, query), str)]
    del client
    uri = f"file://{tmp_path}?ns=g"
    event = "Columnar.group_distinct_pairs"

    def taken(pairs):
        monkeypatch.setenv("ZELKRA_GROUP_DISTINCT_PAIRS", pairs)
        return [seen[event] > 0 for _, seen in probe.cypher_profile_events(uri, steps, [event])]

    pairs = taken("1")
    assert sum(pairs) > len(steps) // 2, pairs
    assert not any(taken("0"))
