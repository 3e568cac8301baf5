"""A plain hop whose conditions on its relationship no edge of its types passes ends the columnar
pipeline: once its passing partners come out empty, no further batch of the scan is expanded
(ZELKRA_EMPTY_HOP). Random shapes of tests/cypher_shape_grammar.py, given conditions on their
relationships that pass none, few or many edges (comparisons, IN, IS NULL, text matches over
integers, floats, texts and missing values), answer as with the switch off, as with the
relationship conditions tested per match (ZELKRA_REL_FIRST=0) and as their plain form on the row
road, over relationships flushed in three tables with rewrites, deletes and new relationships in
the memtable over them. A scan whose first hop would build more rows than the row cap allows
answers once the hop after it is found empty, and fails on the cap with the switch off. The hop
is found empty by the distinct values its types' edges hold of the property its conditions read
(memtable and tables, kept per table), or else by the pass over its types
(ZELKRA_EMPTY_HOP_VALUES=0 always reads the pass)."""

import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import cypher_shape_grammar as grammar
from road_answers import shape_answer
from zelkra import Client

EMPTY_HOP = "Columnar.empty_hop"
EMPTY_HOP_VALUES = "Columnar.empty_hop_values"
SIZES = {"User": 60, "Post": 40, "degree": 5}
SHAPES = 60
# Conditions on a relationship: {r} is its name. Those of the first line no stored value passes
# (values are 1..5, 1.5..5.5, 's1'..'s5' or missing) but a rewrite in the memtable may.
CONDITIONS = [
    "{r}.stars < 0", "{r}.since > 3000", "{r}.stars IN [77, 'zz']", "{r}.since = 'nope'",
    "{r}.stars >= 't'", "{r}.since STARTS WITH 'q'", "{r}.stars < -3 OR {r}.since > 5000",
    "{r}.stars IS NULL", "{r}.since IS NOT NULL", "{r}.stars < 3", "{r}.since >= 2.5",
    "{r}.stars = 's2'", "{r}.since <> 4", "{r}.stars IN [1, 's3', 4.5]", "{r}.stars = 2.0",
]
ROADS = {"switch off": {"ZELKRA_EMPTY_HOP": "0"},
         "by the pass": {"ZELKRA_EMPTY_HOP_VALUES": "0"},
         "per match": {"ZELKRA_REL_FIRST": "0"},
         "switch on": {}}
SWITCHES = ("ZELKRA_EMPTY_HOP", "ZELKRA_EMPTY_HOP_VALUES", "ZELKRA_REL_FIRST", "ZELKRA_COLUMNAR", "ZELKRA_QUERY_ROW_CAP")


def key(i):
    return str(uuid.UUID(int=i))


def rel_value(rng):
    """A relationship property of a mixed kind: mostly integers, some floats and texts, a few
    missing (None)."""
    roll = rng.random()
    if roll < 0.1:
        return None
    n = 1 + rng.randrange(5)
    if roll < 0.25:
        return n + 0.5
    if roll < 0.35:
        return f"s{n}"
    return n


def write_edges(client, rng, users, posts, count):
    for _ in range(count):
        src = rng.choice(users)
        if rng.random() < 0.6:
            kind, dst, prop = "FOLLOWS", rng.choice(users), "since"
            if dst == src:
                continue
        else:
            kind, dst, prop = "LIKES", rng.choice(posts), "stars"
        value = rel_value(rng)
        client.upsert_edge(kind, key(src), key(dst), {} if value is None else {prop: value})


def build(root, seed):
    """Nodes and relationships flushed in three tables, then rewrites (one to a value no condition
    of the first line of CONDITIONS lets through in the tables), deletes and new relationships in
    the memtable."""
    rng = random.Random(seed)
    client = Client(f"file://{root}?ns=g")
    users = list(range(SIZES["User"]))
    posts = list(range(SIZES["User"], SIZES["User"] + SIZES["Post"]))
    for i in users:
        client.upsert_node("User", key(i), {k: v for k, v in grammar.user_row(i, rng).items()
                                            if v is not None})
    for i in posts:
        client.upsert_node("Post", key(i), {k: v for k, v in grammar.post_row(i, rng).items()
                                            if v is not None})
    for _ in range(3):
        write_edges(client, rng, users, posts, 110)
        client.commit()
        client.flush()
    client.cypher("MATCH ()-[r:LIKES]->() WITH r LIMIT 2 SET r.stars = -7")
    client.cypher("MATCH ()-[r:FOLLOWS]->() WITH r SKIP 3 LIMIT 1 SET r.since = 9000")
    client.cypher("MATCH ()-[r:FOLLOWS]->() WITH r SKIP 5 LIMIT 9 DELETE r")
    client.cypher("MATCH (a:User)-[r:LIKES]->() WHERE a.id % 5 = 1 DELETE r")
    write_edges(client, rng, users, posts, 30)
    client.commit()
    return client


