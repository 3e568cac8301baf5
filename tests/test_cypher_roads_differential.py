"""Every executor road gives the rows of the plain row executor. Small random graphs (nodes of
labels A, B and both, R and S relationships, some properties missing), part flushed and part
in the memtable over it (new nodes and edges, updates and deletes of flushed ones), are written
to a namespace with indexes and a unique constraint and to one with none. Each query of the
table runs under the factorised executor (ZELKRA_FACTORIZE=1) and the multiway join
(ZELKRA_FACTORIZE=1, ZELKRA_WCOJ=1) in both namespaces; the rows must equal those of the row
executor over the namespace without indexes (as multisets, or in order where the query
orders them totally)."""

import random

import pytest

from zelkra import Client

ROADS = {
    "row": {},
    "factorized": {"ZELKRA_FACTORIZE": "1"},
    "multiway": {"ZELKRA_FACTORIZE": "1", "ZELKRA_WCOJ": "1"},
}
INDEXES = (
    "CREATE CONSTRAINT FOR (n:A) REQUIRE n.i IS UNIQUE",
    "CREATE INDEX FOR (n:A) ON (n.k)",
    "CREATE INDEX FOR (n:B) ON (n.s)",
    "CREATE INDEX FOR (n:B) ON (n.i)",
)
SEEDS = (3, 71)

