"""An Expand whose far node the query reads only through properties, id(), labels() or count
binds it with those properties alone, read in one batch (a projected batch lookup, or one
projected label scan when the targets are many); a node only passed on whole (`WITH b,
count(*)`, `RETURN b`) under a LIMIT is bound so too and read whole for the rows returned. Every
such query answers as its plain form, which reads the node whole (`size([b]) > 0`, always
true) and so takes the whole-node road.

The graphs are small and random: User, Post and User:Post nodes (int, float and text
properties, some missing, one stored null), FOLLOWS and LIKES relationships. Each is left in
one state: all in the memtable; flushed twice and reopened; flushed with rewrites, relabels and
deletes in the memtable over it (nodes deleted with or without their relationships, so some
relationships dangle); or that, compacted; flushed twice into tables whose id ranges overlap,
with rewrites and relabels in the second; or flushed, with writes staged and not committed over
it. Each query runs on the row executor with the column gather's lookups, with its label scan
(ZELKRA_EXPAND_TARGET_SCAN_MINIMUM=0), with windows of three targets
(ZELKRA_EXPAND_TARGET_VIEW_BUDGET=3), on the factorised executor, and with the node roads the
gather stands in front of (ZELKRA_EXPAND_TARGET_GATHER=0: a projected batch lookup of nodes, or
a projected label scan), each with the columnar pipeline off, and with the pipeline on."""

import random
import uuid

import pytest

from road_answers import answer_under
from zelkra import Client

# The columnar pipeline answers the aggregations it takes before an Expand runs: it is off on
# the roads of the Expand and has a road of its own.
ROADS = {
    "lookup": {"ZELKRA_COLUMNAR": "0"},
    "scan": {"ZELKRA_EXPAND_TARGET_SCAN_MINIMUM": "0", "ZELKRA_COLUMNAR": "0"},
    "windows": {"ZELKRA_EXPAND_TARGET_VIEW_BUDGET": "3", "ZELKRA_COLUMNAR": "0"},
    "factorized": {"ZELKRA_FACTORIZE": "1", "ZELKRA_EXPAND_TARGET_SCAN_MINIMUM": "0",
                   "ZELKRA_COLUMNAR": "0"},
    "node lookup": {"ZELKRA_EXPAND_TARGET_GATHER": "0", "ZELKRA_COLUMNAR": "0"},
    "node scan": {"ZELKRA_EXPAND_TARGET_GATHER": "0", "ZELKRA_EXPAND_TARGET_SCAN_MINIMUM": "0",
                  "ZELKRA_COLUMNAR": "0"},
    "columnar": {},
}
ENV_NAMES = ("ZELKRA_FACTORIZE", "ZELKRA_EXPAND_TARGET_SCAN_MINIMUM",
             "ZELKRA_EXPAND_TARGET_VIEW_BUDGET", "ZELKRA_EXPAND_TARGET_GATHER", "ZELKRA_COLUMNAR")
STATES = ("memtable", "flushed", "overlapping", "mixed", "staged", "compacted")
PLAIN = "size([b]) > 0"

