"""The algorithm procedures through Client.cypher, against networkx as the oracle: the karate
club and les Miserables graphs and a skewed random digraph (R-MAT), written half before a flush and
half after (so the projection merges node and edge tables with the memtable); rows in their
fixed orders, ties by node id; hand cases for weights, numbering and tombstones; the timeout."""

import math
import random
import time
import uuid

import networkx as nx
import numpy as np
import pytest
from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python

from zelkra import Client


def node_uuid(i):
    return str(uuid.UUID(int=(0x5A << 120) + i * 7919 + 1))


def load(client, graph, edge_type="R", weight=None):
    """Writes `graph` (nodes 0..n-1 after relabelling) with half of its nodes and edges flushed;
    `weight(u, v)` gives an edge's weight property (none: no property). Returns id -> node."""
    nodes = list(graph.nodes())
    index = {n: i for i, n in enumerate(nodes)}
    edges = list(graph.edges())
    half_n, half_e = len(nodes) // 2, len(edges) // 2
    parts = [(nodes[:half_n], edges[:half_e]), (nodes[half_n:], edges[half_e:])]
    for part, (part_nodes, part_edges) in enumerate(parts):
        client.merge_nodes("P", [{"id": node_uuid(index[n]), "i": index[n]} for n in part_nodes])
        rows = []
        for u, v in part_edges:
            row = {"src": node_uuid(index[u]), "dst": node_uuid(index[v])}
            if weight is not None:
                row["weight"] = weight(u, v)
            rows.append(row)
        client.merge_edges(edge_type, rows)
        client.commit()
        if part == 0:
            client.flush()
    return {node_uuid(index[n]): n for n in nodes}


def rows(client, query):
    return client.cypher(query).rows()


def key(row):
    return uuid.UUID(row["node_id"]["id"])


def partition(result, column, back):
    groups = {}
    for row in result:
        groups.setdefault(row[column], set()).add(back[row["node_id"]["id"]])
    return sorted(sorted(map(str, g)) for g in groups.values())


def nx_partition(components):
    return sorted(sorted(map(str, c)) for c in components)


def pagerank_oracle(graph):
    # networkx's own power iteration in plain Python (its default road needs scipy).
    return _pagerank_python(graph, alpha=0.85, tol=1e-13, max_iter=10000, weight="weight")


def karate():
    return nx.convert_node_labels_to_integers(nx.karate_club_graph())


def les_miserables():
    return nx.convert_node_labels_to_integers(nx.les_miserables_graph())


def rmat_digraph(seed, scale=10, edges=12000):
    """A skewed R-MAT digraph (quadrant odds .57/.19/.19/.05) with positive weights, loops
    dropped; nodes without edges stay in."""
    rng = random.Random(seed)
    g = nx.DiGraph()
    g.add_nodes_from(range(1 << scale))
    for _ in range(edges):
        u = v = 0
        for _ in range(scale):
            r = rng.random()
            u, v = 2 * u + (r >= 0.76), 2 * v + (0.57 <= r < 0.76 or r >= 0.95)
        if u != v:
            g.add_edge(u, v, weight=rng.uniform(0.1, 5.0))
    return g


@pytest.fixture(scope="module", params=["karate", "les_miserables"])
def undirected(request, tmp_path_factory):
    graph = {"karate": karate, "les_miserables": les_miserables}[request.param]()
    client = Client(f"file://{tmp_path_factory.mktemp('algo')}?ns=g")
    back = load(client, graph, weight=lambda u, v: float(graph.edges[u, v].get("weight", 1.0)))
    return client, graph, back


@pytest.fixture(scope="module")
def directed(tmp_path_factory):
    graph = rmat_digraph(5)
    client = Client(f"file://{tmp_path_factory.mktemp('algo')}?ns=g")
    back = load(client, graph, weight=lambda u, v: graph.edges[u, v]["weight"])
    return client, graph, back


