"""Queries whose WITH hands the nodes of one scan, with counts of their rows, to the next MATCH
(`MATCH (a) WHERE ... WITH a, count(*) AS cnt WHERE cnt >= k MATCH (a)-->(b) ...`).

Each node of a scan is one group, so each count is 1: a WHERE on the counts alone keeps every
group or none, known before anything runs (ZELKRA_SINGLE_ROW_GROUPS), and the pipeline of the
part after the WITH starts from the scan itself instead of from the grouping's rows
(ZELKRA_CARRIED_GROUPS). Random queries over the random graphs of the columnar differential
test (memtable only; two overlapping flushes; rewrites, relabels and deletes over flushed
tables; compacted) answer exactly as with both switched off and the pipeline off: the same rows
in the same order, the same errors. Other WITH forms (a bare WITH, WITH DISTINCT, carried
properties, counts read after the WITH, OPTIONAL MATCH after it) are drawn too, so that the
roads they take stay equal to the plain one."""

import random

import pytest

from test_cypher_columnar_differential import STATES, build, node_text, rows_or_error

LABELS = [None, "User", "Post"]
TYPES = ["", ":FOLLOWS", ":LIKES", ":FOLLOWS|LIKES"]
SWITCHES = ("ZELKRA_SINGLE_ROW_GROUPS", "ZELKRA_CARRIED_GROUPS")


def with_clause(rng):
    """The WITH and its WHERE; the names it binds besides `a`."""
    count = rng.choice(["count(*)", "count(*)", "count(a)", "count(DISTINCT a)"])
    condition = rng.choice([
        None, None, "cnt >= 1", "cnt >= 1", "cnt >= 2", "cnt > 0", "cnt = 1", "cnt <> 1", "cnt < 1", "cnt <= 3",
        "cnt = 1.0", "cnt >= 1 AND cnt < 3", "NOT (cnt > 1)", "cnt > 1 OR cnt = 0",
        "cnt IS NULL", "cnt > null", "cnt >= 1 XOR cnt = 2", "cnt >= 1 AND a.k > 2"])
    where = f" WHERE {condition}" if condition else ""
    form = rng.random()
    if form < 0.1:
        return "WITH a", []
    if form < 0.2:
        return "WITH DISTINCT a", []
    if form < 0.3:
        return f"WITH a, a.k AS ak, {count} AS cnt{where}", ["ak", "cnt"]
    return f"WITH a, {count} AS cnt{where}", ["cnt"]


def random_with_query(rng):
    first = node_text("a", rng.choice(LABELS))
    where = rng.choice(["", "", " WHERE a.k > 1", " WHERE a.v IS NULL OR a.n = 7",
                        " WHERE a.s ENDS WITH 'y'", " WHERE a.k / (a.k - 2) > 0",
                        " WHERE a.k % 2 = 0", " WHERE a.k + 1 > 3 OR a.s = 'x'"])
    carried, names = with_clause(rng)
    hops = rng.randint(1, 2)
    pattern = "(a)"
    bound = ["a"]
    for h in range(hops):
        arrow = rng.choice(["-{}->", "<-{}-", "-{}-"]).format(f"[{rng.choice(TYPES)}]")
        bound.append("bc"[h])
        pattern += arrow + node_text(bound[-1], rng.choice(LABELS))
    optional = "OPTIONAL " if hops == 1 and rng.random() < 0.2 else ""
    filters = rng.sample([f"{bound[-1]}.k > 2", f"{bound[-1]}.v IN [1, '1', 2.5]",
                          "a.s STARTS WITH 'x'", f"{bound[-1]}.n < 100"], rng.randrange(3))
    if names and rng.random() < 0.15:
        filters.append(f"{names[-1]} >= 1")
    second = f" WHERE {' AND '.join(filters)}" if filters else ""
    x = rng.choice(bound)
    ends = [
        f"RETURN {x}.k AS k, count(*) AS n, sum({bound[-1]}.k) AS s",
        f"RETURN count(*) AS n, min({x}.v) AS m, count(DISTINCT a.i) AS d",
        f"RETURN {bound[-1]}.s AS s, collect(a.i) AS l, max(a.f) AS m",
        f"RETURN {bound[-1]}.i AS i, avg(a.n) AS m ORDER BY i LIMIT 3",
        f"RETURN DISTINCT {x}.s AS s",
        f"RETURN a.i AS i, {bound[-1]}.i AS j ORDER BY j DESC, i LIMIT 4",
    ]
    if names:
        ends.append(f"RETURN {x}.k AS k, {names[-1]} AS c, count(*) AS n")
    return f"MATCH {first}{where} {carried} {optional}MATCH {pattern}{second} {rng.choice(ends)}"