# (name, query, ordered): `{keep}` is `true` in the query and PLAIN in its plain form; `ordered`
# where ORDER BY fixes the order of every row.
QUERIES = [
    ("far property filter and group",
     "MATCH (a:User)-[:LIKES]->(b:Post) WHERE b.r > 2 AND {keep} "
     "RETURN b.t AS t, count(*) AS c", False),
    ("far properties, unlabelled",
     "MATCH (a:User)-[:FOLLOWS]->(b) WHERE {keep} RETURN a.i AS a, b.i AS b, b.s AS s", False),
    ("far labels", "MATCH (a:User)-[:LIKES]->(b) WHERE {keep} "
     "RETURN labels(b) AS l, b.r AS r, count(*) AS c", False),
    ("far of two labels", "MATCH (a:User)-[:LIKES]->(b:Post:User) WHERE {keep} "
     "RETURN a.i AS a, b.i AS b, b.t AS t", False),
    ("far id grouped", "MATCH (:User)-[:FOLLOWS]->(b:User) WHERE {keep} "
     "RETURN id(b) = id(b) AS same, b.i AS i, count(*) AS c", False),
    ("far counted", "MATCH (a:User)<-[:FOLLOWS]-(b:User) WHERE {keep} AND b.k < 5 "
     "RETURN a.i AS a, count(b) AS c, count(DISTINCT b) AS d", False),
    ("far missing and null", "MATCH (a)-[:LIKES]->(b:Post) WHERE b.r IS NULL AND {keep} "
     "RETURN a.i AS a, b.i AS b, b.f AS f", False),
    ("undirected, both ends", "MATCH (a:User)-[:FOLLOWS]-(b:User) WHERE b.k <= a.k AND {keep} "
     "RETURN a.i AS a, b.i AS b", False),
    ("two hops", "MATCH (a:User)-[:FOLLOWS]->(x:User)-[:LIKES]->(b:Post) WHERE {keep} "
     "RETURN x.k AS k, b.t AS t, count(*) AS c", False),
    ("range", "MATCH (a:User)-[:FOLLOWS*1..2]->(b:User) WHERE a.i < 8 AND {keep} "
     "RETURN a.i AS a, b.i AS b, b.k AS k", False),
    ("range to a label", "MATCH (a:User)-[:FOLLOWS|LIKES*1..2]->(b:Post) WHERE a.i < 8 "
     "AND {keep} RETURN a.i AS a, b.i AS b, b.t AS t", False),
    ("optional far properties", "MATCH (a:User) OPTIONAL MATCH (a)-[:LIKES]->(b:Post) "
     "WHERE {keep} RETURN a.i AS a, b.t AS t, b.r AS r", False),
    ("top by far property", "MATCH (a:User)-[:LIKES]->(b:Post) WHERE {keep} "
     "RETURN a.i AS a, b.i AS b, b.f AS f ORDER BY b.f DESC, a, b LIMIT 6", True),
    ("far aggregates", "MATCH (a:User)-[:LIKES]->(b:Post) WHERE {keep} "
     "RETURN count(*) AS c, sum(b.r) AS r, avg(b.f) AS f, collect(b.t)[0..3] AS t", True),
    ("grouped by far node", "MATCH (a:User)-[:LIKES]->(b:Post) WHERE {keep} "
     "WITH b, count(*) AS c RETURN b.i AS b, b.t AS t, c", False),
    ("far properties beside whole", "MATCH (a:User)-[:LIKES]->(b:Post) WHERE {keep} "
     "RETURN b.i AS i, keys(b) AS k", False),
    ("grouped scan node, top", "MATCH (b:User)<-[:FOLLOWS]-(f) WHERE {keep} "
     "WITH b, count(f) AS d ORDER BY d DESC, b.i LIMIT 5 RETURN b, d", True),
    ("grouped far node, top", "MATCH (:User)-[:FOLLOWS]->(b:User) WHERE {keep} "
     "WITH b, count(*) AS c ORDER BY c DESC, b.i LIMIT 4 RETURN b, c, labels(b) AS l", True),
    ("distinct far node, limit", "MATCH (a:User)-[:LIKES]->(b) WHERE a.k > 2 AND {keep} "
     "RETURN DISTINCT b ORDER BY b.i LIMIT 7", True),
    ("carried beside its properties", "MATCH (a:User)-[:LIKES]->(b:Post) WHERE {keep} "
     "WITH b, sum(a.k) AS s ORDER BY s DESC, b.i LIMIT 3 RETURN b.t AS t, s, b", True),
    ("optional carried", "MATCH (a:User) OPTIONAL MATCH (a)-[:LIKES]->(b:Post) WHERE {keep} "
     "WITH a, b ORDER BY a.i, b.i LIMIT 8 RETURN a.i AS a, b", True),
    ("far with patterns", "MATCH (a:User)-[:LIKES]->(b:Post) WHERE {keep} AND "
     "(b)<-[:LIKES]-(:User {k: 1}) RETURN b.i AS b, [(b)<-[:LIKES]-(c) | c.i] AS cs", False),
    ("far value compared", "MATCH (a:User)-[:FOLLOWS]->(b:User) WHERE a.s = b.s AND {keep} "
     "RETURN a.i AS a, b.i AS b, b.f + 1 AS f", False),
]


def node_key(i):
    return str(uuid.UUID(int=i))


def properties(i, rng):
    props = {"i": i, "k": rng.randrange(8), "s": rng.choice(["x", "y", "é", ""]),
             "t": rng.choice(["news", "art", "misc"]), "r": rng.choice([1, 2, 3, 3.0, 4, None]),
             "f": rng.choice([0.5, -1.25, 2.0, None])}
    if i % 13 == 5:
        props["r"] = None  # written as a stored null
        return props
    return {k: v for k, v in props.items() if v is not None}


def labels_of(i, rng):
    return rng.choice([["User"], ["User"], ["Post"], ["Post"], ["User", "Post"]])


def write_nodes(client, rng, ids):
    for i in ids:
        client.upsert_node_with_labels(labels_of(i, rng), node_key(i), properties(i, rng))


