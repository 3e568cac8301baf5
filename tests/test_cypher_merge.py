"""MERGE through the Python API: a relationship merged between bound nodes is created once and
found again on every rerun, whether the first run's edge is still in the memtable or flushed
into an edge table."""

import itertools

from zelkra import Client

_names = itertools.count()

_PAIRS = [{"a": f"n{i}", "b": f"n{(i * 7 + 3) % 40}"} for i in range(40)]
_PAIRS += _PAIRS[:10]  # repeated endpoints within one statement

_MERGE = (
    "UNWIND $pairs AS p MATCH (a:P {name: p.a}), (b:P {name: p.b}) "
    "MERGE (a)-[r:K]->(b) ON CREATE SET r.runs = 1 ON MATCH SET r.runs = r.runs + 1")


def edges(client):
    rows = client.cypher(
        "MATCH (a:P)-[r:K]->(b:P) RETURN a.name AS a, b.name AS b, r.runs AS runs").rows()
    return sorted((row["a"], row["b"], row["runs"]) for row in rows)


def test_relationship_merge_between_bound_nodes_is_idempotent_on_a_rerun():
    for flush_between in (False, True):
        client = Client(f"memory://cyphermerge{next(_names)}")
        client.cypher("UNWIND range(0, 39) AS i CREATE (:P {name: 'n' + toString(i)})")
        client.cypher(_MERGE, {"pairs": _PAIRS})
        first = edges(client)
        distinct = {(p["a"], p["b"]) for p in _PAIRS}
        assert [(a, b) for a, b, _ in first] == sorted(distinct)
        repeats = {pair: sum((p["a"], p["b"]) == pair for p in _PAIRS) for pair in distinct}
        assert all(runs == repeats[(a, b)] for a, b, runs in first)
        if flush_between:
            client.flush()
        client.cypher(_MERGE, {"pairs": _PAIRS})
        second = edges(client)
        assert [(a, b) for a, b, _ in second] == sorted(distinct)
        assert all(runs == 2 * repeats[(a, b)] for a, b, runs in second)
