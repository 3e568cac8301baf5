"""A grouping under ORDER BY ... [SKIP] LIMIT whose keys all read the scanned node, one of them
an integer no two scanned nodes share, takes each scanned node's matches as one group
(ZELKRA_GROUP_RUNS): it holds one group's states at a time and offers each finished group to the
TopN's choice, with no group table, over any hop chain after the scan, optional or not.

Every answer equals the answer with the runs off and on the row road (ZELKRA_COLUMNAR=0), with
the same errors, on a random graph of several flushed tables (overlapping ids) and a memtable
of rewrites, new nodes and deletes over them, whose properties mix integers with the floats
equal to them, texts, booleans, 0.0 and -0.0, integers past 2^53 and sums past 2^63, missing
properties. The queries draw keys of the scanned node (the distinct `a.i` rising in scan order,
the distinct `a.r` in no order, or `a.j`, distinct
but a float on every seventh node, or `a.d`, an integer two nodes share), sort items over keys and aggregates
(ascending and descending, ties, NaN), aggregates of every kind the kernel holds (DISTINCT
too; sums over texts raise, sums past 2^63 raise), and LIMIT 1, a few and more than the
groups, with SKIP; under a row cap too; and over more groups than are held between two cuts of
the finished ones."""

import random

import pytest

from environment_settings import set_switches
from road_answers import rows_or_error
from test_cypher_group_key_bound import MIXED, node_key
from test_cypher_group_key_bound import build as build_graph
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

RUNS = "Columnar.group_runs"
SWITCHES = ("ZELKRA_GROUP_RUNS", "ZELKRA_COLUMNAR")
# (name, switches set, suffix): the row road first, every answer compared with its; plans are
# cached by their text, so each road runs its own text
ROADS = [("rows", {"ZELKRA_COLUMNAR": "0"}, ""),
         ("runs", {}, " "),
         ("no runs", {"ZELKRA_GROUP_RUNS": "0"}, "  ")]


def node_properties(rng, i):
    props = {"i": i, "r": i * 7919 % 100003, "j": float(i) if i % 7 == 0 else i,
             "d": 7 if i % 11 == 0 else i,
             "k": rng.randrange(4), "v": rng.choice(MIXED), "s": rng.choice(["a", "b", "é", None]),
             "f": rng.choice([0.0, -0.0, 1.5, -2.0, None]),
             "w": rng.choice([2**62, 3, -1, None, None, None])}
    return {k: v for k, v in props.items() if v is not None}


def build(root, seed):
    return build_graph(root, seed, node_properties)


OTHER_KEYS = ["a.k", "a.v", "a.s", "a.f"]
AGGREGATES = ["count(*)", "count(b)", "count(b.v)", "sum(b.k)", "avg(b.f)", "min(b.s)",
              "max(b.v)", "count(DISTINCT b.v)", "count(DISTINCT a.s)", "sum(DISTINCT b.k)",
              "sum(b.v)", "max(b.i)", "avg(b.f / (b.k * 1.0))", "sum(b.w)"]


def random_query(rng):
    """A grouping of the scan's node over a hop or two after it, optional or not."""
    a = rng.choice(["(a)", "(a:User)", "(a:Post)"])
    hop = rng.choice(["-[:FOLLOWS]->", "<-[:LIKES]-", "-[:FOLLOWS]-", "-[]->"])
    where = rng.choice(["", "", " WHERE b.k > 0", " WHERE b.s = 'a'"])
    if rng.random() < 0.5:
        match = f"MATCH {a} OPTIONAL MATCH (a){hop}(b){where}"
    else:
        match = f"MATCH {a}{hop}(b){where.replace('b.s', 'a.s')}"
    if rng.random() < 0.25:
        match += " MATCH (b)-->(c)" if rng.random() < 0.5 else " OPTIONAL MATCH (b)-->(c)"
    keys = [rng.choice(["a.i", "a.r", "a.j", "a.d"])] + rng.sample(OTHER_KEYS, rng.randint(0, 2))
    rng.shuffle(keys)
    aggregates = rng.sample(AGGREGATES, rng.randint(1, 3))
    names = [f"k{n}" for n in range(len(keys))] + [f"x{n}" for n in range(len(aggregates))]
    items = [f"{e} AS {n}" for e, n in zip(keys + aggregates, names)]
    order = ", ".join(f"{n} {rng.choice(['ASC', 'DESC'])}"
                      for n in rng.sample(names, rng.randint(1, len(names))))
    skip = f" SKIP {rng.choice([1, 3])}" if rng.random() < 0.2 else ""
    limit = rng.choice([1, 1, 2, 3, 5, 8, 500])
    return f"{match} RETURN {', '.join(items)} ORDER BY {order}{skip} LIMIT {limit}"