def write_edges(client, rng, nodes, count):
    for _ in range(count):
        a, b = rng.choice(nodes), rng.choice(nodes)
        kind = rng.choice(["FOLLOWS", "LIKES"])
        client.upsert_edge(kind, node_key(a), node_key(b), {"w": rng.randrange(5)})


def build(root, seed, state):
    rng = random.Random(seed)
    uri = f"file://{root}?ns=g"
    client = Client(uri)
    nodes = list(range(1, 61))
    first, second = nodes[:30], nodes[30:]
    if state == "overlapping":
        # both tables span the whole id range, and the second rewrites and relabels some nodes
        # of the first: tables whose key ranges overlap, two versions of one node
        shuffled = rng.sample(nodes, len(nodes))
        first, second = shuffled[:30], shuffled[30:] + shuffled[:8]
    write_nodes(client, rng, first)
    write_edges(client, rng, first, 90)
    client.commit()
    if state != "memtable":
        client.flush()
    write_nodes(client, rng, second)
    write_edges(client, rng, nodes, 110)
    client.commit()
    if state != "memtable":
        client.flush()
    if state == "staged":
        # writes of the session not committed yet, over flushed ones
        write_nodes(client, rng, nodes[1::5])
        write_edges(client, rng, nodes, 20)
        for i in nodes[4::10]:
            client.tombstone_node("Post", node_key(i))
    if state in ("mixed", "compacted"):
        # rewrites and relabels over flushed nodes, deletes, new edges to them
        write_nodes(client, rng, nodes[::4])
        write_edges(client, rng, nodes, 20)
        for i in nodes[3::9]:
            client.cypher(f"MATCH (n {{i: {i}}}) DETACH DELETE n")
        for i in nodes[7::11]:
            client.tombstone_node("User", node_key(i))  # its relationships stay, dangling
        client.commit()
    if state == "compacted":
        client.flush()
        client.compact()
    if state == "flushed":
        del client
        client = Client(uri)
    return client


@pytest.fixture(scope="module")
def clients(tmp_path_factory):
    built = {}

    def get(state):
        if state not in built:
            built[state] = build(tmp_path_factory.mktemp(f"far{state}"), 5, state)
        return built[state]

    return get


def answer(client, query, ordered, monkeypatch, env):
    return answer_under(client, query, ordered, monkeypatch, ENV_NAMES, env)


@pytest.mark.parametrize("state", STATES)
def test_far_side_roads_answer_as_the_whole_node_road(clients, state, monkeypatch):
    client = clients(state)
    differing = []
    for name, query, ordered in QUERIES:
        want = answer(client, query.replace("{keep}", PLAIN), ordered, monkeypatch, {})
        assert not isinstance(want, str), (name, want)
        for road, env in ROADS.items():
            got = answer(client, query.replace("{keep}", "true"), ordered, monkeypatch, env)
            if got != want:
                differing.append(f"{name} / {road}: {str(got)[:300]}\n  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)


def test_far_side_reads_take_the_projected_roads(tmp_path, monkeypatch):
    """The far node of a property read comes from the projected reads, and the plain form's
    does not: the comparison above is between distinct roads."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = build(tmp_path, 9, "mixed")
    del client
    uri = f"file://{tmp_path}?ns=g"
    monkeypatch.setenv("ZELKRA_COLUMNAR", "0")
    events = ["Expand.projected_targets.scan", "Expand.projected_targets.lookup"]
    query = QUERIES[0][1]
    steps = [("cypher", query.replace("{keep}", "true")),
             ("cypher", query.replace("{keep}", PLAIN))]
    gathered = "Expand.projected_targets.gather"
    (_, taken), (_, plain) = probe.cypher_profile_events(uri, steps, events + [gathered])
    assert taken["Expand.projected_targets.lookup"] > 0 and taken[gathered] > 0, taken
    assert not any(plain.values()), plain
    monkeypatch.setenv("ZELKRA_EXPAND_TARGET_SCAN_MINIMUM", "0")
    (_, taken), = probe.cypher_profile_events(uri, steps[:1], events + [gathered])
    assert taken["Expand.projected_targets.scan"] > 0 and taken[gathered] > 0, taken
    # the node roads stay reachable behind the switch, and gather nothing
    monkeypatch.setenv("ZELKRA_EXPAND_TARGET_GATHER", "0")
    (_, taken), = probe.cypher_profile_events(uri, steps[:1], events + [gathered])
    assert taken["Expand.projected_targets.scan"] > 0 and taken[gathered] == 0, taken
