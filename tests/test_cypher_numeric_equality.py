"""Every road of a property lookup gives the rows of `=`: random nodes whose property holds
integers, floats (sharing values with the integers, 2^53 and -0.0 among them), texts, booleans or
nothing, with a unique constraint, an equality index or neither, read from the memtable, after a
flush and after reopening. The index roads (a pattern map, a WHERE equality, the same under a
LIMIT) and MERGE must name the same nodes as an oracle of Cypher's `=`."""

import random

import pytest

from zelkra import Client

TWO_53 = 2**53
INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)

# Integers beside the floats they round to: 2^53 + 1 rounds to 2^53, INT64_MAX to 2^63.
STORED_POOL = [
    0, 1, -1, 2, 7, TWO_53 - 1, TWO_53, TWO_53 + 1, TWO_53 + 2, INT64_MAX, INT64_MIN,
    0.0, -0.0, 1.0, -1.0, 2.0, 1.5, float(TWO_53), float(TWO_53 + 2), float(TWO_53 - 1),
    2.0**63, -(2.0**63), 1e300,
    "1", "1.0", "a", "",
    True, False,
    None,
]
PROBES = STORED_POOL[:-1] + [3, 3.0, 2.5, "b", float(TWO_53 + 4)]


def cypher_equals(a, b):
    """Cypher's `=` of two property values (never true for a missing value)."""
    if a is None or b is None:
        return False
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if isinstance(a, str) or isinstance(b, str):
        return isinstance(a, str) and isinstance(b, str) and a == b
    if isinstance(a, float) or isinstance(b, float):
        # An integer is rounded to the nearest double (Python rounds ties to even too).
        return float(a) == float(b)
    return a == b


def unique_key(value):
    """What the unique constraint keeps apart: the stored value itself (0.0 and -0.0 are one)."""
    if isinstance(value, float):
        return ("float", value + 0.0)
    return (type(value).__name__, value)


def random_values(rng, count, unique):
    values, taken = [], set()
    while len(values) < count:
        value = rng.choice(STORED_POOL)
        if unique and value is not None:
            if unique_key(value) in taken:
                continue
            taken.add(unique_key(value))
        values.append(value)
    return values


J_POOL = [0, 1, 0.0, 1.0, None]
J_PROBES = [0, 1.0]


def expected(state, probe, j_probe=None):
    return sorted(i for i, (k, j) in state.items()
                  if cypher_equals(k, probe) and (j_probe is None or cypher_equals(j, j_probe)))


def found(client, query, probe, j_probe=None):
    params = {"v": probe, "w": j_probe}
    return sorted(row["i"] for row in client.cypher(query, params).rows())


INDEX_ROADS = {
    "pattern map": "MATCH (n:L {k: $v}) RETURN n.i AS i",
    "where": "MATCH (n:L) WHERE n.k = $v RETURN n.i AS i",
    "where under a limit": "MATCH (n:L) WHERE n.k = $v RETURN n.i AS i LIMIT 100",
    "reversed where": "MATCH (n:L) WHERE $v = n.k RETURN n.i AS i",
}

TUPLE_ROADS = {
    "tuple pattern map": "MATCH (n:L {k: $v, j: $w}) RETURN n.i AS i",
    "tuple where": "MATCH (n:L) WHERE n.j = $w AND n.k = $v RETURN n.i AS i",
}


def check_reads(client, state, phase):
    for probe in PROBES:
        want = expected(state, probe)
        for road, query in INDEX_ROADS.items():
            assert found(client, query, probe) == want, (phase, road, probe)
        for j_probe in J_PROBES:
            want = expected(state, probe, j_probe)
            for road, query in TUPLE_ROADS.items():
                assert found(client, query, probe, j_probe) == want, (phase, road, probe, j_probe)


def check_merges(client, state, phase, unique):
    """MERGE matches what `=` finds; a node it creates for an unmatched value is taken back. Under
    the constraint a tuple MERGE that misses would clash with a holder of k: only k is merged."""
    for probe in PROBES:
        want = expected(state, probe)
        got = sorted(
            (row["i"] for row in client.cypher(
                "MERGE (n:L {k: $v}) RETURN n.i AS i", {"v": probe}).rows()),
            key=lambda i: (i is None, i or 0))
        assert got == (want or [None]), (phase, "merge", probe)
        client.cypher("MATCH (n:L) WHERE n.i IS NULL DELETE n")
    for probe in PROBES if not unique else []:
        for j_probe in J_PROBES:
            want = expected(state, probe, j_probe)
            got = [row["i"] for row in client.cypher(
                "MERGE (n:L {k: $v, j: $w}) RETURN n.i AS i", {"v": probe, "w": j_probe}).rows()]
            assert sorted(got, key=lambda i: (i is None, i or 0)) == (want or [None]), (
                phase, "tuple merge", probe, j_probe)
            client.cypher("MATCH (n:L) WHERE n.i IS NULL DELETE n")


def explain_rows(client, query):
    return "\n".join(str(row) for row in client.cypher("EXPLAIN " + query, {"v": 1}).rows())


@pytest.mark.parametrize("schema", ["none", "unique", "indexed", "composite"])
def test_index_roads_equal_cypher_equality(tmp_path, schema):
    uri = f"file://{tmp_path}?ns=eq"
    client = Client(uri)
    if schema == "unique":
        client.cypher("CREATE CONSTRAINT FOR (n:L) REQUIRE n.k IS UNIQUE")
    elif schema == "indexed":
        client.cypher("CREATE INDEX FOR (n:L) ON (n.k)")
    elif schema == "composite":
        client.cypher("CREATE INDEX FOR (n:L) ON (n.k, n.j)")
    if schema in ("unique", "indexed"):
        plan = explain_rows(client, INDEX_ROADS["where"])
        assert "NodeByPropertyValue" in plan, plan
    if schema == "composite":
        plan = explain_rows(client, TUPLE_ROADS["tuple where"])
        assert "NodeByPropertyTuple" in plan, plan
    rng = random.Random({"none": 1, "unique": 2, "indexed": 3, "composite": 4}[schema])
    state = {}
    serial = 0
    # Two batches so that a flushed table and the memtable both hold values.
    for batch in range(2):
        rows = []
        for value in random_values(rng, 24, schema == "unique"):
            serial += 1
            if schema == "unique" and any(
                    unique_key(value) == unique_key(k) for k, _ in state.values() if k is not None):
                continue
            j = rng.choice(J_POOL)
            rows.append({"i": serial, "k": value, "j": j})
            state[serial] = (value, j)
        client.cypher("UNWIND $rows AS r CREATE (:L {i: r.i, k: r.k, j: r.j})", {"rows": rows})
        check_reads(client, state, f"memtable {batch}")
        client.flush()
        check_reads(client, state, f"flushed {batch}")
    del client
    reopened = Client(uri)
    check_reads(reopened, state, "reopened")
    check_merges(reopened, state, "reopened", schema == "unique")
    reopened.cypher("UNWIND $rows AS r CREATE (:L {i: r.i, k: r.k, j: r.j})",
                    {"rows": [{"i": 1000, "k": 1.0, "j": 0}] if schema != "unique" else []})
    if schema != "unique":
        state[1000] = (1.0, 0)
    check_reads(reopened, state, "memtable over flushed tables")
    check_merges(reopened, state, "memtable over flushed tables", schema == "unique")

