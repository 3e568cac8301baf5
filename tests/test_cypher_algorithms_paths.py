"""Betweenness, shortest paths, Louvain and FastRP through Client.cypher: against networkx and
igraph on random graphs written half before a flush and half after (the projection merges
tables with the memtable), against plain-Python versions of the Louvain and FastRP rules, and
hand cases for parallel edges, ties, refusals and the timeout."""

import math
import random
import struct
import time
import uuid

import igraph as ig
import networkx as nx
import pytest

from zelkra import Client


def node_uuid(i):
    return str(uuid.UUID(int=(0x3C << 120) + i * 104729 + 7))


def write_graph(client, n, edges, edge_type="R", flush_half=True):
    """Nodes 0..n-1 with ids in ascending order of number; `edges` are (u, v) or (u, v, w)
    triples, w written as the "weight" property. Half of nodes and edges go in before a
    flush."""
    parts = [(range(n // 2), edges[:len(edges) // 2]), (range(n // 2, n), edges[len(edges) // 2:])]
    for k, (nodes, part) in enumerate(parts):
        client.merge_nodes("P", [{"id": node_uuid(i), "i": i} for i in nodes])
        rows = []
        for e in part:
            row = {"src": node_uuid(e[0]), "dst": node_uuid(e[1])}
            if len(e) > 2:
                row["weight"] = e[2]
            rows.append(row)
        if rows:
            client.merge_edges(edge_type, rows)
        client.commit()
        if k == 0 and flush_half:
            client.flush()


BACK = {}


def number(row):
    """The node number of a result row."""
    text = row["node_id"]["id"]
    if text not in BACK:
        BACK[text] = (uuid.UUID(text).int - (0x3C << 120) - 7) // 104729
    return BACK[text]


def rows(client, query, params=None):
    return client.cypher(query, params).rows()


def random_simple_digraph(rng, n, m):
    edges = set()
    while len(edges) < m:
        u, v = rng.randrange(n), rng.randrange(n)
        if u != v:
            edges.add((u, v))
    return sorted(edges)


# --- betweenness ----------------------------------------------------------------------------

@pytest.mark.parametrize("seed", [1, 2, 3])
def test_betweenness_matches_networkx(seed, tmp_path):
    rng = random.Random(seed)
    n = 80
    directed = random_simple_digraph(rng, n, 240)
    client = Client(f"file://{tmp_path}?ns=g")
    write_graph(client, n, directed)
    dg = nx.DiGraph()
    dg.add_nodes_from(range(n))
    dg.add_edges_from(directed)
    expected = nx.betweenness_centrality(dg, normalized=False)
    result = rows(client, "CALL algo.betweenness()")
    assert len(result) == n
    for row in result:
        assert row["score"] == pytest.approx(expected[number(row)], rel=1e-9, abs=1e-9)
    assert [(-r["score"], uuid.UUID(r["node_id"]["id"])) for r in result] == sorted(
        (-r["score"], uuid.UUID(r["node_id"]["id"])) for r in result)
    # Reverse: the scores of the reversed graph.
    expected = nx.betweenness_centrality(dg.reverse(), normalized=False)
    for row in rows(client, "CALL algo.betweenness({direction: 'reverse'})"):
        assert row["score"] == pytest.approx(expected[number(row)], rel=1e-9, abs=1e-9)


@pytest.mark.parametrize("seed", [4, 5])
def test_undirected_betweenness_is_halved(seed, tmp_path):
    # A simple undirected graph stored one way round per edge; networkx's unnormalised values
    # for undirected graphs count each pair once, as the halving does.
    rng = random.Random(seed)
    n = 70
    g = nx.gnm_random_graph(n, 160, seed=seed)
    edges = [(u, v) if rng.random() < 0.5 else (v, u) for u, v in g.edges()]
    client = Client(f"file://{tmp_path}?ns=g")
    write_graph(client, n, edges)
    expected = nx.betweenness_centrality(g, normalized=False)
    result = rows(client, "CALL algo.betweenness({direction: 'undirected'})")
    assert len(result) == n
    for row in result:
        assert row["score"] == pytest.approx(expected[number(row)], rel=1e-9, abs=1e-9)


def test_betweenness_counts_parallel_edges_as_paths():
    # a -> b under two types, a -> c, b -> d, c -> d: three shortest a-d paths, two via b.
    client = Client("memory://between-parallel")
    write_graph(client, 5, [(0, 1), (0, 2), (1, 3), (2, 3)], flush_half=False)
    client.merge_edges("S", [{"src": node_uuid(0), "dst": node_uuid(1)}])
    # A self-loop lies on no shortest path.
    client.merge_edges("S", [{"src": node_uuid(3), "dst": node_uuid(3)}])
    client.commit()
    cases = [
        ("CALL algo.betweenness()", {1: 2 / 3, 2: 1 / 3}),
        ("CALL algo.betweenness({edge_types: ['R']})", {1: 0.5, 2: 0.5}),
        ("CALL algo.betweenness({edge_types: ['R', 'S', 'R']})", {1: 0.6, 2: 0.4}),
    ]
    for query, inner in cases:
        result = rows(client, query)
        got = {number(r): r["score"] for r in result}
        assert got == pytest.approx({0: 0.0, 1: inner[1], 2: inner[2], 3: 0.0, 4: 0.0}), query
        # Ties (a, d and the isolated node) in id order.
        assert [number(r) for r in result] == [1, 2, 0, 3, 4], query


# --- shortest paths -------------------------------------------------------------------------

def shortest_path_hop_range(graph, source, dist, weight):
    """Per reached node, the least and most hops over its shortest paths from `source`."""
    tight = {}
    for u, v, data in graph.edges(data=True):
        w = data.get(weight, 1) if weight else 1
        for x, y in ((u, v), (v, u)) if not graph.is_directed() else ((u, v),):
            if x in dist and y in dist and dist[x] + w == dist[y]:
                tight.setdefault(y, []).append(x)
    low, high = {source: 0}, {source: 0}
    for v in sorted(dist, key=dist.get):
        if v == source:
            continue
        low[v] = min(low[u] + 1 for u in tight[v])
        high[v] = max(high[u] + 1 for u in tight[v])
    return low, high


@pytest.fixture(scope="module", params=["integers", "reals"])
def weighted_graph(request, tmp_path_factory):
    rng = random.Random(9)
    n = 150
    # Small integer weights make ties (several shortest paths) common; real weights make them
    # rare and sum differently rounded paths.
    if request.param == "integers":
        weight = lambda: rng.choice([1, 2, 3])
    else:
        weight = lambda: rng.uniform(0.1, 3.0)
    edges = [(u, v, weight()) for u, v in random_simple_digraph(rng, n, 450)]
    client = Client(f"file://{tmp_path_factory.mktemp('paths')}?ns=g")
    write_graph(client, n, edges)
    return client, n, edges


@pytest.mark.parametrize("direction", ["natural", "reverse", "undirected"])
def test_distances_match_networkx_and_igraph(weighted_graph, direction):
    client, n, edges = weighted_graph
    mg = nx.MultiDiGraph()
    mg.add_nodes_from(range(n))
    for u, v, w in edges:
        if direction == "reverse":
            u, v = v, u
        mg.add_edge(u, v, weight=w)
    if direction == "undirected":
        mg = nx.MultiGraph(mg)
    ig_graph = ig.Graph(n=n, edges=[(u, v) for u, v, _ in edges],
                        directed=direction != "undirected", edge_attrs={"weight": [w for *_, w in edges]})
    mode = "in" if direction == "reverse" else "out"
    for source in (0, 17, 42, 99):
        for weighted in (False, True):
            result = rows(client, "CALL algo.shortest_path({source: $s, weighted: $w, "
                                  "direction: $d})",
                          {"s": node_uuid(source), "w": weighted, "d": direction})
            if weighted:
                expected = nx.single_source_dijkstra_path_length(mg, source)
                peer = ig_graph.distances(source=[source], weights="weight", mode=mode)[0]
            else:
                expected = nx.single_source_shortest_path_length(mg, source)
                peer = ig_graph.distances(source=[source], mode=mode)[0]
            got = {number(r): r["distance"] for r in result}
            assert got == {v: float(d) for v, d in expected.items()}
            assert got == {v: float(d) for v, d in enumerate(peer) if d != math.inf}
            # Hops: those of the unique shortest path, else of one of the shortest paths.
            low, high = shortest_path_hop_range(mg, source, expected, "weight" if weighted else None)
            for r in result:
                assert low[number(r)] <= r["hops"] <= high[number(r)]
                if not weighted:
                    assert r["hops"] == r["distance"]
            assert [(r["distance"], uuid.UUID(r["node_id"]["id"])) for r in result] == sorted(
                (r["distance"], uuid.UUID(r["node_id"]["id"])) for r in result)
            assert result[0]["node_id"]["id"] == node_uuid(source)
            assert (result[0]["distance"], result[0]["hops"]) == (0.0, 0)


def test_shortest_path_hand_cases():
    client = Client("memory://paths-hand")
    # a -> b (1.0), a -> c (0.5), c -> b (0.25), b -> d (2, an Integer), e isolated.
    write_graph(client, 5, [(0, 1, 1.0), (0, 2, 0.5), (2, 1, 0.25), (1, 3, 2)], flush_half=False)
    a = node_uuid(0)
    got = [(number(r), r["distance"], r["hops"]) for r in
           rows(client, "CALL algo.shortest_path({source: $s, weighted: true})", {"s": a})]
    assert got == [(0, 0.0, 0), (2, 0.5, 1), (1, 0.75, 2), (3, 2.75, 3)]
    got = [(number(r), r["distance"], r["hops"]) for r in
           rows(client, "CALL algo.shortest_path({source: $s})", {"s": a})]
    assert got == [(0, 0.0, 0), (1, 1.0, 1), (2, 1.0, 1), (3, 2.0, 2)]
    # A source without out-edges, the reverse direction, a source that is no node at all.
    for options, expected in [
        ({"source": node_uuid(4)}, [(4, 0.0, 0)]),
        ({"source": node_uuid(0), "direction": "reverse"}, [(0, 0.0, 0)]),
        ({"source": node_uuid(3), "direction": "REVERSE"},
         [(3, 0.0, 0), (1, 1.0, 1), (0, 2.0, 2), (2, 2.0, 2)]),
        ({"source": node_uuid(77)}, []),
    ]:
        result = rows(client, "CALL algo.shortest_path($o)", {"o": options})
        assert [(number(r), r["distance"], r["hops"]) for r in result] == expected
    # A negative weight refuses weighted runs only.
    client.merge_edges("N", [{"src": node_uuid(3), "dst": node_uuid(4), "weight": -0.5}])
    client.commit()
    with pytest.raises(ValueError) as info:
        client.cypher("CALL algo.shortest_path({source: $s, weighted: true})", {"s": a})
    assert str(info.value) == ("Cypher procedure error: algo.shortest_path with weighted:true does "
                               "not support negative edge weights")
    result = rows(client, "CALL algo.shortest_path({source: $s})", {"s": a})
    assert [(number(r), r["hops"]) for r in result] == [(0, 0), (1, 1), (2, 1), (3, 2), (4, 3)]
    # Without the negative type the weighted run goes on.
    result = rows(client, "CALL algo.shortest_path({source: $s, weighted: true, "
                          "edge_types: ['R']})", {"s": a})
    assert [number(r) for r in result] == [0, 2, 1, 3]


# --- Louvain ---------------------------------------------------------------------------------

EPSILON = 2.220446049250313e-16


def louvain_oracle(n, entries, max_levels=10, max_iterations=10, tolerance=0.0001):
    """The level rules written plainly over dictionaries: nodes 0..n-1 in node-list order,
    `entries` the projection's (u, v, w) entries."""
    lists = [[] for _ in range(n)]
    self_loop = [0.0] * n
    m = 0.0
    for u, v, w in entries:
        m += w
        if u == v:
            self_loop[u] += w
        else:
            lists[u].append((v, w))
            lists[v].append((u, w))
    if n == 0 or not m > 0:
        return list(range(n))
    membership = list(range(n))
    previous = -math.inf
    level = 0
    while True:
        level += 1
        size = len(lists)
        strength = [sum(w for _, w in lists[i]) + 2 * self_loop[i] for i in range(size)]
        community = list(range(size))
        total = strength[:]
        moved_level = False
        for sweep in range(1, max(max_iterations, 1) + 1):
            moved = False
            for i in range(size):
                own = community[i]
                tally = {}
                for j, w in lists[i]:
                    tally[community[j]] = tally.get(community[j], 0.0) + w
                k = strength[i]
                total[own] -= k
                best = own
                if tally:
                    best_gain = tally.get(own, 0.0) - total[own] * k / (2 * m)
                    for c in sorted(tally):
                        if c == own:
                            continue
                        gain = tally[c] - total[c] * k / (2 * m)
                        if gain > best_gain + EPSILON:
                            best, best_gain = c, gain
                total[best] += k
                if best != own:
                    community[i] = best
                    moved = moved_level = True
            if not moved:
                break
        renumber = {}
        for i in range(size):
            renumber.setdefault(community[i], len(renumber))
        community = [renumber[c] for c in community]
        count = len(renumber)
        membership = [community[x] for x in membership]
        inner = [0.0] * count
        tot = [0.0] * count
        for i in range(size):
            c = community[i]
            inner[c] += self_loop[i]
            for j, w in lists[i]:
                if community[j] == c:
                    inner[c] += 0.5 * w
            tot[c] += strength[i]
        q = sum(inner[c] / m - (tot[c] / (2 * m)) ** 2 for c in range(count))
        if not moved_level or count == size:
            break
        if tolerance > q - previous:
            break
        previous = q
        links = [{} for _ in range(count)]
        for i in range(size):
            for j, w in lists[i]:
                if community[j] != community[i]:
                    d = links[community[i]]
                    d[community[j]] = d.get(community[j], 0.0) + w
        lists = [sorted(d.items()) for d in links]
        self_loop = inner
        if level >= max(max_levels, 1):
            break
    numbers = {}
    return [numbers.setdefault(c, len(numbers)) for c in membership]


def test_two_cliques_become_two_communities():
    # Two 5-cliques joined by one edge; the clique of node 0 (the smallest id) is community 0,
    # though its members are written after the other clique's.
    a, b = [1, 3, 5, 7, 0], [2, 4, 6, 8, 9]
    edges = [(x, y) for clique in (b, a) for i, x in enumerate(clique) for y in clique[i + 1:]]
    edges.append((7, 9))
    client = Client("memory://louvain-cliques")
    write_graph(client, 10, edges, flush_half=False)
    result = rows(client, "CALL algo.louvain()")
    assert [(number(r), r["community"]) for r in result] == (
        [(x, 0) for x in sorted(a)] + [(x, 1) for x in sorted(b)])
    assert louvain_oracle(10, [(u, v, 1.0) for u, v in edges]) == [
        r["community"] for r in sorted(result, key=number)]


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_louvain_follows_the_level_rules(seed):
    # Small integer weights, some negative: every sum is exact, so the plain rules give the
    # very same partition whatever order the entries come in.
    rng = random.Random(seed)
    n = 60
    edges = [(u, v, rng.choice([-1, 1, 2, 3, 3])) for u, v in random_simple_digraph(rng, n, 150)]
    edges += [(u, u, 2) for u in rng.sample(range(n), 5)]
    client = Client(f"memory://louvain-rules-{seed}")
    write_graph(client, n, edges, flush_half=False)
    for options in ({}, {"max_levels": 1}, {"max_iterations": 0}, {"tolerance": 0.05},
                    {"max_levels": 0, "max_iterations": 1}):
        result = rows(client, "CALL algo.louvain($o)", {"o": options})
        expected = louvain_oracle(n, [(u, v, float(w)) for u, v, w in edges], **options)
        assert [r["community"] for r in sorted(result, key=number)] == expected, options
        assert [(r["community"], uuid.UUID(r["node_id"]["id"])) for r in result] == sorted(
            (r["community"], uuid.UUID(r["node_id"]["id"])) for r in result)


@pytest.mark.parametrize("seed", [7, 8])
def test_louvain_modularity_near_networkx(seed, tmp_path):
    g = nx.planted_partition_graph(8, 25, 0.3, 0.02, seed=seed)
    client = Client(f"file://{tmp_path}?ns=g")
    write_graph(client, g.number_of_nodes(), sorted(g.edges()))
    groups = {}
    for r in rows(client, "CALL algo.louvain({direction: 'undirected'})"):
        groups.setdefault(r["community"], set()).add(number(r))
    ours = nx.community.modularity(g, groups.values())
    best = max(nx.community.modularity(g, nx.community.louvain_communities(g, seed=s))
               for s in range(5))
    assert ours >= best * 0.99
    # The natural projection ignores direction too.
    groups = {}
    for r in rows(client, "CALL algo.louvain()"):
        groups.setdefault(r["community"], set()).add(number(r))
    assert nx.community.modularity(g, groups.values()) >= best * 0.99


# --- FastRP ----------------------------------------------------------------------------------

def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


MASK = (1 << 64) - 1
PHI = 0x9E3779B97F4A7C15


def mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def normalised(v):
    total = 0.0
    for x in v:
        total = f32(total + f32(x * x))
    if total > 0:
        root = f32(math.sqrt(total))
        return [f32(x / root) for x in v]
    return v


def fast_rp_oracle(n, entries, weights, dimension, seed, strength):
    """FastRP by its rules in plain Python, single precision by rounding after every step."""
    lists = [[] for _ in range(n)]
    for u, v in entries:
        lists[u].append(v)
        lists[v].append(u)
    degree = [float(len(x)) for x in lists]
    current = []
    for node in range(n):
        g = mix((((node * PHI) & MASK) ^ seed) + PHI & MASK)
        vector = []
        for k in range(dimension):
            u = (mix((g + PHI + k) & MASK) >> 11) * 2.0 ** -53
            vector.append(f32(math.sqrt(3)) if u < 1 / 6 else -f32(math.sqrt(3)) if u < 1 / 3 else 0.0)
        current.append(normalised(vector))
    acc = [[0.0] * dimension for _ in range(n)]

    def add(w):
        if w != 0:
            for node in range(n):
                acc[node] = [f32(a + f32(w * x)) for a, x in zip(acc[node], current[node])]

    add(f32(weights[0]))
    for w in weights[1:]:
        nxt = []
        for node in range(n):
            vector = [0.0] * dimension
            for j in lists[node]:
                factor = f32(max(degree[j], 1.0) ** float(f32(strength)) / max(degree[node], 1.0))
                vector = [f32(a + f32(x * factor)) for a, x in zip(vector, current[j])]
            nxt.append(normalised(vector))
        current = nxt
        add(f32(w))
    return acc


@pytest.fixture(scope="module")
def small_graph():
    rng = random.Random(21)
    n = 24
    edges = random_simple_digraph(rng, n, 40) + [(3, 3)]
    client = Client("memory://fastrp")
    write_graph(client, n, edges, flush_half=False)
    return client, n, edges


@pytest.mark.parametrize("options,weights", [
    ({"dimension": 16}, [0.0, 1.0, 1.0, 1.0]),
    ({"dimension": 8, "iterations": 2, "seed": 7}, [0.0, 1.0, 1.0]),
    ({"dimension": 12, "iteration_weights": [0.5, 2, -1.0], "normalization_strength": 0.5},
     [0.5, 2.0, -1.0]),
    ({"dimension": 5, "iteration_weights": [1.5], "seed": 0}, [1.5]),
    ({"dimension": 9, "normalization_strength": -1, "seed": 2 ** 62 + 5}, [0.0, 1.0, 1.0, 1.0]),
])
def test_fast_rp_equals_plain_rules(small_graph, options, weights):
    client, n, edges = small_graph
    result = rows(client, "CALL algo.fastRP($o)", {"o": options})
    expected = fast_rp_oracle(n, edges, weights, options["dimension"], options.get("seed", 42),
                              options.get("normalization_strength", 0.0))
    assert [number(r) for r in result] == list(range(n))
    for r in result:
        assert r["embedding"] == pytest.approx(expected[number(r)], abs=1e-6)
    # The same seed gives the very same embeddings on another run.
    again = rows(client, "CALL algo.fastRP($o)", {"o": options})
    assert [r["embedding"] for r in again] == [r["embedding"] for r in result]


def test_fast_rp_seed_and_isolated_nodes():
    n = 12
    client = Client("memory://fastrp-seeds")
    write_graph(client, n, [(i, (i + 1) % n) for i in range(n)], flush_half=False)
    client.merge_nodes("Q", [{"id": node_uuid(500)}])
    client.commit()
    one = {number(r): r["embedding"] for r in rows(client, "CALL fast_rp({dimension: 32})")}
    other = {number(r): r["embedding"] for r in rows(client, "CALL fastrp({dimension: 32, seed: 1})")}
    assert one[500] == [0.0] * 32 and other[500] == [0.0] * 32
    assert all(one[i] != other[i] for i in range(n))
    assert all(len(v) == 32 for v in one.values())


# --- shared: refusals, empty graphs, the timeout ---------------------------------------------

@pytest.mark.parametrize("query,message", [
    ("CALL algo.fastRP({dimension: 4097})", "algo.fastRP `dimension` must be at most 4096"),
    ("CALL algo.fastRP({dimension: 0})", "algo.fastRP `dimension` must be >= 1"),
    ("CALL algo.shortest_path({source: 'nope'})",
     "algo.shortest_path `source` is not a valid node id: nope"),
    ("CALL algo.shortest_path({})", "algo.shortest_path requires a `source` (node-id string or node)"),
    ("CALL algo.louvain({max_levels: 2.0})",
     "algo.louvain `max_levels` must be a non-negative integer"),
    ("CALL algo.betweenness({weighted: true})",
     "algo.betweenness does not recognise the option `weighted`; allowed options: labels, "
     "edge_types, direction"),
])
def test_refusals(query, message):
    client = Client("memory://paths-refusals")
    write_graph(client, 3, [(0, 1), (1, 2)], flush_half=False)
    with pytest.raises(ValueError) as info:
        client.cypher(query)
    assert str(info.value) == f"Cypher procedure error: {message}"


def test_empty_graph_gives_no_rows():
    client = Client("memory://paths-empty")
    for query in ("CALL algo.betweenness()", "CALL algo.louvain()", "CALL algo.fastRP()",
                  f"CALL algo.shortest_path({{source: '{node_uuid(1)}', weighted: true}})"):
        assert client.cypher(query).rows() == [], query


def test_deadline_stops_long_runs(monkeypatch):
    client = Client("memory://paths-deadline")
    n = 4000
    rng = random.Random(5)
    write_graph(client, n, [(rng.randrange(n), rng.randrange(n)) for _ in range(40000)],
                flush_half=False)
    monkeypatch.setenv("ZELKRA_QUERY_TIMEOUT_MS", "300")
    for query in ("CALL algo.betweenness()",
                  "CALL algo.fastRP({dimension: 4096, iterations: 1000})"):
        started = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            client.cypher(query)
        assert str(info.value) == "Cypher execution error: query exceeded the configured timeout"
        assert time.monotonic() - started < 2.0, query
