"""A grouping by properties of the last hop's far node, whose aggregates (count, and sum, avg,
min and max of integers) read the nodes before the hop or the far node, folds that hop: the
matches ending at each source of the hop are aggregated once per source and added into each
partner through the hop (ZELKRA_FAR_GROUP_FOLD; event "Columnar.far_group_fold"). The answers
are those of every match bound on its own (ZELKRA_FAR_GROUP_FOLD=0) and of the row road
(ZELKRA_COLUMNAR=0): rows, order, errors.

The graphs are those of test_cypher_columnar_differential (User, Post and User:Post nodes whose
properties mix integers, floats of both zeros, strings, 2^62 and nulls; FOLLOWS and LIKES
relationships with self-loops, parallel relationships of both types and directions and dangling
ones; in the memtable, flushed, or with rewrites and deletes over flushed tables). The queries
are drawn at random over one to three hops, so that the last hop may follow the relationship of
an earlier hop (one relationship serves one hop of a MATCH: those matches are taken back), with
conditions on the last hop's relationship (tested on each edge folded), and the keys and arguments meet floats, strings and sums past the 64-bit range (where the fold gives
up and the pipeline answers match by match)."""

import random

import pytest

from environment_settings import set_switches
from test_cypher_columnar_differential import build, compare_roads, rows_or_error

LABELS = ["", ":User", ":Post"]
TYPES = ["", ":FOLLOWS", ":LIKES", ":FOLLOWS|LIKES"]
# {x}: a node before the last hop; {f}: the far node
AGGREGATES = ["count(*)", "count({x}.v)", "count({f}.s)", "sum({x}.i)", "sum({x}.k)",
              "avg({x}.k)", "min({x}.i)", "max({x}.k)", "sum({f}.k)", "avg({f}.i)",
              "min({f}.k)", "max({f}.i)", "count({x}.n)", "sum({x}.n)", "sum({x}.v)",
              "avg({x}.f)"]
FAR_KEYS = ["k", "k", "i", "s", "t", "v", "f"]


def random_query(rng):
    hops = rng.randint(1, 3)
    names = ["a", "b", "c", "d"][: hops + 1]
    far = names[-1]
    pattern = f"(a{rng.choice(LABELS)})"
    named = rng.random() < 0.3  # the last hop's relationship, tested on each edge folded
    for h in range(hops):
        rel = f"[{'r' if named and h == hops - 1 else ''}{rng.choice(TYPES)}]"
        arrow = rng.choice(["-{}->", "<-{}-", "-{}-", "-{}-"]).format(rel)
        pattern += arrow + f"({names[h + 1]}{rng.choice(LABELS)})"
    filters = [rng.choice([f"{x}.k > 1", f"{x}.v IS NOT NULL", f"{x}.s STARTS WITH 'x'"])
               for x in rng.sample(names[:-1], rng.randrange(min(2, hops) + 1))]
    if rng.random() < 0.2:
        filters.append(f"{far}.k <> 2")  # screens the far node
    if named:
        filters.append(rng.choice(["r.k > 1", "r.w IS NULL", "r.w = 1 OR r.k < 2",
                                   "NOT r.s STARTS WITH 'x'", "r.k + 1 > 2"]))
    where = f" WHERE {' AND '.join(filters)}" if filters else ""
    keys = [f"{far}.{k}" for k in dict.fromkeys(rng.sample(FAR_KEYS, rng.choice([1, 1, 2])))]
    items = [f"{k} AS g{i}" for i, k in enumerate(keys)]
    calls = [rng.choice(AGGREGATES).format(x=rng.choice(names[:-1]), f=far)
             for _ in range(rng.randint(1, 3))]
    items += [f"{c} AS r{i}" for i, c in enumerate(calls)]
    query = f"MATCH {pattern}{where} RETURN {', '.join(items)}"
    if rng.random() < 0.5:
        sortable = [i.split(" AS ")[1] for i in items]
        order = ", ".join(f"{s} {rng.choice(['ASC', 'DESC'])}" for s in rng.sample(
            sortable, rng.randint(1, len(sortable))))
        query += f" ORDER BY {order} LIMIT {rng.choice([1, 3, 10])}"
    return query