QUERIES = [random_with_query(random.Random(seed)) for seed in range(80)]


@pytest.fixture(scope="module")
def clients(tmp_path_factory):
    built = {}

    def get(state):
        if state not in built:
            built[state] = build(tmp_path_factory.mktemp(f"with{state}"), 11, state)
        return built[state]

    return get


def answer(client, query, monkeypatch, plain):
    for name in SWITCHES:
        if plain:
            monkeypatch.setenv(name, "0")
        else:
            monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("ZELKRA_COLUMNAR", "0" if plain else "1")
    # a plan is cached by its text, and the folding switch is read when it is planned
    return rows_or_error(client, query + (" " if plain else ""))


@pytest.mark.parametrize("state", STATES)
def test_with_boundary_answers_as_the_plain_road(clients, state, monkeypatch):
    client = clients(state)
    differing, rows = [], 0
    for query in QUERIES:
        want = answer(client, query, monkeypatch, True)
        rows += not isinstance(want, str) and len(want) > 0
        got = answer(client, query, monkeypatch, False)
        if got != want:
            differing.append(f"{query}: {str(got)[:300]}\n  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)
    assert rows > len(QUERIES) // 3


# (query, the event each road gives: on, then with its switch off)
ROADS = [
    ("MATCH (a:User) WHERE a.k > 1 WITH a, count(*) AS cnt WHERE cnt >= 2 "
     "MATCH (a)-->(b) RETURN b.k AS k, count(*) AS n", "Plan.known_empty",
     "ZELKRA_SINGLE_ROW_GROUPS"),
    ("MATCH (a) WITH a, count(a) AS cnt WHERE cnt <> 1 MATCH (a)--(b) RETURN count(*) AS n",
     "Plan.known_empty", "ZELKRA_SINGLE_ROW_GROUPS"),
    ("MATCH (a:User) WHERE a.k > 1 WITH a, count(*) AS cnt WHERE cnt >= 1 "
     "MATCH (a)-->(b) RETURN b.k AS k, count(*) AS n, sum(a.k) AS s", "Columnar.carried_groups",
     "ZELKRA_CARRIED_GROUPS"),
    ("MATCH (a) WITH a, count(*) AS cnt MATCH (a)<-[:LIKES]-(b:User) WHERE b.k > 0 "
     "RETURN a.k AS k, count(DISTINCT b.s) AS n", "Columnar.carried_groups",
     "ZELKRA_CARRIED_GROUPS"),
]


def test_with_boundary_roads_are_taken(tmp_path, monkeypatch):
    """Each road of the comparison above runs where it applies and not with its switch off; a
    Filter under the WITH that can raise an error keeps a WHERE no group passes from being
    folded, so the error is still raised."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = build(tmp_path, 5, "mixed")
    failing = ("MATCH (a) WHERE a.k / (a.k - a.k) > 0 WITH a, count(*) AS cnt WHERE cnt >= 2 "
               "MATCH (a)-->(b) RETURN count(*) AS n")
    with pytest.raises(Exception, match="division by zero"):
        client.cypher(failing)
    del client
    uri = f"file://{tmp_path}?ns=g"
    for query, event, switch in ROADS:
        for name in SWITCHES:
            monkeypatch.delenv(name, raising=False)
        [(_, found)] = probe.cypher_profile_events(uri, [("cypher", query)], [event])
        assert found[event] >= 1, query
        monkeypatch.setenv(switch, "0")
        [(_, found)] = probe.cypher_profile_events(uri, [("cypher", query)], [event])
        assert found[event] == 0, query