# (name, query, ordered): `ordered` where ORDER BY fixes the order of every row.
QUERIES = [
    ("scan", "MATCH (n:A) RETURN n.i AS i, n.k AS k, n.s AS s", False),
    ("scan of both labels", "MATCH (n:A:B) RETURN n.i AS i", False),
    ("scan of every node", "MATCH (n) RETURN n.i AS i, labels(n) AS l", False),
    ("range filter", "MATCH (n:A) WHERE n.k >= 2 AND n.k < 6 AND n.f >= 0.5 RETURN n.i AS i",
     False),
    ("equality filter", "MATCH (n:A) WHERE n.k = $k RETURN n.i AS i, n.f AS f", False),
    ("pattern map", "MATCH (n:B {s: $s}) RETURN n.i AS i", False),
    ("null filter", "MATCH (n:A) WHERE n.k IS NULL RETURN n.i AS i", False),
    ("OR and NOT", "MATCH (n:B) WHERE n.s = 'x' OR NOT n.k > 3 RETURN n.i AS i", False),
    ("group by", "MATCH (n:A) RETURN n.s AS s, count(*) AS c, avg(n.f) AS f, sum(n.k) AS k, "
     "min(n.k) AS lo, max(n.f) AS hi, count(DISTINCT n.k) AS kinds", False),
    ("global aggregates", "MATCH (n:B) RETURN count(*) AS c, count(n.k) AS ck, avg(n.k) AS k, "
     "collect(DISTINCT n.s) IS NULL AS none", False),
    ("label count", "MATCH (n:A) RETURN count(*) AS c", False),
    ("node count", "MATCH (n) RETURN count(n) AS c", False),
    ("relationship count", "MATCH ()-[r:R]->() RETURN count(r) AS c", False),
    ("expansion count", "MATCH (a:A)-[:R]->(b) RETURN count(*) AS c", False),
    ("filtered count", "MATCH (n:A) WHERE n.f < 0.3 RETURN count(*) AS c", False),
    ("top by float", "MATCH (n:A) RETURN n.i AS i, n.f AS f ORDER BY n.f DESC, n.i LIMIT 7",
     True),
    ("top with skip", "MATCH (n) WHERE n.k IS NOT NULL RETURN n.i AS i "
     "ORDER BY n.k, n.i DESC SKIP 3 LIMIT 9", True),
    ("one hop", "MATCH (a:A)-[r:R]->(b) RETURN a.i AS a, b.i AS b, r.w AS w", False),
    ("one hop in", "MATCH (a:B)<-[r:S]-(b) RETURN a.i AS a, b.i AS b", False),
    ("one hop undirected", "MATCH (a:A)-[:R]-(b:B) RETURN a.i AS a, b.i AS b", False),
    ("one hop filtered both ends", "MATCH (a:A)-[r:R]->(b:B) WHERE a.k > b.k AND r.w < 5 "
     "RETURN a.i AS a, b.i AS b", False),
    ("two hops", "MATCH (a:A)-[:R]->(b)-[:S]->(c) RETURN a.i AS a, c.i AS c", False),
    ("two hops, one start", "MATCH (a:A {i: $start})-[:R]->()-[:R]->(c) RETURN c.i AS c", False),
    ("three hops count", "MATCH (a)-[:R]->(b)-[:R]->(c)-[:R]->(d) RETURN count(*) AS c", False),
    ("three hops mixed", "MATCH (a:A)-[:R]->(b)<-[:S]-(c)-[:R]->(d:B) "
     "RETURN a.i AS a, d.i AS d", False),
    ("var length", "MATCH (a:A {i: $start})-[:R*1..3]->(b) RETURN b.i AS b", False),
    ("var length count", "MATCH (a:A)-[:R*2..2]->(b) WHERE a.k = 1 RETURN count(*) AS c", False),
    ("var length distinct", "MATCH (a:B)-[:R|S*1..2]-(b) WHERE a.k = 2 "
     "RETURN DISTINCT a.i AS a, b.i AS b", False),
    ("shortest path", "MATCH (a:A {i: $start}), (b:B) WHERE b.k = 1 "
     "MATCH p = shortestPath((a)-[:R*..6]->(b)) RETURN b.i AS b, length(p) AS n", False),
    ("optional match", "MATCH (a:A) OPTIONAL MATCH (a)-[:S]->(b:B) RETURN a.i AS a, b.i AS b",
     False),
    ("optional match correlated", "MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b) WHERE b.k > a.k "
     "RETURN a.i AS a, count(b) AS c", False),
    ("optional match two hops", "MATCH (a:B) OPTIONAL MATCH (a)-[:R]->(b)-[:R]->(c:A) "
     "RETURN a.i AS a, c.i AS c", False),
    ("unwind lookups", "UNWIND $ids AS x MATCH (n:A {i: x}) RETURN x, n.k AS k", False),
    ("unwind lookups of B", "UNWIND $ids AS x MATCH (n:B) WHERE n.i = x RETURN x, n.s AS s",
     False),
    ("IN lookups", "MATCH (n:A) WHERE n.i IN $ids RETURN n.i AS i", False),
    ("unwind two hops", "UNWIND $ids AS x MATCH (a:A {i: x})-[:R]->()-[:R]->(c) "
     "RETURN count(*) AS c, count(DISTINCT c) AS d", False),
    ("unwind expand", "UNWIND $ids AS x MATCH (a:A {i: x})-[r:R|S]->(b) "
     "RETURN x, type(r) AS t, b.i AS b", False),
    ("triangles", "MATCH (a)-[:R]->(b)-[:R]->(c)-[:R]->(a) RETURN a.i AS a, b.i AS b, c.i AS c",
     False),
    ("triangles undirected count", "MATCH (a)-[:R]-(b)-[:R]-(c)-[:R]-(a) RETURN count(*) AS c",
     False),
    ("triangles on labels", "MATCH (a:A)-[:R]->(b:A)-[:S]->(c)-[:R]->(a) "
     "RETURN count(*) AS c", False),
    ("labelled triangles", "MATCH (a:A)-[:R]->(b:B)-[:R]->(c:A)-[:S]->(a) "
     "RETURN a.i AS a, b.i AS b, c.i AS c", False),
    ("labelled triangles count", "MATCH (a:A)-[:R]->(b:A)-[:R]->(c:A)-[:R]->(a) "
     "RETURN count(*) AS c", False),
    ("in-degree top", "MATCH (p)<-[:R]-() RETURN p.i AS i, count(*) AS d "
     "ORDER BY d DESC, i LIMIT 5", True),
    ("aggregate then match", "MATCH (a:A)-[:R]->(b) WITH b, count(*) AS d WHERE d > 1 "
     "MATCH (b)-[:S]->(c) RETURN b.i AS b, d, c.i AS c", False),
    ("cross product", "MATCH (a:A), (b:B) WHERE a.k = b.k AND a.i < b.i "
     "RETURN a.i AS a, b.i AS b", False),
    ("two hops undirected", "MATCH (a:A)-[:R]-(b)-[:R]-(c) WHERE a.k = 2 "
     "RETURN a.i AS a, c.i AS c", False),
    ("two-cycle named", "MATCH (a:A)-[r:R]->(b:A)-[:R]->(a) RETURN a.i AS a, r.w AS w", False),
    ("var length on a property", "MATCH p = (a:A)-[:R*1..3]->(b) "
     "WHERE all(r IN relationships(p) WHERE r.w < 4) RETURN a.i AS a, b.i AS b",
     False),
    ("with distinct then expand", "MATCH (a:A)-[:R]->(b) WITH DISTINCT b MATCH (b)-[:R]->(c:B) "
     "RETURN b.i AS b, c.i AS c", False),
    ("order by an aggregate", "MATCH (a)-[:S]->(b) RETURN a.i AS a, count(b) AS c "
     "ORDER BY c DESC, a LIMIT 6", True),
    ("unwind maps", "UNWIND $ids AS x WITH {u: x} AS r MATCH (n:A {i: r.u})-[:S]->(m) "
     "RETURN r.u AS u, m.i AS m", False),
    ("exists", "MATCH (a:A) WHERE EXISTS { MATCH (a)-[:S]->(:B) } RETURN a.i AS a", False),
    ("not exists", "MATCH (a:B) WHERE NOT EXISTS { (a)-[:R]->() } RETURN a.i AS a", False),
]


