"""A grouping under ORDER BY ... [SKIP] LIMIT whose sort items all read grouping keys holds only
the groups whose keys can still be among the first SKIP + LIMIT (ZELKRA_GROUP_KEY_BOUND): a match
whose key sorts after that many held keys is dropped before its group is built, and the worst
held group drops out when a better key comes.

Every answer equals the answer with the bound off and on the row road (ZELKRA_COLUMNAR=0), with
the same errors, on a random graph of several flushed tables (overlapping ids) and a memtable
of rewrites, new nodes and deletes over them, whose properties mix integers with the floats
equal to them, texts, booleans, 0.0 and -0.0, integers past 2^53, missing properties and stored
nulls; keys computed as NaN. The queries draw keys and sort items (ascending and descending,
ties between 1 and 1.0, a whole node as a key), aggregates of every kind the kernel holds
(sums over texts raise), and LIMIT 0, 1, a few and more than the groups, with SKIP."""

import random
import uuid

import pytest

from environment_settings import set_switches
from road_answers import rows_or_error
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

BOUND = "Columnar.group_key_bound"
GAVE_UP = "Columnar.group_key_bound_gave_up"
MIXED = [1, 1.0, "1", 0.0, -0.0, 2.5, True, 2**60, -3, None]
SWITCHES = ("ZELKRA_GROUP_KEY_BOUND", "ZELKRA_COLUMNAR", "ZELKRA_FAR_GROUP_FOLD",
            "ZELKRA_EVERY_LABEL_GROUPING")
# (name, switches set): the row road first, every answer compared with its; plans are cached
# by their text, so each road runs its own text
ROADS = [("rows", {"ZELKRA_COLUMNAR": "0"}, ""),
         ("bound", {"ZELKRA_FAR_GROUP_FOLD": "0", "ZELKRA_EVERY_LABEL_GROUPING": "0"}, " "),
         ("bound, folds", {}, "  "),
         ("no bound", {"ZELKRA_GROUP_KEY_BOUND": "0", "ZELKRA_FAR_GROUP_FOLD": "0",
                       "ZELKRA_EVERY_LABEL_GROUPING": "0"}, "   ")]


def node_key(i):
    return str(uuid.UUID(int=i))


def node_properties(rng, i):
    props = {"i": i, "k": rng.randrange(5), "v": rng.choice(MIXED),
             "s": rng.choice(["a", "b", "é", "", None]), "f": rng.choice([0.0, -0.0, 1.5, -2.0]),
             "w": rng.choice([1, 2**53 + 1, 3, None])}
    return {k: v for k, v in props.items() if v is not None}


def build(root, seed, properties=node_properties):
    """Three flushed tables over overlapping ids, then a memtable of rewrites and deletes over
    them, the nodes' properties drawn by `properties(rng, i)`."""
    rng = random.Random(seed)
    client = Client(f"file://{root}?ns=g")
    ids = rng.sample(range(1, 5000), 90)
    # three flushed tables over overlapping ids, then a memtable over them
    for part in (ids[:30], ids[30:60], ids[60:]):
        for i in part:
            labels = rng.choice([["User"], ["User"], ["Post"], ["User", "Post"]])
            client.upsert_node_with_labels(labels, node_key(i), properties(rng, i))
        for _ in range(120):
            a, b = rng.choice(ids[:ids.index(part[-1]) + 1]), rng.choice(part)
            client.upsert_edge(rng.choice(["FOLLOWS", "LIKES"]), node_key(a), node_key(b),
                               {"x": rng.choice(MIXED[:-1])})
        client.commit()
        client.flush()
    for i in ids[::5]:
        client.upsert_node_with_labels(["User"], node_key(i), properties(rng, i))
    for i in ids[4::13]:
        client.cypher(f"MATCH (n {{i: {i}}}) DETACH DELETE n")
    client.commit()
    return client


KEYS = ["a.k", "a.v", "a.s", "a.f", "a.w", "a.i", "b.k", "b.v", "b.i", "b.s", "a.k % 2",
        "a.f / (a.k * 1.0)", "a"]
AGGREGATES = ["count(*)", "count(b)", "sum(b.k)", "avg(b.f)", "min(b.s)", "max(a.v)",
              "collect(b.k)", "count(DISTINCT b.v)", "sum(b.v)", "max(b.i)"]


