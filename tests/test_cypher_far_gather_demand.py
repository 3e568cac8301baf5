"""Far nodes gathered batch by batch, each node table's road chosen from the whole query's demand,
answer as with the road chosen from each batch alone, as looked up by id, and as on the row
executor.

Sources (label Src, in a flushed table of their own above the far nodes' ids) come in several
batches of the columnar pipeline; each relationship type reaches a different share of the far
nodes: a few in all (the lookups stay), a few hundred per batch that are sparse in each table
while the whole query asks much of it (the demand sends the tables to their row groups from the
first batch), many per batch, some only from the first batch (the demand foretells more than
come) or only from the later ones. The far nodes (User, Post, both or no label; int, float, text
and mixed properties, some missing, some stored null) lie in tables of small row groups and pages,
left in one state: two flushed tables of disjoint id ranges, the second with deleted nodes; two
overlapping tables with rewrites and relabels; or one table under rewrites, relabels and deletes
committed in the memtable. Each query runs on a freshly opened client per road
(ZELKRA_FAR_GATHER_DEMAND unset and `0`, ZELKRA_GATHER_ROW_GROUPS=0, ZELKRA_COLUMNAR=0)."""

import random
import uuid

import pytest

from environment_settings import environment
from road_answers import answer_under
from zelkra import Client

FAR = 40_000
SOURCES = 8_200  # five batches of the pipeline
WRITE_ENV = {"ZELKRA_NODE_SST_ROW_GROUP_ROWS": "1024",
             "ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES": "1500"}
STATES = ("disjoint", "overlapping", "memtable")
ENV_NAMES = ("ZELKRA_FAR_GATHER_DEMAND", "ZELKRA_GATHER_ROW_GROUPS", "ZELKRA_COLUMNAR")
PLAIN = {"ZELKRA_GATHER_ROW_GROUPS": "0"}
ROADS = {
    "demand": {},
    "by batch": {"ZELKRA_FAR_GATHER_DEMAND": "0"},
    "row": {"ZELKRA_COLUMNAR": "0"},
}
# By relationship type: the share of the sources that have one, and the sources that may. A
# table of the far nodes holds per batch fewer ids than one per 128 of its rows but, over the
# query, more of SPREAD, FIRST (foretold from the first batch) and LATER.
HOPS = {
    "FEW": (0.002, slice(None)),      # a dozen far nodes in all
    "SPREAD": (0.06, slice(None)),    # about 120 per batch, 600 in all
    "WIDE": (0.13, slice(None)),      # over 256 per batch: enough for the row groups alone
    "DENSE": (1.0, slice(None)),      # thousands per batch
    "FIRST": (0.05, slice(0, 2048)),  # the first batch alone
    "LATER": (0.05, slice(4096, None)),
}

# (name, query, ordered): the far nodes' properties read after one hop or two, batch by batch.
QUERIES = [
    ("spread, grouped by source", "MATCH (a:Src)-[:SPREAD]->(b) "
     "RETURN a.i % 5 AS g, max(b.f) AS f, min(b.s) AS s, count(*) AS c", False),
    ("spread, labelled far filter", "MATCH (a:Src)-[:SPREAD]->(b:User) WHERE b.k < 6 "
     "RETURN count(*) AS c, min(b.s) AS s, max(b.r) AS r, sum(b.i) AS i", False),
    ("spread, rows", "MATCH (a:Src)-[:SPREAD]->(b) RETURN a.i AS a, b.i AS b, b.s AS s, b.f AS f",
     False),
    ("wide, far filter", "MATCH (a:Src)-[:WIDE]->(b) WHERE b.k <> 3 "
     "RETURN a.i % 7 AS g, count(*) AS c, max(b.s) AS s, min(b.f) AS f", False),
    ("few", "MATCH (a:Src)-[:FEW]->(b) RETURN a.i % 3 AS g, max(b.i) AS i, min(b.r) AS r", False),
    ("dense", "MATCH (a:Src)-[:DENSE]->(b:Post) RETURN a.i % 4 AS g, count(*) AS c, "
     "sum(b.i) AS s", False),
    ("first batch only", "MATCH (a:Src)-[:FIRST]->(b) RETURN a.i % 5 AS g, max(b.f) AS f, "
     "count(*) AS c", False),
    ("later batches only", "MATCH (a:Src)-[:LATER]->(b) WHERE b.f IS NULL "
     "RETURN a.i % 5 AS g, max(b.r) AS r, count(*) AS c", False),
    ("every type, top", "MATCH (a:Src)-[]->(b) RETURN b.i AS b, b.f AS f, count(*) AS c "
     "ORDER BY c DESC, b LIMIT 12", True),
    ("two hops", "MATCH (a:Src)-[:SPREAD]->(b)-[:NEAR]->(c) RETURN b.k AS k, c.s AS s, "
     "count(*) AS c", False),
    ("optional hop", "MATCH (a:Src) WHERE a.i % 3 = 0 OPTIONAL MATCH (a)-[:SPREAD|LATER]->(b:User) "
     "RETURN b.s AS s, b.k AS k, count(*) AS c", False),
]