def with_conditions(rng, shape):
    """The shape with a condition from CONDITIONS on one to all hops of its MATCH clauses (each
    replacing the grammar's own), so that some of its plain hops pass no edge."""
    clauses = [c for c in shape.clauses if isinstance(c, grammar.Clause)]
    hops = [(c, h) for c in clauses for h in c.hops]
    if not hops:
        return None
    for n, (_, hop) in enumerate(rng.sample(hops, rng.randint(1, len(hops)))):
        hop.rel = hop.rel or f"q{n}"
        hop.rel_filter = rng.choice(CONDITIONS)
    return shape


def answer(client, query, ordered, monkeypatch, env):
    return shape_answer(client, query, ordered, monkeypatch, SWITCHES, env)


@pytest.mark.parametrize("seed", [4, 19])
def test_empty_hops_answer_as_the_plain_roads(tmp_path, seed, monkeypatch):
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = build(tmp_path / "graph", seed)
    rng = random.Random(seed * 7)
    shapes = [s for s in (with_conditions(rng, s) for s in grammar.shapes(seed, SHAPES, SIZES))
              if s is not None]
    differing = []
    for shape in shapes:
        want = answer(client, shape.render("plain"), shape.ordered, monkeypatch,
                      {"ZELKRA_COLUMNAR": "0"})
        assert not isinstance(want, str), f"{shape.render('plain')}\n{want}"
        query = shape.render("zelkra")
        for road, env in ROADS.items():
            got = answer(client, query, shape.ordered, monkeypatch, env)
            if isinstance(got, str) or not grammar.same_rows(got, want):
                differing.append(f"{road}: {query}\n  got {str(got)[:200]}\n  want {want}")
    assert not differing, "\n".join(differing)
    # The road is reached by some of the shapes, and never with its switch off; the distinct
    # values show some hops empty (the rewrites in the memtable keep others to the pass).
    del client
    uri = f"file://{tmp_path / 'graph'}?ns=g"
    steps = [("cypher", s.render("zelkra")) for s in shapes]
    for name in ("ZELKRA_EMPTY_HOP", "ZELKRA_EMPTY_HOP_VALUES"):
        for switch in ("1", "0"):
            monkeypatch.setenv(name, switch)
            found = probe.cypher_profile_events(uri, steps, [EMPTY_HOP, EMPTY_HOP_VALUES])
            reached = [sum(events[e] for _, events in found) for e in (EMPTY_HOP, EMPTY_HOP_VALUES)]
            on = switch == "1"
            assert reached[0] > 0 if on or name != "ZELKRA_EMPTY_HOP" else reached[0] == 0, reached
            assert (reached[1] > 0) == on, (name, switch, reached)
        monkeypatch.delenv(name)


