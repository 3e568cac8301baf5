"""Random query shapes (tests/cypher_shape_grammar.py, the grammar of bench/cypher_shapes.py)
answer the same on every executor road as on the plain row executor.

Each graph is small and random (User and Post nodes, FOLLOWS and LIKES relationships, int,
float and text properties, some missing) and is left in one state: all in the memtable; all
flushed and reopened; two thirds flushed with the rest, property rewrites and deletes in the
memtable over it (nodes deleted with their relationships, relationships deleted alone, and nodes
deleted alone, which leaves their relationships dangling); or that, flushed and compacted. The
same writes go to a namespace with property indexes and one without.

Every shape runs on both namespaces under the row executor (whose count, column, counted
expansion and index roads take the shapes they recognise), the factorised executor
(ZELKRA_FACTORIZE=1) and the multiway join (ZELKRA_FACTORIZE=1, ZELKRA_WCOJ=1). Each answer must
equal the shape's plain form (Shape.render("plain"), which no road takes) run by the row executor
with the columnar pipeline off (ZELKRA_COLUMNAR=0) on the namespace without indexes: as a multiset, or in order where the shape orders its rows
totally. A separate check shows that the shapes reach the roads and that their plain forms do
not, and the pattern of every shape is counted by brute force over the written graph. The
shapes change with the grammar: a fault one of them finds gets a test of its own that keeps its
smallest query (an xfail(strict=True) naming the fault until it is mended), as the edge count
below had.
"""

import random
import uuid

import pytest

import cypher_shape_grammar as grammar
from road_answers import shape_answer
from zelkra import Client

ROADS = {
    "row": {},
    "factorized": {"ZELKRA_FACTORIZE": "1"},
    "multiway": {"ZELKRA_FACTORIZE": "1", "ZELKRA_WCOJ": "1"},
}
INDEXES = (
    "CREATE INDEX FOR (n:User) ON (n.city)",
    "CREATE INDEX FOR (n:User) ON (n.age)",
    "CREATE INDEX FOR (n:User) ON (n.name)",
    "CREATE INDEX FOR (n:Post) ON (n.lang)",
    "CREATE INDEX FOR (n:Post) ON (n.likes)",
)
# The road of the plain forms: the columnar pipeline takes any expression, so it is off.
PLAIN_ROAD = {"ZELKRA_COLUMNAR": "0"}
# (seed, state): the graphs
GRAPHS = [(11, "memtable"), (12, "flushed"), (13, "mixed"), (14, "compacted")]
SHAPES_PER_GRAPH = 40
SIZES = {"User": 60, "Post": 40, "degree": 5}


def node_key(i):
    return str(uuid.UUID(int=i))


class Graph:
    """The written graph, as Python dicts: the brute-force counts read it."""

    def __init__(self):
        self.nodes = {}  # id -> (label, properties)
        self.edges = {}  # (type, src id, dst id) -> properties

    def write_nodes(self, clients, rows):
        for label, props in rows:
            self.nodes[props["id"]] = (label, props)
            kept = {k: v for k, v in props.items() if v is not None}
            for c in clients:
                c.upsert_node(label, node_key(props["id"]), kept)

    def write_edges(self, clients, rows):
        for key, props in rows:
            self.edges[key] = props
            kind, src, dst = key
            for c in clients:
                c.upsert_edge(kind, node_key(src), node_key(dst), props)

    def delete_edge(self, clients, key):
        del self.edges[key]
        for c in clients:
            c.tombstone_edge(key[0], node_key(key[1]), node_key(key[2]))

    def delete_node(self, clients, i, detach):
        label, _ = self.nodes.pop(i)
        if detach:
            for key in [k for k in self.edges if i in (k[1], k[2])]:
                self.delete_edge(clients, key)
        for c in clients:
            c.tombstone_node(label, node_key(i))