QUERIES = [random_query(random.Random(seed)) for seed in range(70)]
QUERIES += [
    # the slow shapes: a far id grouped under ORDER BY ... LIMIT
    "MATCH (a:User)-[:FOLLOWS]-(b)<--(c) WHERE a.k >= 1 AND c.s <> 'x' RETURN c.i AS k0,"
    " sum(a.i) AS a0, count(c.i) AS a1 ORDER BY k0 DESC LIMIT 5",
    "MATCH (a)-[:LIKES]-(b)-[:FOLLOWS|LIKES]->(c) WHERE a.k >= 2 RETURN c.i AS k0,"
    " count(b.i) AS a0, count(a.v) AS a1 ORDER BY k0 DESC LIMIT 10",
    "MATCH (a:User)--(b)-[:FOLLOWS]->(c:User) RETURN c.k AS k0, c.i AS k1, avg(a.i) AS a0"
    " ORDER BY k0 ASC, k1 DESC LIMIT 7",
    # one relationship serves one hop: back over the edge just followed, self-loops met from
    # both ends, three hops in one uniqueness test, an earlier pair of hops tested before
    "MATCH (a:User)-[:FOLLOWS]-(b)-[:FOLLOWS]-(c) RETURN c.k AS k, count(*) AS n, sum(a.i) AS s",
    "MATCH (a)-[]-(b)-[]-(c) RETURN c.i AS k, count(*) AS n, min(b.k) AS m",
    "MATCH (a:Post)-[]-(b)-[]-(c)-[]-(d) RETURN d.k AS k, count(*) AS n, sum(b.k) AS s,"
    " avg(c.i) AS v",
    "MATCH (a)-[:LIKES]->(b)<-[:LIKES]-(c)-[:LIKES]->(d) RETURN d.s AS k, count(a.i) AS n",
    "MATCH (a)<-[]-(b)-[]->(c) RETURN c.k AS k, count(*) AS n, max(a.i) AS m",
    # conditions on the folded relationship, also on an edge an earlier hop followed
    "MATCH (a:User)-[:FOLLOWS]-(b)-[r:FOLLOWS]-(c) WHERE r.k >= 2 RETURN c.k AS k, count(*) AS n,"
    " sum(a.i) AS s",
    "MATCH (a)-[]-(b)-[r]-(c) WHERE r.w IS NULL RETURN c.i AS k, count(b.v) AS n ORDER BY n DESC,"
    " k LIMIT 4",
    # a last hop that closes a cycle, and a filter after it that reads both ends: not folded
    "MATCH (a)-->(b)-->(c)-->(a) RETURN a.k AS k, count(*) AS n, sum(b.i) AS s",
    "MATCH (a:User)-->(b)-->(c) WHERE a.i < c.i RETURN c.k AS k, count(*) AS n",
    # min and max of the nodes before the hop cannot be taken back: the fold declines
    "MATCH (a:User)-[:FOLLOWS]-(b)-[:FOLLOWS]-(c) RETURN c.k AS k, max(a.i) AS m, min(b.i) AS l",
    # a sum past the 64-bit range, and one over strings, raise as on the row road
    "MATCH (a)-[]-(b)-[]-(c) RETURN c.k AS k, sum(b.n) AS s",
    "MATCH (a)-->(b)-->(c) RETURN c.k AS k, sum(a.v) AS s",
]
STATES = ("memtable", "flushed", "mixed")
# (name, ZELKRA_COLUMNAR, ZELKRA_FAR_GROUP_FOLD, ZELKRA_FOLD_KEPT_PLACES,
# ZELKRA_EXPAND_TARGET_SCAN_MINIMUM): the first is the answer wanted; with a scan minimum of one
# the far nodes are kept whole, which the fold places by their ordinal among them or by their id
ROADS = [("every match bound", "1", "0", None, None), ("row road", "0", None, None, None),
         ("folded", "1", None, None, None), ("folded, kept whole", "1", None, None, "1"),
         ("folded, kept whole, placed by id", "1", None, "0", "1")]


@pytest.fixture(scope="module")
def clients(tmp_path_factory):
    built = {}

    def get(state):
        if state not in built:
            built[state] = build(tmp_path_factory.mktemp(f"fold{state}"), 23, state)
        return built[state]

    return get


def answer(client, query, monkeypatch, columnar, fold, places, minimum):
    set_switches(monkeypatch, {"ZELKRA_COLUMNAR": columnar, "ZELKRA_FAR_GROUP_FOLD": fold,
                               "ZELKRA_FOLD_KEPT_PLACES": places,
                               "ZELKRA_EXPAND_TARGET_SCAN_MINIMUM": minimum})
    return rows_or_error(client, query)


@pytest.mark.parametrize("state", STATES)
def test_folded_far_groups_answer_as_every_match_bound(clients, state, monkeypatch):
    client = clients(state)
    differing, rows = compare_roads(
        QUERIES, ROADS, lambda q, *road: answer(client, q, monkeypatch, *road))
    assert not differing, "\n".join(differing)
    assert rows > len(QUERIES) // 2


def test_far_group_fold_is_taken(tmp_path, monkeypatch):
    """Many queries above fold their last hop, and none does with the switch off: the comparison
    above is between distinct roads."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = build(tmp_path, 23, "mixed")
    # a failing step ends the probe's run: the queries both roads fail on are left out
    steps = [("cypher", query) for query in QUERIES
             if not isinstance(rows_or_error(client, query), str)]
    del client
    uri = f"file://{tmp_path}?ns=g"
    event = "Columnar.far_group_fold"

    def folded():
        return [found[event] for _, found in probe.cypher_profile_events(uri, steps, [event])]

    taken = folded()
    assert sum(n >= 1 for n in taken) > len(steps) // 4, taken
    monkeypatch.setenv("ZELKRA_FAR_GROUP_FOLD", "0")
    assert not any(folded())


def test_kept_far_nodes_place_the_fold(tmp_path, monkeypatch):
    """Where the far nodes are kept whole, the fold places them by their ordinal among them on
    many queries above (its screen and its reads of their cells its own), and on none with ZELKRA_FOLD_KEPT_PLACES=0: the comparison above is
    between distinct roads."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = build(tmp_path, 23, "mixed")
    steps = [("cypher", query) for query in QUERIES
             if not isinstance(rows_or_error(client, query), str)]
    del client
    uri = f"file://{tmp_path}?ns=g"
    monkeypatch.setenv("ZELKRA_EXPAND_TARGET_SCAN_MINIMUM", "1")
    events = ["Columnar.fold_kept_places", "Columnar.far_group_fold"]

    def placed():
        return [(found[events[0]], found[events[1]])
                for _, found in probe.cypher_profile_events(uri, steps, events)]

    taken = placed()
    assert sum(p >= 1 and f >= 1 for p, f in taken) > len(steps) // 6, taken
    monkeypatch.setenv("ZELKRA_FOLD_KEPT_PLACES", "0")
    assert not any(p for p, _ in placed())
