"""Hops from an anchored start screen their far nodes for existence (an unlabelled far node) or
for their labels against each node table's live members of a label; a table with many members
finds each far node through a directory of them (ZELKRA_MEMBER_DIRECTORY). Random hop shapes
(tests/cypher_shape_grammar.py) and id-range starts with one or two hops answer the same with
the directory, without it and on the row road (ZELKRA_COLUMNAR=0).

The graph has two node tables of disjoint key ranges (each flushed in turn), keys in part a dense
run and in part spread over the table's range, so that some runs of a directory hold many
members and most hold a few. Relationships lead to nodes of the other label, to nodes of the
later table before it is written, to nodes never written and to nodes deleted in a table or in
the memtable (some leaving their relationships dangling); the memtable holds rewrites, new
relationships and deletes over the tables."""

import random
import uuid

import pytest

import cypher_shape_grammar as grammar
from road_answers import shape_answer
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

EVENT = "Snapshot::member_directory.built"
SWITCHES = ("ZELKRA_MEMBER_DIRECTORY", "ZELKRA_COLUMNAR")
ROADS = {"directory": {}, "searched": {"ZELKRA_MEMBER_DIRECTORY": "0"},
         "row": {"ZELKRA_COLUMNAR": "0"}}
SIZES = {"User": 2400, "Post": 1200, "degree": 4}
NEVER_WRITTEN = range(5000, 5040)
HOPS = ["-->", "<--", "--", "-[:FOLLOWS|LIKES]->", "-[:LIKES]-", "<-[:FOLLOWS]-"]
RETURNS = [
    "RETURN min(a.city) AS k",
    "RETURN max({v}.id) AS k, count(*) AS n",
    "RETURN DISTINCT a.age AS k ORDER BY k",
    "RETURN count(DISTINCT {v}) AS n, count(*) AS m",
    "RETURN avg({v}.score) AS s",
]


def table_round(i):
    """Which of the two tables node `i` is written to (never-written ids: the later range)."""
    users, posts = SIZES["User"], SIZES["Post"]
    if i < users:
        return 0 if i < users // 2 else 1
    if i < users + posts:
        return 0 if i < users + posts // 2 else 1
    return 1


def node_key(i):
    low = i + 1 if i % 3 == 0 else random.Random(i).getrandbits(118)
    return str(uuid.UUID(int=(table_round(i) + 1) << 120 | low))


def row_of(i, rng):
    return {k: v for k, v in (grammar.user_row(i, rng) if i < SIZES["User"]
                              else grammar.post_row(i, rng)).items() if v is not None}


def label_of(i):
    return "User" if i < SIZES["User"] else "Post"


def write_edges(client, rng, count):
    users = range(SIZES["User"])
    everyone = range(SIZES["User"] + SIZES["Post"])
    for _ in range(count):
        src = rng.choice(users)
        draw = rng.random()
        if draw < 0.05:
            dst = rng.choice(NEVER_WRITTEN)
        elif draw < 0.15:
            dst = rng.choice(everyone)  # a FOLLOWS to a Post, a LIKES to a User
        elif draw < 0.6:
            dst = rng.choice(users[:40]) if rng.random() < 0.2 else rng.choice(users)
        else:
            dst = rng.randrange(SIZES["User"], SIZES["User"] + SIZES["Post"])
        kind = "FOLLOWS" if (dst < SIZES["User"]) != (rng.random() < 0.1) else "LIKES"
        if dst != src:
            client.upsert_edge(kind, node_key(src), node_key(dst), {"since": rng.randrange(9)})


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    rng = random.Random(17)
    uri = f"file://{tmp_path_factory.mktemp('members')}?ns=g"
    client = Client(uri)
    everyone = range(SIZES["User"] + SIZES["Post"])
    for table in (0, 1):
        for i in everyone:
            if table_round(i) == table:
                client.upsert_node(label_of(i), node_key(i), row_of(i, rng))
        write_edges(client, rng, 6000)
        if table == 1:
            # Deleted before the later table is written (its own nodes: the tables' key ranges
            # stay disjoint).
            for i in everyone[11::61]:
                if table_round(i) == 1:
                    client.tombstone_node(label_of(i), node_key(i))
        client.commit()
        client.flush()
    # Over the tables: rewrites, new relationships, deleted nodes and relationships.
    for i in everyone[::41]:
        client.upsert_node(label_of(i), node_key(i), row_of(i, rng))
    write_edges(client, rng, 400)
    for i in everyone[5::89]:
        client.tombstone_node(label_of(i), node_key(i))
    for i in range(7, SIZES["User"], 151):
        for row in client.cypher(f"MATCH (a:User)-[:FOLLOWS]->(b) WHERE a.id = {i} "
                                 "RETURN b.id AS b").rows():
            if row["b"] is not None:
                client.tombstone_edge("FOLLOWS", node_key(i), node_key(row["b"]))
    client.commit()
    return client, uri


def range_query(rng):
    """An id-range start (a label or none) and one or two hops, the far nodes labelled or not."""
    total = SIZES["User"] + SIZES["Post"]
    low = rng.randrange(total)
    start = rng.choice(["", ":User", ":Post"])
    far = rng.choice(["", "", ":User", ":Post"])
    text = (f"MATCH (a{start}){rng.choice(HOPS)}(b{far}) WHERE a.id >= {low} "
            f"AND a.id < {low + rng.randrange(50, total)}")
    v = "b"
    if rng.random() < 0.4:
        text += f" MATCH (b){rng.choice(HOPS)}(c{rng.choice(['', ':User', ':Post'])})"
        v = rng.choice(["b", "c"])
    return text + " " + rng.choice(RETURNS).format(v=v)


def queries(seed):
    rng = random.Random(seed)
    out = [(range_query(rng), False) for _ in range(30)]
    while len(out) < 55:
        shape = grammar.random_shape(rng, SIZES, max_rows=300_000)
        if shape.clauses and any(getattr(c, "hops", None) for c in shape.clauses):
            out.append((shape.render("zelkra"), shape.ordered))
    return out


def answer(client, query, ordered, monkeypatch, settings):
    return shape_answer(client, query, ordered, monkeypatch, SWITCHES, settings)


def test_screens_through_member_directories_answer_as_the_other_roads(store, monkeypatch):
    client, _ = store
    differing, answered = [], 0
    for query, ordered in queries(5):
        want = answer(client, query, ordered, monkeypatch, ROADS["row"])
        answered += not isinstance(want, str) and len(want) > 0
        for road in ("directory", "searched"):
            got = answer(client, query, ordered, monkeypatch, ROADS[road])
            if isinstance(got, str) or isinstance(want, str) or not grammar.same_rows(got, want):
                differing.append(f"{query} / {road}: {str(got)[:300]}\n  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)
    assert answered > 40


@pytest.mark.parametrize("road,built", [("directory", True), ("searched", False)])
def test_member_directories_are_built_for_screened_hops(store, monkeypatch, road, built):
    """The comparison above is between distinct roads: the screens of a fresh client build
    directories, and none is built with the switch off."""
    _, uri = store
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)
    for name, value in ROADS[road].items():
        monkeypatch.setenv(name, value)
    steps = [("cypher", q) for q, _ in queries(5)[:30]]
    found = sum(totals[EVENT][0] for _, totals in probe.cypher_profile_totals(uri, steps, [EVENT]))
    assert (found > 0) == built
