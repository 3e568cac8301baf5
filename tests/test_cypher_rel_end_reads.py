"""The properties of the relationships a hop of the columnar pipeline followed are read through
the node it followed them from: each edge is found among that node's rows of the forward
(leaving) or inverse (arriving) edge tables, and the winning version's row read with the others
of its table (ZELKRA_REL_END_READS); the conditions on a plain hop's relationship alone narrow its
partners on those cells before their far nodes are screened or read (ZELKRA_REL_MASKS_EARLY).
Random shapes of tests/cypher_shape_grammar.py, given
conditions on their relationships that most, some or no edges pass (comparisons, <>, IN, IS NULL,
text matches over integers, floats, texts, nulls and missing values) on any of their hops, answer
as with either switch off, as with the conditions tested per match (ZELKRA_REL_FIRST=0) and as their
plain form on the row road, over relationships loaded from Parquet (declared columns) and
written one by one (an overflow map), flushed in three tables with rewrites and deletes among
them, and more rewrites, deletes and new relationships in the memtable over them."""

import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import cypher_shape_grammar as grammar
from road_answers import shape_answer
from zelkra import Client

EVENTS = {"ZELKRA_REL_END_READS": "Columnar.rel_end_reads",
          "ZELKRA_REL_MASKS_EARLY": "Columnar.rel_masks_early"}
SIZES = {"User": 60, "Post": 40, "degree": 5}
SHAPES = 50
CONDITIONS = [
    "{r}.stars <> 5", "{r}.since <> 2", "{r}.stars IS NOT NULL", "{r}.since IS NULL",
    "{r}.stars >= 2", "{r}.since < 4.5", "{r}.stars IN [1, 2, 's3', 4.5, null]",
    "{r}.since STARTS WITH 's'", "{r}.stars = 's2' OR {r}.stars > 3", "NOT {r}.since = 3",
    "{r}.stars ENDS WITH '4'", "{r}.since > 'r'", "{r}.stars = 2.0", "{r}.since < 0",
]
ROADS = {"reads by point": {"ZELKRA_REL_END_READS": "0"},
         "masks late": {"ZELKRA_REL_MASKS_EARLY": "0"},
         "per match": {"ZELKRA_REL_FIRST": "0"},
         "switch on": {}}
SWITCHES = ("ZELKRA_REL_END_READS", "ZELKRA_REL_MASKS_EARLY", "ZELKRA_REL_FIRST", "ZELKRA_COLUMNAR")


def key(i):
    return str(uuid.UUID(int=i))


def rel_value(rng):
    """A relationship property of a mixed kind: mostly integers, some floats and texts, a few
    missing (None)."""
    roll = rng.random()
    if roll < 0.12:
        return None
    n = 1 + rng.randrange(5)
    if roll < 0.27:
        return n + 0.5
    if roll < 0.4:
        return f"s{n}"
    return n


def draw_edge(rng, users, posts):
    src = rng.choice(users)
    if rng.random() < 0.6:
        return "FOLLOWS", src, rng.choice([u for u in users if u != src]), "since"
    return "LIKES", src, rng.choice(posts), "stars"


def load_parquet_edges(client, rng, root, users, posts, count):
    """A first table of each type from Parquet: its property a declared integer column with
    nulls."""
    edges = {"FOLLOWS": [], "LIKES": []}
    for _ in range(count):
        kind, src, dst, _ = draw_edge(rng, users, posts)
        edges[kind].append((src, dst, None if rng.random() < 0.15 else 1 + rng.randrange(5)))
    for kind, prop in (("FOLLOWS", "since"), ("LIKES", "stars")):
        rows = sorted({(s, d): v for s, d, v in edges[kind]}.items())
        pq.write_table(pa.table({
            "src": pa.array([uuid.UUID(int=s).bytes for (s, _), _ in rows], pa.binary(16)),
            "dst": pa.array([uuid.UUID(int=d).bytes for (_, d), _ in rows], pa.binary(16)),
            prop: pa.array([v for _, v in rows], pa.int64())}), root / f"{kind}.parquet")
        client.load_parquet_edges(kind, str(root / f"{kind}.parquet"))