def test_undirected_graphs_match_networkx(undirected):
    client, graph, back = undirected
    u = "{direction: 'undirected'}"

    result = rows(client, f"CALL algo.pagerank({{direction: 'undirected', tolerance: 1e-12, "
                          f"max_iterations: 1000}})")
    expected = pagerank_oracle(graph)
    assert len(result) == graph.number_of_nodes()
    for row in result:
        assert abs(row["score"] - expected[back[row["node_id"]["id"]]]) < 1e-9
    assert [(-r["score"], key(r)) for r in result] == sorted((-r["score"], key(r)) for r in result)

    wcc = rows(client, f"CALL algo.wcc({u})")
    assert partition(wcc, "component", back) == nx_partition(nx.connected_components(graph))
    scc = rows(client, f"CALL algo.scc({u})")
    assert partition(scc, "component", back) == nx_partition(nx.connected_components(graph))

    degree = rows(client, f"CALL algo.degree({u})")
    for row in degree:
        d = graph.degree(back[row["node_id"]["id"]])
        assert (row["in_degree"], row["out_degree"], row["degree"]) == (d, d, 2 * d)
    assert [(-r["degree"], key(r)) for r in degree] == sorted((-r["degree"], key(r)) for r in degree)

    triangles = nx.triangles(graph)
    clustering = nx.clustering(graph)
    result = rows(client, "CALL algo.triangle_count()")
    assert len(result) == graph.number_of_nodes()
    for row in result:
        node = back[row["node_id"]["id"]]
        assert row["triangles"] == triangles[node]
        assert row["coefficient"] == pytest.approx(clustering[node], abs=1e-15)
    assert ([(-r["triangles"], key(r)) for r in result]
            == sorted((-r["triangles"], key(r)) for r in result))

    communities = rows(client, "CALL algo.label_propagation({max_iterations: 50})")
    assert sorted(r["community"] for r in communities)[-1] < graph.number_of_nodes()
    assert ([(r["community"], key(r)) for r in communities]
            == sorted((r["community"], key(r)) for r in communities))


def test_directed_graph_matches_networkx(directed):
    client, graph, back = directed
    result = rows(client, "CALL algo.pagerank({tolerance: 1e-12, max_iterations: 1000})")
    expected = pagerank_oracle(graph)
    for row in result:
        assert abs(row["score"] - expected[back[row["node_id"]["id"]]]) < 1e-9
    assert partition(rows(client, "CALL algo.scc()"), "component", back) == nx_partition(
        nx.strongly_connected_components(graph))
    assert partition(rows(client, "CALL algo.wcc()"), "component", back) == nx_partition(
        nx.weakly_connected_components(graph))
    for direction, (ins, outs) in [("natural", (graph.in_degree, graph.out_degree)),
                                   ("reverse", (graph.out_degree, graph.in_degree))]:
        for row in rows(client, f"CALL algo.degree({{direction: '{direction}'}})"):
            node = back[row["node_id"]["id"]]
            assert (row["in_degree"], row["out_degree"]) == (ins(node), outs(node))
    triangles = nx.triangles(graph.to_undirected())
    for row in rows(client, "CALL algo.triangle_count({direction: 'reverse'})"):
        assert row["triangles"] == triangles[back[row["node_id"]["id"]]]


def numpy_rmat(scale, samples, seed):
    """R-MAT (quadrant odds .57/.19/.19/.05) drawn with numpy: distinct (u, v) pairs without
    loops, in random order, with weights uniform in (0.1, 5]."""
    rng = np.random.default_rng(seed)
    u = np.zeros(samples, dtype=np.int64)
    v = np.zeros(samples, dtype=np.int64)
    for _ in range(scale):
        r = rng.random(samples)
        u = 2 * u + (r >= 0.76)
        v = 2 * v + (((0.57 <= r) & (r < 0.76)) | (r >= 0.95))
    # Sorted and deduplicated by hand: np.unique hashes first, several times slower here.
    keys = np.sort((u << scale) | v)
    keys = keys[np.concatenate(([True], keys[1:] != keys[:-1]))]
    keys = keys[(keys >> scale) != (keys & ((1 << scale) - 1))]
    rng.shuffle(keys)
    return keys >> scale, keys & ((1 << scale) - 1), rng.uniform(0.1, 5.0, len(keys))


