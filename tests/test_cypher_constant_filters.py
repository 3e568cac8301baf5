"""Filters whose constants are written other than as a literal (`-1`, `10 - 13`, `[-1, 1 + 1]`,
`toInteger('3')`, `'a' + 'b'`) are planned with each constant part evaluated once, so the scan
roads take them as they take a parameter. On a random graph of values of every kind (negative
integers and floats, -0.0, texts, booleans, lists, nulls) and of integers that ascend with the
id (in small windows and row groups, part flushed, part in the memtable), every spelling
answers as its parameter spelling, as itself with the fold off (ZELKRA_CONSTANT_FOLD=0),
without the page screen and on the row road (ZELKRA_COLUMNAR=0); its plan has no Filter left
with the fold on and keeps one with it off. A constant part that raises an error is left as
written and raises the same error."""

import random
import uuid

import pytest

from environment_settings import environment
from zelkra import Client

SWITCH = "ZELKRA_CONSTANT_FOLD"
LONG = 9223372036854775807
VALUES = [-3, -2, -1, 0, 1, 2, 3, 5, -2.5, -1.5, -0.0, 0.0, 1.5, 3.0, 5.0, "", "a", "ab", "b", True,
          False, [1], None, LONG, -LONG - 1]

# (spelling, its parameter spelling, the parameters).
SPELLINGS = [
    ("a.x < -1", "a.x < $p", {"p": -1}),
    ("a.x <= -1.5", "a.x <= $p", {"p": -1.5}),
    ("a.x = -0.0", "a.x = $p", {"p": -0.0}),
    ("a.x > 10 - 13", "a.x > $p", {"p": -3}),
    ("a.x >= 2 * 1.5", "a.x >= $p", {"p": 3.0}),
    ("-2 < a.x", "a.x > $p", {"p": -2}),
    ("NOT (a.x < -(1))", "NOT (a.x < $p)", {"p": -1}),
    ("a.x <> -1", "a.x <> $p", {"p": -1}),
    ("a.x IN [-1, -2, 1 + 1]", "a.x IN $p", {"p": [-1, -2, 2]}),
    ("a.x IN [-1, 2.5 * 2, 'a' + 'b']", "a.x IN $p", {"p": [-1, 5.0, "ab"]}),
    ("a.x = toInteger('3')", "a.x = $p", {"p": 3}),
    ("a.x = toFloat('-2.5')", "a.x = $p", {"p": -2.5}),
    ("a.x = abs(-3) AND a.s STARTS WITH 'a' + 'b'", "a.x = $p AND a.s STARTS WITH $q",
     {"p": 3, "q": "ab"}),
    ("a.s = toLower('AB') OR a.x < -2", "a.s = $q OR a.x < $p", {"q": "ab", "p": -2}),
    ("a.x > 9223372036854775807 + 1", "a.x > $p", {"p": -LONG - 1}),  # wraps, as the rows do
    ("a.x < CASE WHEN 1 > 0 THEN -1 ELSE 1 END", "a.x < $p", {"p": -1}),
    ("1 = 1 AND a.x >= -(2) AND a.x < 2", "a.x >= $p AND a.x < $q", {"p": -2, "q": 2}),
    ("a.n < -30", "a.n < $p", {"p": -30}),
    ("a.n >= -(10) AND a.n < 10 - 5", "a.n >= $p AND a.n < $q", {"p": -10, "q": 5}),
    ("a.n IN [-44, -3 * 10, 1 + 1]", "a.n IN $p", {"p": [-44, -30, 2]}),
]

SHAPES = [
    "MATCH (a:P) WHERE {w} RETURN count(*) AS n, min(a.k) AS lo, max(a.k) AS hi",
    "MATCH (a) WHERE {w} RETURN count(*) AS n, sum(a.k) AS s",
    "MATCH (a:P) WHERE {w} RETURN a.k AS k ORDER BY k DESC LIMIT 3",
    "MATCH (a) WHERE {w} RETURN a.s AS s, count(*) AS n",
    "MATCH (a:Q)-[:R]->(b) WHERE {w} RETURN b.k AS k",
]

# Constant parts that raise an error, or whose value no literal holds, with and without rows.
FAILING = [
    "MATCH (a:P) WHERE a.x < 1 / 0 RETURN count(*) AS n",
    "MATCH (a:P) WHERE a.x < 5 % 0 RETURN count(*) AS n",
    "MATCH (a:P) WHERE a.x < 'a' - 1 RETURN count(*) AS n",
    "MATCH (a) WHERE a.s STARTS WITH substring('abc', -1) RETURN count(*) AS n",
    "MATCH (a:Missing) WHERE a.x < 1 / 0 RETURN count(*) AS n",
    "MATCH (a:P) WHERE a.x < sqrt(-1) OR a.x < 2 ^ 1024 RETURN count(*) AS n",
    "MATCH (a:P) WHERE a.x IN range(-2, 2) RETURN count(*) AS n",
]


