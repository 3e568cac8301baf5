"""Far nodes gathered from the row groups that hold them answer as far nodes looked up by id.

A gather of a few hundred far nodes (too few for one label scan) reads, of each node table whose
key range overlaps no other's, only the record batches holding an asked id: their ids,
tombstones and labels, and the asked properties' cells from the node property pages. The ids the
memtable view holds, and those of overlapping tables, are still looked up. Each query here runs
with that road (ZELKRA_GATHER_ROW_GROUPS unset) and without it (`0`), on the columnar pipeline
and on the row executor, and must give the same rows; the road also with each asked id placed
by halving its whole batch, the batch's columns found again per id (ZELKRA_GATHER_ROW_SEEK=0).

The graphs are random: about 700 nodes of User, Post, User:Post or no label (int, float, text
and mixed properties, some missing, some stored null), FOLLOWS and LIKES relationships, written
into tables of many small row groups and pages. Each is left in one state: flushed in one table;
flushed into two tables of disjoint id ranges, the second with deleted nodes; flushed twice into overlapping tables with
rewrites and relabels; flushed, then rewritten, relabelled and deleted in the memtable (with new
relationships and some dangling ones); or flushed with such writes staged and not committed."""

import random
import uuid

import pytest

from environment_settings import environment
from road_answers import answer_under
from zelkra import Client

NODES = 700
STATES = ("flushed", "two tables", "overlapping", "mixed", "staged")
# Small row groups and pages, so that a gather meets many of each.
WRITE_ENV = {"ZELKRA_NODE_SST_ROW_GROUP_ROWS": "64",
             "ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES": "600"}
ROADS = {
    "columnar": {},
    "columnar, looked up": {"ZELKRA_GATHER_ROW_GROUPS": "0"},
    "columnar, whole batches halved": {"ZELKRA_GATHER_ROW_SEEK": "0"},
    "row": {"ZELKRA_COLUMNAR": "0"},
    "row, looked up": {"ZELKRA_COLUMNAR": "0", "ZELKRA_GATHER_ROW_GROUPS": "0"},
}
ENV_NAMES = ("ZELKRA_GATHER_ROW_GROUPS", "ZELKRA_GATHER_ROW_SEEK", "ZELKRA_COLUMNAR")

# (name, query, ordered): every far node the hop meets is gathered with the properties read.
QUERIES = [
    ("far properties, unlabelled",
     "MATCH (a:User)-[:FOLLOWS]->(b) RETURN a.i AS a, b.i AS b, b.s AS s, b.f AS f", False),
    ("far filter and group", "MATCH (a:User)-[:LIKES]-(b:Post) WHERE b.k < 5 "
     "RETURN b.s AS s, count(*) AS c, min(b.f) AS f, max(b.r) AS r", False),
    ("far labels", "MATCH (a)-[:LIKES]->(b) RETURN labels(b) AS l, b.r AS r, count(*) AS c", False),
    ("far of two labels", "MATCH (a:User)-[]-(b:Post:User) RETURN a.i AS a, b.i AS b, b.s AS s",
     False),
    ("far nulls", "MATCH (a)-[:FOLLOWS]-(b:User) WHERE b.f IS NULL "
     "RETURN b.i AS b, b.r AS r, count(*) AS c", False),
    ("top by far property", "MATCH (a:User)-[:FOLLOWS|LIKES]->(b) "
     "RETURN a.i AS a, b.i AS b, b.f AS f ORDER BY b.f DESC, a, b LIMIT 9", True),
    ("two hops", "MATCH (a:Post)<-[:LIKES]-(x:User)-[:FOLLOWS]->(b) WHERE x.k > 2 "
     "RETURN x.k AS k, b.s AS s, count(*) AS c", False),
    ("distinct far values", "MATCH (a)--(b:User) RETURN DISTINCT b.k AS k, b.s AS s", False),
]


def node_key(i):
    return str(uuid.UUID(int=i))


def properties(i, rng):
    props = {"i": i, "k": rng.randrange(8), "s": rng.choice(["x", "y", "é", "", "long" * 9]),
             "r": rng.choice([1, 2, 3.0, 2.5, "3", None]),
             "f": rng.choice([0.5, -1.25, 2.0, float(i), None])}
    if i % 11 == 4:
        props["f"] = None  # written as a stored null
        return props
    return {k: v for k, v in props.items() if v is not None}