def same_partition(labels_a, labels_b):
    """Two labellings of the same items group them alike."""
    a, b = np.asarray(labels_a), np.asarray(labels_b)
    pairs = np.unique(np.stack([a, b]), axis=1).shape[1]
    return pairs == len(np.unique(a)) == len(np.unique(b))


@pytest.fixture(scope="module")
def million(tmp_path_factory):
    """About 1M weighted R-MAT edges over 131,072 nodes, half flushed, half in the memtable."""
    scale = 17
    src, dst, weight = numpy_rmat(scale, 1_080_000, seed=78)
    n = 1 << scale
    ids = [node_uuid(i) for i in range(n)]
    client = Client(f"file://{tmp_path_factory.mktemp('algo-1m')}?ns=g")
    client.merge_nodes("P", [{"id": i} for i in ids])
    half = len(src) // 2
    for lo, hi in ((0, half), (half, len(src))):
        client.merge_edges("R", [{"src": ids[a], "dst": ids[b], "weight": w} for a, b, w in
                                 zip(src[lo:hi].tolist(), dst[lo:hi].tolist(),
                                     weight[lo:hi].tolist())])
        client.commit()
        if lo == 0:
            client.flush()
    back = {node: i for i, node in enumerate(ids)}
    return client, n, src, dst, weight, back


class Answer:
    """A procedure's answer over the 1M-edge graph, read as Arrow columns (131,072 rows): each
    row's node number and the named column."""

    def __init__(self, client, query, back):
        self.table = client.cypher(query).to_arrow()
        ids = self.table.column("node_id").combine_chunks().field("id").to_pylist()
        self.numbers = np.fromiter((back[i] for i in ids), dtype=np.int64, count=len(ids))
        self.nodes = len(back)

    def by_node(self, column):
        """The column's value of each node by number (0 for a node without a row)."""
        values = self.table.column(column).to_numpy()
        out = np.zeros(self.nodes, dtype=values.dtype)
        out[self.numbers] = values
        return out

    def in_order(self, column, descending):
        """The rows come by `column` (descending when asked), ties by node id: node_uuid
        ascends with the node's number, so ids order as the numbers do."""
        values = self.table.column(column).to_numpy() * (-1 if descending else 1)
        numbers = self.numbers
        same = values[:-1] == values[1:]
        return bool(np.all((values[:-1] < values[1:]) | (same & (numbers[:-1] < numbers[1:]))))


def test_million_edge_rmat_matches_networkx_and_igraph(million):
    """networkx is the oracle for degrees and components; its PageRank, triangle and
    clustering roads take minutes at this size, so igraph (whose PageRank equals networkx's on
    the smaller graphs above, see test_igraph_pagerank_agrees_with_networkx) stands in for
    them and checks partitions, degrees and triangles again."""
    import igraph

    client, n, src, dst, weight, back = million
    assert len(src) > 1_000_000
    graph = nx.DiGraph()
    graph.add_nodes_from(range(n))
    graph.add_edges_from(zip(src.tolist(), dst.tolist()))  # its checks here read no weight
    peer = igraph.Graph(n=n, edges=list(zip(src.tolist(), dst.tolist())), directed=True)

    degree = Answer(client, "CALL algo.degree()", back)
    assert degree.table.num_rows == n and sorted(degree.numbers.tolist()) == list(range(n))
    assert degree.in_order("degree", descending=True)
    ins, outs = degree.by_node("in_degree"), degree.by_node("out_degree")
    assert ins.tolist() == [d for _, d in sorted(graph.in_degree())] == peer.indegree()
    assert outs.tolist() == [d for _, d in sorted(graph.out_degree())] == peer.outdegree()

    for name, nx_components, mode in (("wcc", nx.weakly_connected_components, "weak"),
                                      ("scc", nx.strongly_connected_components, "strong")):
        result = Answer(client, f"CALL algo.{name}()", back)
        assert result.in_order("component", descending=False), name
        ours = result.by_node("component")
        oracle = np.zeros(n, dtype=np.int64)
        for number, members in enumerate(nx_components(graph)):
            oracle[list(members)] = number
        assert same_partition(ours, oracle), name
        assert same_partition(ours, peer.connected_components(mode=mode).membership), name

    result = Answer(client, "CALL algo.pagerank({tolerance: 1e-12, max_iterations: 1000})", back)
    assert result.in_order("score", descending=True)
    expected = np.asarray(peer.pagerank(weights=weight.tolist(), damping=0.85))
    assert np.max(np.abs(result.by_node("score") - expected)) < 1e-9

    result = Answer(client, "CALL algo.triangle_count()", back)
    assert result.in_order("triangles", descending=True)
    # igraph's triangles per node from its local clustering: C d (d - 1) / 2, exact after
    # rounding (listing the ~9M triangles one by one in Python would take longer).
    simple = peer.as_undirected(mode="collapse")
    clustering = np.asarray(simple.transitivity_local_undirected(mode="zero"))
    d = np.asarray(simple.degree(), dtype=np.float64)
    triangles = np.rint(clustering * d * (d - 1) / 2).astype(np.int64)
    assert result.by_node("triangles").tolist() == triangles.tolist()
    assert np.max(np.abs(result.by_node("coefficient") - clustering)) < 1e-12


