"""A WITH that groups and filters its groups by their aggregates (`WITH a, count(*) AS cnt WHERE
cnt >= 2`) answers the same when the aggregation drops the rejected groups before it builds
their rows (in the columnar pipeline and in the row aggregation) as when the filter drops them
after (ZELKRA_GROUP_HAVING=0). Random queries over a small random graph of User and Post nodes
and a few unlabelled ones, part flushed and part in the memtable with rewrites and deletes, with
nulls: node and property keys, every aggregate the condition may read, conditions that keep
none, some or all groups, then a RETURN or a second MATCH, with DISTINCT and ORDER BY / LIMIT.
"""

import random

import pytest

from zelkra import Client
from test_cypher_with_fed_differential import Drawer, build, normal

EVENT = "Aggregate.having"


def first_part(d):
    r = d.rng
    form = r.randrange(4)
    if form == 0:
        return "MATCH (a:User)", {"a": "User"}
    if form == 1:
        return "MATCH (a)", {"a": None}
    if form == 2:
        return f"MATCH (a:Post) WHERE {d.condition('a', 'Post')}", {"a": "Post"}
    rel, far = r.choice([("-[:FOLLOWS]->", "User"), ("<-[:FOLLOWS]-", "User"),
                         ("-[:LIKES]->", "Post")])
    text = f"MATCH (a:User){rel}(b:{far})"
    if r.random() < 0.4:
        text += f" WHERE {d.condition('b', far)}"
    return text, {"a": "User", "b": far}


def having_query(d):
    """MATCH ... WITH <keys>, <aggregates> WHERE <condition on them> [MATCH ...] RETURN ..."""
    r = d.rng
    first, nodes = first_part(d)
    x = "b" if "b" in nodes else "a"
    keys = r.choice(["a", "a", "a, a.city AS k", "a.age AS k", "a.city AS k"] +
                    (["b", "a, b"] if "b" in nodes else []))
    aggregates = r.choice([
        ["count(*) AS cnt"], [f"count({x}) AS cnt"], [f"count(DISTINCT {x}.age) AS cnt"],
        ["count(*) AS cnt", f"sum({x}.id) AS s"], ["count(*) AS cnt", f"avg({x}.score) AS s"],
        ["count(*) AS cnt", f"min({x}.name) AS s"], ["count(*) AS cnt", f"max({x}.age) AS s"],
        # collect finishes later: the filter drops its groups after
        ["count(*) AS cnt", f"collect({x}.id) AS s"],
    ])
    low = r.choice([0, 1, 1, 2, 2, 3, 50])
    conditions = [f"cnt >= {low}", f"cnt > {low} OR cnt = 1", f"NOT cnt < {low}",
                  f"cnt IN [1, {low}]", f"cnt >= $low"]
    if "AS s" in aggregates[-1] and "collect" not in aggregates[-1]:
        conditions += ["s IS NULL", f"cnt >= {low} AND s IS NOT NULL", "s > 40 OR cnt > 1",
                       "cnt = 1 XOR s < 'm'"]
    with_text = f"WITH {keys}, {', '.join(aggregates)} WHERE {r.choice(conditions)}"
    carried = [n for n in ("a", "b") if n in keys.replace(" AS k", "").split(", ")]
    outputs = ["cnt"] + (["s"] if "AS s" in aggregates[-1] else [])
    if "AS k" in keys:
        outputs.append("k")
    if carried and r.random() < 0.6:
        v = carried[0]
        rel = r.choice(["-[:FOLLOWS]-", "-[:LIKES]->", "<-[:LIKES]-", "--"])
        second = f"MATCH ({v}){rel}(c)"
        returns = [f"RETURN {v}.id AS i, {outputs[-1]} AS o, count(c) AS n ORDER BY i, n",
                   "RETURN count(*) AS n, sum(cnt) AS t",
                   f"RETURN DISTINCT c.id AS i, cnt ORDER BY cnt DESC, i LIMIT 5"]
        return f"{first} {with_text} {second} {r.choice(returns)}"
    shown = ", ".join(outputs + [f"{v}.id AS i{v}" for v in carried])
    returns = [f"RETURN {shown}", f"RETURN DISTINCT {outputs[-1]} AS o",
               f"RETURN {shown} ORDER BY cnt DESC LIMIT 4", "RETURN count(*) AS groups",
               f"RETURN {' , '.join(carried) or 'cnt'}"]
    return f"{first} {with_text} {r.choice(returns)}"