def node_key(i):
    return str(uuid.UUID(int=i))


def far_properties(i, rng):
    props = {"i": i, "k": rng.randrange(8), "s": rng.choice(["x", "y", "é", "", "long" * 9]),
             "r": rng.choice([1, 2, 3.0, 2.5, "3", None]),
             "f": rng.choice([0.5, -1.25, 2.0, float(i), None])}
    if i % 11 == 4:
        props["f"] = None  # written as a stored null
        return props
    return {k: v for k, v in props.items() if v is not None}


def write_far(client, rng, ids):
    for i in ids:
        labels = rng.choice([["User"], ["User"], ["Post"], ["User", "Post"], []])
        client.upsert_node_with_labels(labels, node_key(i), far_properties(i, rng))


def build(root, state):
    rng = random.Random(state)
    uri = f"file://{root}?ns=g"
    with environment(WRITE_ENV):
        client = Client(uri)
        far = list(range(FAR))
        if state == "disjoint":
            parts = [far[:FAR // 2], far[FAR // 2:]]
        elif state == "overlapping":  # two overlapping tables and one of its own range
            parts = [far[:FAR // 2], far[FAR // 2:FAR * 3 // 4] + far[:FAR // 2:5], far[FAR * 3 // 4:]]
        else:
            parts = [far]
        for n, part in enumerate(parts):
            write_far(client, rng, part)
            for i in part[::40]:
                client.upsert_edge("NEAR", node_key(i), node_key(rng.choice(far)), {})
            if n == 1 and state == "disjoint":
                for i in part[3::13]:
                    client.tombstone_node("User", node_key(i))
            client.commit()
            client.flush()
        sources = list(range(FAR, FAR + SOURCES))
        for i in sources:
            client.upsert_node_with_labels(["Src"], node_key(i), {"i": i})
        for kind, (share, which) in HOPS.items():
            for i in sources[which]:
                if rng.random() < share:
                    client.upsert_edge(kind, node_key(i), node_key(rng.choice(far)), {})
        client.commit()
        client.flush()
        if state == "memtable":
            # rewrites and relabels over flushed far nodes, deletes, committed and not flushed
            write_far(client, rng, far[::9])
            for i in far[5::37]:
                client.tombstone_node("User", node_key(i))
            for i in far[7::53]:
                client.cypher(f"MATCH (n {{i: {i}}}) DETACH DELETE n")
            client.commit()
    return uri


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    built = {}

    def get(state):
        if state not in built:
            built[state] = build(tmp_path_factory.mktemp("demand"), state)
        return built[state]

    return get


@pytest.mark.parametrize("state", STATES)
def test_demanded_gathers_answer_as_the_batch_roads(stores, state, monkeypatch):
    uri = stores(state)
    differing = []
    answered = 0
    for name, query, ordered in QUERIES:
        want = answer_under(Client(uri), query, ordered, monkeypatch, ENV_NAMES, PLAIN)
        assert isinstance(want, list), (name, want)
        answered += bool(want)
        for road, env in ROADS.items():
            got = answer_under(Client(uri), query, ordered, monkeypatch, ENV_NAMES, env)
            if got != want:
                differing.append((name, road, str(got)[:200], str(want)[:200]))
    assert not differing, differing[:2]
    assert answered == len(QUERIES)


def test_only_a_dense_demand_takes_the_row_groups(stores, monkeypatch):
    """The comparison above meets the new road: batches sparse in each table of a query that
    asks much of them take its row groups (and only with the switch on), while a query asking few
    far nodes in all, or all of them in one batch, is judged as before."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    uri = stores("disjoint")
    events = ["Gather.demand_row_groups", "Gather.row_groups"]

    def found(query):
        [(_, counts)] = probe.cypher_profile_events(uri, [("cypher", query)], events)
        return counts

    for name in ENV_NAMES:
        monkeypatch.delenv(name, raising=False)
    spread, wide, few, first = (QUERIES[i][1] for i in (0, 3, 4, 6))
    for query in (spread, wide):
        on = found(query)
        assert on["Gather.demand_row_groups"] >= 1 and on["Gather.row_groups"] >= 1, query
    assert found(few)["Gather.demand_row_groups"] == 0
    assert found(first)["Gather.demand_row_groups"] >= 1  # foretold from the first batch
    monkeypatch.setenv("ZELKRA_FAR_GATHER_DEMAND", "0")
    assert found(spread) == {"Gather.demand_row_groups": 0, "Gather.row_groups": 0}
    assert found(wide)["Gather.demand_row_groups"] == 0
