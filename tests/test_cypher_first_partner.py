"""A counted hop under an aggregation or DISTINCT that reads no match's multiplicity (min, max,
DISTINCT aggregates, groups alone, RETURN DISTINCT) screens each source's first partner and its
others only where that one fails (ZELKRA_FIRST_PARTNER). Queries of one and two hops (any
direction, one or two types, labelled or unlabelled far nodes, after WITH DISTINCT too) answer
the same with it, without it and on the row road (ZELKRA_COLUMNAR=0), on the graph of
tests/test_cypher_member_directory.py: relationships to nodes of the other label, to nodes never
written and to deleted nodes, with rewrites and deletes in the memtable over two tables. Under a
row cap between the matches and the sources' partners the query is answered again counting every
partner, and under a cap below the matches it fails as without the road."""

import random

import pytest

import cypher_shape_grammar as grammar
from road_answers import shape_answer
from test_cypher_member_directory import SIZES, store  # noqa: F401 (the graph's fixture)

probe = pytest.importorskip("zelkra._conversion_probe")

EVENT = "Columnar.first_partner"
GAVE_UP = "Columnar.first_partner_gave_up"
SWITCHES = ("ZELKRA_FIRST_PARTNER", "ZELKRA_COLUMNAR", "ZELKRA_QUERY_ROW_CAP")
ROADS = {"first": {}, "every": {"ZELKRA_FIRST_PARTNER": "0"}, "row": {"ZELKRA_COLUMNAR": "0"}}
HOPS = ["-->", "<--", "--", "-[:FOLLOWS|LIKES]->", "-[:LIKES]-", "<-[:FOLLOWS]-", "-[:FOLLOWS]->"]
# Multiplicity-free returns over the start `a` (and a first hop's `b`); the last two read it.
RETURNS = [
    ("RETURN min(a.city) AS k, max(a.age) AS m", False),
    ("RETURN DISTINCT a.age AS k ORDER BY k", True),
    ("RETURN a.city AS k ORDER BY k", False),
    ("RETURN a.city AS k, count(DISTINCT a) AS n, collect(DISTINCT a.age) AS c", False),
    ("RETURN max(a.id) AS k, sum(DISTINCT a.age) AS s, avg(DISTINCT a.score) AS v", False),
    ("RETURN min({v}.id) AS k, count(*) AS n", False),
    ("RETURN count(a) AS n", False),
]


def query(rng):
    total = SIZES["User"] + SIZES["Post"]
    low = rng.randrange(total)
    start = rng.choice(["", ":User", ":Post"])
    far = rng.choice(["", ":User", ":Post"])
    text = (f"MATCH (a{start}){rng.choice(HOPS)}(b{far}) WHERE a.id >= {low} "
            f"AND a.id < {low + rng.randrange(30, total)}")
    if rng.random() < 0.3:
        text += f" WITH DISTINCT a, b MATCH (b){rng.choice(HOPS)}(c{rng.choice(['', ':Post'])})"
    elif rng.random() < 0.4:
        text += f" MATCH (b){rng.choice(HOPS)}(c{rng.choice(['', ':User', ':Post'])})"
    ret, ordered = rng.choice(RETURNS)
    if ret.startswith("RETURN a.city"):
        ret = "RETURN DISTINCT a.city AS k ORDER BY k" if rng.random() < 0.5 else \
            "WITH a.city AS k, count(DISTINCT a) AS n RETURN k, n ORDER BY k"
        ordered = True
    return text + " " + ret.format(v=rng.choice(["a", "b"])), ordered


QUERIES = [query(random.Random(i)) for i in range(60)]


def answer(client, text, ordered, monkeypatch, settings):
    return shape_answer(client, text, ordered, monkeypatch, SWITCHES, settings)


def test_first_partner_counts_answer_as_the_other_roads(store, monkeypatch):  # noqa: F811
    client, _ = store
    differing, answered = [], 0
    for text, ordered in QUERIES:
        want = answer(client, text, ordered, monkeypatch, ROADS["row"])
        answered += not isinstance(want, str) and len(want) > 0
        for road in ("first", "every"):
            got = answer(client, text, ordered, monkeypatch, ROADS[road])
            if isinstance(got, str) or isinstance(want, str) or not grammar.same_rows(got, want):
                differing.append(f"{text} / {road}: {str(got)[:300]}\n  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)
    assert answered > 45


def events(uri, monkeypatch, settings, steps, names):
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    return [{n: totals[n][0] for n in names}
            for _, totals in probe.cypher_profile_totals(uri, steps, names)]


@pytest.mark.parametrize("road,taken", [("first", True), ("every", False)])
def test_first_partner_counts_are_taken(store, monkeypatch, road, taken):  # noqa: F811
    """The comparison above is between distinct roads: many of its queries count first
    partners, and none does with the switch off."""
    _, uri = store
    found = events(uri, monkeypatch, ROADS[road], [("cypher", q) for q, _ in QUERIES], [EVENT])
    used = sum(1 for e in found if e[EVENT] > 0)
    assert used >= 15 if taken else used == 0


CAPPED = "MATCH (a:User)-->(b:Post) WHERE a.id >= 0 AND a.id < {n} RETURN min(a.city) AS k"


def test_a_row_cap_between_the_matches_and_the_partners_answers_again(store, monkeypatch):  # noqa: F811,E501
    client, uri = store
    n = SIZES["User"]
    monkeypatch.delenv("ZELKRA_COLUMNAR", raising=False)
    matches = client.cypher(f"MATCH (a:User)-->(b:Post) WHERE a.id < {n} RETURN count(*) AS c"
                            ).rows()[0]["c"]
    partners = client.cypher(f"MATCH (a:User)-->(b) WHERE a.id < {n} RETURN count(*) AS c"
                             ).rows()[0]["c"]
    assert n < matches < partners
    text = CAPPED.format(n=n)
    cases = [(str((matches + partners) // 2), True), (str(matches - 1), False)]
    for cap, gives_up in cases:
        got = {road: answer(client, text, False, monkeypatch,
                            {**ROADS[road], "ZELKRA_QUERY_ROW_CAP": cap})
               for road in ("first", "every")}
        assert got["first"] == got["every"], cap
        assert isinstance(got["first"], str) == (not gives_up), got
        if gives_up:
            [found] = events(uri, monkeypatch, {"ZELKRA_QUERY_ROW_CAP": cap},
                             [("cypher", text)], [EVENT, GAVE_UP])
            assert found[EVENT] > 0 and found[GAVE_UP] > 0, found
