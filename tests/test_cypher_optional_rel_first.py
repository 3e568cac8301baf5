"""A hop whose WHERE tests its relationship's properties (optional, counted, or plain at any place
of a path of 1-3 hops), from many sources or from few whose matches counted ahead are many against
the type's edges, reads each source's partners through the type's passing edges, found by one pass
over the type, before any far node is screened or read; from very few sources a plain hop tests
the conditions per match. An optional match of several hops tests its WHERE's conditions on one
far node of the match in the screen of the hop that meets it. The answers are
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
# Plain hops with conditions on their relationship, at every place of paths of 1-3 hops, from a
# whole scan (partner tables) and from few sources (a.i < 45000: about 400 nodes, whose matches
# are many against the type's edges): undirected and
# both directions, several types, two conditioned hops, the relationship read again, conditions
# that also read a node or another hop (tested by the Filter still), one type on two hops
# (uniqueness).
PLAIN = [
    ("MATCH (a:User)<-[r:FOLLOWS|LIKES]-(b)-[:LIKES]->(c) WHERE r.k < 3 "
     "RETURN b.k AS b, c.k AS k, count(*) AS n", {}),
    ("MATCH (a)-[r:FOLLOWS]-(b) WHERE r.k < 2 RETURN a.k AS k, count(*) AS n, sum(b.i) AS s", {}),
    ("MATCH (a)-[:FOLLOWS]->(b)-[r:LIKES]-(c)<-[:FOLLOWS]-(d) WHERE r.f = 0 AND c.k <> 1 "
     "RETURN d.k AS k, count(*) AS n, max(b.i) AS top", {}),
    ("MATCH (a:User)-[:LIKES]->(b)-[:FOLLOWS]-(c)-[r:FOLLOWS|LIKES]->(d) WHERE r.k >= $least "
     "RETURN d.k AS d, sum(r.k) AS s, count(*) AS n", {"least": 2}),
    ("MATCH (a:User)-[r1:FOLLOWS]->(b)-[r2:FOLLOWS]->(c) WHERE r1.k <> 1 AND r2.k > 0 "
     "AND r1.s IS NOT NULL RETURN a.k AS k, count(c.i) AS n", {}),
    ("MATCH (a:User)-[r:LIKES]->(b) WHERE r.k < 3 AND r.k <> b.k "
     "RETURN count(*) AS n, max(a.i) AS a", {}),
    ("MATCH (a:User)-[r1:FOLLOWS]->(b)-[r2:LIKES]->(c) WHERE r1.k < 3 AND (r1.k = 0 OR r2.k = 1) "
     "RETURN count(*) AS n, max(c.i) AS c", {}),
    ("MATCH (a)-[r:FOLLOWS]-(b)-[:FOLLOWS]-(c) WHERE r.k = 1 RETURN count(*) AS n, min(c.i) AS c",
     {}),
    ("MATCH (a)-[r:FOLLOWS]-(b)-[:LIKES]-(c) WHERE a.i < 45000 AND r.k > 0 "
     "RETURN c.k AS k, count(*) AS n, min(b.i) AS b", {}),
    ("MATCH (a)<-[:LIKES]-(b)-[r:FOLLOWS]-(c) WHERE a.i < 45000 AND r.k >= 1 "
     "RETURN a.i AS k, count(*) AS n", {}),
    ("MATCH (a)-[:FOLLOWS]-(b)-[r:LIKES]-(c)-[:FOLLOWS]-(d) WHERE a.i < 45000 AND r.k <> 2 "
     "RETURN DISTINCT d.k AS d, c.k AS c", {}),
    ("MATCH (a)-[r:FOLLOWS|LIKES]-(b) WHERE a.i < 45000 AND r.k <> 1 "
     "RETURN a.k AS k, count(*) AS n, sum(b.i) AS s", {}),
    ("MATCH (a:User)-[:FOLLOWS]->(b)<-[:LIKES]-(c)-[r:FOLLOWS]-(d) WHERE a.i < 45000 AND r.k < 2 "
     "RETURN c.k AS k, count(*) AS n, max(d.i) AS d", {}),
]
# Plain hops with conditions on their relationship from very few sources (a.i < 2000: about 40
# nodes), whose matches are few against the type's edges: they test the conditions per match,
# never taking a pass over the type, at the first hop, the middle one and the last.
FEWEST = [
    ("MATCH (a)<-[r:LIKES]-(b) WHERE a.i < 2000 AND r.f = 0 RETURN b.k AS k, count(*) AS n", {}),
    ("MATCH (a)-[r:FOLLOWS]-(b)-[:LIKES]->(c) WHERE a.i < 2000 AND r.k < 3 "
     "RETURN c.k AS k, count(*) AS n, max(b.i) AS b", {}),
    ("MATCH (a:User)-[:LIKES]-(b)-[r:FOLLOWS|LIKES]->(c)<-[:FOLLOWS]-(d) WHERE a.i < 2000 "
     "AND r.k >= 1 RETURN DISTINCT d.k AS d, c.k AS c", {}),
    ("MATCH (a)-[:FOLLOWS]->(b)-[:FOLLOWS]-(c)<-[r:LIKES]-(d) WHERE a.i < 2000 AND r.k <> 0 "
     "RETURN count(*) AS n, min(d.i) AS d", {}),
]
# A plain hop before an optional match of several hops whose WHERE tests the plain hop's
# relationship: the condition decides whether the optional part matches (its nodes null when it
# does not), never whether the plain hop's match is kept.
EARLIER = [
    ("MATCH (a:User)-[r:LIKES]->(b) OPTIONAL MATCH (b)<-[:LIKES]-(c)-[:FOLLOWS]->(d) "
     "WHERE r.k = 1 RETURN count(*) AS n, count(d) AS m, max(a.i) AS a", {}),
    ("MATCH (a)-[r:FOLLOWS]->(b) OPTIONAL MATCH (b)-[:FOLLOWS]->(c)-[:LIKES]->(d) "
     "WHERE r.k IN [0, 2] RETURN b.k AS k, count(d) AS n, count(*) AS m", {}),
    ("MATCH (a)-[r:FOLLOWS|LIKES]->(b) OPTIONAL MATCH (b)-[:FOLLOWS]->(c)-[q:LIKES]->(d) "
     "WHERE r.k < 1 AND q.k > 1 RETURN count(*) AS n, count(c) AS m", {}),
    ("MATCH (a:User)-[r:FOLLOWS]->(b) OPTIONAL MATCH (b)-[:FOLLOWS]->(c)-[:FOLLOWS]->(d) "
     "WHERE r.f = 99 RETURN count(*) AS n, count(d) AS m", {}),
]
QUERIES += PLAIN + FEWEST + EARLIER
# The event each query shows (None: it shows neither; "": either, not asserted).
EVENTS = ([REL_FIRST] * 6 + [PART_MASKS] * 4 + [REL_FIRST] * len(PLAIN) + [None] * len(FEWEST) +
          [""] * len(EARLIER))
# Queries from few sources, whose road is chosen by the matches counted ahead against the type's
# estimated edges: once the rewrites are flushed that estimate counts every version, which may
# keep them under the bar, so their event is asserted over the first tables only.
FEW_SOURCES = {q for q, _ in PLAIN if "a.i < 45000" in q}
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
    for later, found in ((False, events[:n]), (True, events[-n:])):
        missed = [q for (q, _), event, got in zip(QUERIES, EVENTS, found)
                  if event and got[event] == 0 and not (later and q in FEW_SOURCES)]
        assert not missed, missed
        # From very few sources the hop tests its relationship per match: a pass over the type
        # would read far more edges than the matches.
        passed = [q for (q, _), event, got in zip(QUERIES, EVENTS, found)
                  if event is None and got[REL_FIRST] != 0]
        assert not passed, passed
    off = answers["switches off"][1]
    assert not any(found[event] for found in off for event in (REL_FIRST, PART_MASKS)), off