def labels_of(rng):
    return rng.choice([["User"], ["User"], ["Post"], ["Post"], ["User", "Post"], []])


def write_nodes(client, rng, ids):
    for i in ids:
        client.upsert_node_with_labels(labels_of(rng), node_key(i), properties(i, rng))


def write_edges(client, rng, nodes, count):
    for _ in range(count):
        a, b = rng.choice(nodes), rng.choice(nodes)
        kind = rng.choice(["FOLLOWS", "LIKES"])
        client.upsert_edge(kind, node_key(a), node_key(b), {"w": rng.randrange(5)})


def build(root, seed, state):
    rng = random.Random(seed)
    uri = f"file://{root}?ns=g"
    with environment(WRITE_ENV):
        client = Client(uri)
        nodes = list(range(1, NODES + 1))
        first, second = nodes, []
        if state == "two tables":
            first, second = nodes[:NODES // 2], nodes[NODES // 2:]
        elif state == "overlapping":
            shuffled = rng.sample(nodes, len(nodes))
            first, second = shuffled[:NODES // 2], shuffled[NODES // 2:] + shuffled[:60]
        write_nodes(client, rng, first)
        write_edges(client, rng, first, 2000)
        client.commit()
        client.flush()
        if second:
            write_nodes(client, rng, second)
            write_edges(client, rng, nodes, 2000)
            if state == "two tables":
                # deleted before the flush: tombstone rows in a table of their own range
                for i in second[2::9]:
                    client.tombstone_node("Post", node_key(i))
            client.commit()
            client.flush()
        if state in ("mixed", "staged"):
            # rewrites and relabels over flushed nodes, deletes, new edges to them
            write_nodes(client, rng, nodes[::7])
            write_edges(client, rng, nodes, 200)
            for i in nodes[3::29]:
                client.cypher(f"MATCH (n {{i: {i}}}) DETACH DELETE n")
            for i in nodes[5::31]:
                client.tombstone_node("User", node_key(i))  # its relationships stay, dangling
            if state == "mixed":
                client.commit()
        if state in ("flushed", "two tables"):
            del client
            client = Client(uri)
    return client


@pytest.fixture(scope="module")
def clients(tmp_path_factory):
    built = {}

    def get(state):
        if state not in built:
            root = tmp_path_factory.mktemp("rowgroups")
            built[state] = build(root, 7, state)
        return built[state]

    return get


def answer(client, query, ordered, monkeypatch, env):
    return answer_under(client, query, ordered, monkeypatch, ENV_NAMES, env)


@pytest.mark.parametrize("state", STATES)
def test_row_group_gather_answers_as_the_lookups(clients, state, monkeypatch):
    client = clients(state)
    differing = []
    for name, query, ordered in QUERIES:
        # each road twice: the second run meets what the first kept
        answers = {road: [answer(client, query, ordered, monkeypatch, env) for _ in range(2)]
                   for road, env in ROADS.items()}
        expected = answers["row, looked up"][0]
        assert isinstance(expected, list) and expected, (name, expected)
        for road, got in answers.items():
            for run, rows in enumerate(got):
                if rows != expected:
                    differing.append((name, road, run, rows, expected))
    assert not differing, differing[:2]


def test_far_gathers_take_the_row_groups(tmp_path, monkeypatch):
    """The comparison above compares the row-group road with the lookups: far nodes of flushed
    tables are gathered from their row groups, and with the switch off never."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = build(tmp_path, 7, "two tables")
    del client  # the probe opens the store itself
    uri = f"file://{tmp_path}?ns=g"
    query = QUERIES[0][1]

    def gathered():
        [(_, found)] = probe.cypher_profile_events(uri, [("cypher", query)],
                                                   ["Gather.row_groups"])
        return found["Gather.row_groups"]

    for name in ENV_NAMES:
        monkeypatch.delenv(name, raising=False)
    assert gathered() >= 1
    monkeypatch.setenv("ZELKRA_COLUMNAR", "0")
    assert gathered() >= 1
    monkeypatch.setenv("ZELKRA_GATHER_ROW_GROUPS", "0")
    assert gathered() == 0