def write_edges(client, rng, users, posts, count):
    for _ in range(count):
        kind, src, dst, prop = draw_edge(rng, users, posts)
        value = rel_value(rng)
        client.upsert_edge(kind, key(src), key(dst), {} if value is None else {prop: value})


def build(root, seed):
    rng = random.Random(seed)
    root.mkdir()
    client = Client(f"file://{root}/store?ns=g")
    users = list(range(SIZES["User"]))
    posts = list(range(SIZES["User"], SIZES["User"] + SIZES["Post"]))
    for i in users:
        client.upsert_node("User", key(i), {k: v for k, v in grammar.user_row(i, rng).items()
                                            if v is not None})
    for i in posts:
        client.upsert_node("Post", key(i), {k: v for k, v in grammar.post_row(i, rng).items()
                                            if v is not None})
    client.commit()
    load_parquet_edges(client, rng, root, users, posts, 150)
    client.flush()
    for step in range(2):
        write_edges(client, rng, users, posts, 90)
        client.cypher(f"MATCH ()-[r:LIKES]->() WITH r SKIP {step * 4} LIMIT 5 SET r.stars = 's9'")
        client.cypher(f"MATCH ()-[r:FOLLOWS]->() WITH r SKIP {step * 7} LIMIT 6 DELETE r")
        client.commit()
        client.flush()
    client.cypher("MATCH ()-[r:FOLLOWS]->() WITH r SKIP 2 LIMIT 8 SET r.since = 7.5")
    client.cypher("MATCH ()-[r:LIKES]->() WITH r SKIP 3 LIMIT 6 REMOVE r.stars")
    client.cypher("MATCH (a:User)-[r:LIKES]->() WHERE a.id % 6 = 1 DELETE r")
    write_edges(client, rng, users, posts, 40)
    client.commit()
    return client


def with_conditions(rng, shape):
    """The shape with a condition from CONDITIONS on one to all hops of its MATCH clauses (each
    replacing the grammar's own)."""
    hops = [h for c in shape.clauses if isinstance(c, grammar.Clause) for h in c.hops]
    if not hops:
        return None
    for n, hop in enumerate(rng.sample(hops, rng.randint(1, len(hops)))):
        hop.rel = hop.rel or f"q{n}"
        hop.rel_filter = rng.choice(CONDITIONS)
    return shape


@pytest.mark.parametrize("seed", [3, 28])
def test_relationship_reads_from_the_hop_node_answer_as_the_plain_roads(tmp_path, seed,
                                                                        monkeypatch):
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = build(tmp_path / "graph", seed)
    rng = random.Random(seed * 11)
    shapes = [s for s in (with_conditions(rng, s) for s in grammar.shapes(seed, SHAPES, SIZES))
              if s is not None]
    differing = []
    for shape in shapes:
        want = shape_answer(client, shape.render("plain"), shape.ordered, monkeypatch, SWITCHES,
                            {"ZELKRA_COLUMNAR": "0"})
        assert not isinstance(want, str), f"{shape.render('plain')}\n{want}"
        query = shape.render("zelkra")
        for road, env in ROADS.items():
            got = shape_answer(client, query, shape.ordered, monkeypatch, SWITCHES, env)
            if isinstance(got, str) or not grammar.same_rows(got, want):
                differing.append(f"{road}: {query}\n  got {str(got)[:200]}\n  want {want}")
    assert not differing, "\n".join(differing)
    # Some shapes take each road, and none with its switch off.
    del client
    uri = f"file://{tmp_path / 'graph' / 'store'}?ns=g"
    steps = [("cypher", s.render("zelkra")) for s in shapes]
    for name, event in EVENTS.items():
        for switch in ("1", "0"):
            monkeypatch.setenv(name, switch)
            found = probe.cypher_profile_events(uri, steps, [event])
            reached = sum(events[event] for _, events in found)
            assert (reached > 0) == (switch == "1"), (name, switch, reached)
        monkeypatch.delenv(name)