QUERIES = [random_query(random.Random(9100 + n)) for n in range(70)]
QUERIES += [
    # the shape of many groups for a few rows: counts (DISTINCT too) of an optional hop
    "MATCH (a:User) OPTIONAL MATCH (a)-[:FOLLOWS]-(b:User) WHERE b.s = 'a' RETURN a.i AS k0, "
    "a.k AS k1, count(b.v) AS a1, count(*) AS a2, count(DISTINCT a.s) AS a0 "
    "ORDER BY a2 ASC, a0 DESC, k0 DESC, k1 DESC LIMIT 5",
    # ties under every sort item, broken by the groups' key texts
    "MATCH (a)-->(b) RETURN a.k AS k, a.i AS i, count(*) AS n ORDER BY k LIMIT 4",
    # sort values without a total order: texts, booleans and numbers, NaN
    "MATCH (a)-->(b) RETURN a.i AS i, max(b.v) AS m ORDER BY m DESC LIMIT 3",
    "MATCH (a)-->(b) RETURN a.i AS i, avg(b.f / (b.k * 1.0)) AS q ORDER BY q, i LIMIT 2",
]


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    return build(tmp_path_factory.mktemp("groupruns"), 13)


def road_answer(client, query, monkeypatch, switches, suffix):
    set_switches(monkeypatch, {name: switches.get(name) for name in SWITCHES})
    return rows_or_error(client, query + suffix)


def road_answers(client, queries, monkeypatch):
    """The queries whose answer on some road differs from the row road's, with both; and how
    many answered rows on the row road."""
    differing, answered = [], 0
    for query in queries:
        want = road_answer(client, query, monkeypatch, *ROADS[0][1:])
        answered += not isinstance(want, str) and len(want) > 0
        for name, switches, suffix in ROADS[1:]:
            got = road_answer(client, query, monkeypatch, switches, suffix)
            if got != want:
                differing.append(f"{query} / {name}: {str(got)[:300]}\n  want {str(want)[:300]}")
    return differing, answered


def test_run_groupings_answer_as_the_row_road(client, monkeypatch):
    differing, answered = road_answers(client, QUERIES, monkeypatch)
    assert not differing, "\n".join(differing)
    assert answered > len(QUERIES) // 2


@pytest.mark.parametrize("cap", [60, 150, 400])
def test_run_groupings_under_a_row_cap_answer_as_the_row_road(client, monkeypatch, cap):
    """Caps below the groups, between the groups and the matches, and above both."""
    monkeypatch.setenv("ZELKRA_QUERY_ROW_CAP", str(cap))
    queries = [q for q in QUERIES[:30] if "a.i AS" in q or "a.r AS" in q] + QUERIES[-4:]
    differing, _ = road_answers(client, [q + " " * 6 for q in queries], monkeypatch)
    assert not differing, "\n".join(differing)


def many_groups(root):
    """2500 nodes in a ring with chords, flushed, then a memtable of rewrites and deletes: more
    groups than are held between two cuts of the finished ones, with counts that tie often."""
    client = Client(f"file://{root}?ns=g")
    rng = random.Random(5)
    count = 2500
    for i in range(count):
        client.upsert_node_with_labels(["User"], node_key(i),
                                       {"i": i, "r": i * 7919 % 100003, "k": rng.randrange(5)})
    for i in range(count):
        for step in rng.sample([1, 2, 7, 31], rng.randint(0, 3)):
            client.upsert_edge("FOLLOWS", node_key(i), node_key((i + step) % count),
                               {"x": rng.randrange(3)})
    client.commit()
    client.flush()
    for i in range(0, count, 9):
        client.upsert_node_with_labels(["User"], node_key(i), {"i": i, "r": i * 7919 % 100003,
                                                               "k": 9,
                                                               "v": 0.0 if i == 1800 else 1.5})
    for i in range(4, count, 97):
        client.cypher(f"MATCH (n {{i: {i}}}) DETACH DELETE n")
    client.commit()
    return client


