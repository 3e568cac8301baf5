"""The projection cache of the algorithm procedures through Client.cypher: a repeated call over
unchanged data builds nothing and answers the same; every write, flush and compaction gives the
next call a projection of the new state, whose answer equals a fresh client's; calls of other
shapes build their own; a zero budget keeps nothing."""

import uuid

import pytest

from child_process_runs import run_child
from zelkra import Client


def node_uuid(i):
    return str(uuid.UUID(int=(0x3C << 120) + i * 104729 + 5))


def counts(client):
    stats = client.cache_stats()
    return stats.projection_builds, stats.projection_hits


def answer(client, query):
    return [{k: (v["id"] if isinstance(v, dict) else v) for k, v in r.items()}
            for r in client.cypher(query).rows()]


def path_client(uri, n=8):
    """0 -> 1 -> ... -> n-1 with weights, half of it flushed."""
    client = Client(uri)
    ids = [node_uuid(i) for i in range(n)]
    client.merge_nodes("P", [{"id": i} for i in ids])
    client.merge_edges("R", [{"src": ids[i], "dst": ids[i + 1], "weight": 1.0 + i}
                             for i in range(n // 2)])
    client.commit()
    client.flush()
    client.merge_edges("R", [{"src": ids[i], "dst": ids[i + 1], "weight": 1.0 + i}
                             for i in range(n // 2, n - 1)])
    client.commit()
    return client, ids


QUERIES = ["CALL algo.wcc()", "CALL algo.degree()", "CALL algo.triangle_count()",
           "CALL algo.pagerank()"]


def test_repeated_call_builds_nothing(tmp_path):
    client, ids = path_client(f"file://{tmp_path}?ns=g")
    shortest = f"CALL algo.shortest_path({{source: '{ids[0]}'}})"
    for query in QUERIES + [shortest]:
        first = answer(client, query)
        builds, hits = counts(client)
        assert answer(client, query) == first, query
        assert counts(client) == (builds, hits + 1), query


def shape_steps(ids):
    """(query, projections it builds) in order over one unchanged graph."""
    source = ids[0]
    return [
        ("CALL algo.degree()", 1),
        # wcc, scc, triangles and hop counts read no weight: the same projection.
        ("CALL algo.wcc()", 0),
        ("CALL algo.triangle_count()", 0),
        (f"CALL algo.shortest_path({{source: '{source}'}})", 0),
        # Weights: a projection of its own, which then also serves the unweighted calls.
        (f"CALL algo.shortest_path({{source: '{source}', weighted: true}})", 1),
        ("CALL algo.pagerank()", 0),
        ("CALL algo.scc()", 0),
        ("CALL algo.degree({direction: 'reverse'})", 1),
        ("CALL algo.degree({direction: 'undirected'})", 1),
        ("CALL algo.degree({labels: ['P']})", 1),
        ("CALL algo.degree({edge_types: ['R']})", 1),
        ("CALL algo.degree({edge_types: ['R', 'R']})", 1),
        ("CALL algo.degree({direction: 'reverse'})", 0),
    ]


def test_each_shape_builds_once(tmp_path):
    client, ids = path_client(f"file://{tmp_path}?ns=g")
    for query, built in shape_steps(ids):
        before, _ = counts(client)
        answer(client, query)
        assert counts(client)[0] - before == built, query


class Model:
    """The graph as written: live nodes and edges (src, dst) -> weight."""

    def __init__(self, ids):
        self.nodes = set(ids)
        self.edges = {(ids[i], ids[i + 1]): 1.0 + i for i in range(len(ids) - 1)}

    def degrees(self):
        """algo.degree's rows: every live node and edge end, by degree descending, then id."""
        ends = self.nodes | {n for e in self.edges for n in e}
        ins = {n: 0 for n in ends}
        outs = {n: 0 for n in ends}
        for s, t in self.edges:
            outs[s] += 1
            ins[t] += 1
        return sorted(([n, ins[n], outs[n]] for n in ends),
                      key=lambda r: (-(r[1] + r[2]), uuid.UUID(r[0])))

    def components(self):
        parent = {n: n for n in self.nodes | {n for e in self.edges for n in e}}

        def root(n):
            while parent[n] != n:
                n = parent[n]
            return n

        for s, t in self.edges:
            parent[root(s)] = root(t)
        groups = {}
        for n in parent:
            groups.setdefault(root(n), []).append(n)
        return sorted(sorted(g) for g in groups.values())


def write_steps(ids):
    """(what it does, the step on the client and the model) over the path graph."""

    def merge_edge(client, model):
        client.merge_edges("R", [{"src": ids[7], "dst": ids[0], "weight": 0.5}])
        client.commit()
        model.edges[(ids[7], ids[0])] = 0.5

    def tombstone_edge(client, model):
        client.tombstone_edge("R", ids[2], ids[3])
        client.commit()
        del model.edges[(ids[2], ids[3])]

    def merge_node(client, model):
        client.merge_nodes("P", [{"id": node_uuid(100)}])
        client.commit()
        model.nodes.add(node_uuid(100))

    def tombstone_node(client, model):
        # Its edges stay, and with them the node as an edge end.
        client.tombstone_node("P", ids[5])
        client.commit()
        model.nodes.discard(ids[5])

    def cypher_create(client, model):
        client.cypher(f"MATCH (a:P {{_id: '{ids[1]}'}}), (b:P {{_id: '{ids[6]}'}}) "
                      "CREATE (a)-[:R {weight: 2.0}]->(b)")
        model.edges[(ids[1], ids[6])] = 2.0

    def tombstone_bridge(client, model):
        for s, t in ((ids[3], ids[4]), (ids[7], ids[0])):
            client.tombstone_edge("R", s, t)
            del model.edges[(s, t)]
        client.commit()

    return [("merge an edge", merge_edge), ("tombstone an edge", tombstone_edge),
            ("merge a node", merge_node), ("tombstone a node", tombstone_node),
            ("create through Cypher", cypher_create),
            ("flush", lambda client, model: client.flush()),
            ("tombstone the bridges", tombstone_bridge),
            ("compact", lambda client, model: client.compact())]


def test_each_write_flush_and_compaction_gives_the_new_answer(tmp_path):
    """Call, change, call again: the answer is the new state's (against the model) and the new
    state is read once, whether or not the answer changed; the call after it builds nothing."""
    client, ids = path_client(f"file://{tmp_path}?ns=g")
    model = Model(ids)

    def degrees():
        return [[r["node_id"], r["in_degree"], r["out_degree"]]
                for r in answer(client, "CALL algo.degree()")]

    def components():
        groups = {}
        for r in answer(client, "CALL algo.wcc()"):
            groups.setdefault(r["component"], []).append(r["node_id"])
        return sorted(sorted(g) for g in groups.values())

    assert degrees() == model.degrees()
    assert components() == model.components()
    for what, step in write_steps(ids):
        step(client, model)
        builds, hits = counts(client)
        assert degrees() == model.degrees(), what
        assert components() == model.components(), what
        # degree and wcc share the projection that ignores weights.
        assert counts(client) == (builds + 1, hits + 1), what
        assert degrees() == model.degrees(), what
        assert counts(client) == (builds + 1, hits + 2), what


def test_weights_follow_a_rewrite(tmp_path):
    client, ids = path_client(f"file://{tmp_path}?ns=g", n=3)
    query = f"CALL algo.shortest_path({{source: '{ids[0]}', weighted: true}})"

    def distances():
        return [(r["node_id"], r["distance"]) for r in answer(client, query)]

    assert distances() == [(ids[0], 0.0), (ids[1], 1.0), (ids[2], 3.0)]
    client.merge_edges("R", [{"src": ids[0], "dst": ids[1], "weight": 5.0}])
    client.commit()
    assert distances() == [(ids[0], 0.0), (ids[1], 5.0), (ids[2], 7.0)]


BUDGET_CHILD = """
import json, sys, uuid
from zelkra import Client
payload = json.loads(sys.argv[1])
client = Client("memory://budget")
ids = [str(uuid.UUID(int=i + 1)) for i in range(4)]
client.merge_nodes("P", [{"id": i} for i in ids])
client.merge_edges("R", [{"src": ids[i], "dst": ids[i + 1]} for i in range(3)])
client.commit()
first = client.cypher("CALL algo.wcc()").rows()
second = client.cypher("CALL algo.wcc()").rows()
stats = client.cache_stats()
print(json.dumps({"same": first == second, "builds": stats.projection_builds,
                  "hits": stats.projection_hits}))
"""


@pytest.mark.parametrize("budget,builds,hits", [("0", 2, 0), ("1", 1, 1), (None, 1, 1)])
def test_budget_setting(budget, builds, hits, monkeypatch):
    if budget is None:
        monkeypatch.delenv("ZELKRA_ALGO_PROJECTION_CACHE_BUDGET_MIB", raising=False)
    else:
        monkeypatch.setenv("ZELKRA_ALGO_PROJECTION_CACHE_BUDGET_MIB", budget)
    got = run_child(BUDGET_CHILD, {})
    assert got == {"same": True, "builds": builds, "hits": hits}


def test_kept_nodes_follow_property_writes(tmp_path):
    """Rows carry the nodes of the state they were read from: a few read by lookup (a short
    path), the rest by one scan (every node), then a property write, a flush and a tombstone."""
    client = Client(f"file://{tmp_path}?ns=g")
    client.cypher("UNWIND range(0, 39) AS i CREATE (:P {k: i})")
    client.cypher("MATCH (a:P), (b:P) WHERE b.k = a.k + 1 AND a.k % 10 <> 9 CREATE (a)-[:R]->(b)")
    client.flush()
    start = client.cypher("MATCH (n:P {k: 8}) RETURN elementId(n) AS e").rows()[0]["e"]
    path = f"CALL algo.shortest_path({{source: '{start}'}}) YIELD node_id RETURN node_id.k AS k"
    every = "CALL algo.wcc() YIELD node_id, component RETURN node_id.k AS k, component"

    def ks(query):
        return sorted(r["k"] for r in client.cypher(query).rows())

    assert ks(path) == [8, 9]
    assert ks(every) == list(range(40))
    client.cypher("MATCH (n:P) WHERE n.k = 9 SET n.k = 90")
    assert ks(path) == [8, 90]
    assert ks(every) == sorted(list(range(9)) + [90] + list(range(10, 40)))
    client.flush()
    assert ks(every) == sorted(list(range(9)) + [90] + list(range(10, 40)))
    gone = client.cypher("MATCH (n:P {k: 90}) RETURN elementId(n) AS e").rows()[0]["e"]
    client.tombstone_node("P", gone)
    client.commit()
    # The edge 8 -> 9 stays: its end keeps its id alone.
    assert [r["k"] for r in client.cypher(path).rows()] == [8, None]


NODE_ROW_CALLS = ["CALL algo.wcc()", "CALL algo.wcc({labels: ['A', 'B']})",
                  "CALL algo.degree({labels: ['B'], direction: 'undirected'})",
                  "CALL algo.triangle_count()", "CALL algo.pagerank()",
                  "CALL algo.label_propagation({labels: ['B', 'A']})"]


def test_nodes_read_with_the_projection_are_the_rows_nodes(tmp_path):
    """A first call reads its rows' nodes while it selects them (with and without `labels`, a
    node carrying both labels, some in the memtable, an edge end without a live node): each
    row's node is the one MATCH reads by its id, and a repeated call gives the same rows."""
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    client.cypher("UNWIND range(0, 29) AS i CREATE (n:A {k: i}) "
                  "FOREACH (_ IN CASE WHEN i % 3 = 0 THEN [1] ELSE [] END | SET n:B)")
    client.cypher("MATCH (a:A), (b:A) WHERE b.k = (a.k * 7 + 3) % 30 CREATE (a)-[:R]->(b)")
    client.flush()
    client.cypher("UNWIND range(30, 39) AS i CREATE (:B {k: i, s: 'x' + toString(i)})")
    client.cypher("MATCH (a:A), (b:B) WHERE b.k = a.k + 30 CREATE (a)-[:R]->(b)")
    gone = client.cypher("MATCH (n:B {k: 39}) RETURN elementId(n) AS e").rows()[0]["e"]
    client.tombstone_node("B", gone)
    client.commit()
    oracle = {r["e"]: (r["l"], r["p"]) for r in client.cypher(
        "MATCH (n) RETURN elementId(n) AS e, labels(n) AS l, properties(n) AS p").rows()}
    oracle[gone] = ([], {})

    def rows(c, call):
        return [(r["node_id"]["id"], r["node_id"].get("labels", []),
                 r["node_id"].get("properties", {}))
                for r in c.cypher(f"{call} YIELD node_id RETURN node_id").rows()]

    for call in NODE_ROW_CALLS:
        fresh = Client(uri)
        first = rows(fresh, call)
        assert first, call
        for e, labels, properties in first:
            assert (labels, properties) == oracle[e], (call, e)
        assert rows(fresh, call) == first, call
