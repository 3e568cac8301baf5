"""A part after a WITH whose first hop has a condition that few far nodes or no edge pass screens
the rows the WITH carries before they are built (ZELKRA_LATER_SCREEN): where no source can match
the part before it does not run, where a few can, the pipeline answering the part before drops
the matches that bind another source. Random two-part shapes of tests/cypher_shape_grammar.py
(grouping, DISTINCT and plain WITH), given conditions on the later hop's far node (equality and
IN over integers, floats, texts and missing values, passing none, one or many nodes) or on its
relationship (passing no edge or some), answer as with the switch off, as on the row road and as
their plain form on the row road, over nodes and relationships flushed in several tables with
rewrites, deletes and new ones in the memtable over them. The same later part as an OPTIONAL
MATCH keeps every carried row."""

import random
import uuid

import pytest

import cypher_shape_grammar as grammar
from road_answers import shape_answer
from zelkra import Client

LATER_EMPTY = "Columnar.later_empty"
LATER_SCREEN = "Columnar.later_screen"
EMPTY_FIRST = "Columnar.empty_hop_first"
SIZES = {"User": 60, "Post": 40, "degree": 5}
SHAPES = 300
# Conditions on the later hop's far node ({n}) or relationship ({r}): some pass no node or edge
# (no title 'zz', no score held as text, no stars below 0), others one node, several, many.
FAR = [
    "{n}.title = 'zz'", "{n}.score = 'x'", "{n}.id = {k}", "{n}.id IN [{k}, {k2}, null]",
    "{n}.age = 30.0", "{n}.city = 'oslo'", "{n}.lang IN ['en', 'fr']", "{n}.name = null",
    "{n}.id = {k} AND {n}.age > 20", "{n}.title = 'moved'", "{n}.city IN []",
]
REL = ["{r}.stars < 0", "{r}.since > 3000", "{r}.stars = 3", "{r}.since IS NULL",
       "{r}.stars IN [1, 9]"]
ROADS = {"switch off": {"ZELKRA_LATER_SCREEN": "0"},
         "scan first": {"ZELKRA_EMPTY_HOP_FIRST": "0"},
         "row road": {"ZELKRA_COLUMNAR": "0"},
         "switch on": {}}
SWITCHES = ("ZELKRA_LATER_SCREEN", "ZELKRA_EMPTY_HOP_FIRST", "ZELKRA_COLUMNAR")


def key(i):
    return str(uuid.UUID(int=i))


def props(row):
    return {k: v for k, v in row.items() if v is not None}


def write_edges(client, rng, users, posts, count):
    for _ in range(count):
        src = rng.choice(users)
        if rng.random() < 0.6:
            kind, dst, prop = "FOLLOWS", rng.choice(users), "since"
            if dst == src:
                continue
        else:
            kind, dst, prop = "LIKES", rng.choice(posts), "stars"
        value = None if rng.random() < 0.1 else 1 + rng.randrange(5)
        client.upsert_edge(kind, key(src), key(dst), {} if value is None else {prop: value})


def build(root, seed):
    """Nodes in two flushed tables, relationships in three; then in the memtable a title and a
    city rewritten, nodes deleted with their relationships, new nodes and relationships."""
    rng = random.Random(seed)
    client = Client(f"file://{root}?ns=g")
    users = list(range(SIZES["User"]))
    posts = list(range(SIZES["User"], SIZES["User"] + SIZES["Post"]))
    for half in (users[::2] + posts[::2], users[1::2] + posts[1::2]):
        for i in half:
            row = grammar.user_row(i, rng) if i in users else grammar.post_row(i, rng)
            client.upsert_node("User" if i in users else "Post", key(i), props(row))
        client.commit()
        client.flush()
    for _ in range(3):
        write_edges(client, rng, users, posts, 110)
        client.commit()
        client.flush()
    client.cypher(f"MATCH (p:Post) WHERE p.id IN [{posts[3]}, {posts[7]}] SET p.title = 'moved'")
    client.cypher(f"MATCH (u:User) WHERE u.id = {users[5]} SET u.city = 'oslo'")
    client.cypher(f"MATCH (n) WHERE n.id IN [{users[9]}, {posts[11]}] DETACH DELETE n")
    client.cypher("MATCH ()-[r:LIKES]->() WITH r LIMIT 2 SET r.stars = -7")
    for i in (100, 101):
        client.upsert_node("User", key(i), props(grammar.user_row(i, rng)))
    write_edges(client, rng, users + [100, 101], posts, 30)
    client.commit()
    return client


def later_shapes(seed):
    """Shapes with a WITH, their later hop given a condition from FAR or REL in place of the
    grammar's own, some of them as an OPTIONAL MATCH."""
    rng = random.Random(seed * 13)
    out = []
    for shape in grammar.shapes(seed, SHAPES, SIZES):
        at = [i for i, c in enumerate(shape.clauses) if isinstance(c, str)]
        if not at or at[0] + 1 >= len(shape.clauses):
            continue
        later = shape.clauses[at[0] + 1]
        hop, far = later.hops[0], later.nodes[1]
        k, k2 = rng.randrange(100), rng.randrange(100)
        if rng.random() < 0.7:
            later.where = [rng.choice(FAR).format(n=far.var, k=k, k2=k2)]
        else:
            hop.rel = hop.rel or "q9"
            hop.rel_filter = rng.choice(REL)
            later.where = []
        later.optional = rng.random() < 0.15
        out.append(shape)
    return out


