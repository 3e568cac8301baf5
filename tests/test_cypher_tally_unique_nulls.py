"""Over a node scan whose only hop is an optional one, the columnar pipeline's tally of distinct
matches (a `RETURN DISTINCT` after the hop, counts of equal matches) adds each source's null
match without looking it up (ZELKRA_TALLY_UNIQUE_NULLS; event "Columnar.tally_unique_nulls"),
as its key, which holds the scanned node, repeats no other. Every answer (rows in their order,
errors) equals the answer with the switch off, and, compared sorted where unordered, the row
road's (ZELKRA_COLUMNAR=0): sources with and without a passing partner, null rows whose values
repeat each other's and a matched row's, items that read the scanned node or only the far one
(whose null matches do repeat), an optional part of two hops and a plain hop before the
optional one (which keep the lookup), over a store in its memtable, one compacted with later
writes, and a flushed one of a few thousand nodes, whose tally grows its table past keys added
unlooked-up."""

import random

import pytest

import cypher_shape_grammar as grammar
from test_cypher_optional_far_kept import add_other_labels, answers_with
from test_cypher_shape_differential import Graph, build, random_edges
from zelkra import Client

EVENT = "Columnar.tally_unique_nulls"
SWITCHES = ("ZELKRA_TALLY_UNIQUE_NULLS", "ZELKRA_COLUMNAR")
HOPS = ["<-[:FOLLOWS]-", "-[:LIKES]->", "--", "-[:FOLLOWS|LIKES]-", "<--"]
FAR = ["", ":User", ":Post"]
# conditions on the far node: few pass (most sources get their null match), many, or none given
WHERES = ["", " WHERE b.age = 30", " WHERE b.city = 'oslo'", " WHERE b.score > 40.5",
          " WHERE b.id % 7 = 1 OR b.lang = 'en'", " WHERE b.name IS NULL"]
NEAR_ITEMS = ["a.city", "a.age", "a.id", "a", "a.lang"]
FAR_ITEMS = ["b.city", "b.age", "b.lang", "b.score", "b", "b.id"]
COUNTS = ["count(*)", "count(b)", "count(b.age)", "count(DISTINCT a.city)"]


def null_query(rng):
    """A DISTINCT or a count over an optional hop from a scan, maybe after a plain hop or with a
    second optional hop; (text, ordered)."""
    text = f"MATCH (a{rng.choice(['', ':User', ':Post'])})"
    if rng.random() < 0.25:
        text += rng.choice([" WHERE a.id % 3 <> 0", " WHERE a.age > 25"])
    before = rng.random() < 0.1
    if before:
        text += " MATCH (a)-[:FOLLOWS]->(c)"
    text += f" OPTIONAL MATCH (a){rng.choice(HOPS)}(b{rng.choice(FAR)})"
    if rng.random() < 0.1:
        text += "-->(d)"
    text += rng.choice(WHERES)
    near = rng.sample(NEAR_ITEMS, rng.choice([0, 1, 1, 2]))
    items = near + rng.sample(FAR_ITEMS, rng.choice([1, 1, 2]))
    if before and rng.random() < 0.5:
        items.append("c.city")
    rng.shuffle(items)
    aliases = [f"c{i}" for i in range(len(items))]
    listed = [f"{e} AS {a}" for e, a in zip(items, aliases)]
    if rng.random() < 0.35:
        listed.append(f"{rng.choice(COUNTS)} AS n")
        return f"{text} RETURN {', '.join(listed)}", False
    text += " RETURN DISTINCT " + ", ".join(listed)
    if rng.random() < 0.3:
        order = ", ".join(f"{a} {rng.choice(['ASC', 'DESC'])}" for a in aliases)
        return f"{text} ORDER BY {order} LIMIT {rng.choice([3, 40])}", True
    return text, False


def build_large(client, rng, users=1800, posts=600):
    graph = Graph()
    graph.write_nodes([client], [("User", grammar.user_row(i, rng)) for i in range(users)])
    graph.write_nodes([client], [("Post", grammar.post_row(i, rng))
                                 for i in range(users, users + posts)])
    graph.write_edges([client], random_edges(rng, graph, 4000))
    client.commit()
    client.flush()


@pytest.fixture(scope="module", params=["memtable", "mixed", "large"])
def store(request, tmp_path_factory):
    root = tmp_path_factory.mktemp(f"uniquenulls{request.param}")
    uri = f"file://{root}?ns=g"
    client = Client(uri)
    if request.param == "large":
        build_large(client, random.Random(11))
    else:
        build(37, request.param, [client])
        add_other_labels(client, random.Random(9))
    del client
    return uri


def sorted_rows(rows):
    return rows if isinstance(rows, str) else sorted(
        rows, key=lambda r: tuple(grammar.sort_key(v) for v in r))


@pytest.mark.parametrize("seed", [5, 52])
def test_null_matches_added_unlooked_answer_as_the_plain_roads(store, seed, monkeypatch):
    rng = random.Random(seed)
    qs = [null_query(rng) for _ in range(70)]
    # The rows in the order they come, compared in order between the two tallies.
    as_given = [(q, True) for q, _ in qs]
    roads = {"on": {}, "off": {"ZELKRA_TALLY_UNIQUE_NULLS": "0"}, "row": {"ZELKRA_COLUMNAR": "0"}}
    got = {road: answers_with(store, as_given, monkeypatch, env, SWITCHES, EVENT)
           for road, env in roads.items()}
    for i, (query, ordered) in enumerate(qs):
        assert got["on"][0][i] == got["off"][0][i] or grammar.same_rows(
            got["on"][0][i], got["off"][0][i]), query
        want = got["row"][0][i] if ordered else sorted_rows(got["row"][0][i])
        mine = got["on"][0][i] if ordered else sorted_rows(got["on"][0][i])
        assert mine == want or grammar.same_rows(mine, want), query
    assert got["on"][1] >= 15, got["on"][1]
    assert got["off"][1] == 0
    assert got["row"][1] == 0


# (query, whether the null matches are added unlooked)
TAKEN = [
    ("MATCH (a) OPTIONAL MATCH (a)--(b:User) WHERE b.score = 96.4"
     " RETURN DISTINCT b.age AS c0, a.age AS c1", True),
    ("MATCH (a:User) OPTIONAL MATCH (a)-[:FOLLOWS]->(b) WHERE b.age = 30"
     " RETURN a.city AS k, b.city AS v, count(*) AS n", True),
    # the far node's alone: every null match has one key
    ("MATCH (a) OPTIONAL MATCH (a)--(b:User) WHERE b.age = 30 RETURN DISTINCT b.city AS c0", False),
    ("MATCH (a)-[:FOLLOWS]->(c) OPTIONAL MATCH (c)--(b:User) WHERE b.age = 30"
     " RETURN DISTINCT b.age AS c0, a.age AS c1", False),
    ("MATCH (a) OPTIONAL MATCH (a)-->(b)-->(d) WHERE d.age = 30"
     " RETURN DISTINCT b.age AS c0, a.age AS c1", False),
]


def test_null_matches_are_added_unlooked_only_where_unique(store, monkeypatch):
    for query, taken in TAKEN:
        _, shown = answers_with(store, [(query, False)], monkeypatch, {}, SWITCHES, EVENT)
        assert shown == int(taken), query