MANY_QUERIES = [
    "MATCH (a:User)-[:FOLLOWS]->(b) RETURN a.i AS i, count(*) AS n ORDER BY n DESC LIMIT 3",
    "MATCH (a:User) OPTIONAL MATCH (a)-[:FOLLOWS]->(b) RETURN a.i AS i, a.k AS k, count(b) AS n,"
    " count(DISTINCT b.k) AS d ORDER BY n, d DESC, k LIMIT 300",
    "MATCH (a:User) OPTIONAL MATCH (a)<-[:FOLLOWS]-(b) WHERE b.k > 1 RETURN a.i AS i, "
    "sum(b.k) AS s ORDER BY s DESC SKIP 7 LIMIT 20",
    "MATCH (a:User)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c) RETURN a.r AS r, min(c.i) AS m, "
    "count(DISTINCT c.k) AS d ORDER BY d, m DESC LIMIT 1",
    # a NaN (0.0 / 0.0) among the sort values of groups met long after the first cut
    "MATCH (a:User) OPTIONAL MATCH (a)-[:FOLLOWS]->(b) RETURN a.i AS i, "
    "max(b.v / (b.k * 0.0)) AS m ORDER BY m DESC LIMIT 5",
    "MATCH (a:User)-[:FOLLOWS]-(b) RETURN a.k AS k, a.r AS r, avg(b.k) AS m ORDER BY k DESC, m "
    "LIMIT 260",
]


HANDED = "Columnar.count_tally_handed_on"


@pytest.mark.parametrize("trial", [None, "64"])
def test_many_run_groupings_answer_as_the_row_road(tmp_path, monkeypatch, trial):
    """With a tally trial of 64 the count's tally hands its first matches to the kernel and the
    later ones follow as they come."""
    if trial is not None:
        monkeypatch.setenv("ZELKRA_COUNT_TALLY_TRIAL", trial)
    client = many_groups(tmp_path)
    differing, answered = road_answers(client, MANY_QUERIES, monkeypatch)
    assert not differing, "\n".join(differing)
    assert answered == len(MANY_QUERIES)
    del client
    set_switches(monkeypatch, dict.fromkeys(SWITCHES))
    steps = [("cypher", q + " " * 8) for q in MANY_QUERIES]
    events = probe.cypher_profile_events(f"file://{tmp_path}?ns=g", steps, [RUNS, HANDED])
    assert [e[RUNS] for _, e in events] == [1, 1, 1, 1, 0, 1], events
    assert events[0][1][HANDED] == (trial is not None), events


def test_runs_are_taken_only_under_a_distinct_integer_key(tmp_path):
    """Queries keyed by the distinct `a.i` or `a.r` take the runs, none with the switch off;
    keyed by `a.j` (a float on some nodes) or `a.d` (an integer two nodes share) they never do."""
    client = build(tmp_path, 13)
    queries = [q for q in QUERIES if not isinstance(rows_or_error(client, q), str)]
    del client
    uri = f"file://{tmp_path}?ns=g"

    def events(queries, off):
        steps = [("setenv", "ZELKRA_GROUP_RUNS", "0" if off else None)]
        steps += [("cypher", q + " " * 4) for q in queries]
        return [e[RUNS] for _, e in probe.cypher_profile_events(uri, steps, [RUNS])[1:]]

    unique = [q for q in queries if " a.i AS" in q or " a.r AS" in q]
    shared = [q for q in queries if q not in unique]
    assert sum(events(unique, False)) > len(unique) // 2, unique
    assert events(unique, True) == [0] * len(unique)
    assert events(shared, False) == [0] * len(shared)
