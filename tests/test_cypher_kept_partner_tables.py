"""A counted hop over many nodes reads every node's partners of a type in one pass. Without an
adjacency, the pass over a type's one table is kept in the client's edge-stream cache under the
table's path, and later reads share it, laying only what the memtable changes over it; with
several tables of the type the pass merges them each time. Either way the rows are those of the
plain form, which names the relationship and so builds every row, and those of a model of the
writes. The graphs are random: P and Q nodes, R and S edges with self-loops, hubs, edges whose
far node was never written or was deleted, edges removed; checked with the memtable over one
table, over two, after compaction, and with the cache's budget at nothing."""

import random
import uuid

import pytest

from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

KEPT = "Snapshot.kept_partner_table"
TOP_N = "CountedExpansion.top_n"
COUNTED_HOP = "Columnar.counted_hop"

# (name, fast form, plain form, ordered, far label of the model (None: any node), road)
QUERIES = [
    # read first without the table's distinct partners, which the last query's road reads
    ("out-degree of every node", "MATCH (p:P)-[:R]->() RETURN elementId(p) AS id, count(*) AS d",
     "MATCH (p:P)-[r:R]->() RETURN elementId(p) AS id, count([type(r)]) AS d", False, None,
     COUNTED_HOP),
    ("top in-degree", "MATCH (p:P)<-[:R]-() RETURN elementId(p) AS id, count(*) AS d "
     "ORDER BY d DESC, id LIMIT 12",
     "MATCH (p:P)<-[r:R]-() RETURN elementId(p) AS id, count([type(r)]) AS d "
     "ORDER BY d DESC, id LIMIT 12", True, None, TOP_N),
    ("top in-degree from Q", "MATCH (p:P)<-[:R]-(:Q) RETURN elementId(p) AS id, count(*) AS d "
     "ORDER BY d DESC, id LIMIT 12",
     "MATCH (p:P)<-[r:R]-(:Q) RETURN elementId(p) AS id, count([type(r)]) AS d "
     "ORDER BY d DESC, id LIMIT 12", True, "Q", TOP_N),
    ("in-degree of every node", "MATCH (p:P)<-[:R]-() RETURN elementId(p) AS id, count(*) AS d",
     "MATCH (p:P)<-[r:R]-() RETURN elementId(p) AS id, count([type(r)]) AS d", False, None,
     COUNTED_HOP),
    ("out-degree, both types", "MATCH (p:P)-[:R|S]->() RETURN elementId(p) AS id, count(*) AS d "
     "ORDER BY d DESC, id LIMIT 9",
     "MATCH (p:P)-[r:R|S]->() RETURN elementId(p) AS id, count([type(r)]) AS d "
     "ORDER BY d DESC, id LIMIT 9", True, None, TOP_N),
]

NODES = 2400


def node_id(i):
    return str(uuid.UUID(int=(9 << 64) + i))