def key(i):
    return str(uuid.UUID(int=i + 1))


def build(path, seed):
    # Small windows and row groups: the page screen then has bounds to test the constants on.
    with environment({"ZELKRA_ROW_WINDOW_ROWS": "8", "ZELKRA_NODE_SST_ROW_GROUP_ROWS": "30"}):
        return write_graph(path, seed)


def write_graph(path, seed):
    rng = random.Random(seed)
    client = Client(f"file://{path}?ns=g")

    def props(i):
        out = {"k": i, "s": rng.choice(["", "a", "ab", "abc", "b", None]),
               "n": None if rng.random() < 0.1 else i - 45}
        x = rng.choice(VALUES)
        if x is not None:
            out["x"] = x
        return {k: v for k, v in out.items() if v is not None}

    count = 90
    for i in range(count):
        client.upsert_node("P" if i % 3 else "Q", key(i), props(i))
    for _ in range(120):
        client.upsert_edge("R", key(rng.randrange(count)), key(rng.randrange(count)), {})
    client.commit()
    client.flush()
    for i in range(0, count, 7):  # rewrites, new nodes and deletes over the flushed part
        client.upsert_node("P" if i % 3 else "Q", key(i), props(i))
    for i in range(count, count + 15):
        client.upsert_node("P", key(i), props(i))
    for i in range(5, count, 17):
        client.cypher(f"MATCH (n {{k: {i}}}) DETACH DELETE n")
    client.commit()
    return f"file://{path}?ns=g"


def rows_of(result, query):
    rows = [tuple(repr(v) for v in row.values()) for row in result.rows()]
    return rows if " ORDER BY " in query else sorted(rows)


def plan_text(client, query):
    return "\n".join(str(list(r.values())[0]) for r in client.cypher("EXPLAIN " + query).rows())


def outcome(client, query, params=None):
    try:
        return rows_of(client.cypher(query, params) if params else client.cypher(query), query)
    except Exception as error:  # the same text on every road
        return f"{type(error).__name__}: {error}"


@pytest.fixture(scope="module", params=[3, 11])
def store(tmp_path_factory, request):
    return build(tmp_path_factory.mktemp("constant_filters"), request.param)


def answers(uri, queries, settings):
    """Each query's outcome on a client opened under `settings` (a cached plan keeps its form)."""
    with environment(settings):
        client = Client(uri)
        out = [outcome(client, q, p) for q, p in queries]
        del client
    return out


def test_every_spelling_answers_as_its_parameter_spelling(store):
    written = [(shape.format(w=w), None) for w, _, _ in SPELLINGS for shape in SHAPES]
    with_params = [(shape.format(w=w), p) for _, w, p in SPELLINGS for shape in SHAPES]
    folded = answers(store, written, {SWITCH: "1"})
    assert folded == answers(store, with_params, {SWITCH: "1"})
    assert folded == answers(store, written, {SWITCH: "0"})
    assert folded == answers(store, written, {SWITCH: "1", "ZELKRA_PAGE_SCREEN": "0"})
    by_rows = answers(store, written, {SWITCH: "1", "ZELKRA_COLUMNAR": "0"})
    assert [sorted(a) if isinstance(a, list) else a for a in folded] == \
           [sorted(a) if isinstance(a, list) else a for a in by_rows]
    assert any(isinstance(a, list) and a and a != [("0", "None", "None")] for a in folded)


@pytest.mark.parametrize("shape", SHAPES[:4])
def test_folded_spellings_leave_no_filter_over_the_scan(store, shape):
    for switch, kept in (("1", False), ("0", True)):
        with environment({SWITCH: switch}):
            client = Client(store)
            for w, _, _ in SPELLINGS:
                query = shape.format(w=w)
                assert ("Filter" in plan_text(client, query)) == kept, (switch, query)
            del client


def test_failing_constants_raise_as_before(store):
    queries = [(q, None) for q in FAILING]
    on = answers(store, queries, {SWITCH: "1"})
    assert on == answers(store, queries, {SWITCH: "0"})
    assert sum(isinstance(a, str) for a in on) == 4, on
    client = Client(store)
    for query in FAILING:
        assert "Filter" in plan_text(client, query), query