def test_igraph_pagerank_agrees_with_networkx(directed):
    """The stand-in oracle of the 1M-edge PageRank check, on the 12k-edge R-MAT: igraph's
    PageRank equals networkx's, and algo.pagerank equals both."""
    import igraph

    client, graph, back = directed
    edges = list(graph.edges(data="weight"))
    peer = igraph.Graph(n=graph.number_of_nodes(), edges=[(u, v) for u, v, _ in edges],
                        directed=True)
    scores = peer.pagerank(weights=[w for _, _, w in edges], damping=0.85)
    expected = pagerank_oracle(graph)
    assert max(abs(scores[v] - expected[v]) for v in graph.nodes()) < 1e-11

    result = rows(client, "CALL algo.pagerank({tolerance: 1e-12, max_iterations: 1000})")
    assert sorted(back[r["node_id"]["id"]] for r in result) == sorted(graph.nodes())
    assert max(abs(r["score"] - scores[back[r["node_id"]["id"]]]) for r in result) < 1e-9


def hand_client(name):
    """a -> b (weight w), c -> b, a self-loop on d, e isolated; nodes a..e in id order."""
    client = Client(f"memory://{name}")
    ids = {n: node_uuid(i) for i, n in enumerate("abcde")}
    client.merge_nodes("P", [{"id": ids[n]} for n in "abcde"])
    client.commit()
    return client, ids


def named(result, ids, *columns):
    back = {v: k for k, v in ids.items()}
    return [(back[r["node_id"]["id"]],) + tuple(r[c] for c in columns) for r in result]


def test_hand_cases():
    client, ids = hand_client("algo-hand")
    client.merge_edges("R", [{"src": ids["a"], "dst": ids["b"], "weight": "heavy"},
                             {"src": ids["c"], "dst": ids["b"], "weight": 3},
                             {"src": ids["c"], "dst": ids["b"], "weight": 3},
                             {"src": ids["d"], "dst": ids["d"]}])
    client.commit()
    # Components: wcc by first member, scc by completion; parallel edges and loops change nothing.
    assert named(rows(client, "CALL algo.wcc()"), ids, "component") == [
        ("a", 0), ("b", 0), ("c", 0), ("d", 1), ("e", 2)]
    assert named(rows(client, "CALL algo.scc()"), ids, "component") == [
        ("b", 0), ("a", 1), ("c", 2), ("d", 3), ("e", 4)]
    # Degree: one stored c -> b edge (merge keeps one version), the loop once in and once out;
    # a type listed twice counts its edges twice.
    assert named(rows(client, "CALL algo.degree()"), ids, "in_degree", "out_degree", "degree") == [
        ("b", 2, 0, 2), ("d", 1, 1, 2), ("a", 0, 1, 1), ("c", 0, 1, 1), ("e", 0, 0, 0)]
    result = named(rows(client, "CALL algo.degree({edge_types: ['R', 'R']})"), ids,
                   "in_degree", "out_degree", "degree")
    assert result == [("b", 4, 0, 4), ("d", 2, 2, 4), ("a", 0, 2, 2), ("c", 0, 2, 2),
                      ("e", 0, 0, 0)]
    # After one iteration b holds the flow of a and c, d its own loop's; a, c and e tie and
    # come in id order.
    scores = named(rows(client, "CALL algo.pagerank({max_iterations: 1})"), ids, "score")
    assert [n for n, _ in scores] == ["b", "d", "a", "c", "e"]
    assert scores[2][1] == scores[3][1] == scores[4][1]


