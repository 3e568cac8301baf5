"""An optional (or counted) hop from many sources whose WHERE tests its relationship's properties
reads each source's partners through the type's passing edges, found by one pass over the type,
before any far node is screened or read; an optional match of several hops tests its WHERE's
conditions on one far node of the match in the screen of the hop that meets it. The answers are
those of the same pipeline with both off (ZELKRA_REL_FIRST=0, ZELKRA_OPTIONAL_PART_MASKS=0) and of
the row road (ZELKRA_COLUMNAR=0), rows and order alike, over flushed tables with relationships
left dangling, with rewrites, deletes and new relationships in the memtable over them, and after
those are flushed.

The graph is drawn as test_cypher_columnar_differential draws its graphs (User, Post and
User:Post nodes; FOLLOWS and LIKES relationships with self-loops, both directions, missing and
stored null properties of mixed kinds), large enough (2000 nodes) that a hop from a whole scan
reads partner tables."""

import random
import shutil

import pytest

from test_cypher_columnar_differential import node_key, write_edges, write_nodes
from zelkra import Client

REL_FIRST = "Columnar.rel_first"
PART_MASKS = "Columnar.part_target_masks"
# Every direction, one type and several; a condition beside a far node's and beside one reading
# the source; the relationship read again after its conditions; a parameter; a counted last hop;
# optional matches of two hops with a condition on the middle node or the last, beside others and
# beside one on a node bound before the match (which stays a condition of the match).
QUERIES = [
    ("MATCH (a) OPTIONAL MATCH (a)-[r:LIKES]-(b:User) WHERE r.k < 2 "
     "RETURN max(a.i) AS top, count(b) AS n, sum(b.i) AS s", {}),
    ("MATCH (a:User) OPTIONAL MATCH (a)<-[r:LIKES]-(b) WHERE b.s IS NULL AND r.k < 1 "
     "RETURN b.k AS k, max(b.i) AS top, count(*) AS n", {}),
    ("MATCH (a) OPTIONAL MATCH (a)-[r:FOLLOWS|LIKES]->(b) WHERE r.w IN [1, 'x', 2.5] OR r.s IS NULL "
     "RETURN a.k AS k, count(b) AS n, sum(r.k) AS s, collect(DISTINCT r.f) AS fs", {}),
    ("MATCH (a:User) OPTIONAL MATCH (a)-[r]-(b:Post) WHERE r.f = 0 AND r.k <> a.k "
     "RETURN a.i AS a, count(b) AS n", {}),
    ("MATCH (a) OPTIONAL MATCH (a)<-[r:FOLLOWS]-(b) WHERE r.k >= $least AND b.k > 1 "
     "RETURN DISTINCT b.i AS b", {"least": 2}),
    ("MATCH (a:User)-[:FOLLOWS]->(b)-[r:LIKES]-(c) WHERE r.k = 1 "
     "RETURN min(b.i) AS lo, count(*) AS n", {}),
    ("MATCH (a:User)-[:LIKES]->(b) WHERE a.k = 1 OPTIONAL MATCH (a)<--(c)<-[:FOLLOWS]-(d:User) "
     "WHERE c.k = 2 RETURN DISTINCT d.i AS d, d.s AS s", {}),
    ("MATCH (a:User)-[:LIKES]->(b) OPTIONAL MATCH (a)<--(c)<-[:FOLLOWS]-(d:User) WHERE c.k = 2 "
     "RETURN d.k AS k, count(*) AS n, min(c.i) AS c", {}),
    ("MATCH (a:User)-[:LIKES]->(b) OPTIONAL MATCH (a)<--(c)<-[:FOLLOWS]-(d:User) "
     "WHERE c.k = 2 AND b.k > 1 RETURN b.k AS k, count(d) AS n, max(d.i) AS d", {}),
    ("MATCH (a:Post) OPTIONAL MATCH (a)-[:LIKES]-(c:User)-[r]->(d) "
     "WHERE d.s IS NULL AND c.k <> d.k AND r.k < 3 RETURN a.k AS k, count(d) AS n, max(c.i) AS c",
     {}),
]
# The event each query shows.
EVENTS = [REL_FIRST] * 6 + [PART_MASKS] * 4
# Rewrites and deletes of relationships and nodes, and new relationships, in the memtable.
WRITES = [
    "MATCH (a:User)-[r:LIKES]->(b) WHERE r.k = 1 SET r.k = 0",
    "MATCH (a)-[r:FOLLOWS]->(b) WHERE r.k = 3 DELETE r",
    "MATCH (a:Post)-[r:LIKES]-(b) WHERE r.f IS NULL SET r.f = 0, r.s = NULL",
    "MATCH (n:Post) WHERE n.k = 5 DETACH DELETE n",
    "MATCH (a:User), (b:Post) WHERE a.k = 4 AND b.k = 3 AND a.i % 7 = b.i % 7 "
    "CREATE (a)-[:LIKES {k: 0, f: 0}]->(b)",
]
ROADS = {"row road": {"ZELKRA_COLUMNAR": "0"},
         "switches off": {"ZELKRA_REL_FIRST": "0", "ZELKRA_OPTIONAL_PART_MASKS": "0"},
         "switches on": {}}


