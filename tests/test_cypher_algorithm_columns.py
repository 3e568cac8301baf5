"""Aggregations and projections over an algorithm call read its answer as columns: on random
graphs (tables under a memtable, deleted nodes and edges, self-loops, two edge types between the
same nodes) every procedure under several RETURN shapes answers as the row road
(ZELKRA_CALL_COLUMNS=0), errors included, and the column road is taken when it is on."""

import random
import uuid

import pytest

from zelkra import Client


def node_uuid(i):
    return str(uuid.UUID(int=(0x6B << 120) + i * 7907 + 3))


def build(root, seed):
    """A random graph of about 40 nodes, half of it flushed; some nodes and edges deleted after
    the flush, so that the memtable hides rows of the tables and edges lose an end."""
    rng = random.Random(seed)
    n = rng.randrange(25, 45)
    ids = [node_uuid(i) for i in range(n)]
    client = Client(f"file://{root}?ns=g")
    edges = []
    for _ in range(n * 2):
        u, v = rng.randrange(n), rng.randrange(n)
        if rng.random() < 0.08:
            v = u  # a self-loop
        edges.append((rng.choice("RS"), u, v))
    # The same pair under both types.
    edges += [("S", u, v) for t, u, v in edges[:5] if t == "R"]
    half_n, half_e = n // 2, len(edges) // 2
    for part, (nodes, part_edges) in enumerate([(range(half_n), edges[:half_e]),
                                                (range(half_n, n), edges[half_e:])]):
        for label in "PQ":
            rows = [{"id": ids[i], "i": i, "g": f"g{i % 3}"} | ({"w": rng.random()} if i % 4 else {})
                    for i in nodes if (i % 3 == 0) == (label == "Q")]
            if rows:
                client.merge_nodes(label, rows)
        for t in "RS":
            rows = [{"src": ids[u], "dst": ids[v], "weight": round(rng.uniform(0.5, 3.0), 3)}
                    for et, u, v in part_edges if et == t]
            if rows:
                client.merge_edges(t, rows)
        client.commit()
        if part == 0:
            client.flush()
    for i in rng.sample(range(n), 3):
        client.tombstone_node("Q" if i % 3 == 0 else "P", ids[i])
    for t, u, v in rng.sample(edges, 4):
        client.tombstone_edge(t, ids[u], ids[v])
    client.commit()
    return client, ids


# (call, a number column, an integer column or None)
CALLS = [
    ("algo.wcc()", "component", "component"),
    ("algo.scc()", "component", "component"),
    ("algo.wcc({direction: 'undirected', edge_types: ['R']})", "component", "component"),
    ("algo.pagerank({tolerance: 1e-10})", "score", None),
    ("algo.betweenness()", "score", None),
    ("algo.degree({direction: 'undirected'})", "degree", "out_degree"),
    ("algo.triangle_count()", "coefficient", "triangles"),
    ("algo.label_propagation()", "community", "community"),
    ("algo.louvain()", "community", "community"),
    ("algo.shortest_path({source: $source})", "distance", "hops"),
    ("algo.shortest_path({source: $source, weighted: true, labels: ['P']})", "distance", "hops"),
    ("algo.fastRP({dimension: 4})", "embedding", None),
]