def test_pagerank_weights_and_order():
    client, ids = hand_client("algo-weights")
    client.merge_edges("R", [{"src": ids["a"], "dst": ids["b"], "weight": 0.0},
                             {"src": ids["c"], "dst": ids["b"], "weight": -2.0},
                             {"src": ids["d"], "dst": ids["b"], "weight": -0.0}])
    client.commit()
    # Zero and negative weights carry nothing (stored weights are finite; NaN is held to the
    # same rule in the algorithm's own tests): every node is dangling, all scores equal and
    # the rows come in node id order.
    result = named(rows(client, "CALL algo.pagerank()"), ids, "score")
    assert [n for n, _ in result] == list("abcde")
    assert all(s == pytest.approx(0.2) for _, s in result)
    # Weighted: a -> b weighs the Integer 3 (3.0), a -> c a String (none: 1.0).
    client.merge_edges("S", [{"src": ids["a"], "dst": ids["b"], "weight": 3},
                             {"src": ids["a"], "dst": ids["c"], "weight": "heavy"}])
    client.commit()
    one = dict(named(rows(client, "CALL algo.pagerank({edge_types: ['S'], max_iterations: 1})"),
                     ids, "score"))
    base = one["a"]
    assert one["b"] - base == pytest.approx(3 * (one["c"] - base))


def test_tombstoned_nodes_and_labels():
    client = Client("memory://algo-tombstones")
    a, b, c, x = node_uuid(1), node_uuid(2), node_uuid(3), node_uuid(4)
    client.merge_nodes("P", [{"id": a, "name": "a"}, {"id": b}, {"id": x}])
    client.merge_nodes("Q", [{"id": c}])
    client.merge_edges("R", [{"src": a, "dst": b}, {"src": b, "dst": c}])
    client.commit()
    client.flush()
    client.tombstone_node("P", x)
    client.commit()
    # The newest version of x is a tombstone: absent, though a table still holds it live.
    result = rows(client, "CALL algo.degree()")
    assert [(r["node_id"]["id"], r["degree"]) for r in result] == [(b, 2), (a, 1), (c, 1)]
    # Node values are the stored nodes, read after the flush as before it.
    assert result[1]["node_id"]["id"] == a
    assert result[1]["node_id"]["labels"] == ["P"]
    assert result[1]["node_id"]["properties"] == {"name": "a"}
    # With labels: only the selected nodes, and only edges between them.
    result = rows(client, "CALL algo.degree({labels: ['P']})")
    assert [(r["node_id"]["id"], r["degree"]) for r in result] == [(a, 1), (b, 1)]
    result = rows(client, "CALL algo.degree({labels: ['Q', 'P']})")
    assert [(r["node_id"]["id"], r["degree"]) for r in result] == [(b, 2), (a, 1), (c, 1)]


ALGORITHM_CALLS = [
    "CALL algo.pagerank() YIELD node_id, score",
    "CALL algo.degree() YIELD node_id",
    "CALL algo.wcc() YIELD node_id, component",
    "CALL algo.betweenness() YIELD node_id AS node_id",
    "CALL algo.fastRP({dimension: 4}) YIELD node_id",
    "CALL algo.degree({labels: ['Q']}) YIELD node_id",
    "CALL algo.louvain() YIELD community, node_id",
]


