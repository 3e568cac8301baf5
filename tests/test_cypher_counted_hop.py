"""A last hop whose target and relationship nothing reads (but its label and the rule that one
relationship serves one hop of a MATCH) is counted per source and carried as a weight into the
aggregation or DISTINCT projection above it: the answers are the ones of every edge bound as its
own match (ZELKRA_COLUMNAR_COUNTED_HOP=0) and of the row road (ZELKRA_COLUMNAR=0), rows, order
and errors alike.

The graphs are those of test_cypher_columnar_differential (User, Post and User:Post nodes,
FOLLOWS and LIKES relationships with self-loops, parallel relationships of both types and both
directions, dangling ones left by deletes; in the memtable, flushed, or with rewrites, relabels
and deletes over flushed tables). The queries are drawn at random over every aggregate, DISTINCT
and ORDER BY ... LIMIT, with directions, type lists and target labels of every kind."""

import random

import pytest

from environment_settings import set_switches
from test_cypher_columnar_differential import build, compare_roads, rows_or_error

LABELS = ["", ":User", ":Post"]
TYPES = ["", ":FOLLOWS", ":LIKES", ":FOLLOWS|LIKES"]
AGGREGATES = [
    "count(*)", "count({x}.v)", "count({x})", "count(DISTINCT {x}.v)", "count(DISTINCT {x})",
    "sum({x}.k)", "sum({x}.f)", "sum({x}.n)", "avg({x}.f)", "avg({x}.k)", "min({x}.v)",
    "max({x}.v)", "min({x}.f)", "collect({x}.k)", "collect(DISTINCT {x}.s)", "stdev({x}.k)",
    "percentileDisc({x}.k, 0.5)", "sum(DISTINCT {x}.k)"]
PARAMS = {"lo": 1}


def random_query(rng):
    """One to three hops from a scan; the last hop's target (and relationship, when named) is
    read by nothing but its label."""
    hops = rng.randint(1, 3)
    names = ["a", "b", "c", "d"][: hops + 1]
    read = names[:-1]
    start = rng.choice([":User", ":Post", ":Post", ""])
    pattern = f"(a{start})"
    for h in range(hops):
        rel = f"[{'r' if h == hops - 1 and rng.random() < 0.3 else ''}{rng.choice(TYPES)}]"
        arrow = rng.choice(["-{}->", "<-{}-", "-{}-"]).format(rel)
        target = names[h + 1] if h + 1 < hops or rng.random() < 0.5 else ""
        pattern += arrow + f"({target}{rng.choice(LABELS)})"
    filters = [rng.choice([f"{x}.k > $lo", f"{x}.v IS NOT NULL", f"{x}.s STARTS WITH 'x'",
                           f"{x}.k <> {y}.k"])
               for x, y in (rng.sample(read, 1) + rng.sample(read, 1) for _ in range(rng.randrange(3)))]
    if "[r" in pattern and rng.random() < 0.7:
        # conditions on the counted relationship alone, tested on each edge counted
        filters.append(rng.choice(["r.k > 1", "r.w IS NULL", "r.w = 1 OR r.k < 2", "r.f <= 0",
                                   "NOT r.s STARTS WITH 'x'"]))
    if not start:
        filters.append("a.i >= 3000")  # an unlabelled start with a range, as the slow shapes
    where = f" WHERE {' AND '.join(filters)}" if filters else ""
    keys = list(dict.fromkeys(rng.choice([f"{x}.k", f"{x}.v", x, f"{x}.i"])
                              for x in rng.sample(read, rng.randrange(min(3, len(read) + 1)))))
    items = [f"{k} AS {k if k in names else f'g{i}'}" for i, k in enumerate(keys)]
    if keys and rng.random() < 0.25:
        return f"MATCH {pattern}{where} RETURN DISTINCT {', '.join(items)}"
    calls = [rng.choice(AGGREGATES).format(x=rng.choice(read)) for _ in range(rng.randint(1, 3))]
    items += [f"{c} AS r{i}" for i, c in enumerate(calls)]
    query = f"MATCH {pattern}{where} RETURN {', '.join(items)}"
    sortable = [i.split(" AS ")[1] for i in items if "collect" not in i and
                i.split(" AS ")[0] not in names]
    if sortable and rng.random() < 0.4:
        order = ", ".join(f"{s} {rng.choice(['ASC', 'DESC'])}" for s in sortable)
        query += f" ORDER BY {order} LIMIT {rng.choice([1, 3, 10])}"
    return query


