"""A hop of the columnar pipeline whose far node a WHERE tests on the far node's own properties
(`d.name IN ['x']`, `d.k = 1`, an OPTIONAL MATCH's `d.score = 14.8`) finds the far nodes that pass
by one column scan of the far label (of every node without one), once the partners it meets are
many against that label, and drops the partners outside that set before any far property is read
(ZELKRA_FAR_FIRST=0: every partner is read and tested; ZELKRA_FAR_FIRST_MINIMUM=0 lets the small
graphs here reach the road). Random hops of one to three steps, after a WITH, and optional hops
answer the same rows on both roads over small random graphs: User, Post, User:Post and unlabelled
far nodes, properties missing, stored null, of mixed kinds (1, 1.0, '1'), IN lists with nulls,
duplicates and mixed kinds, the empty list and values no node holds; the graphs in the memtable,
flushed, or flushed with updated far properties, relabels and deletes in the memtable over them."""

import random
import uuid

import pytest

from zelkra import Client

EVENT = "Columnar.far_first"
BACK_EVENT = "Columnar.far_sources"
NAMES = ["ann", "bo", "cy", "rare"]


def node_key(i):
    return str(uuid.UUID(int=i))


def build(root, seed, state):
    rng = random.Random(seed)
    uri = f"file://{root}?ns=g"
    client = Client(uri)
    count = 60
    for i in range(1, count + 1):
        labels = rng.choice([["User"], ["User"], ["Post"], ["User", "Post"], []])
        props = {"i": i,
                 "n": "rare" if i == 17 else rng.choice(["ann", "bo", "cy", "bo", None]),
                 "k": rng.choice([1, 1.0, "1", 2, None]),
                 "f": rng.choice([1.5, 0.0, None])}
        props = {k: v for k, v in props.items() if v is not None}
        if i % 13 == 0:
            props["n"] = None  # a stored null
        client.upsert_node_with_labels(labels, node_key(i), props)
    for _ in range(260):
        a, b = rng.randrange(1, count + 1), rng.randrange(1, count + 1)
        client.upsert_edge(rng.choice(["FOLLOWS", "LIKES"]), node_key(a), node_key(b), {})
    client.commit()
    if state == "memtable":
        return client
    client.flush()
    del client
    client = Client(uri)
    if state == "overlay":
        # Far properties updated (into and out of the conditions), relabels, deletes, new edges.
        for i in rng.sample(range(1, count + 1), 12):
            labels = rng.choice([["User"], ["Post"], ["User", "Post"], []])
            client.upsert_node_with_labels(labels, node_key(i), {
                "i": i, "n": rng.choice(["ann", "rare", "zed"]), "k": rng.choice([1, "1", 3])})
        for i in rng.sample(range(1, count + 1), 4):
            client.tombstone_node(rng.choice(["User", "Post"]), node_key(i))
        for _ in range(20):
            a, b = rng.randrange(1, count + 1), rng.randrange(1, count + 1)
            client.upsert_edge(rng.choice(["FOLLOWS", "LIKES"]), node_key(a), node_key(b), {})
        client.commit()
    return client


# Patterns ending at far node `d`, each with the start's own condition it may take.
PATTERNS = [
    "MATCH (a:User)-[:FOLLOWS]->(d)",
    "MATCH (a)<-[:LIKES]-(b:User)-[:FOLLOWS]->(d)",
    "MATCH (a:User)-[:FOLLOWS]-(b)-[:FOLLOWS|LIKES]-(d:Post)",
    "MATCH (a)-->(b)-->(c)<--(d:User)",
    "MATCH (a:User)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c) WITH c MATCH (c)<--(d)",
    "MATCH (a:Post) WITH DISTINCT a MATCH (a)<-[:LIKES]-(d)",
    "MATCH (a:User)-[:LIKES]->(d:Post:User)",
]
OPTIONAL = [
    "MATCH (a:User) OPTIONAL MATCH (a)-[:FOLLOWS]->(d:User)",
    "MATCH (a) OPTIONAL MATCH (a)--(d)",
    "MATCH (a:Post) OPTIONAL MATCH (a)<-[:LIKES]-(d)",
]
FAR = ["d.n IN ['ann', 'cy']", "d.n IN ['ann', null]", "d.n IN ['bo', 'bo', 1]",
       "d.k IN [1, '1', null]", "d.k = 1", "d.k = 1.0", "d.k IN ['1']", "d.n = 'rare'",
       "d.n IN []", "d.n IN ['nobody']", "NOT (d.n IN ['ann'])", "(d.k = 2 OR d.n IN ['bo'])",
       "d.f = 1.5", "d.n IN ['zed', 'rare'] AND d.k IS NOT NULL", "d.n IN [null]",
       "NOT (d.k IN [2, null])", "d.i IN [3, 5.0, 17, '7']"]