@pytest.mark.parametrize("call", ALGORITHM_CALLS)
def test_node_rows_carry_the_stored_nodes(call):
    """The node of an algorithm's row reads as MATCH reads the same node: its labels and
    properties, from a table or from the memtable; an edge's end without a live node keeps its
    id alone."""
    client = Client(f"memory://algo-nodes-{uuid.uuid4().hex}")
    client.cypher("UNWIND range(0, 5) AS i CREATE (:P {k: i})")
    client.cypher("MATCH (a:P), (b:P) WHERE b.k = a.k + 1 CREATE (a)-[:R]->(b)")
    client.flush()
    client.cypher("UNWIND range(6, 8) AS i CREATE (:Q {k: i, name: 'q' + toString(i)})")
    client.cypher("MATCH (a:P {k: 5}), (b:Q {k: 6}) CREATE (a)-[:R]->(b)")
    ghost = node_uuid(999)
    first = client.cypher("MATCH (n:P {k: 0}) RETURN elementId(n) AS e").rows()[0]["e"]
    client.merge_edges("R", [{"src": first, "dst": ghost}])
    client.commit()
    stored = {r["e"]: (r["labels"], r["k"], r["name"]) for r in client.cypher(
        "MATCH (n) RETURN elementId(n) AS e, labels(n) AS labels, n.k AS k, n.name AS name").rows()}
    got = {r["e"]: (r["labels"], r["k"], r["name"]) for r in client.cypher(
        call + " RETURN elementId(node_id) AS e, labels(node_id) AS labels, node_id.k AS k, "
        "node_id.name AS name").rows()}
    assert got, call
    for e, value in got.items():
        assert value == stored.get(e, ([], None, None)), (call, e)
    if "labels" not in call:
        assert ghost in got and set(stored) <= set(got), call


def projection_oracle(live_nodes, edges, direction, weighted=True, labelled=False):
    """The projection built plainly: live nodes by ascending id, then each type's live edges
    by (src, dst), endpoints registered as met (`labelled`: only edges between live nodes);
    weights from Float or Integer "weight"."""
    order, lists = [], {}

    def register(n):
        if n not in lists:
            lists[n] = []
            order.append(n)

    for n in sorted(live_nodes, key=uuid.UUID):
        register(n)
    for edge_type in sorted(edges):
        for (s, t), props in sorted(edges[edge_type].items(),
                                    key=lambda kv: (uuid.UUID(kv[0][0]), uuid.UUID(kv[0][1]))):
            if labelled and not (s in live_nodes and t in live_nodes):
                continue
            w = props.get("weight")
            w = float(w) if weighted and type(w) in (int, float) else 1.0
            pairs = {"natural": [(s, t)], "reverse": [(t, s)],
                     "undirected": [(s, t)] + ([(t, s)] if s != t else [])}[direction]
            for a, b in pairs:
                register(a)
                register(b)
                lists[a].append((b, w))
    return order, lists


def pagerank_plain(order, lists, d=0.85, tolerance=1e-6, max_iterations=100):
    n = len(order)
    score = {v: 1.0 / n for v in order}
    out = {v: sum(max(w, 0.0) for _, w in lists[v]) for v in order}
    for _ in range(max_iterations):
        dangling = sum(score[v] for v in order if not out[v] > 0.0)
        nxt = {v: dangling * d / n + (1.0 - d) / n for v in order}
        for v in order:
            if out[v] > 0.0:
                share = score[v] * d / out[v]
                for b, w in lists[v]:
                    if w > 0.0:
                        nxt[b] += w * share
        change = sum(abs(nxt[v] - score[v]) for v in order)
        score = nxt
        if tolerance > change:
            break
    return score


