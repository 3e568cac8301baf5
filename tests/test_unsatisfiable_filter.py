"""A filter whose conditions on one property no value can meet (`x >= 5 AND x < 3`, `x <= 5 AND
x IS NULL`, `x = 1 AND x = 2`) is planned as `Filter false`, and the walker answers the pattern
below it with no rows without expanding it (ZELKRA_UNSATISFIABLE_FILTER=0 expands and tests every
row). Random conjunctions on a far node's or a relationship's property, over values of every kind
(integers and floats that compare equal, strings, booleans, lists, missing), run with the fold on
and off on a small graph, part flushed and part in the memtable with rewrites and deletes; the
answers must agree, aggregates over no rows included."""

import random
import uuid

import pytest

from zelkra import Client

EVENT = "Plan.known_empty"
SWITCH = "ZELKRA_UNSATISFIABLE_FILTER"

# Every literal a condition may name, and values between and around them for the data.
LITERALS = [1, 2, 3, 3.0, 2.5, 3.4, -1, "a", "b", "ab", "", True, False, None]
DATA = [-1, 0, 1, 2, 2.5, 3, 3.0, 3.4, 3.5, 4, "", "a", "ab", "b", "ba", True, False, [1],
        None]


def key(i):
    return str(uuid.UUID(int=i))