OTHER = ["", "", " AND a.i > 10", " AND d.i <> a.i", " AND d.i + 1 > 2"]  # the last can fail
RETURNS = [
    ("RETURN d.i AS x, a.i AS a ORDER BY x, a LIMIT 6", True),
    ("RETURN count(*) AS c, count(DISTINCT d.i) AS n, min(d.n) AS m", True),
    ("RETURN d.n AS n, d.k AS k, count(*) AS c", False),
    ("RETURN DISTINCT d.k AS k, d.f AS f", False),
    ("RETURN d.i AS x ORDER BY x DESC LIMIT 3", True),
]


def random_query(rng):
    pattern = rng.choice(PATTERNS + OPTIONAL)
    where = rng.choice(FAR) + rng.choice(OTHER)
    if pattern.startswith("MATCH (a:User)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c) WITH c"):
        where = where.replace("a.i", "c.i")
    ret, ordered = rng.choice(RETURNS)
    return f"{pattern} WHERE {where} {ret}", ordered


def answer(client, query, ordered, monkeypatch, settings):
    for name in ("ZELKRA_FAR_FIRST", "ZELKRA_FAR_FIRST_MINIMUM",
                 "ZELKRA_EXPAND_TARGET_SCAN_MINIMUM"):
        monkeypatch.delenv(name, raising=False)
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    try:
        rows = client.cypher(query).rows()
    except Exception as error:  # noqa: BLE001 (an error is the answer both roads must give)
        return f"{type(error).__name__}: {error}"
    rows = [tuple((k, repr(v)) for k, v in r.items()) for r in rows]
    return rows if ordered else sorted(rows)


ROADS = [
    {"ZELKRA_FAR_FIRST_MINIMUM": "0"},
    {"ZELKRA_FAR_FIRST_MINIMUM": "0", "ZELKRA_EXPAND_TARGET_SCAN_MINIMUM": "1"},
    {},
]
PLAIN = {"ZELKRA_FAR_FIRST": "0"}


@pytest.mark.parametrize("state", ["memtable", "flushed", "overlay"])
def test_far_first_answers_as_every_partner_read(tmp_path, state, monkeypatch):
    """The rows of random far-filtered hops (in the same order under ORDER BY) with the passing
    set found (also beside far labels read whole, and at the default minimum) are those with
    every partner read and tested."""
    differing = []
    salt = {"memtable": 0, "flushed": 1, "overlay": 2}[state]
    for seed in range(2):
        client = build(tmp_path / f"g{seed}", 31 * seed + salt, state)
        rng = random.Random(900 + 10 * seed + salt)
        for _ in range(45):
            query, ordered = random_query(rng)
            want = answer(client, query, ordered, monkeypatch, PLAIN)
            got = [answer(client, query, ordered, monkeypatch, road) for road in ROADS]
            if got != [want] * len(ROADS):
                differing.append(f"{query}\n  {str(want)[:300]}\n  " +
                                 "\n  ".join(str(a)[:300] for a in got))
        del client
    assert not differing, "\n".join(differing)


# (query, whether the passing set is found, whether the hop's sources are found from it): conditions
# on the far node alone under a hop, two hops and a WITH, and an optional hop (which keeps every
# source); not where a condition of the WHERE can fail, for one that reads the start too, nor for
# one that is neither IN a list nor an equality.
EVENT_ROADS = [
    ("MATCH (a:User)-[:FOLLOWS]->(d) WHERE d.n IN ['ann', 'rare'] RETURN count(*) AS c", True,
     True),
    ("MATCH (a)<-[:LIKES]-(b:User)-[:FOLLOWS]->(d:User) WHERE d.k = 1 "
     "RETURN count(DISTINCT a.i) AS c", True, True),
    ("MATCH (a:User)-[:FOLLOWS]->(c) WITH c MATCH (c)<--(d) WHERE d.n IN ['bo'] "
     "RETURN d.i AS i ORDER BY i LIMIT 5", True, True),
    ("MATCH (a:User) OPTIONAL MATCH (a)-[:FOLLOWS]->(d:User) WHERE d.n IN ['cy', null] "
     "RETURN d.i AS i, count(*) AS c", True, False),
    ("MATCH (a:User)-[:FOLLOWS]->(d) WHERE d.n IN ['ann'] AND d.i + 1 > 2 "
     "RETURN count(*) AS c", False, False),
    ("MATCH (a:User)-[:FOLLOWS]->(d) WHERE d.i > a.i RETURN count(*) AS c", False, False),
    ("MATCH (a:User)-[:FOLLOWS]->(d) WHERE d.n STARTS WITH 'a' RETURN count(*) AS c", False,
     False),
]