def random_query(rng):
    """A grouping over a scan and a hop (or two), sorted by some of its keys."""
    a = rng.choice(["(a)", "(a:User)", "(a:Post)"])
    hop = rng.choice(["-[:FOLLOWS]->", "<-[:LIKES]-", "--", "-[]->"])
    pattern = f"{a}{hop}(b)"
    if rng.random() < 0.2:
        pattern += "-->(c)"
    where = rng.choice(["", "", " WHERE b.k > 0", " WHERE a.k <> 1"])
    keys = rng.sample(KEYS, rng.randint(1, 3))
    aggregates = rng.sample(AGGREGATES, rng.randint(1, 2))
    items = [f"{k} AS k{n}" for n, k in enumerate(keys)]
    items += [f"{x} AS x{n}" for n, x in enumerate(aggregates)]
    order = ", ".join(f"k{n} {rng.choice(['ASC', 'DESC'])}"
                      for n in rng.sample(range(len(keys)), rng.randint(1, len(keys))))
    skip = f" SKIP {rng.choice([1, 3])}" if rng.random() < 0.2 else ""
    limit = rng.choice([0, 1, 1, 2, 3, 5, 8, 500])
    return f"MATCH {pattern}{where} RETURN {', '.join(items)} ORDER BY {order}{skip} LIMIT {limit}"


QUERIES = [random_query(random.Random(7000 + n)) for n in range(60)]
QUERIES += [
    # ties under the sort item between 1 and 1.0, broken by the groups' key texts
    "MATCH (a)-->(b) RETURN a.v AS v, b.k AS k, count(*) AS n ORDER BY v LIMIT 4",
    # a whole node as a key beside the sorted one
    "MATCH (a)-->(b) RETURN b.k AS k, a AS n, count(*) AS c ORDER BY k DESC LIMIT 3",
    # integers past 2^53 next to floats, NaN keys: no total order, the bound gives up
    "MATCH (a)-->(b) RETURN a.w AS w, b.i AS i, avg(b.f) AS f ORDER BY w, i DESC LIMIT 3",
    "MATCH (a)--(b) RETURN a.f / (a.k * 1.0) AS q, b.i AS i, count(*) AS c ORDER BY q DESC, i LIMIT 2",
]


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    return build(tmp_path_factory.mktemp("keybound"), 11)


def road_answer(client, query, monkeypatch, switches, suffix):
    set_switches(monkeypatch, {name: switches.get(name) for name in SWITCHES})
    return rows_or_error(client, query + suffix)


def test_bound_groupings_answer_as_the_row_road(client, monkeypatch):
    differing, rows = [], 0
    for query in QUERIES:
        want = road_answer(client, query, monkeypatch, *ROADS[0][1:])
        rows += not isinstance(want, str) and len(want) > 0
        for name, switches, suffix in ROADS[1:]:
            got = road_answer(client, query, monkeypatch, switches, suffix)
            if got != want:
                differing.append(f"{query} / {name}: {str(got)[:300]}\n  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)
    assert rows > len(QUERIES) // 2


def test_bound_is_taken_and_gives_up_without_an_order(tmp_path, monkeypatch):
    """Most queries above hold their groups under the bound, none with it off; sort values
    without an order among them (texts, booleans and numbers in one property) make it give up
    and answer holding every group."""
    client = build(tmp_path, 11)
    queries = [q for q in QUERIES if not isinstance(rows_or_error(client, q), str)]
    del client
    uri = f"file://{tmp_path}?ns=g"
    set_switches(monkeypatch, {"ZELKRA_FAR_GROUP_FOLD": "0", "ZELKRA_EVERY_LABEL_GROUPING": "0"})

    def events(queries, off):
        steps = [("setenv", "ZELKRA_GROUP_KEY_BOUND", "0" if off else None)]
        steps += [("cypher", q + " " * 4) for q in queries]
        found = probe.cypher_profile_events(uri, steps, [BOUND, GAVE_UP])[1:]
        return [(e[BOUND], e[GAVE_UP]) for _, e in found]

    taken = events(queries, False)
    assert sum(bound for bound, _ in taken) > len(queries) // 3, taken
    assert events(queries, True) == [(0, 0)] * len(queries)
    mixed = ["MATCH (a)-->(b) RETURN a.v AS v, b.i AS i, avg(b.f) AS f ORDER BY v LIMIT 1",
             "MATCH (a)<--(b) RETURN b.k AS k, a.v AS v, max(b.i) AS m ORDER BY k, v DESC LIMIT 2"]
    assert events(mixed, False) == [(0, 1), (0, 1)]
