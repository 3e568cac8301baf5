"""Equality lookups over indexed properties holding every scalar kind (integers and floats that
meet, booleans, dates, instants, texts): the same random nodes, flushed and in the memtable, are
written to a namespace with a single-property index, a composite index and a unique constraint
and to one with no index; every lookup query gives the same rows on both."""

import datetime
import random

import pytest

from zelkra import Client

UTC = datetime.timezone.utc
POOL = [
    0, 1, 2, 7, 0.0, -0.0, 1.0, 1.5, 2.0, True, False,
    datetime.date(1970, 1, 8), datetime.date(2024, 2, 29),
    datetime.datetime(2024, 2, 29, 12, 0, tzinfo=UTC),
    "1", "a", "", None,
]
PROBES = POOL[:-1] + [3, 2.5, "b", datetime.date(1999, 1, 1)]
J_POOL = ["x", "y", 1, 1.0, None]

QUERIES = {
    "pattern map": "MATCH (n:L {k: $v}) RETURN n.i AS i",
    "where": "MATCH (n:L) WHERE n.k = $v RETURN n.i AS i",
    "tuple with text": "MATCH (n:L {k: $v, j: $w}) RETURN n.i AS i",
    "unique key": "MATCH (n:U {u: $v}) RETURN n.i AS i",
}
UNWIND_QUERY = "UNWIND $rows AS r MATCH (n:U {u: r.u}) RETURN r.u AS u, n.i AS i"


def write(client, rows):
    client.cypher("UNWIND $rows AS r CREATE (:L {i: r.i, k: r.k, j: r.j})", {"rows": rows})
    unique = [{"i": r["i"], "u": r["i"] if r["i"] % 2 else float(r["i"])} for r in rows]
    client.cypher("UNWIND $rows AS r CREATE (:U {i: r.i, u: r.u})", {"rows": unique})


def rows_of(client, query, params):
    return sorted(repr(sorted(row.items())) for row in client.cypher(query, params).rows())


def test_indexed_lookups_equal_the_unindexed_ones(tmp_path):
    indexed = Client(f"file://{tmp_path}?ns=indexed")
    plain = Client(f"file://{tmp_path}?ns=plain")
    indexed.cypher("CREATE INDEX FOR (n:L) ON (n.k)")
    indexed.cypher("CREATE INDEX FOR (n:L) ON (n.k, n.j)")
    indexed.cypher("CREATE CONSTRAINT FOR (n:U) REQUIRE n.u IS UNIQUE")
    plan = "\n".join(str(r) for r in indexed.cypher(
        "EXPLAIN " + QUERIES["where"], {"v": 1}).rows())
    assert "NodeByPropertyValue" in plan, plan
    rng = random.Random(69)
    serial = 0
    for batch in range(3):
        rows = []
        for _ in range(60):
            serial += 1
            rows.append({"i": serial, "k": rng.choice(POOL), "j": rng.choice(J_POOL)})
        for client in (indexed, plain):
            write(client, rows)
            if batch < 2:
                client.flush()
        for probe in PROBES:
            for w in ("x", 1):
                params = {"v": probe, "w": w}
                for road, query in QUERIES.items():
                    want = rows_of(plain, query, params)
                    assert rows_of(indexed, query, params) == want, (batch, road, probe, w)
        keys = [{"u": rng.choice([1, 1.0, 2.0, 3, 4, 5.0, serial, "1"])} for _ in range(20)]
        want = rows_of(plain, UNWIND_QUERY, {"rows": keys})
        assert want, keys
        assert rows_of(indexed, UNWIND_QUERY, {"rows": keys}) == want, (batch, keys)


@pytest.mark.parametrize("probe,expected", [(1, [1, 3]), (1.0, [1, 3]), (2, [2]), ("1", [4])])
def test_an_integer_index_meets_the_float_it_equals(probe, expected):
    client = Client("memory://eqroads")
    client.cypher("CREATE INDEX FOR (n:L) ON (n.k)")
    client.cypher("UNWIND $rows AS r CREATE (:L {i: r.i, k: r.k})",
                  {"rows": [{"i": 1, "k": 1}, {"i": 2, "k": 2.0}, {"i": 4, "k": "1"}]})
    client.flush()
    client.cypher("CREATE (:L {i: 3, k: 1.0})")
    got = sorted(r["i"] for r in client.cypher(
        "MATCH (n:L) WHERE n.k = $v RETURN n.i AS i", {"v": probe}).rows())
    assert got == expected
