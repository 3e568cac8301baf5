"""A MATCH that starts from a node carried by a WITH that stays (a DISTINCT of nodes, a grouping
with a WHERE on its counts, a projection of nodes), under a RETURN DISTINCT, a count or an
ORDER BY ... LIMIT: the pipeline runs the MATCH over the WITH's rows as one batch of source ids.
A DISTINCT projects each distinct tuple of the nodes its items read once, instead of the row
Expand building a row per match (ZELKRA_COLUMNAR_ROWS_DISTINCT); a count whose last hop the
pipeline counts source by source runs there instead of in the row road's counted expansion
(ZELKRA_COLUMNAR_ROWS_COUNTED); an ORDER BY ... LIMIT offers each match's sort values to the
bounded heap and builds a row only for the kept ones (ZELKRA_COLUMNAR_ROWS_TOP_N).
Random queries over the random graphs of the columnar differential test, and shapes of the query
grammar on its graph, answer exactly as with the switches off and with the pipeline off: the same
rows in the same order (first seen, or as ORDER BY orders them), the same errors."""

import random

import pytest

import cypher_shape_grammar as grammar
from test_cypher_columnar_differential import STATES, build, node_text, rows_or_error
from test_cypher_with_fed_differential import build as build_grammar_graph
from zelkra import Client

LABELS = [None, "User", "Post"]
TYPES = ["", ":FOLLOWS", ":LIKES", ":FOLLOWS|LIKES"]
SWITCHES = ("ZELKRA_COLUMNAR_ROWS_DISTINCT", "ZELKRA_COLUMNAR_ROWS_COUNTED",
            "ZELKRA_COLUMNAR_ROWS_TOP_N")


def arrow(rng, rel=""):
    return rng.choice(["-[{}]->", "<-[{}]-", "-[{}]-"]).format(rel + rng.choice(TYPES))


def with_clause(rng):
    """The WITH between the parts: the carried node first, then the other names it binds."""
    return rng.choice([
        ("WITH DISTINCT b, a", ["b", "a"]), ("WITH DISTINCT b", ["b"]),
        ("WITH DISTINCT a, b", ["a", "b"]), ("WITH b, a", ["b", "a"]),
        ("WITH b, count(*) AS cnt WHERE cnt >= 2", ["b"]),
        ("WITH b, count(*) AS cnt WHERE cnt >= 1", ["b"]),
        ("WITH b, a, count(*) AS cnt WHERE cnt > 1 OR a.k = 2", ["b", "a"]),
        ("WITH b, count(DISTINCT a) AS cnt WHERE cnt <> 1", ["b"]),
        ("WITH b, collect(a.k) AS ks WHERE size(ks) > 1", ["b"]),
        ("WITH DISTINCT b, b.k AS bk", ["b"]),
    ])


def random_query(rng):
    first = node_text("a", rng.choice(LABELS))
    rel = rng.choice(["", "", "r1"])
    where = rng.sample(["a.k > 1", "a.s STARTS WITH 'x'", "b.k <> 3", "a.v IS NOT NULL",
                        "r1.k <> 2" if rel else "b.n < 100", "a.k / (b.k - 2) > 0"],
                       rng.randrange(3))
    where_text = f" WHERE {' AND '.join(where)}" if where else ""
    carried, names = with_clause(rng)
    source = names[0] if rng.random() < 0.8 else names[-1]
    hops = rng.randint(1, 2)
    pattern = f"({source})"
    bound = [source]
    for h in range(hops):
        bound.append("cd"[h])
        pattern += arrow(rng) + node_text(bound[-1], rng.choice(LABELS))
    filters = rng.sample([f"{bound[-1]}.k > 1", f"{bound[-1]}.v IN [1, '1', 2.5]",
                          f"{source}.s ENDS WITH 'y'", f"{bound[-1]}.n < 100",
                          f"{bound[1]}.i <> {source}.i"], rng.randrange(3))
    second = f" WHERE {' AND '.join(filters)}" if filters else ""
    readable = bound + [n for n in names if n not in bound]
    x, y = rng.choice(readable), rng.choice(readable)
    ends = [
        f"RETURN DISTINCT {x}.k AS k, {y}.s AS s",
        f"RETURN DISTINCT {bound[-1]}.k AS k",
        f"RETURN DISTINCT {x}.k AS k, {bound[-1]}.v AS v ORDER BY k DESC, v LIMIT 4",
        f"RETURN DISTINCT {bound[-1]} AS n",
        f"RETURN DISTINCT {x}.f AS f, {y}.t AS t, {bound[-1]}.i AS i ORDER BY i LIMIT 5",
        f"RETURN DISTINCT {x}.s AS s SKIP 1 LIMIT 3",
        f"WITH DISTINCT {bound[-1]}.k AS k, {x}.n AS m RETURN k, m, count(*) AS n",
        "RETURN DISTINCT cnt AS c" if "cnt" in carried else f"RETURN DISTINCT {x}.i AS i",
        "RETURN count(*) AS n",
        f"RETURN {x}.k AS k, count(*) AS n",
        f"RETURN count({bound[-1]}) AS n, count(*) AS m",
        # ties of the sort keys keep the row road's order
        f"RETURN {x}.k AS k, {bound[-1]}.i AS i ORDER BY k DESC LIMIT 4",
        f"RETURN {bound[-1]}.s AS s, {y}.i AS i ORDER BY s, i SKIP 1 LIMIT 3",
    ]
    return (f"MATCH {first}{arrow(rng, rel)}(b){where_text} {carried} "
            f"MATCH {pattern}{second} {rng.choice(ends)}")