def answer(client, query, monkeypatch, settings):
    for name, value in settings.items():
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    # Plans are cached by their text: each setting runs its own text.
    text = query + " " * len([v for v in settings.values() if v is not None])
    try:
        # Rows compare as multisets: a LIMIT under ties keeps the same rows on every road, as
        # each keeps the groups in their key order and sorts stably.
        return normal(client.cypher(text, {"low": 2}).rows(), False)
    except Exception as error:  # noqa: BLE001 (an error is an answer, compared as such)
        return f"{type(error).__name__}: {error}"


PLAIN = {"ZELKRA_GROUP_HAVING": "0", "ZELKRA_COLUMNAR": None}
ROADS = [{"ZELKRA_GROUP_HAVING": None, "ZELKRA_COLUMNAR": None},
         {"ZELKRA_GROUP_HAVING": None, "ZELKRA_COLUMNAR": "0"}]


def graph_client(root, seed):
    client = Client(f"file://{root}?ns=g")
    values = build(client, seed)
    # a node of another label, and nodes of no label: one with the properties the queries read
    client.cypher("CREATE (:Tag {id: 899, age: 30}), (:Tmp {id: 900, age: 30, city: 'oslo', "
                  "name: 'zed'}), (:Tmp {id: 901})")
    client.cypher("MATCH (n:Tmp) REMOVE n:Tmp")
    client.commit()
    return client, values


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    return graph_client(tmp_path_factory.mktemp("having"), 23)


def test_dropping_groups_early_answers_as_the_filter(graph, monkeypatch):
    client, values = graph
    draw = Drawer(random.Random("having-5"), values)
    differing = []
    kept = 0
    for _ in range(90):
        query = having_query(draw)
        want = answer(client, query, monkeypatch, PLAIN)
        for road in ROADS:
            got = answer(client, query, monkeypatch, road)
            if got != want:
                differing.append(
                    f"{road}\n{query}\n  want {str(want)[:300]}\n  got  {str(got)[:300]}")
        kept += not isinstance(want, str) and bool(want)
    assert not differing, "\n".join(differing)
    assert kept >= 30  # most conditions keep some groups