# RETURN shapes over `CALL {call}`: {x} a number column, {k} an integer one.
SHAPES = [
    "YIELD node_id, {x} RETURN {x}, count(*) AS c",
    "YIELD {x} RETURN count(*) AS c, sum({x}) AS s, min({x}) AS lo, max({x}) AS hi",
    "YIELD node_id RETURN count(node_id) AS c, count(DISTINCT node_id) AS d",
    "YIELD node_id AS n, {x} AS x RETURN n.g AS g, avg(x) AS a, collect(n.i) AS ids, "
    "count(DISTINCT x) AS d",
    "YIELD node_id, {x} WITH node_id, {x} WHERE node_id.i % 2 = 0 RETURN {x}, count(*) AS c",
    "YIELD node_id, {x} WITH node_id, {x} WHERE {x} > 0.01 RETURN labels(node_id) AS l, "
    "collect(DISTINCT {x}) AS xs",
    "YIELD node_id, {x} RETURN node_id.i AS i, {x} ORDER BY {x} DESC, i LIMIT 7",
    "YIELD node_id, {x} RETURN node_id.i AS i, node_id.w AS w, {x} * 2 AS twice",
    "YIELD node_id, {x} RETURN node_id, {x}",
    "YIELD node_id, {x} RETURN node_id.i AS i, {x} LIMIT 5",
    "YIELD node_id, {x} RETURN node_id.i AS i, {x} ORDER BY node_id.w, i SKIP 3 LIMIT $n",
    "YIELD node_id, {x} WITH node_id, {x} WHERE {x} >= 0 RETURN {x} ORDER BY {x} LIMIT 4",
    "YIELD node_id, {x} RETURN stDev({x}) AS s, percentileCont({x}, 0.5) AS p",
    "YIELD node_id, {x} RETURN {x}, count(*) AS c ORDER BY c DESC, {x} LIMIT 3",
    "YIELD node_id AS x, {x} AS node_id RETURN node_id, count(x) AS c",
    "YIELD node_id, {x} RETURN *",
    "YIELD node_id, {x} WITH * RETURN {x}, count(*) AS c",
    "YIELD node_id, {x} RETURN node_id:P AS p, id(node_id) AS i, {x}",
    "YIELD node_id, {x}, {x} AS again RETURN again, count(*) AS c",
    "YIELD node_id AS a, node_id AS b, {x} RETURN a.i AS i, {x}",
    "YIELD node_id AS a, node_id AS b, {x} RETURN count(b) AS c, collect(a.i) AS ids",
]
# Errors the roads must raise alike.
ERROR_SHAPES = [
    "YIELD node_id, {x} RETURN sum(node_id.g) AS s",
    "YIELD node_id, {x} WITH node_id, {x} WHERE node_id.g > 1 RETURN count(*) AS c",
    "YIELD node_id, {x} RETURN node_id.i / ({x} - {x}) AS q",
    "YIELD node_id, {x} RETURN {x} ORDER BY node_id.i / ({x} - {x}) LIMIT 3",
]
INTEGER_SHAPES = [
    "YIELD node_id, {k} RETURN {k} % 3 AS m, count(*) AS c, sum({k}) AS s",
    "YIELD node_id, {k} RETURN {k}, collect(node_id.i) AS ids",
    "YIELD node_id, {k} RETURN node_id.i / {k} AS q",
]


def queries():
    for call, x, k in CALLS:
        for shape in SHAPES + ERROR_SHAPES:
            yield f"CALL {call} " + shape.format(x=x)
        if k is not None:
            for shape in INTEGER_SHAPES:
                yield f"CALL {call} " + shape.format(k=k)


def answer(client, query, params):
    try:
        return [tuple(repr(v) for v in r.values()) for r in client.cypher(query, params).rows()]
    except Exception as error:  # noqa: BLE001
        return f"{type(error).__name__}: {error}"


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_column_road_answers_as_the_row_road(tmp_path, monkeypatch, seed):
    client, ids = build(tmp_path, seed)
    params = {"source": ids[1], "n": 6}
    differing, answered = [], 0
    for query in queries():
        monkeypatch.setenv("ZELKRA_CALL_COLUMNS", "0")
        want = answer(client, query, params)
        monkeypatch.delenv("ZELKRA_CALL_COLUMNS")
        got = answer(client, query, params)
        answered += not isinstance(want, str)
        if got != want:
            differing.append(f"{query}:\n  got  {str(got)[:300]}\n  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)
    assert answered > len(list(queries())) // 2


def test_column_road_is_taken(tmp_path, monkeypatch):
    """The shapes whose aggregation or projection stands right above the call (or above the
    Filter of a WITH ... WHERE) take the column road when it is on, and none when it is off:
    the comparison above is between distinct roads; stDev stays with the row aggregation."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client, _ = build(tmp_path, 4)
    client.flush()
    del client
    uri = f"file://{tmp_path}?ns=g"
    event = "CallProcedure.columns"
    shapes = [s.format(x="component") for s in SHAPES if "stDev" not in s]

    def taken(shape):
        [(_, found)] = probe.cypher_profile_events(
            uri, [("cypher", f"CALL algo.wcc() {shape}", {"n": 6})], [event])
        return found[event]

    assert [s for s in shapes if taken(s) == 0] == []
    monkeypatch.setenv("ZELKRA_CALL_COLUMNS", "0")
    assert [s for s in shapes if taken(s) != 0] == []