def grammar_shapes(count):
    """Shapes of the query grammar with a WITH part whose answer is a DISTINCT or a count."""
    rng = random.Random(41)
    found = []
    while len(found) < count:
        shape = grammar.random_shape(rng, {"User": 70, "Post": 40, "degree": 4.0})
        if any(isinstance(c, str) for c in shape.clauses) and (
                "DISTINCT" in shape.ret or "count(*)" in shape.ret or shape.ordered):
            found.append(shape)
    return found


QUERIES = [random_query(random.Random(seed)) for seed in range(90)]


@pytest.fixture(scope="module")
def clients(tmp_path_factory):
    built = {}

    def get(state):
        if state not in built:
            built[state] = build(tmp_path_factory.mktemp(f"rows{state}"), 23, state)
        return built[state]

    return get


def answer(client, query, monkeypatch, switch="1", columnar="1"):
    for name in SWITCHES:
        monkeypatch.setenv(name, switch)
    monkeypatch.setenv("ZELKRA_COLUMNAR", columnar)
    # a plan is cached by its text
    return rows_or_error(client, query + " " * (switch == "0") + "  " * (columnar == "0"))


@pytest.mark.parametrize("state", STATES)
def test_carried_rows_answer_as_the_row_road(clients, state, monkeypatch):
    client = clients(state)
    differing, rows = [], 0
    for query in QUERIES:
        got = answer(client, query, monkeypatch)
        rows += not isinstance(got, str) and len(got) > 0
        for switch, columnar in (("0", "1"), ("1", "0")):
            want = answer(client, query, monkeypatch, switch, columnar)
            if got != want:
                differing.append(f"{query} [{switch}{columnar}]: {str(got)[:300]}\n"
                                 f"  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)
    assert rows > len(QUERIES) // 3


def test_grammar_shapes_answer_as_the_row_road(tmp_path, monkeypatch):
    """Shapes of the query grammar (a WITH grouping, DISTINCT or projecting nodes, then a hop
    from a carried node, then RETURN DISTINCT or a count) on its graph, part flushed."""
    client = Client(f"file://{tmp_path}?ns=g")
    build_grammar_graph(client, 8)
    differing, taken = [], 0
    for shape in grammar_shapes(40):
        query = shape.render("zelkra")
        got = answer(client, query, monkeypatch)
        for switch, columnar in (("0", "1"), ("1", "0")):
            want = answer(client, query, monkeypatch, switch, columnar)
            if isinstance(got, str) or isinstance(want, str) or grammar.normal_rows(
                    got, shape.ordered) != grammar.normal_rows(want, shape.ordered):
                differing.append(f"{query} [{switch}{columnar}]: {str(got)[:300]}\n"
                                 f"  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)


ROWS_DISTINCT, ROWS_COUNTED = ("Columnar.rows_distinct", "ZELKRA_COLUMNAR_ROWS_DISTINCT"), (
    "Columnar.rows_answer", "ZELKRA_COLUMNAR_ROWS_COUNTED")
ROWS_TOP_N = ("Columnar.rows_top_n", "ZELKRA_COLUMNAR_ROWS_TOP_N")

# (query, the road: its event and switch, whether the pipeline answers from the WITH's rows)
ROADS = [
    ("MATCH (a:User)-[:FOLLOWS]->(b) WITH b, count(*) AS cnt WHERE cnt >= 1 "
     "MATCH (b)<-[:FOLLOWS]-(d:User) RETURN DISTINCT d.k AS k, b.s AS s", ROWS_DISTINCT, True),
    ("MATCH (a)-[r1:LIKES]-(b) WHERE r1.k <> 2 WITH DISTINCT b, a MATCH (a)--(c) "
     "RETURN DISTINCT c.k AS k ORDER BY k LIMIT 2", ROWS_DISTINCT, True),
    ("MATCH (a)-->(b) WITH DISTINCT b, a MATCH (b)-->(c)-->(d) WHERE d.k > 0 "
     "RETURN DISTINCT b.k AS k, d.s AS s", ROWS_DISTINCT, True),
    # a WITH that passes names on is folded: one chain from the scan
    ("MATCH (a)-->(b) WITH b, a MATCH (b)-->(c) RETURN DISTINCT a.k AS k", ROWS_DISTINCT, False),
    # the items read a name the WITH carries that is no node of the chain
    ("MATCH (a)-->(b) WITH b, count(*) AS cnt MATCH (b)-->(c) RETURN DISTINCT cnt AS c",
     ROWS_DISTINCT, False),
    ("MATCH (a)-->(b) WITH DISTINCT b, a MATCH (b)-->(c) RETURN DISTINCT a.k AS k", ROWS_DISTINCT,
     False),
    # a scan's nodes, each a group of its own, start the pipeline from the scan itself
    ("MATCH (a:User) WITH DISTINCT a MATCH (a)-->(c) RETURN DISTINCT c.k AS k", ROWS_DISTINCT,
     False),
    ("MATCH (a:User)-[:FOLLOWS]->(b) WITH b, count(*) AS cnt WHERE cnt >= 1 "
     "MATCH (b)<-[:FOLLOWS]-(d:User) RETURN count(*) AS n", ROWS_COUNTED, True),
    ("MATCH (a)-->(b) WITH DISTINCT b MATCH (b)-[:LIKES]->(c)-->(d) RETURN count(*) AS n",
     ROWS_COUNTED, True),
    # the counted expansion closes a cycle back to a carried node
    ("MATCH (a)-->(b) WITH DISTINCT b, a MATCH (b)-[:LIKES]->(c)-[:FOLLOWS]->(a) "
     "RETURN count(*) AS n", ROWS_COUNTED, False),
    ("MATCH (a)-->(b) WITH DISTINCT b MATCH (b)-->(c)-->(d) WHERE d.k > 0 "
     "RETURN c.k AS k, d.i AS i ORDER BY k LIMIT 3", ROWS_TOP_N, True),
    ("MATCH (a:User)-[:FOLLOWS]->(b) WITH b, count(*) AS cnt WHERE cnt >= 1 "
     "MATCH (b)<-[:FOLLOWS]-(d:User) RETURN d.k AS k ORDER BY k DESC LIMIT 2", ROWS_TOP_N, True),
    # the sort reads a count the rows carry
    ("MATCH (a)-->(b) WITH b, count(*) AS cnt MATCH (b)-->(c) RETURN c.k AS k, cnt "
     "ORDER BY cnt LIMIT 2", ROWS_TOP_N, False),
]


def test_carried_rows_roads_are_taken(tmp_path, monkeypatch):
    """Each road runs where it applies, not where the shape reads what it does not bind, and not
    with its switch off."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    build(tmp_path, 5, "mixed")
    uri = f"file://{tmp_path}?ns=g"
    for query, (event, switch), taken in ROADS:
        monkeypatch.delenv(switch, raising=False)
        [(result, found)] = probe.cypher_profile_events(uri, [("cypher", query)], [event])
        assert (found[event] >= 1) == taken, query
        assert len(result.rows()) > 0, query
        monkeypatch.setenv(switch, "0")
        [(_, found)] = probe.cypher_profile_events(uri, [("cypher", query)], [event])
        assert found[event] == 0, query
