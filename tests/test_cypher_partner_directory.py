"""A columnar hop that reads its sources' partners from whole partner tables finds each source
through a directory of the table's nodes (ZELKRA_PARTNER_DIRECTORY). Random shapes of two and
three hops (tests/cypher_shape_grammar.py) with filters on their far nodes answer the same with
the directory, without it, without asking for its places ahead (ZELKRA_HOP_TABLE_PREFETCH) and on
the row road (ZELKRA_COLUMNAR=0), on a graph large enough for hops to turn to partner tables, with
self-loops among its relationships: flushed, then with rewrites, new relationships and deletes in
the memtable over it. Node keys are in part a dense run of small numbers and in part spread over
every 128-bit value, so that some runs of the directory hold many nodes and most hold one."""

import random
import uuid

import pytest

import cypher_shape_grammar as grammar
from environment_settings import environment
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

DIRECTORY = "Columnar.partner_directory"
SIZES = {"User": 2400, "Post": 1200, "degree": 4}
ROADS = [("directory", {}), ("whole search", {"ZELKRA_PARTNER_DIRECTORY": "0"}),
         ("no prefetch", {"ZELKRA_HOP_TABLE_PREFETCH": "0"}), ("row", {"ZELKRA_COLUMNAR": "0"})]


def node_key(i):
    if i % 3 == 0:
        return str(uuid.UUID(int=i + 1))
    return str(uuid.UUID(int=random.Random(i).getrandbits(128)))


def write_edges(client, rng, users, posts, count):
    for _ in range(count):
        src = rng.choice(users)
        if rng.random() < 0.6:
            dst = rng.choice(users[:40]) if rng.random() < 0.2 else rng.choice(users)
            if rng.random() < 0.03:
                dst = src  # self-loops, which an undirected hop meets once
            client.upsert_edge("FOLLOWS", node_key(src), node_key(dst),
                               {"since": 2000 + rng.randrange(25)})
        else:
            client.upsert_edge("LIKES", node_key(src), node_key(rng.choice(posts)),
                               {"stars": 1 + rng.randrange(5)})


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    rng = random.Random(7)
    uri = f"file://{tmp_path_factory.mktemp('directory')}?ns=g"
    client = Client(uri)
    users = list(range(SIZES["User"]))
    posts = list(range(SIZES["User"], SIZES["User"] + SIZES["Post"]))
    for i in users:
        client.upsert_node("User", node_key(i),
                           {k: v for k, v in grammar.user_row(i, rng).items() if v is not None})
    for i in posts:
        client.upsert_node("Post", node_key(i),
                           {k: v for k, v in grammar.post_row(i, rng).items() if v is not None})
    write_edges(client, rng, users, posts, 9000)
    client.commit()
    client.flush()
    # Over the tables: rewritten nodes, new relationships, deleted nodes and relationships.
    for i in users[::37]:
        client.upsert_node("User", node_key(i),
                           {k: v for k, v in grammar.user_row(i, rng).items() if v is not None})
    write_edges(client, rng, users, posts, 300)
    for i in users[5::97]:
        client.tombstone_node("User", node_key(i))
    for i in users[7::53]:
        for row in client.cypher(f"MATCH (a:User)-[:FOLLOWS]->(b) WHERE a.id = {i} "
                                 "RETURN b.id AS b").rows():
            client.tombstone_edge("FOLLOWS", node_key(i), node_key(row["b"]))
    client.commit()
    return client, uri


def class_shapes(count):
    """Shapes of one MATCH of two or three hops, without OPTIONAL MATCH or WITH."""
    rng = random.Random(31)
    out = []
    while len(out) < count:
        shape = grammar.random_shape(rng, SIZES, max_rows=300_000)
        if len(shape.clauses) == 1 and len(shape.clauses[0].hops) >= 2:
            out.append(shape)
    return out


def test_hops_through_partner_directories_answer_as_the_other_roads(store):
    client, uri = store

    def answer(shape, settings):
        with environment(settings):
            try:
                rows = [list(r.values()) for r in client.cypher(shape.render("zelkra")).rows()]
            except Exception as error:  # noqa: BLE001 (a failing road is reported as its answer)
                return f"{type(error).__name__}: {error}"
        return grammar.normal_rows(rows, shape.ordered)

    differing, answered = [], 0
    for shape in class_shapes(30):
        want = answer(shape, ROADS[-1][1])
        answered += not isinstance(want, str) and len(want) > 0
        for name, settings in ROADS[:-1]:
            got = answer(shape, settings)
            if isinstance(got, str) or isinstance(want, str) or not grammar.same_rows(got, want):
                differing.append(f"{shape.render('zelkra')} / {name}: {str(got)[:300]}\n"
                                 f"  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)
    assert answered > 20


@pytest.mark.parametrize("settings,built", [({}, True), ({"ZELKRA_PARTNER_DIRECTORY": "0"}, False)])
def test_partner_directories_are_built_for_tabled_hops(store, settings, built):
    """The comparison above is between distinct roads: hops of many shapes read partner tables
    through directories, and none does with the switch off."""
    _, uri = store
    shapes = class_shapes(30)
    with environment(settings):
        steps = [("cypher", s.render("zelkra")) for s in shapes]
        found = [ev[DIRECTORY] for _, ev in probe.cypher_profile_events(uri, steps, [DIRECTORY])]
    if built:
        assert sum(1 for n in found if n > 0) >= 6
    else:
        assert sum(found) == 0