QUERIES = [random_query(random.Random(seed)) for seed in range(60)]
QUERIES += [
    # the slow shapes: the far hop counted under a min, an avg grouped under LIMIT
    "MATCH (a:User)-[:LIKES]->(b:Post)-[:LIKES]-(c) WHERE a.k >= 1 RETURN min(b.k) AS a0",
    "MATCH (a)-[:LIKES]->(b:Post)<-[:LIKES]-(c:User) WHERE a.i >= 3000 RETURN a.i AS k0,"
    " avg(b.f) AS a0 ORDER BY k0 DESC LIMIT 10",
    # one relationship serves one hop: undirected hops back over the edge just followed,
    # a self-loop met from both ends, three hops in one uniqueness test
    "MATCH (a:User)-[:FOLLOWS]-(b)-[:FOLLOWS]-(c) RETURN a.i AS a, b.i AS b, count(*) AS n",
    "MATCH (a:Post)-[]-(b)-[]-(c)-[]-(d) RETURN a.i AS a, count(*) AS n, sum(b.k) AS s",
    "MATCH (a:User)-[]->(b)<-[]-(c) RETURN b.i AS b, count(*) AS n",
    "MATCH (a:User)-[r1]-(b)-[r2]-(c) RETURN count(*) AS n",
    # conditions on the counted relationship, also on an edge an earlier hop followed
    "MATCH (a:Post)-[:LIKES]-(b)--(c)<-[r3:FOLLOWS]-(d) WHERE r3.k >= 2 RETURN c.i AS k0,"
    " avg(a.f) AS a0, count(DISTINCT b.k) AS a1 ORDER BY a1 DESC, k0 ASC LIMIT 5",
    "MATCH (a:User)-[:FOLLOWS]-(b)-[r:FOLLOWS]-(c) WHERE r.w IS NULL RETURN b.i AS b, count(*) AS n",
    # a relationship condition that is no cell test, and one that reads the target
    "MATCH (a:User)-->(b)-[r]-(c) WHERE r.k + 1 > 2 RETURN b.k AS k, count(*) AS n",
    "MATCH (a:User)-->(b)-[r]-(c) WHERE r.k < c.k RETURN b.k AS k, count(*) AS n",
    # a filter after the hop that reads earlier nodes only
    "MATCH (a:Post)<--(b)-->(c) WHERE a.k + b.k > 2 RETURN a.k AS k, count(*) AS n",
    # existence: DISTINCT rows of the nodes before the hop
    "MATCH (a:User)-->(b:Post)-[:LIKES]-(:User) RETURN DISTINCT a.i AS a, b.i AS b",
    # the sources come from rows: a WITH that dedupes
    "MATCH (a:User)-->(b) WITH DISTINCT b MATCH (b)-[:LIKES]-(c:Post) RETURN b.k AS k,"
    " count(*) AS n, collect(b.i) AS bs",
    # a sum past the 64-bit range raises as on the row road
    "MATCH (a:User)-[]-(b)-[]-(c) RETURN sum(b.n) AS s",
]
STATES = ("memtable", "flushed", "mixed")
# (name, ZELKRA_COLUMNAR, ZELKRA_COLUMNAR_COUNTED_HOP): the first is the answer wanted
ROADS = [("every edge a match", "1", "0"), ("row road", "0", None), ("counted", "1", None)]


@pytest.fixture(scope="module")
def clients(tmp_path_factory):
    built = {}

    def get(state):
        if state not in built:
            built[state] = build(tmp_path_factory.mktemp(f"counted{state}"), 11, state)
        return built[state]

    return get


def answer(client, query, monkeypatch, columnar, counted):
    set_switches(monkeypatch, {"ZELKRA_COLUMNAR": columnar, "ZELKRA_COLUMNAR_COUNTED_HOP": counted})
    return rows_or_error(client, query, PARAMS)


@pytest.mark.parametrize("state", STATES)
def test_counted_hop_answers_as_every_edge_bound(clients, state, monkeypatch):
    client = clients(state)
    differing, rows = compare_roads(
        QUERIES, ROADS, lambda q, *road: answer(client, q, monkeypatch, *road))
    assert not differing, "\n".join(differing)
    assert rows > len(QUERIES) * 2 // 3


def test_counted_hop_is_taken(tmp_path, monkeypatch):
    """Most queries above count their last hop, and none does with the switch off: the
    comparison above is between distinct roads."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = build(tmp_path, 11, "mixed")
    # a failing step ends the probe's run: the queries both roads fail on are left out
    steps = [("cypher", query, PARAMS) for query in QUERIES
             if not isinstance(rows_or_error(client, query, PARAMS), str)]
    del client
    uri = f"file://{tmp_path}?ns=g"

    def counted():
        return [found["Columnar.counted_hop"]
                for _, found in probe.cypher_profile_events(uri, steps, ["Columnar.counted_hop"])]

    taken = counted()
    assert sum(n >= 1 for n in taken) > len(steps) * 2 // 3, taken
    monkeypatch.setenv("ZELKRA_COLUMNAR_COUNTED_HOP", "0")
    assert not any(counted())
