"""Groupings of many groups in the columnar pipeline's group kernel: past tens of thousands of
groups the kernel holds each match back a few matches, prefetching its group's slot, cells and
states meanwhile (ZELKRA_GROUP_BATCH; event "Columnar.group_batch"), and a state keeps no room
for the value of a min or max. The answers, rows, order and errors, are those with the switch
off and of the row road (ZELKRA_COLUMNAR=0): keys of integers, texts, floats and nodes, count,
sum, avg, min, max and collect with and without DISTINCT, nulls skipped, a sum over a text
raising the row road's error from a match held back, under ORDER BY ... LIMIT and without."""

import random

import pytest

from environment_settings import set_switches
from test_cypher_columnar_differential import compare_roads, node_key, rows_or_error
from zelkra import Client

NODES = 1200
EDGES = 30_000


def build_many(root):
    """1,200 nodes and 30,000 relationships: about 40,000 distinct (a, b) pairs each way, so
    that a grouping by a pair passes the groups from which the kernel holds matches back."""
    rng = random.Random(23)
    client = Client(f"file://{root}?ns=m")
    for i in range(NODES):
        value = rng.choice([i, float(i % 70), -0.0, f"t{i % 400}", None])
        props = {"i": i, "k": i % 7, "f": i / 8.0, "s": f"s{i % 500}", "v": value,
                 "n": None if i % 11 == 0 else i % 97}
        client.upsert_node_with_labels(["User"], node_key(i + 1),
                                       {k: v for k, v in props.items() if v is not None})
    for _ in range(EDGES):
        client.upsert_edge("LIKES", node_key(rng.randrange(NODES) + 1),
                           node_key(rng.randrange(NODES) + 1), {})
    client.commit()
    client.flush()
    return client


PAIR_KEYS = ["a.i * 2000 + b.i AS g", "a.i AS g, b.i AS h", "a.s + '/' + toString(b.i) AS g",
             "a.f AS g, b.i AS h", "a AS g, b AS h", "a.i AS g, b.s + toString(b.i) AS h"]
CALLS = ["count(*)", "count(b.n)", "sum(b.n)", "avg(b.f)", "min(b.v)", "max(b.s)",
         "count(DISTINCT b.k)", "count(DISTINCT a.s)", "sum(DISTINCT b.n)", "collect(b.k)",
         "collect(DISTINCT b.v)", "min(a.v)", "avg(DISTINCT b.n)"]


def random_query(rng):
    # Each way about 40,000 groups of a pair, one way fewer than the kernel holds back from.
    query = "MATCH (a:User)-[:LIKES]{}(b)".format(rng.choice(["-", "-", "->"]))
    keys = rng.choice(PAIR_KEYS)
    calls = rng.sample(CALLS, rng.randint(1, 3))
    query += f" RETURN {keys}, " + ", ".join(f"{c} AS r{i}" for i, c in enumerate(calls))
    sortable = [f"r{i}" for i, c in enumerate(calls) if "collect" not in c]
    if sortable and rng.random() < 0.6:
        order = ", ".join(f"{s} {rng.choice(['ASC', 'DESC'])}" for s in sortable)
        query += f" ORDER BY {order}, g ASC LIMIT {rng.choice([1, 5, 40])}"
    return query


QUERIES = [random_query(random.Random(seed)) for seed in range(14)]
QUERIES += [
    # ids, as #92 of the shapes: many groups, counts and a DISTINCT over texts
    "MATCH (a:User)-[:LIKES]-(b) RETURN a.i * 2000 + b.i AS k0, count(b.i) AS a0,"
    " count(a.n) AS a1, count(DISTINCT a.s) AS a2 ORDER BY a0 DESC, a1 DESC, k0 ASC LIMIT 5",
    # every group returned, in key order
    "MATCH (a:User)-[:LIKES]-(b) RETURN a.i AS g, b.i AS h, min(b.v) AS m, max(b.v) AS x,"
    " sum(b.f) AS s",
    # a sum over a text, met only after the groups are many: the row road's error
    "MATCH (a:User)-[:LIKES]-(b) RETURN a.i * 2000 + b.i AS g, sum(b.v) AS s",
]
# (name, ZELKRA_COLUMNAR, ZELKRA_GROUP_BATCH): the first is the answer wanted
ROADS = [("row road", "0", None), ("batch off", "1", "0"), ("batch", "1", None)]


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    root = tmp_path_factory.mktemp("many")
    return root, build_many(root)


def answer(client, query, monkeypatch, columnar, batch):
    set_switches(monkeypatch, {"ZELKRA_COLUMNAR": columnar, "ZELKRA_GROUP_BATCH": batch})
    return rows_or_error(client, query)


def test_many_groups_answer_as_without_batches_and_the_row_road(many, monkeypatch):
    _, client = many
    differing, rows = compare_roads(
        QUERIES, ROADS, lambda q, *road: answer(client, q, monkeypatch, *road))
    assert not differing, "\n".join(differing)
    assert rows > len(QUERIES) // 2
    assert isinstance(answer(client, QUERIES[-1], monkeypatch, "1", None), str)


def test_many_groups_are_batched(many, monkeypatch):
    """Most queries above go through matches held back, and none with the switch off: the
    comparison above is between distinct roads."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    root, client = many
    steps = [("cypher", query) for query in QUERIES
             if not isinstance(rows_or_error(client, query), str)]
    uri = f"file://{root}?ns=m"
    event = "Columnar.group_batch"

    def taken(batch):
        monkeypatch.setenv("ZELKRA_GROUP_BATCH", batch)
        return [seen[event] > 0 for _, seen in probe.cypher_profile_events(uri, steps, [event])]

    batched = taken("1")
    assert sum(batched) > len(steps) // 2, batched
    assert not any(taken("0"))