def test_the_aggregation_drops_the_groups(tmp_path, monkeypatch):
    """The condition reaches the aggregation on both roads when the switch is on, and never when
    it is off; a condition on a collect or a grouping key stays with the filter alone."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client, _ = graph_client(tmp_path, 29)
    del client
    uri = f"file://{tmp_path}?ns=g"
    cases = [
        # (query, the aggregation takes the condition)
        ("MATCH (a:User) WITH a, count(*) AS cnt WHERE cnt >= 2 "
         "MATCH (a)-[:FOLLOWS]->(b) RETURN b.id, cnt", True),
        ("MATCH (a:User)-[:FOLLOWS]->(b) WITH b, count(*) AS cnt, max(a.age) AS m "
         "WHERE cnt > 1 AND m IS NOT NULL RETURN b.id AS i, cnt, m", True),
        ("MATCH (a) WITH a.city AS k, sum(a.id) AS s WHERE s > 100 RETURN k, s", True),
        ("MATCH (a:User) WITH a, collect(a.id) AS ids WHERE size(ids) > 1 RETURN a", False),
        ("MATCH (a:User) WITH a.city AS k, count(*) AS cnt WHERE k < 'm' RETURN k, cnt", False),
        ("MATCH (a:User) WITH a, count(*) AS cnt WHERE cnt * 2 > 3 RETURN a", False),
    ]

    def events(query):
        [(_, counts)] = probe.cypher_profile_events(uri, [("cypher", query)], [EVENT])
        return counts[EVENT]

    for columnar in (None, "0"):
        if columnar is None:
            monkeypatch.delenv("ZELKRA_COLUMNAR", raising=False)
        else:
            monkeypatch.setenv("ZELKRA_COLUMNAR", columnar)
        monkeypatch.delenv("ZELKRA_GROUP_HAVING", raising=False)
        # A count of a scanned node's group is 1, which the planner folds the first condition on
        # (single_row_groups.h): off, so that the condition reaches the aggregation.
        monkeypatch.setenv("ZELKRA_SINGLE_ROW_GROUPS", "0")
        assert [events(q) >= 1 for q, _ in cases] == [taken for _, taken in cases], columnar
        monkeypatch.setenv("ZELKRA_GROUP_HAVING", "0")
        assert [events(q) for q, _ in cases] == [0] * len(cases)


def collect_top_query(d):
    """A grouping with a collect under ORDER BY ... LIMIT: the kept groups are chosen before
    their rows are built unless a collected value holds a list or a sort item reads the collect."""
    r = d.rng
    first, nodes = first_part(d)
    x = "b" if "b" in nodes else "a"
    keys = r.choice(["a.city AS k", "a.id AS k, a.city AS k2", "a.age AS k", "a AS k",
                     f"{x}.name AS k"])
    collected = r.choice([f"{x}.id", f"{x}.name", f"{x}.score", f"DISTINCT {x}.age",
                          f"[{x}.id]", f"{{i: {x}.id}}"])
    other = r.choice(["count(*) AS n", f"sum({x}.id) AS n", f"min({x}.name) AS n",
                      f"avg({x}.score) AS n"])
    order = r.choice(["n DESC, k", "k DESC", "n, k DESC", "c DESC", "n"])
    return (f"{first} RETURN {keys}, {other}, collect({collected}) AS c "
            f"ORDER BY {order} LIMIT {r.randrange(1, 6)}")


def test_top_groups_under_a_collect_answer_as_the_full_sort(graph, monkeypatch):
    client, values = graph
    draw = Drawer(random.Random("collect-2"), values)
    plain = {"ZELKRA_GROUP_TOP_N_COLLECT": "0"}
    differing = []
    for _ in range(60):
        query = collect_top_query(draw)
        want = answer(client, query, monkeypatch, plain)
        got = answer(client, query, monkeypatch, {"ZELKRA_GROUP_TOP_N_COLLECT": None})
        if got != want:
            differing.append(f"{query}\n  want {str(want)[:300]}\n  got  {str(got)[:300]}")
    assert not differing, "\n".join(differing)


def test_top_groups_under_a_collect_are_chosen_first(tmp_path, monkeypatch):
    probe = pytest.importorskip("zelkra._conversion_probe")
    client, _ = graph_client(tmp_path, 31)
    del client
    uri = f"file://{tmp_path}?ns=g"
    event = "Columnar.group_top_n_collect"
    cases = [
        ("MATCH (a:User) RETURN a.city AS k, count(*) AS n, collect(a.id) AS c "
         "ORDER BY n DESC, k LIMIT 2", True),
        ("MATCH (a:User)-[:FOLLOWS]->(b) RETURN b.city AS k, sum(a.id) AS n, collect(a.name) AS c "
         "ORDER BY n LIMIT 3", True),
        ("MATCH (a:User) RETURN a.city AS k, count(*) AS n, collect([a.id]) AS c "
         "ORDER BY n DESC LIMIT 2", False),
        ("MATCH (a:User) RETURN a.city AS k, collect(a.id) AS c ORDER BY c LIMIT 2", False),
    ]

    def events(query):
        [(_, counts)] = probe.cypher_profile_events(uri, [("cypher", query)], [event])
        return counts[event]

    monkeypatch.delenv("ZELKRA_GROUP_TOP_N_COLLECT", raising=False)
    assert [events(q) >= 1 for q, _ in cases] == [taken for _, taken in cases]
    monkeypatch.setenv("ZELKRA_GROUP_TOP_N_COLLECT", "0")
    assert [events(q) for q, _ in cases] == [0] * len(cases)