MIXED_WEIGHTS = [lambda r: r.uniform(-1.0, 4.0), lambda r: r.randrange(-3, 9), lambda r: 0.0,
                 lambda r: "2.5", lambda r: True, lambda r: [1.0], lambda r: None]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_projection_over_tables_memtable_and_tombstones(seed):
    """Node and edge versions spread over two flushed tables and the memtable, with overwrites,
    tombstones (edges, and nodes whose edges stay), self-loops and weights of every kind; then
    all flushed; then one type written again: every time the answers equal the plain
    projection's."""
    rng = random.Random(seed)
    client = Client(f"memory://algo-projection-{seed}")
    ids = [node_uuid(i) for i in range(150)]
    nodes, edges = set(), {"R": {}, "S": {}}
    for phase in range(3):
        fresh = rng.sample(ids, 60)
        client.merge_nodes("P", [{"id": i} for i in fresh])
        nodes.update(fresh)
        for edge_type in ("R", "S"):
            batch = []
            for _ in range(400 if edge_type == "R" else 60):
                s, t = rng.choice(ids), rng.choice(ids + ids[:3] * 20)
                props = {}
                if rng.random() < 0.8:
                    props["weight"] = rng.choice(MIXED_WEIGHTS)(rng)
                if rng.random() < 0.3:
                    props["note"] = "x" * rng.randrange(5)
                batch.append({"src": s, "dst": t, **props})
                edges[edge_type][(s, t)] = {k: v for k, v in props.items() if v is not None}
            client.merge_edges(edge_type, batch)
            for s, t in rng.sample(sorted(edges[edge_type]), 30):
                client.tombstone_edge(edge_type, s, t)
                del edges[edge_type][(s, t)]
        for n in rng.sample(sorted(nodes), 10):
            client.tombstone_node("P", n)
            nodes.discard(n)
        client.commit()
        if phase < 2:
            client.flush()

    check_projection_answers(client, nodes, edges)
    # Every edge in the tables (read as partner lists without weights), then one type touched
    # again in the memtable (each type read its own way).
    client.flush()
    check_projection_answers(client, nodes, edges)
    batch = [(rng.choice(ids), rng.choice(ids)) for _ in range(20)]
    client.merge_edges("S", [{"src": s, "dst": t} for s, t in batch])
    for s, t in batch:
        edges["S"][(s, t)] = {}
    gone = rng.choice(sorted(edges["S"]))
    client.tombstone_edge("S", *gone)
    del edges["S"][gone]
    client.commit()
    check_projection_answers(client, nodes, edges)


def wcc_plain(order, lists):
    """Components numbered by their first member in projection order."""
    parent = {v: v for v in order}

    def root(v):
        while parent[v] != v:
            v = parent[v]
        return v

    for v in order:
        for b, _ in lists[v]:
            a, c = root(v), root(b)
            if a != c:
                parent[c] = a
    number = {}
    return {v: number.setdefault(root(v), len(number)) for v in order}


def check_projection_answers(client, nodes, edges):
    """Degrees, weak components, PageRank and the edge count equal the plain projection's."""
    # A relationship whose end is not a stored node (deleted, or never written) gives no row.
    joined = sum(1 for s, t in edges["R"] if s in nodes and t in nodes)
    assert rows_count(client, "MATCH ()-[r:R]->() RETURN count(r) AS c") == joined
    for direction, labels in (("natural", ""), ("reverse", ""), ("undirected", ""),
                              ("natural", "labels: ['P'], "), ("undirected", "labels: ['P'], ")):
        order, lists = projection_oracle(nodes, edges, direction, labelled=bool(labels))
        indegree = {v: 0 for v in order}
        for v in order:
            for b, _ in lists[v]:
                indegree[b] += 1
        got = rows(client, f"CALL algo.degree({{{labels}direction: '{direction}'}})")
        want = sorted(((v, indegree[v], len(lists[v])) for v in order),
                      key=lambda x: (-(x[1] + x[2]), uuid.UUID(x[0])))
        assert [(r["node_id"]["id"], r["in_degree"], r["out_degree"]) for r in got] == want

        # Component numbers follow the projection's node order, edge ends without a node
        # included.
        component = wcc_plain(order, lists)
        got = rows(client, f"CALL algo.wcc({{{labels}direction: '{direction}'}})")
        assert [(r["node_id"]["id"], r["component"]) for r in got] == sorted(
            component.items(), key=lambda x: (x[1], uuid.UUID(x[0])))

        got = rows(client, f"CALL algo.pagerank({{{labels}direction: '{direction}', "
                           f"tolerance: 1e-10}})")
        expected = pagerank_plain(order, lists, tolerance=1e-10)
        assert len(got) == len(order)
        for r in got:
            assert abs(r["score"] - expected[r["node_id"]["id"]]) < 1e-12