def test_an_empty_hop_stops_the_scan(tmp_path, monkeypatch):
    """5000 users, 3 FOLLOWS and 2 LIKES each: the first hop from every user builds 15000 rows,
    over a cap of 9000, while its first batch of 2048 users builds about 6000. The hop after it,
    whose condition no LIKES passes, is found empty at the first batch and ends the scan; once
    the values are kept, before the scan."""
    rng = random.Random(2)
    users = 5000
    ids = pa.array([uuid.UUID(int=i + 1).bytes for i in range(users)], pa.binary(16))
    pq.write_table(pa.table({"node_id": ids, "id": pa.array(range(users), pa.int64())}),
                   tmp_path / "u.parquet")
    client = Client(f"file://{tmp_path}/store?ns=g")
    client.load_parquet_nodes("User", str(tmp_path / "u.parquet"))
    targets = {}
    for kind, degree, prop in (("FOLLOWS", 3, "since"), ("LIKES", 2, "stars")):
        src = [i for i in range(users) for _ in range(degree)]
        dst = targets[kind] = [(i + 1 + rng.randrange(users - 1)) % users for i in src]
        pq.write_table(pa.table({
            "src": pa.array([uuid.UUID(int=i + 1).bytes for i in src], pa.binary(16)),
            "dst": pa.array([uuid.UUID(int=i + 1).bytes for i in dst], pa.binary(16)),
            prop: pa.array([1 + rng.randrange(5) for _ in src], pa.int64())}),
            tmp_path / f"{kind}.parquet")
        client.load_parquet_edges(kind, str(tmp_path / f"{kind}.parquet"))
    client.flush()
    query = ("MATCH (a:User)-[:FOLLOWS]->(b)-[r:LIKES]->(c) WHERE r.stars > 5 "
             "RETURN count(*) AS n, max(c.id) AS top")
    monkeypatch.setenv("ZELKRA_QUERY_ROW_CAP", "9000")
    # IN a list and text matches on the relationship are tested on its cells as comparisons are.
    for condition in ("r.stars IN [0, 7, 'x']", "r.stars STARTS WITH '1'", "r.stars > 5"):
        empty = query.replace("r.stars > 5", condition)
        assert [tuple(r.values()) for r in client.cypher(empty).rows()] == [(0, None)], condition
    monkeypatch.setenv("ZELKRA_EMPTY_HOP", "0")
    with pytest.raises(Exception, match="cap|rows"):
        client.cypher(query).rows()
    # The values are kept now: the hop is found empty before the scan, with no batch expanded,
    # under a cap that the first batch alone passes; the pass is read at the first batch.
    monkeypatch.delenv("ZELKRA_EMPTY_HOP")
    monkeypatch.setenv("ZELKRA_QUERY_ROW_CAP", "5000")
    assert [tuple(r.values()) for r in client.cypher(query).rows()] == [(0, None)]
    monkeypatch.setenv("ZELKRA_EMPTY_HOP_VALUES", "0")
    with pytest.raises(Exception, match="cap|rows"):
        client.cypher(query).rows()
    monkeypatch.delenv("ZELKRA_EMPTY_HOP_VALUES")
    # A relationship that passes, in the memtable and then in a table of its own, is met.
    monkeypatch.delenv("ZELKRA_QUERY_ROW_CAP")
    followed = targets["FOLLOWS"][0]  # a node with a FOLLOWS arriving
    client.upsert_edge("LIKES", str(uuid.UUID(int=followed + 1)), str(uuid.UUID(int=1)),
                       {"stars": 6})
    client.commit()
    for flushed in (False, True):
        if flushed:
            client.flush()
        got = [tuple(r.values()) for r in client.cypher(query).rows()]
        monkeypatch.setenv("ZELKRA_COLUMNAR", "0")
        want = [tuple(r.values()) for r in client.cypher(query).rows()]
        monkeypatch.delenv("ZELKRA_COLUMNAR")
        assert got == want and got[0][0] > 0, (flushed, got, want)


# Hops that the pipeline counts (an aggregate over the last hop) or folds (grouped by the far
# node's properties) and never takes passing partners for; "{r}" and "{far}" are filled in.
COUNTED_AND_FOLDED = [
    ("counted", "MATCH (a:User)-[{r}:LIKES]->(b) WHERE {cond} RETURN count(*) AS n"),
    ("counted", "MATCH (a)-[{r}:FOLLOWS]-(b:User) WHERE {cond} RETURN count(b) AS n, min(a.id) AS m"),
    ("folded", "MATCH (a:User)-[{r}:LIKES]->(b:Post) WHERE {cond} RETURN b.lang AS k, count(*) AS n"),
    ("folded", "MATCH (a)<-[{r}:FOLLOWS]-(b) WHERE {cond} RETURN b.city AS k, count(*) AS n, "
               "sum(a.id) AS s"),
    ("folded", "MATCH (a) WITH DISTINCT a MATCH (a)<-[{r}:LIKES]-(b:User) WHERE {cond} "
               "RETURN b.age AS k, count(*) AS n"),
]


def test_counted_and_folded_hops_end_at_an_empty_hop(tmp_path, monkeypatch):
    """The counted and the folded hop read their relationship's values before the scan: where
    no value passes, the pipeline ends at once; answers equal the row road's either way."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = build(tmp_path / "graph", 11)
    queries = []
    for _, text in COUNTED_AND_FOLDED:
        for condition in CONDITIONS:
            prop = "stars" if ":LIKES" in text else "since"
            cond = condition.format(r="q").replace("q.stars", f"q.{prop}").replace(
                "q.since", f"q.{prop}")
            queries.append(text.format(r="q", cond=cond))
    differing = []
    for query in queries:
        want = answer(client, query, False, monkeypatch, {"ZELKRA_COLUMNAR": "0"})
        for road, env in ROADS.items():
            got = answer(client, query, False, monkeypatch, env)
            if got != want:
                differing.append(f"{road}: {query}\n  got {got}\n  want {want}")
    assert not differing, "\n".join(differing)
    del client
    uri = f"file://{tmp_path / 'graph'}?ns=g"
    for switch in ("1", "0"):
        monkeypatch.setenv("ZELKRA_EMPTY_HOP_VALUES", switch)
        found = probe.cypher_profile_events(uri, [("cypher", q) for q in queries],
                                            [EMPTY_HOP_VALUES])
        ended = sum(events[EMPTY_HOP_VALUES] for _, events in found)
        assert (ended > 0) == (switch == "1"), (switch, ended)
    monkeypatch.delenv("ZELKRA_EMPTY_HOP_VALUES")