def build(root, seed):
    rng = random.Random(seed)
    client = Client(f"file://{root}?ns=g")
    nodes = rng.sample(range(1, 100_000), 2000)
    write_nodes(client, rng, nodes)
    write_edges(client, rng, nodes, 5000)
    client.commit()
    client.flush()
    for i in nodes[::97]:
        client.tombstone_node("User", node_key(i))  # its relationships stay, dangling
    client.commit()
    client.flush()


def steps():
    """Each query over the flushed tables, again with writes in the memtable over them, and
    again after those are flushed."""
    queries = [("cypher", q, p) for q, p in QUERIES]
    return queries + [("cypher", w) for w in WRITES] + queries + [("flush",)] + queries


def run(probe, root, copy, settings, monkeypatch):
    """The steps' rows (as reprs) and the events each showed, on a copy of the store at `root`."""
    shutil.copytree(root, copy)
    for name in ("ZELKRA_COLUMNAR", "ZELKRA_REL_FIRST", "ZELKRA_OPTIONAL_PART_MASKS"):
        monkeypatch.delenv(name, raising=False)
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    out = probe.cypher_profile_events(f"file://{copy}?ns=g", steps(), [REL_FIRST, PART_MASKS])
    rows = [None if result is None else [tuple(repr(v) for v in r.values()) for r in result.rows()]
            for result, _ in out]
    return rows, [found for _, found in out]


@pytest.mark.parametrize("seed", [3, 11])
def test_relationship_conditions_first_answer_as_the_plain_roads(tmp_path, seed, monkeypatch):
    probe = pytest.importorskip("zelkra._conversion_probe")
    root = tmp_path / "graph"
    build(root, seed)
    answers = {name: run(probe, root, tmp_path / name.replace(" ", "_"), settings, monkeypatch)
               for name, settings in ROADS.items()}
    want = answers["row road"][0]
    for name in ("switches off", "switches on"):
        differing = [f"{step}: {got}\n  want {expected}"
                     for step, got, expected in zip(steps(), answers[name][0], want)
                     if got != expected]
        assert not differing, f"{name}:\n" + "\n".join(differing)
    # Taken by every query over flushed tables, never with the switches off.
    events = answers["switches on"][1]
    n = len(QUERIES)
    for found in (events[:n], events[-n:]):
        missed = [q for (q, _), event, got in zip(QUERIES, EVENTS, found) if got[event] == 0]
        assert not missed, missed
    off = answers["switches off"][1]
    assert not any(found[event] for found in off for event in (REL_FIRST, PART_MASKS)), off