class Graph:
    """A writer of random nodes and edges that models what it wrote."""

    def __init__(self, uri, seed):
        self.uri = uri
        self.rng = random.Random(seed)
        self.labels = {}   # node -> label
        self.edges = set()  # (type, src, dst)

    def write(self, nodes, edges, deletes=0, removals=0):
        rng = self.rng
        client = Client(self.uri)
        for i in nodes:
            label = rng.choice(["P", "P", "Q"])
            client.upsert_node(label, node_id(i), {"i": i})
            self.labels[i] = label
        client.commit()
        known = sorted(self.labels)
        hubs = known[:: max(1, len(known) // 5)]
        for _ in range(edges):
            src = rng.choice(known)
            roll = rng.random()
            if roll < 0.05:
                dst = src
            elif roll < 0.1:
                dst = 50_000 + rng.randrange(7)  # never a node
            elif roll < 0.45:
                dst = rng.choice(hubs)
            else:
                dst = rng.choice(known)
            kind = rng.choice(["R", "R", "S"])
            client.upsert_edge(kind, node_id(src), node_id(dst), {})
            self.edges.add((kind, src, dst))
        client.commit()
        for edge in rng.sample(sorted(self.edges), removals):
            client.tombstone_edge(edge[0], node_id(edge[1]), node_id(edge[2]))
            self.edges.discard(edge)
        for i in rng.sample(sorted(self.labels), deletes):  # their edges stay, dangling
            client.tombstone_node(self.labels.pop(i), node_id(i))
        client.commit()
        return client

    def degrees(self, types, incoming, far_label):
        out = {}
        for kind, src, dst in self.edges:
            near, far = (dst, src) if incoming else (src, dst)
            if kind not in types or self.labels.get(near) != "P" or far not in self.labels:
                continue
            if far_label and self.labels[far] != far_label:
                continue
            out[node_id(near)] = out.get(node_id(near), 0) + 1
        return out


def model_rows(graph, name, far_label):
    if name == "out-degree, both types":
        degrees = graph.degrees({"R", "S"}, False, None)
        limit = 9
    elif name == "out-degree of every node":
        degrees = graph.degrees({"R"}, False, None)
        limit = None
    else:
        degrees = graph.degrees({"R"}, True, far_label)
        limit = None if name == "in-degree of every node" else 12
    rows = sorted(degrees.items(), key=lambda kv: (-kv[1], kv[0]))
    if limit is None:
        return sorted(({"id": k, "d": d} for k, d in rows), key=repr)
    return [{"id": k, "d": d} for k, d in rows[:limit]]


def check(graph, state, kept_when_warm):
    """Each query cold, warm and in its plain form in one fresh client: the rows agree with each
    other and with the model; the warm read shares the kept table exactly when expected."""
    steps = []
    for _, fast, plain, _, _, _ in QUERIES:
        steps += [("cypher", fast), ("cypher", fast), ("cypher", plain)]
    out = probe.cypher_profile_events(graph.uri, steps, [KEPT, TOP_N, COUNTED_HOP])
    for q, (name, _, _, ordered, far_label, road) in enumerate(QUERIES):
        (cold, cold_events), (warm, warm_events), (plain, _) = out[3 * q: 3 * q + 3]
        rows = [r if ordered else sorted(r, key=repr)
                for r in (cold.rows(), warm.rows(), plain.rows())]
        assert rows[0] == rows[2] and rows[1] == rows[2], (state, name)
        assert rows[2] == model_rows(graph, name, far_label), (state, name)
        assert cold_events[road] == 1 and warm_events[road] == 1, (state, name, "the road ran")
        if q == 0:
            assert cold_events[KEPT] == 0, (state, name, "a fresh client keeps nothing yet")
        assert (warm_events[KEPT] > 0) == kept_when_warm, (state, name)
    assert model_rows(graph, "top in-degree", None), state  # some rows, or little is shown


@pytest.mark.parametrize("seed", [3, 71])
def test_kept_partner_tables_give_the_rows_of_the_plain_form(tmp_path, seed):
    graph = Graph(f"file://{tmp_path}?ns=g", seed)
    client = graph.write(range(NODES), NODES * 4)
    client.flush()
    del client
    check(graph, "one table", True)
    client = graph.write(range(NODES, NODES + 100), NODES, deletes=NODES // 10,
                         removals=NODES // 3)
    del client
    check(graph, "memtable over one table", True)
    client = Client(graph.uri)
    client.flush()
    del client
    check(graph, "two tables", False)
    client = Client(graph.uri)
    client.compact()
    del client
    check(graph, "compacted", True)


def test_without_an_edge_stream_budget_nothing_is_kept(tmp_path, monkeypatch):
    graph = Graph(f"file://{tmp_path}?ns=g", 5)
    client = graph.write(range(NODES), NODES * 4, deletes=20, removals=50)
    client.flush()
    del client
    monkeypatch.setenv("ZELKRA_EDGE_STREAM_CACHE_BUDGET_MIB", "0")
    check(graph, "no budget", False)