def answer(client, query, ordered, monkeypatch, env):
    return shape_answer(client, query, ordered, monkeypatch, SWITCHES, env)


@pytest.mark.parametrize("seed", [3, 8])
def test_later_screens_answer_as_the_plain_roads(tmp_path, seed, monkeypatch):
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = build(tmp_path / "graph", seed)
    shapes = later_shapes(seed)
    assert len(shapes) >= 30
    differing = []
    for shape in shapes:
        want = answer(client, shape.render("plain"), shape.ordered, monkeypatch,
                      {"ZELKRA_COLUMNAR": "0", "ZELKRA_LATER_SCREEN": "0"})
        query = shape.render("zelkra")
        for road, env in ROADS.items():
            got = answer(client, query, shape.ordered, monkeypatch, env)
            if isinstance(got, str) != isinstance(want, str) or (
                    not isinstance(got, str) and not grammar.same_rows(got, want)):
                differing.append(f"{road}: {query}\n  got {str(got)[:200]}\n  want {want}")
    assert not differing, "\n".join(differing)
    # Both outcomes are reached, never with the switch off, and no OPTIONAL MATCH is screened.
    del client
    uri = f"file://{tmp_path / 'graph'}?ns=g"
    for switch in ("1", "0"):
        monkeypatch.setenv("ZELKRA_LATER_SCREEN", switch)
        for optional in (False, True):
            steps = [("cypher", s.render("zelkra")) for s in shapes
                     if s.clauses[[isinstance(c, str) for c in s.clauses].index(True) + 1].optional
                     == optional]
            found = probe.cypher_profile_events(uri, steps, [LATER_EMPTY, LATER_SCREEN])
            reached = [sum(events[e] for _, events in found) for e in (LATER_EMPTY, LATER_SCREEN)]
            if switch == "1" and not optional:
                assert reached[0] > 0 and reached[1] > 0, reached
            else:
                assert reached == [0, 0], (switch, optional, reached)


# Later parts that no carried row can match, the plan before them not run (or, for the scan of
# the pipeline the optimiser made of a WITH DISTINCT, not read); a few sources screened; the same
# with an error the part before raises, which the answer keeps; and an OPTIONAL MATCH, which
# keeps every row.
CASES = [
    ("MATCH (a)-[:FOLLOWS|LIKES]->(b:User)<--(c:User) WITH DISTINCT b, c "
     "MATCH (b)-[:LIKES]->(d:Post) WHERE d.title = 'zz' RETURN d.lang AS l, c.age AS g "
     "ORDER BY l DESC, g LIMIT 5", LATER_EMPTY),
    ("MATCH (a:User) WITH a, count(*) AS n MATCH (a)-[r:LIKES]->(p) WHERE r.stars > 50 "
     "RETURN count(*) AS c, sum(n) AS s", LATER_EMPTY),
    ("MATCH (a:User) WITH a.age AS x, a MATCH (a)-->(p:Post) WHERE p.id IN [60, 61, 62, 63, 64] "
     "RETURN x, p.id ORDER BY x", LATER_SCREEN),
    ("MATCH (a:User) WITH a, 1 / (a.id - a.id) AS z MATCH (a)-->(p:Post) WHERE p.title = 'zz' "
     "RETURN count(*) AS c", "error"),
    ("MATCH (a:User) WITH DISTINCT a OPTIONAL MATCH (a)-[:LIKES]->(p:Post) WHERE p.title = 'zz' "
     "RETURN count(*) AS c, count(p) AS n", None),
    ("MATCH (a) WHERE a.lang IS NULL WITH DISTINCT a MATCH (a)<-[r1:LIKES]-(b:User) "
     "WHERE r1.stars > 50 RETURN b.age AS k, count(*) AS n, count(a.age) AS m", EMPTY_FIRST),
]


def test_later_parts_known_empty(tmp_path, monkeypatch):
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = build(tmp_path / "graph", 5)
    for query, event in CASES:
        want = answer(client, query, True, monkeypatch,
                      {"ZELKRA_COLUMNAR": "0", "ZELKRA_LATER_SCREEN": "0"})
        assert isinstance(want, str) == (event == "error"), (query, want)
        for road, env in ROADS.items():
            assert answer(client, query, True, monkeypatch, env) == want, (road, query)
    del client
    uri = f"file://{tmp_path / 'graph'}?ns=g"
    events = [LATER_EMPTY, LATER_SCREEN, EMPTY_FIRST]
    cases = [(q, e) for q, e in CASES if e != "error"]
    found = probe.cypher_profile_events(uri, [("cypher", q) for q, _ in cases], events)
    for (query, event), (_, counted) in zip(cases, found):
        assert [e for e in events if counted[e] > 0] == ([event] if event else []), query