def value_key(value):
    if isinstance(value, float):
        return float(f"{value:.9g}")
    if isinstance(value, list):
        return tuple(sorted((value_key(v) for v in value), key=repr))
    if isinstance(value, dict):
        return tuple(sorted((k, value_key(v)) for k, v in value.items()))
    return value


def node_rows(rng, first, count):
    rows = []
    for i in range(first, first + count):
        labels = rng.choice(["A", "A", "B", "A:B"])
        row = {"i": i, "f": round(rng.random(), 3), "s": rng.choice(["x", "y", "z", "w"])}
        if rng.random() < 0.85:
            row["k"] = rng.randrange(8)
        rows.append((labels, row))
    return rows


def edge_rows(rng, nodes, count):
    """(type, start label, end label) -> [{a, b, w}]: every pair drawn once per type."""
    label_of = {row["i"]: labels.split(":")[0] for labels, row in nodes}
    ids = sorted(label_of)
    hubs = ids[:: max(1, len(ids) // 8)]
    seen = set()
    groups = {}
    for _ in range(count):
        a = rng.choice(ids)
        b = rng.choice(hubs) if rng.random() < 0.3 else rng.choice(ids)
        kind = rng.choice(["R", "R", "S"])
        if (kind, a, b) in seen:
            continue
        seen.add((kind, a, b))
        groups.setdefault((kind, label_of[a], label_of[b]), []).append(
            {"a": a, "b": b, "w": rng.randrange(10)})
    return groups


def write(client, nodes, edges):
    by_labels = {}
    for labels, row in nodes:
        by_labels.setdefault(labels, []).append(row)
    for labels, rows in sorted(by_labels.items()):
        client.cypher(f"UNWIND $rows AS r CREATE (n:{labels}) SET n = r", {"rows": rows})
    for (kind, start, end), rows in sorted(edges.items()):
        client.cypher(f"UNWIND $rows AS r MATCH (a:{start} {{i: r.a}}), (b:{end} {{i: r.b}}) "
                      f"CREATE (a)-[:{kind} {{w: r.w}}]->(b)", {"rows": rows})


def build(client, seed):
    """Two thirds of the graph flushed; then, in the memtable, the last third, more edges over
    all the nodes, property updates and deletes of flushed nodes and edges."""
    rng = random.Random(seed)
    old = node_rows(rng, 0, 200)
    write(client, old, edge_rows(rng, old, 500))
    client.flush()
    new = node_rows(rng, 200, 100)
    write(client, new, edge_rows(rng, old + new, 300))
    client.cypher("MATCH (n:A) WHERE n.i % 13 = 0 SET n.k = (n.k + 3) % 8, n.f = n.f / 2")
    client.cypher("MATCH (n:B) WHERE n.i % 17 = 5 REMOVE n.k")
    client.cypher("MATCH (n) WHERE n.i % 29 = 1 DETACH DELETE n")
    client.cypher("MATCH ()-[r:R]->() WHERE r.w = 9 DELETE r")


@pytest.fixture(scope="module", params=SEEDS)
def graphs(request, tmp_path_factory):
    root = tmp_path_factory.mktemp(f"roads{request.param}")
    plain = Client(f"file://{root}?ns=plain")
    indexed = Client(f"file://{root}?ns=indexed")
    for statement in INDEXES:
        indexed.cypher(statement)
    for client in (plain, indexed):
        build(client, request.param)
    rng = random.Random(request.param + 1)
    ids = [r["i"] for r in plain.cypher("MATCH (n) RETURN n.i AS i").rows()]
    a_ids = [r["i"] for r in plain.cypher("MATCH (n:A) RETURN n.i AS i").rows()]
    params = {"k": 3, "s": "y", "start": rng.choice(a_ids),
              "ids": rng.sample(ids, 40) + [-1, 1000, 7.0]}
    return {"plain": plain, "indexed": indexed}, params


def rows_of(client, query, params, ordered, monkeypatch, env):
    for name in ("ZELKRA_FACTORIZE", "ZELKRA_WCOJ"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    try:
        rows = [tuple(value_key(v) for v in row.values())
                for row in client.cypher(query, params).rows()]
    except Exception as error:  # noqa: BLE001 (a failing road is reported as its answer)
        return f"{type(error).__name__}: {error}"
    return rows if ordered else sorted(rows, key=repr)


@pytest.mark.parametrize("name,query,ordered", QUERIES, ids=[q[0] for q in QUERIES])
def test_every_road_gives_the_row_executors_rows(graphs, name, query, ordered, monkeypatch):
    clients, params = graphs
    want = rows_of(clients["plain"], query, params, ordered, monkeypatch, {})
    assert not isinstance(want, str), want
    differing = []
    for namespace, client in clients.items():
        for road, env in ROADS.items():
            if (namespace, road) == ("plain", "row"):
                continue
            got = rows_of(client, query, params, ordered, monkeypatch, env)
            if got != want:
                differing.append(f"{namespace}/{road}: {str(got)[:400]}")
    assert not differing, f"want {str(want)[:400]}\n" + "\n".join(differing)


def test_the_roads_differ(graphs, monkeypatch):
    """The comparisons cover distinct plans: with both switches the labelled triangle is one
    multiway join, and the namespace with indexes looks values up in its index."""
    clients, _ = graphs

    def plan(client, query, env):
        for name in ("ZELKRA_FACTORIZE", "ZELKRA_WCOJ"):
            monkeypatch.delenv(name, raising=False)
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        return "\n".join(r["plan"] for r in client.cypher("EXPLAIN " + query, {"k": 3}).rows())

    triangle = "MATCH (a:A)-[:R]->(b:A)-[:R]->(c:A)-[:R]->(a) RETURN count(*) AS c"
    assert "MultiwayJoin" not in plan(clients["plain"], triangle, ROADS["row"])
    assert "MultiwayJoin" in plan(clients["plain"], triangle, ROADS["multiway"])
    lookup = "MATCH (n:A) WHERE n.k = $k RETURN n.i AS i"
    assert "NodeByPropertyValue" not in plan(clients["plain"], lookup, ROADS["row"])
    assert "NodeByPropertyValue" in plan(clients["indexed"], lookup, ROADS["row"])