def random_edges(rng, graph, count):
    users = [i for i, (label, _) in graph.nodes.items() if label == "User"]
    posts = [i for i, (label, _) in graph.nodes.items() if label == "Post"]
    hubs = users[:: max(1, len(users) // 6)]
    rows = []
    for _ in range(count):
        src = rng.choice(users)
        if rng.random() < 0.6:
            dst = rng.choice(hubs) if rng.random() < 0.3 else rng.choice(users)
            if dst == src:
                continue
            rows.append((("FOLLOWS", src, dst), {"since": 2000 + rng.randrange(25)}))
        else:
            rows.append((("LIKES", src, rng.choice(posts)), {"stars": 1 + rng.randrange(5)}))
    return rows


def build(seed, state, clients):
    """Writes one random graph to every client, leaves it in `state` and returns it."""
    rng = random.Random(seed)
    graph = Graph()
    users, posts = SIZES["User"], SIZES["Post"]
    # Users have ids 0 .. users - 1 and Posts the ids after them, as the grammar expects;
    # two thirds of each are written first.
    first_users, first_posts = users * 2 // 3, posts * 2 // 3
    graph.write_nodes(clients, [("User", grammar.user_row(i, rng)) for i in range(first_users)])
    graph.write_nodes(clients, [("Post", grammar.post_row(i, rng))
                                for i in range(users, users + first_posts)])
    graph.write_edges(clients, random_edges(rng, graph, 200))
    if state == "memtable":
        late = True
    else:
        for c in clients:
            c.flush()
        late = state != "flushed"
    graph.write_nodes(clients, [("User", grammar.user_row(i, rng))
                                for i in range(first_users, users)])
    graph.write_nodes(clients, [("Post", grammar.post_row(i, rng))
                                for i in range(users + first_posts, users + posts)])
    graph.write_edges(clients, random_edges(rng, graph, 120))
    if late:
        # rewrites and deletes over what is already written (flushed, but for "memtable")
        graph.write_nodes(clients, [
            (label, (grammar.user_row if label == "User" else grammar.post_row)(i, rng))
            for i, (label, _) in sorted(graph.nodes.items()) if i % 11 == 3])
        for key in sorted(graph.edges)[::17]:
            graph.delete_edge(clients, key)
        for i in sorted(graph.nodes)[5::23]:
            graph.delete_node(clients, i, detach=i % 2 == 0)
    for c in clients:
        c.commit()
        if state in ("flushed", "compacted"):
            c.flush()
        if state == "compacted":
            c.compact()
    return graph


@pytest.fixture(scope="module")
def graphs(tmp_path_factory):
    """(seed, state) -> (plain client, indexed client, graph, shapes), built on first use."""
    built = {}

    def get(seed, state):
        if (seed, state) not in built:
            root = tmp_path_factory.mktemp(f"shapes{seed}{state}")
            plain = Client(f"file://{root}?ns=plain")
            indexed = Client(f"file://{root}?ns=indexed")
            for statement in INDEXES:
                indexed.cypher(statement)
            graph = build(seed, state, [plain, indexed])
            if state == "flushed":
                del plain, indexed
                plain, indexed = (Client(f"file://{root}?ns=plain"),
                                  Client(f"file://{root}?ns=indexed"))
            built[(seed, state)] = (plain, indexed, graph,
                                    grammar.shapes(seed, SHAPES_PER_GRAPH, SIZES))
        return built[(seed, state)]

    return get


def answer(client, query, ordered, monkeypatch, env):
    return shape_answer(client, query, ordered, monkeypatch,
                        ("ZELKRA_FACTORIZE", "ZELKRA_WCOJ", "ZELKRA_COLUMNAR"), env)


@pytest.mark.parametrize("seed,state,index", [
    pytest.param(seed, state, index, id=f"{state}{seed}-{index}")
    for seed, state in GRAPHS for index in range(SHAPES_PER_GRAPH)])
def test_every_road_answers_as_the_plain_road(graphs, seed, state, index, monkeypatch):
    plain, indexed, _, shapes = graphs(seed, state)
    shape = shapes[index]
    want = answer(plain, shape.render("plain"), shape.ordered, monkeypatch, PLAIN_ROAD)
    assert not isinstance(want, str), f"{shape.render('plain')}\n{want}"
    differing = []
    query = shape.render("zelkra")
    for namespace, client in (("plain", plain), ("indexed", indexed)):
        for road, env in ROADS.items():
            got = answer(client, query, shape.ordered, monkeypatch, env)
            if isinstance(got, str) or not grammar.same_rows(got, want):
                differing.append(f"{namespace}/{road}: {str(got)[:300]}")
    assert not differing, f"{query}\nwant {str(want)[:300]}\n" + "\n".join(differing)


def pattern_only(clause):
    """The clause's MATCH without its WHERE, counted: `MATCH ... RETURN count(*) AS n`."""
    hops = [grammar.Hop(h.left, h.right, h.types, h.direction) for h in clause.hops]
    bare = grammar.Clause(False, clause.start, hops, clause.nodes)
    return grammar.render_clause(bare, "zelkra", 0) + " RETURN count(*) AS n"


def brute_count(clause, graph):
    """The matches of the clause's pattern (labels, types, directions; no relationship twice;
    a relationship whose far node is gone matches nothing), counted by walking every path."""
    out, into = {}, {}
    for key in graph.edges:
        out.setdefault(key[1], []).append((key, key[2]))
        into.setdefault(key[2], []).append((key, key[1]))

    def fits(node, i):
        return i in graph.nodes and (node.label is None or graph.nodes[i][0] == node.label)

    def walk(at, depth, used):
        if depth == len(clause.hops):
            return 1
        hop, far = clause.hops[depth], clause.nodes[depth + 1]
        steps = []
        if hop.direction in ("->", "-"):
            steps += out.get(at, [])
        if hop.direction in ("<-", "-"):
            steps += into.get(at, [])
        total = 0
        for key, nxt in steps:
            if hop.types and key[0] not in hop.types:
                continue
            if key in used or not fits(far, nxt):
                continue
            total += walk(nxt, depth + 1, used | {key})
        return total

    return sum(walk(i, 0, frozenset()) for i in graph.nodes if fits(clause.nodes[0], i))


@pytest.mark.parametrize("seed,state", GRAPHS, ids=[f"{s}{n}" for n, s in GRAPHS])
def test_pattern_counts_match_brute_force(graphs, seed, state, monkeypatch):
    plain, indexed, graph, shapes = graphs(seed, state)
    differing = []
    for shape in shapes:
        clause = shape.clauses[0]
        query = pattern_only(clause)
        want = brute_count(clause, graph)
        for road, env in ROADS.items():
            got = answer(indexed, query, False, monkeypatch, env)
            if got != [(want,)]:
                differing.append(f"{road}: {query}: {got} != {want}")
    assert not differing, "\n".join(differing)


def test_the_shapes_reach_the_roads(tmp_path, monkeypatch):
    """The row executor's roads take some of the shapes, and none takes a shape's plain form:
    the comparisons above are between distinct roads."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    build(12, "compacted", [client])
    del client
    events = ["LabelColumnScan.answer", "CountedExpansion.one_hop",
              "CountedExpansion.closing_hop", "CountedExpansion.top_n",
              "Expand.projected_targets.lookup", "Expand.projected_targets.scan",
              "ColumnFilteredScan.answer", "Expand.projected_targets.gather",
              "Columnar.answer"]
    shapes = grammar.shapes(12, 120, SIZES)
    steps = [("cypher", s.render("zelkra")) for s in shapes]
    plain_steps = [("cypher", s.render("plain")) for s in shapes]
    # A count over a WITH's rows goes to the pipeline, which counts its last hop, before the
    # counted expansion; the first pass leaves it to the counted expansion.
    assert sum(counts["Columnar.rows_answer"] for _, counts in probe.cypher_profile_events(
        uri, steps, ["Columnar.rows_answer"])) > 0
    monkeypatch.setenv("ZELKRA_COLUMNAR_ROWS_COUNTED", "0")
    taken = {name: 0 for name in events}
    for _, counts in probe.cypher_profile_events(uri, steps, events):
        for name in events:
            taken[name] += counts[name]
    assert taken["LabelColumnScan.answer"] > 0 and taken["CountedExpansion.one_hop"] > 0, taken
    assert taken["Expand.projected_targets.lookup"] > 0, taken
    assert taken["Expand.projected_targets.gather"] > 0, taken
    assert taken["Columnar.answer"] > 0, taken
    # The counted expansion over a filtered column scan, behind the pipeline that counts first.
    monkeypatch.setenv("ZELKRA_COLUMNAR", PLAIN_ROAD["ZELKRA_COLUMNAR"])
    assert sum(counts["ColumnFilteredScan.answer"]
               for _, counts in probe.cypher_profile_events(uri, steps, events)) > 0
    for (_, counts), (_, query) in zip(probe.cypher_profile_events(uri, plain_steps, events),
                                       plain_steps):
        assert not any(counts.values()), (query, counts)
    # Flushed twice, the node tables' key ranges overlap: the column scan merges them.
    overlapping = f"file://{tmp_path}?ns=overlapping"
    client = Client(overlapping)
    build(12, "flushed", [client])
    del client
    monkeypatch.delenv("ZELKRA_COLUMNAR")
    merged = sum(counts["LabelColumnScan.answer"]
                 for _, counts in probe.cypher_profile_events(overlapping, steps, events))
    assert merged > 0


def test_edge_type_count_leaves_out_dangling_relationships(tmp_path):
    """The relationship count answering `count(*)` over one hop gives no row, as the Expand
    does, to a relationship whose end node was deleted without it or never written, in the
    memtable and over flushed tables."""
    client = Client(f"file://{tmp_path}?ns=g")
    for i in range(1, 6):
        client.upsert_node("User", node_key(i), {"id": i})
    for src, dst in [(1, 2), (2, 3), (3, 1), (4, 5), (5, 5), (1, 9)]:  # 9 is never written
        client.upsert_edge("FOLLOWS", node_key(src), node_key(dst), {})
    client.upsert_edge("LIKES", node_key(4), node_key(1), {})
    client.commit()
    queries = [
        "MATCH (a)-[:FOLLOWS]->(b) RETURN count(*) AS n",
        "MATCH (a)<-[r:FOLLOWS]-(b) RETURN count(r) AS n",
        "MATCH (a)-[:FOLLOWS|LIKES]->(b) RETURN count(*) AS n",
    ]
    expanded = [q.replace("RETURN count(*)", "RETURN count(b)").replace("count(r)", "count(b)")
                for q in queries]

    def check(step, want):
        for query, plain in zip(queries, expanded):
            assert client.cypher(plain).rows() == [{"n": want[query]}], (step, plain)
            assert client.cypher(query).rows() == [{"n": want[query]}], (step, query)
            assert "EdgeTypeCount" in str(client.cypher("EXPLAIN " + query).rows())

    check("memtable", dict(zip(queries, [5, 5, 6])))
    client.flush()
    check("flushed", dict(zip(queries, [5, 5, 6])))
    client.tombstone_node("User", node_key(2))  # target of 1->2, source of 2->3
    client.commit()
    check("target and source deleted over tables", dict(zip(queries, [3, 3, 4])))
    client.tombstone_node("User", node_key(5))  # both ends of the self-loop 5->5
    client.commit()
    client.flush()
    check("flushed again", dict(zip(queries, [1, 1, 2])))
