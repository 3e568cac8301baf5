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

    # Cross products and unwinds stream into the aggregation through rows filled in place.
    small = nodes[:60]
    client.cypher("UNWIND $rows AS r CREATE (n:Q) SET n = r", {"rows": small})
    pairs = [(a, b) for a in small for b in small if a["age"] < b["age"]]
    got = client.cypher("MATCH (a:Q), (b:Q) WHERE a.age < b.age "
                        "RETURN a.city AS city, count(*) AS n, sum(b.i) AS s ORDER BY city").rows()
    by_city = defaultdict(list)
    for a, b in pairs:
        by_city[a["city"]].append(b["i"])
    assert got == [{"city": c, "n": len(v), "s": sum(v)} for c, v in sorted(by_city.items())]
    got = client.cypher("MATCH (a:Q), (b:Q), (c:Q) WHERE a.age < b.age AND b.age < c.age "
                        "RETURN count(*) AS n").rows()
    ages = [n["age"] for n in small]
    assert got == [{"n": sum(1 for a in ages for b in ages for c in ages if a < b < c)}]
    got = client.cypher("MATCH (p:Q) UNWIND [p.age, p.i, p.age] AS x "
                        "RETURN x % 3 AS k, sum(x) AS s ORDER BY k").rows()
    sums = defaultdict(int)
    for n in small:
        for x in (n["age"], n["i"], n["age"]):
            sums[x % 3] += x
    assert got == [{"k": k, "s": s} for k, s in sorted(sums.items())]

    top = sorted(nodes, key=lambda n: (-n["score"], n["i"]))[:10]
    got = client.cypher("MATCH (p:P) RETURN p.i AS i, p.score AS s "
                        "ORDER BY p.score DESC, p.i LIMIT 10").rows()
    assert got == [{"i": n["i"], "s": n["score"]} for n in top]


@pytest.mark.parametrize("xs,limits", [
    # Kinds mixed: values without a mutual order tie, so only a LIMIT that keeps every row is
    # held to the full sort's order (as ORDER BY alone gives it).
    ([1, "a", 0, 2.5, None, "b", True, [1], 0.0, -1, "a", None], [48, 100]),
    ([5, 3, 9, 3, 1, 9, 0, 7, 3, 5, 2, 8, 6, 4, 1], [1, 2, 5, 14, 59, 60, 100]),
])
def test_a_streamed_top_n_gives_the_rows_of_the_full_sort(xs, limits):
    """The TopN over an UNWIND or a cross product takes its input row by row; its answer is the
    prefix of the full ORDER BY, SKIP included, ties in input order."""
    client = Client("memory://streamedtopn")
    client.cypher("UNWIND range(0, 3) AS i CREATE (:T {i: i})")
    for limit in limits:
        for skip in (0, 2):
            params = {"xs": xs, "skip": skip, "limit": limit}
            for order in ("x", "x DESC", "x, t.i DESC"):
                streamed = client.cypher(
                    f"MATCH (t:T) UNWIND $xs AS x RETURN x, t.i AS i "
                    f"ORDER BY {order} SKIP $skip LIMIT $limit", params).rows()
                full = client.cypher(
                    f"MATCH (t:T) UNWIND $xs AS x RETURN x, t.i AS i ORDER BY {order}",
                    params).rows()
                assert streamed == full[skip:skip + limit], (xs, limit, skip, order)
    pairs = client.cypher("MATCH (a:T), (b:T) WHERE a.i <> b.i RETURN a.i AS x, b.i AS y "
                          "ORDER BY a.i + b.i DESC, a.i LIMIT 4").rows()
    want = sorted(((a, b) for a in range(4) for b in range(4) if a != b),
                  key=lambda p: (-(p[0] + p[1]), p[0]))[:4]
    assert pairs == [{"x": a, "y": b} for a, b in want]
