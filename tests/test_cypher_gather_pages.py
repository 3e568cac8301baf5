"""Start nodes found by a filtered column scan, and far nodes, gathered from the pages that hold
them answer as the same nodes looked up by id.

A scan that finds a few hundred start nodes (`a.id` in a range) leaves the row groups it read
kept; the start nodes' other properties are then gathered from those row groups, decoding only
the property pages that hold the nodes, instead of one node-record lookup per node. Each query
runs with that road (ZELKRA_GATHER_PAGES unset) and without it (`0`), on the columnar pipeline
and on the row executor, on a reopened store whose User nodes lie in several tables (disjoint
ones with deleted nodes, or overlapping ones with rewrites), with some nodes rewritten or deleted
in the memtable, some properties missing or stored null, in row groups and pages small enough
that a gather meets many of them."""

import random
import uuid

import pytest

from environment_settings import environment
from zelkra import Client

NODES = 3000
WRITE_ENV = {"ZELKRA_NODE_SST_ROW_GROUP_ROWS": "1024",
             "ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES": "900"}
ENV_NAMES = ("ZELKRA_GATHER_PAGES", "ZELKRA_COLUMNAR")
ROADS = {"columnar": {}, "columnar, looked up": {"ZELKRA_GATHER_PAGES": "0"},
         "row": {"ZELKRA_COLUMNAR": "0"}}
EVENTS = ("Snapshot.gathered_lookups", "Gather.pages")

# (name, query): few and many start nodes; start and far properties.
QUERIES = [
    ("one start", "MATCH (a:User) WHERE a.id = 1234 RETURN a.id, a.s, a.f, a.r"),
    ("listed starts", "MATCH (a:User) WHERE a.id IN [5, 77, 1500, 2999, 4000] "
     "RETURN a.id, a.s, a.f, labels(a)"),
    ("range of starts", "MATCH (a:User) WHERE a.id >= 700 AND a.id < 1000 "
     "RETURN a.id, a.s, a.f, a.r"),
    ("range over tables", "MATCH (a:User) WHERE a.id >= 1300 AND a.id < 1700 AND a.f <> 0.5 "
     "RETURN a.r AS r, count(*) AS c, min(a.s) AS s"),
    ("range, one hop", "MATCH (a:User)-[:FOLLOWS]->(b) WHERE a.id >= 2100 AND a.id < 2400 "
     "RETURN a.s AS s, b.k AS k, b.f AS f, count(*) AS c"),
    ("range, two hops", "MATCH (a:User)-[:FOLLOWS]-(b:User)-[:FOLLOWS]->(c) "
     "WHERE a.id >= 400 AND a.id < 700 RETURN b.k AS k, c.r AS r, count(*) AS c"),
]


def node_key(i):
    return str(uuid.UUID(int=i))


def properties(i, rng):
    props = {"id": i, "k": rng.randrange(8), "s": rng.choice(["x", "y", "é", "", "long" * 9]),
             "r": rng.choice([1, 2, 3.0, 2.5, "3", None]),
             "f": rng.choice([0.5, -1.25, 2.0, float(i), None])}
    if i % 11 == 4:
        props["f"] = None  # written as a stored null
        return props
    return {k: v for k, v in props.items() if v is not None}


def write_nodes(client, rng, ids):
    for i in ids:
        labels = ["User"] if i % 9 else ["User", "Post"]
        client.upsert_node_with_labels(labels, node_key(i), properties(i, rng))


def build(root, state):
    rng = random.Random(11)
    uri = f"file://{root}?ns=g"
    with environment(WRITE_ENV):
        client = Client(uri)
        nodes = list(range(NODES))
        if state == "disjoint":
            parts = [nodes[:1500], nodes[1500:]]
        else:  # the second table rewrites every third node of the first one's range
            parts = [nodes[:2000], nodes[2000:] + nodes[:2000:3]]
        for part in parts:
            write_nodes(client, rng, part)
            for _ in range(len(part)):
                client.upsert_edge("FOLLOWS", node_key(rng.choice(part)),
                                   node_key(rng.choice(nodes)), {"w": 1})
            for i in part[7::97]:
                client.tombstone_node("User", node_key(i))  # a tombstone row in the table
            client.commit()
            client.flush()
        # rewrites and deletes left in the memtable
        write_nodes(client, rng, nodes[5::41])
        for i in nodes[3::53]:
            client.tombstone_node("User", node_key(i))
        client.commit()
        del client
    return uri


@pytest.fixture(scope="module", params=["disjoint", "overlapping"])
def store(request, tmp_path_factory):
    return request.param, build(tmp_path_factory.mktemp("gatherpages"), request.param)


def answer(uri, query, monkeypatch, env):
    for name in ENV_NAMES:
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    client = Client(uri)  # every query the first after opening: nothing kept yet
    runs = []
    for _ in range(2):  # the second run meets what the first kept
        rows = [tuple(repr(v) for v in r.values()) for r in client.cypher(query).rows()]
        runs.append(sorted(rows))
    del client
    return runs


def test_gathered_starts_answer_as_the_lookups(store, monkeypatch):
    _, uri = store
    differing = []
    for name, query in QUERIES:
        answers = {road: answer(uri, query, monkeypatch, env) for road, env in ROADS.items()}
        expected = answers["columnar, looked up"][0]
        assert expected, name
        for road, runs in answers.items():
            for run, rows in enumerate(runs):
                if rows != expected:
                    differing.append((name, road, run, rows[:3], expected[:3]))
    assert not differing, differing[:2]


def test_range_starts_take_the_pages(store, monkeypatch):
    """The comparison above compares the page road with the lookups: the start nodes of a range
    are gathered (from only their pages where the tables are disjoint), and with the switch off
    looked up."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    state, uri = store
    query = dict(QUERIES)["range, one hop"]

    def events():
        [(_, found)] = probe.cypher_profile_events(uri, [("cypher", query)], list(EVENTS))
        return found

    for name in ENV_NAMES:
        monkeypatch.delenv(name, raising=False)
    found = events()
    assert found["Snapshot.gathered_lookups"] >= 1
    if state == "disjoint":
        assert found["Gather.pages"] >= 1
    monkeypatch.setenv("ZELKRA_GATHER_PAGES", "0")
    assert events() == {name: 0 for name in EVENTS}
