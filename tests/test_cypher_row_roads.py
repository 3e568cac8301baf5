"""Filters, groupings and ORDER BY ... LIMIT over random nodes whose properties mix kinds
(integers, floats, texts, booleans, missing): every query gives the rows of its plain form,
where each property read `p.x` is written `[p.x][0]`. The plain form reads the same values
but takes none of the in-place roads (a predicate compared against a constant, an aggregate
or grouping key read where the node holds it, a sort key compared before it is copied) and is
never pushed into the scan. Uniform integer data is also checked against answers computed
here."""

import random
from collections import defaultdict

import pytest

from zelkra import Client

AGES = [1, 2, 3, 5, 8, 30, 31, 39, 40, 2.5, 30.0, -0.0, 0, "30", "x", True, None]
CITIES = ["a", "b", "c", "", "ab", 1, 1.0, None, False]
SCORES = [0, 1.5, 50, 50.0, 49.9, 100, -1e300, "50", None]

QUERIES = [
    "MATCH (p:P) WHERE p.age >= 3 AND p.age < 40 RETURN p.i AS i",
    "MATCH (p:P) WHERE p.age >= 30 AND p.age < 40 AND p.score >= 50.0 RETURN count(*) AS n",
    "MATCH (p:P) WHERE 30 > p.age RETURN p.i AS i",
    "MATCH (p:P) WHERE p.city = $city AND p.flag RETURN p.i AS i",
    "MATCH (p:P) WHERE p.city <> $city OR p.age = $age RETURN p.i AS i",
    "MATCH (p:P) WHERE p.age <= $age AND p.missing IS NULL RETURN p.i AS i",
    "MATCH (p:P) WHERE p.flag RETURN p.i AS i",
    "MATCH (p:P) RETURN p.city AS city, count(*) AS n, avg(p.i) AS a, sum(p.i) AS s",
    "MATCH (p:P) RETURN p.city AS city, p.flag AS f, count(p.age) AS n, min(p.age) AS lo, "
    "max(p.age) AS hi, collect(p.i) AS ids",
    "MATCH (p:P) RETURN min(p.score) AS lo, max(p.score) AS hi, count(DISTINCT p.age) AS d, "
    "collect(DISTINCT p.city) AS cs",
    "MATCH (p:P) WHERE p.age < 40 RETURN p.age AS age, count(*) AS n, sum(p.i) AS s",
    "MATCH (p:P) RETURN p.i AS i, p.joined AS j ORDER BY p.joined DESC LIMIT 7",
    "MATCH (p:P) RETURN p.i AS i ORDER BY p.age, p.joined DESC LIMIT 12",
    "MATCH (p:P) RETURN p.i AS i ORDER BY p.score DESC, p.i SKIP 3 LIMIT 5",
    "MATCH (p:P) RETURN p.i AS i ORDER BY p.city LIMIT 1",
    "MATCH (p:P) WITH p.city AS city, count(*) AS n RETURN city, n ORDER BY n DESC, city LIMIT 3",
]


def plain(query):
    for key in ("age", "city", "score", "flag", "joined", "missing"):
        query = query.replace(f"p.{key}", f"[p.{key}][0]")
    return query


def rows_of(client, query, params):
    return [repr(sorted(row.items())) for row in client.cypher(query, params).rows()]


def person(rng, i):
    props = {"i": i, "age": rng.choice(AGES), "city": rng.choice(CITIES),
             "score": rng.choice(SCORES), "flag": rng.choice([True, False, None, 1]),
             "joined": rng.choice([rng.randrange(20), rng.randrange(20) + 0.5, None, "j"])}
    return {k: v for k, v in props.items() if v is not None}


@pytest.mark.parametrize("seed", [3, 17, 71])
def test_the_fast_roads_give_the_rows_of_the_plain_ones(seed):
    rng = random.Random(seed)
    client = Client(f"memory://rowroads{seed}")
    client.cypher("UNWIND $rows AS r CREATE (n:P) SET n = r",
                  {"rows": [person(rng, i) for i in range(250)]})
    for query in QUERIES:
        for params in ({"city": "a", "age": 30}, {"city": 1, "age": 2.5}, {"city": None, "age": "x"}):
            want = rows_of(client, plain(query), params)
            got = rows_of(client, query, params)
            assert plain(query) != query
            assert got == want, (seed, query, params)


def test_groupings_and_filters_match_answers_computed_here():
    rng = random.Random(5)
    nodes = [{"i": i, "age": rng.randrange(18, 88), "city": f"c{rng.randrange(12)}",
              "score": rng.randrange(1000) / 10.0} for i in range(400)]
    client = Client("memory://rowanswers")
    client.cypher("UNWIND $rows AS r CREATE (n:P) SET n = r", {"rows": nodes})

    groups = defaultdict(list)
    for n in nodes:
        groups[n["city"]].append(n)
    got = client.cypher("MATCH (p:P) RETURN p.city AS city, count(*) AS n, avg(p.age) AS age, "
                        "max(p.score) AS top ORDER BY city").rows()
    want = [{"city": c, "n": len(g), "age": pytest.approx(sum(n["age"] for n in g) / len(g)),
             "top": max(n["score"] for n in g)} for c, g in sorted(groups.items())]
    assert got == want

    count = sum(1 for n in nodes if 30 <= n["age"] < 40 and n["score"] >= 50.0)
    got = client.cypher("MATCH (p:P) WHERE p.age >= 30 AND p.age < 40 AND p.score >= $s "
                        "RETURN count(*) AS n", {"s": 50.0}).rows()
    assert got == [{"n": count}]

    top = sorted(nodes, key=lambda n: (-n["score"], n["i"]))[:10]
    got = client.cypher("MATCH (p:P) RETURN p.i AS i, p.score AS s "
                        "ORDER BY p.score DESC, p.i LIMIT 10").rows()
    assert got == [{"i": n["i"], "s": n["score"]} for n in top]