def rows_count(client, query):
    return client.cypher(query).rows()[0]["c"]


def label_propagation_oracle(order, edges, sweeps):
    """The sweep rule written plainly: keep a most frequent own label, else the smallest."""
    index = {n: i for i, n in enumerate(order)}
    sets = [set() for _ in order]
    for u, v in edges:
        if u != v:
            sets[index[u]].add(index[v])
            sets[index[v]].add(index[u])
    label = list(range(len(order)))
    for _ in range(sweeps):
        changed = False
        for u in range(len(order)):
            if not sets[u]:
                continue
            tally = {}
            for v in sets[u]:
                tally[label[v]] = tally.get(label[v], 0) + 1
            top = max(tally.values())
            if tally.get(label[u], 0) != top:
                label[u] = min(l for l, c in tally.items() if c == top)
                changed = True
        if not changed:
            break
    numbers = {}
    return {n: numbers.setdefault(label[i], len(numbers)) for i, n in enumerate(order)}


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_label_propagation_matches_plain_rule(seed):
    rng = random.Random(seed)
    client = Client(f"memory://algo-lpa-{seed}")
    ids = [node_uuid(i) for i in range(60)]
    client.merge_nodes("P", [{"id": i} for i in ids])
    edges = {(rng.choice(ids), rng.choice(ids)) for _ in range(90)}
    client.merge_edges("R", [{"src": u, "dst": v} for u, v in edges])
    client.commit()
    for sweeps in (0, 1, 10):
        result = rows(client, f"CALL algo.label_propagation({{max_iterations: {sweeps}}})")
        expected = label_propagation_oracle(sorted(ids, key=uuid.UUID), edges, sweeps)
        assert {r["node_id"]["id"]: r["community"] for r in result} == expected
        assert ([(r["community"], key(r)) for r in result]
                == sorted((r["community"], key(r)) for r in result))


@pytest.mark.parametrize("query,message", [
    ("CALL algo.degree({labels: ['Nope']})",
     "unknown label `Nope` in algo projection (known: P)"),
    ("CALL algo.degree({edge_types: ['Nope']})",
     "unknown edge type `Nope` in algo projection (known: R)"),
    # The name is checked before the projection is read.
    ("CALL algo.nosuch({labels: ['Nope']})",
     "unknown procedure `algo.nosuch` (supported: algo.wcc, algo.scc, algo.pagerank, "
     "algo.degree, algo.triangle_count, algo.label_propagation, algo.louvain, algo.betweenness, "
     "algo.shortest_path, algo.fastRP)"),
    ("CALL algo.louvain({max_levels: -1})",
     "algo.louvain `max_levels` must be a non-negative integer"),
])
def test_refusals(query, message):
    client, ids = hand_client("algo-refusals")
    client.merge_edges("R", [{"src": ids["a"], "dst": ids["b"]}])
    client.commit()
    with pytest.raises(ValueError) as info:
        client.cypher(query)
    assert str(info.value) == f"Cypher procedure error: {message}"


def test_empty_graph_gives_no_rows():
    client = Client("memory://algo-empty")
    for name in ("wcc", "scc", "pagerank", "degree", "triangle_count", "label_propagation"):
        result = client.cypher(f"CALL algo.{name}()")
        assert result.rows() == [], name


def test_deadline_stops_a_long_run(monkeypatch):
    client = Client("memory://algo-deadline")
    n = 3000
    ids = [node_uuid(i) for i in range(n)]
    client.merge_nodes("P", [{"id": i} for i in ids])
    rng = random.Random(3)
    client.merge_edges("R", [{"src": ids[rng.randrange(n)], "dst": ids[rng.randrange(n)]}
                             for _ in range(30000)])
    client.commit()
    monkeypatch.setenv("ZELKRA_QUERY_TIMEOUT_MS", "200")
    for query in ("CALL algo.pagerank({tolerance: 0, max_iterations: 1000000})",
                  "CALL pagerank({tolerance: 0, max_iterations: 1000000})"):
        started = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            client.cypher(query)
        assert str(info.value) == "Cypher execution error: query exceeded the configured timeout"
        assert time.monotonic() - started < 1.2