def test_far_first_runs_where_it_applies(tmp_path, monkeypatch):
    """The passing set is found where the conditions allow and the partners are many (a minimum
    of 0 here), and a plain hop reads only the partners of the sources that reach it; neither at
    the default minimum on a small graph nor with the switch off, and the answers agree."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    build(tmp_path, 5, "overlay")
    uri = f"file://{tmp_path}?ns=g"
    steps = [("cypher", query) for query, _, _ in EVENT_ROADS]
    answers = []
    for settings, runs in [(ROADS[0], True), ({}, False), (PLAIN, False)]:
        for name in ("ZELKRA_FAR_FIRST", "ZELKRA_FAR_FIRST_MINIMUM"):
            monkeypatch.delenv(name, raising=False)
        for name, value in settings.items():
            monkeypatch.setenv(name, value)
        out = probe.cypher_profile_events(uri, steps, [EVENT, BACK_EVENT])
        for (query, applies, back), (_, events) in zip(EVENT_ROADS, out):
            assert (events[EVENT] > 0) == (applies and runs), (query, settings)
            assert (events[BACK_EVENT] > 0) == (back and runs), (query, settings)
        answers.append([sorted(map(repr, result.rows())) for result, _ in out])
    assert answers[1:] == answers[:1] * 2
    assert all(answers[0][:4]), "every road query finds rows"


# (far condition, the same condition written without NOT, whether its passing set is found): a NOT
# is pushed down to the leaves, so a negated inequality is an equality (which promises few passing
# nodes) and a negated equality an inequality (which does not); IS NULL swaps, NOT NOT drops, AND
# and OR swap over negated terms.
NEGATED = [
    ("NOT (d.k <> 1)", "d.k = 1", True),
    ("NOT (1 <> d.k)", "1 = d.k", True),
    ("NOT (d.n <> 'rare') AND d.k IS NOT NULL", "d.n = 'rare' AND d.k IS NOT NULL", True),
    ("NOT (d.n <> 'ann' OR d.k IS NULL)", "d.n = 'ann' AND d.k IS NOT NULL", True),
    ("NOT (NOT (d.n IN ['bo', null]))", "d.n IN ['bo', null]", True),
    ("NOT (d.f <> 1.5 AND d.n IS NOT NULL)", "d.f = 1.5 OR d.n IS NULL", False),
    ("NOT (d.k = 1)", "d.k <> 1", False),
    ("NOT (d.n IS NULL)", "d.n IS NOT NULL", False),
    ("NOT (d.k <> 1 XOR d.n = 'bo')", "d.k = 1 XOR d.n = 'bo'", False),
]
NEGATED_PATTERNS = [
    ("MATCH (a:User)-[:FOLLOWS]->(d)", "RETURN count(*) AS c, min(d.i) AS m"),
    ("MATCH (a)-[:FOLLOWS]-(d:User)", "RETURN d.i AS i, a.i AS a ORDER BY i, a LIMIT 7"),
    ("MATCH (a)<-[:LIKES]-(b:User)-[:FOLLOWS|LIKES]->(d)", "RETURN d.k AS k, count(*) AS c"),
]


@pytest.mark.parametrize("state", ["memtable", "overlay"])
def test_negated_far_conditions_answer_as_written(tmp_path, state, monkeypatch):
    """Negated far conditions, pushed down, take the roads of their forms without NOT (in the
    memtable: the passing set where an equality shows) and give the rows of those forms, of the
    row road (ZELKRA_COLUMNAR=0) and of every partner read (ZELKRA_FAR_FIRST=0) over stored nulls
    and mixed kinds (1, 1.0, '1')."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    build(tmp_path, 11, state)
    uri = f"file://{tmp_path}?ns=g"
    cases = [(f"{pattern} WHERE {far} {ret}", f"{pattern} WHERE {plain} {ret}", applies)
             for pattern, ret in NEGATED_PATTERNS for far, plain, applies in NEGATED]
    steps = [("cypher", query) for case in cases for query in case[:2]]
    answers = {}
    roads = [("road", ROADS[0]), ("every", PLAIN), ("rows", {"ZELKRA_COLUMNAR": "0"})]
    for name, settings in roads:
        for variable in ("ZELKRA_FAR_FIRST", "ZELKRA_FAR_FIRST_MINIMUM", "ZELKRA_COLUMNAR"):
            monkeypatch.delenv(variable, raising=False)
        for variable, value in settings.items():
            monkeypatch.setenv(variable, value)
        out = probe.cypher_profile_events(uri, steps, [EVENT])
        if name == "road":
            for k, (query, _, applies) in enumerate(cases):
                negated, plain = out[2 * k][1][EVENT], out[2 * k + 1][1][EVENT]
                assert negated == plain, query
                assert state != "memtable" or (negated > 0) == applies, query
        answers[name] = [sorted(map(repr, result.rows())) for result, _ in out]
    assert answers["road"] == answers["every"] == answers["rows"]
    assert answers["road"][0::2] == answers["road"][1::2]
    assert sum(1 for rows in answers["road"] if rows not in ([], ["{'c': 0, 'm': None}"])) > 20