def build(client, seed):
    rng = random.Random(seed)
    count = 60

    def props(i):
        out = {"k": i}
        x = rng.choice(DATA)
        if x is not None:
            out["x"] = x
        return out

    def edges(n):
        for _ in range(n):
            props_r = {"w": rng.choice(DATA[:10])} if rng.random() < 0.8 else {}
            client.upsert_edge("R", key(rng.randrange(count)), key(rng.randrange(count)), props_r)

    for i in range(count * 2 // 3):
        client.upsert_node("P" if i % 3 else "Q", key(i), props(i))
    edges(150)
    client.commit()
    client.flush()
    for i in range(count * 2 // 3, count):
        client.upsert_node("P" if i % 3 else "Q", key(i), props(i))
    for i in range(0, count, 7):  # rewrites over the flushed part
        client.upsert_node("P" if i % 3 else "Q", key(i), props(i))
    edges(80)
    for i in range(4, count, 13):
        client.cypher(f"MATCH (n {{k: {i}}}) DETACH DELETE n")
    client.commit()


def literal(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return "'" + v + "'"
    return repr(v)


def condition(rng, target):
    op = rng.choice(["=", "<", "<=", ">", ">=", "<>", "=", "IS NULL", "IS NOT NULL", "IN"])
    if op.startswith("IS"):
        return f"{target} {op}"
    if op == "IN":
        items = ", ".join(literal(rng.choice(LITERALS)) for _ in range(rng.randrange(4)))
        return f"{target} IN [{items}]"
    value = literal(rng.choice(LITERALS))
    return f"{target} {op} {value}" if rng.random() < 0.7 else f"{value} {op} {target}"


def conjunction(rng, target):
    return " AND ".join(condition(rng, target) for _ in range(rng.randrange(1, 4)))


# Each shape takes the conjunction `{w}` on `c.x` (or `r.w`).
SHAPES = [
    "MATCH (a:P)-[r:R]->(c) WHERE a.k < 40 AND {w} "
    "RETURN count(*) AS n, max(c.k) AS m, count(DISTINCT a.x) AS d",
    "MATCH (a)-[:R]-(b)-[:R]->(c:P) WHERE {w} RETURN a.k AS g, count(c.k) AS n ORDER BY g LIMIT 7",
    "MATCH (a:P)-[:R]->(c) WHERE {w} WITH DISTINCT c MATCH (c)<-[:R]-(d) "
    "RETURN DISTINCT d.k AS k ORDER BY k DESC LIMIT 4",
    "MATCH (a:Q) OPTIONAL MATCH (a)-[:R]->(c) WHERE {w} RETURN a.k AS k, c.k AS ck ORDER BY k, ck",
    "MATCH (c:P) WHERE {w} RETURN c.k AS k ORDER BY k",
    "MATCH (a)-[:R]->(c) WHERE {w} RETURN c.x AS x, count(*) AS n ORDER BY n, x",
    "MATCH (a:P)-[r:R]->(c:Q) WHERE {rw} RETURN count(r) AS n, min(r.w) AS lo",
]

# Conjunctions that name the edges of the fold: unsatisfiable ones, nearly so, and satisfiable.
NAMED = [
    ("c.x >= 2.4 AND c.x < 3.5 AND c.x = 0", True),
    ("c.x <= 585 AND c.x IS NULL", True),
    ("c.x = 1 AND c.x = 2", True),
    ("c.x > 'b' AND c.x < 'a'", True),
    ("c.x = 'a' AND c.x >= 1", True),
    ("c.x IN [] AND c.x = 1", True),
    ("c.x = null", True),
    ("c.x IN [1, 'ab'] AND c.x > 1 AND c.x < 'b'", True),
    ("c.x >= 3 AND c.x <= 3", False),
    ("c.x = 3 AND c.x = 3.0", False),
    ("c.x > 2 AND c.x < 3", False),
    ("c.x >= 'a' AND c.x < 'ab'", False),
    ("c.x IS NULL", False),
    ("c.x = 1 OR c.x = 2", False),
    ("NOT (c.x = 1 AND c.x = 2)", False),
    ("c.x <> 1 AND c.x = 1", False),  # left to the rows: `<>` is not read
]


def run(uri, queries, on, monkeypatch, probe):
    if on:
        monkeypatch.delenv(SWITCH, raising=False)
    else:
        monkeypatch.setenv(SWITCH, "0")
    steps = [("cypher", q) for q in queries]
    out = []
    for result, events in probe.cypher_profile_events(uri, steps, [EVENT]):
        rows = [tuple(repr(v) for v in row.values()) for row in result.rows()]
        out.append((rows if " ORDER BY " in steps[len(out)][1] else sorted(rows), events[EVENT]))
    return out


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    path = tmp_path_factory.mktemp("unsat")
    client = Client(f"file://{path}?ns=g")
    build(client, 3)
    del client
    return f"file://{path}?ns=g"


def test_named_conjunctions_fold_only_when_unsatisfiable(store, monkeypatch):
    probe = pytest.importorskip("zelkra._conversion_probe")
    queries = [shape.format(w=w, rw=w.replace("c.x", "r.w")) for w, _ in NAMED for shape in SHAPES]
    on = run(store, queries, True, monkeypatch, probe)
    off = run(store, queries, False, monkeypatch, probe)
    for i, query in enumerate(queries):
        unsatisfiable = NAMED[i // len(SHAPES)][1]
        assert on[i][0] == off[i][0], query
        # The optional hop's own road tests the false per row: no walker skip to see there.
        assert (on[i][1] > 0) == (unsatisfiable and "OPTIONAL" not in query), query
        assert off[i][1] == 0, query
    monkeypatch.delenv(SWITCH)
    client = Client(store)
    explained = client.cypher("EXPLAIN " + SHAPES[0].format(w=NAMED[0][0])).rows()
    assert "Filter (FALSE)" in "\n".join(str(list(r.values())[0]) for r in explained)


def test_random_conjunctions_answer_as_without_the_fold(store, monkeypatch):
    probe = pytest.importorskip("zelkra._conversion_probe")
    rng = random.Random(17)
    queries = []
    for _ in range(140):
        w = conjunction(rng, "c.x")
        queries.append(rng.choice(SHAPES).format(w=w, rw=w.replace("c.x", "r.w")))
    on = run(store, queries, True, monkeypatch, probe)
    off = run(store, queries, False, monkeypatch, probe)
    for query, (rows_on, _), (rows_off, _) in zip(queries, on, off):
        assert rows_on == rows_off, query
    folded = sum(1 for _, events in on if events > 0)
    assert 10 < folded < len(queries) - 10


# A condition that may raise an error keeps the plain road, and with it the error (or the rows).
EVALUATED = [
    "MATCH (a:P)-[:R]->(c) WHERE c.x = 1 AND c.x = 2 AND a.k / 0 = 1 RETURN count(*)",
    "MATCH (a:P)-[:R]->(c) WHERE c.x = 1 AND c.x = 2 AND a.k = $missing RETURN count(*)",
    "UNWIND [1, 0] AS z MATCH (c:P) WHERE c.x = 1 AND c.x = 2 AND 1 / z = 1 RETURN count(*)",
    "WITH [1] AS v MATCH (c:P) WHERE c.x = 1 AND c.x = 2 AND v.p = 1 RETURN count(*)",
]


def test_a_condition_that_can_fail_keeps_the_plain_road(store, monkeypatch):
    outcomes = []
    for on in (True, False):
        if on:
            monkeypatch.delenv(SWITCH, raising=False)
        else:
            monkeypatch.setenv(SWITCH, "0")
        client = Client(store)
        for query in EVALUATED:
            explained = client.cypher("EXPLAIN " + query).rows()
            assert "FALSE" not in "\n".join(str(list(r.values())[0]) for r in explained)
            try:
                outcomes.append(client.cypher(query).rows())
            except Exception as error:  # the same text on both roads
                outcomes.append(str(error))
    assert outcomes[:len(EVALUATED)] == outcomes[len(EVALUATED):]
    assert any(isinstance(o, str) for o in outcomes)
