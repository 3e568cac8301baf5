"""Counts over expansions from every node or a whole label (OPTIONAL MATCH, WITH before the
MATCH, grouped by properties or whole nodes of either side, ORDER BY ... LIMIT): the columnar
pipeline tallies equal matches before its group kernel takes them, and hands a tally of mostly
distinct matches to the kernel once it holds ZELKRA_COUNT_TALLY_TRIAL of them (event
"Columnar.count_tally_handed_on"); the kernel reads a far node kept whole in its cells
(ZELKRA_KERNEL_FAR_CELLS; event "Columnar.kernel_far_cells"), and a hop screens its partners
among them without a verdict per partner (ZELKRA_KEPT_FAR_SCREEN; event
"Columnar.kept_far_screen"). The answers, rows, order and
errors, are those of the tally kept to the end (ZELKRA_COUNT_TALLY_TRIAL=0) and of the row road
(ZELKRA_COLUMNAR=0), also when the far nodes are read whole and kept as cells, found by their
ids' place in id order, read in their cells or from their node values, and screened in them or
through the verdicts.

The graphs are those of test_cypher_columnar_differential, and one whose node ids are drawn
dense, spread over the whole 128 bits, and apart in their high half only, so that a search
through the kept far nodes by an id's place meets ids far from evenly spread, and one whose ids
run in sequence per label (with gaps in places), as a load from a sequence gives them."""

import random
import uuid

import pytest

from environment_settings import set_switches
from test_cypher_columnar_differential import build, compare_roads, properties, rows_or_error
from zelkra import Client

LABELS = ["", ":User", ":Post"]
TYPES = ["", ":FOLLOWS", ":LIKES", ":FOLLOWS|LIKES"]
KEYS = ["i", "k", "s", "v", "t", "f"]
# {x}: the scanned node; {y}: a node after the hop
COUNTS = ["count(*)", "count({y}.v)", "count({y}.s)", "count({x}.k)", "count({y}.i)",
          "count({y})", "count(DISTINCT {y}.k)", "count(DISTINCT {x}.s)"]


def random_query(rng):
    start = f"MATCH (a{rng.choice(LABELS)})"
    if rng.random() < 0.3:
        start += rng.choice([" WHERE a.k > 1", " WHERE a.s IS NOT NULL", " WHERE a.i % 3 <> 0"])
    joint = rng.choice([" OPTIONAL MATCH ", " OPTIONAL MATCH ", " WITH a MATCH ", " MATCH "])
    arrow = rng.choice(["-{}->", "<-{}-", "-{}-"])
    pattern = f"(a){arrow.format(f'[{rng.choice(TYPES)}]')}(b{rng.choice(LABELS)})"
    names = ["a", "b"]
    if rng.random() < 0.3:
        pattern += f"{rng.choice(['-{}->', '<-{}-']).format(f'[{rng.choice(TYPES)}]')}(c)"
        names.append("c")
    where = ""
    if rng.random() < 0.4:
        where = " WHERE " + rng.choice([f"{names[-1]}.k <> 2", "b.s <> 'x'", "b.i > a.i"])
    keys = []
    for _ in range(rng.choice([0, 1, 1, 2, 2])):
        node = rng.choice(names)
        keys.append(node if rng.random() < 0.15 else f"{node}.{rng.choice(KEYS)}")
    keys = list(dict.fromkeys(keys))
    items = [f"{k} AS g{i}" for i, k in enumerate(keys)]
    calls = [rng.choice(COUNTS).format(x="a", y=rng.choice(names[1:]))
             for _ in range(rng.randint(1, 3))]
    items += [f"{c} AS r{i}" for i, c in enumerate(calls)]
    query = f"{start}{joint}{pattern}{where} RETURN {', '.join(items)}"
    if rng.random() < 0.6:
        sortable = [i.split(" AS ")[1] for i in items if not i.split(" AS ")[0] in names]
        order = ", ".join(f"{s} {rng.choice(['ASC', 'DESC'])}" for s in rng.sample(
            sortable, rng.randint(1, len(sortable))))
        query += f" ORDER BY {order} LIMIT {rng.choice([1, 3, 10])}"
    return query


QUERIES = [random_query(random.Random(seed)) for seed in range(60)]
QUERIES += [
    # the slow shapes: every node's far counts under a TopN, a label's in-partners' counts
    "MATCH (a) OPTIONAL MATCH (a)-[:FOLLOWS|LIKES]->(b) RETURN a.i AS k0, a.s AS k1,"
    " count(b.k) AS a0 ORDER BY a0 DESC, k0 ASC, k1 DESC LIMIT 5",
    "MATCH (a:User) WITH a MATCH (a)<-[:FOLLOWS]-(b) RETURN b.i AS k0, count(b.i) AS a0,"
    " count(a.k) AS a1 ORDER BY k0 ASC LIMIT 5",
    # every match its own group, and groups of many repeated matches (the tally pays)
    "MATCH (a)-[r]->(b) RETURN a.i AS x, b.i AS y, count(*) AS n",
    "MATCH (a)-->(b)-->(c) RETURN a.k AS k, count(*) AS n",
    # a count past the 64-bit range cannot come; a grouping by a float of both zeros can
    "MATCH (a) OPTIONAL MATCH (a)--(b) RETURN b.f AS f, count(a.f) AS n ORDER BY n DESC LIMIT 3",
]
# (name, ZELKRA_COLUMNAR, ZELKRA_COUNT_TALLY_TRIAL, ZELKRA_EXPAND_TARGET_SCAN_MINIMUM,
# ZELKRA_KERNEL_FAR_CELLS and ZELKRA_KEPT_FAR_SCREEN): the first is the answer wanted
ROADS = [("tally kept", "1", "0", None, "0"), ("row road", "0", None, None, None),
         ("handed on", "1", "1", None, None), ("handed on later", "1", "4", None, None),
         ("handed on, far nodes kept", "1", "1", "1", None),
         ("handed on, far nodes kept as values", "1", "1", "1", "0"),
         ("tally kept, far nodes kept", "1", "0", "1", None)]
STATES = ("memtable", "flushed", "mixed", "wide ids", "many wide ids", "sequential ids")


def wide_key(i):
    """Ids dense, spread over 128 bits, or apart in their high half alone."""
    family = i % 3
    if family == 0:
        return str(uuid.UUID(int=i))
    if family == 1:
        return str(uuid.UUID(int=random.Random(i).getrandbits(128)))
    return str(uuid.UUID(int=(i << 64) | 5))


def build_wide(root, seed, count=90):
    """`count` nodes and about 3 relationships each; past a batch of scanned nodes (2048), the
    later batches meet far nodes kept whole by an earlier one."""
    rng = random.Random(seed)
    client = Client(f"file://{root}?ns=g")
    nodes = list(range(1, count + 1))
    for i in nodes:
        labels = rng.choice([["User"], ["User"], ["Post"], ["User", "Post"]])
        client.upsert_node_with_labels(labels, wide_key(i), properties(i, rng))
    for _ in range(count * 3):
        a, b = rng.choice(nodes), rng.choice(nodes)
        client.upsert_edge(rng.choice(["FOLLOWS", "LIKES"]), wide_key(a), wide_key(b),
                           {"k": rng.randrange(3)})
    client.commit()
    client.flush()
    return client


def build_sequential(root, seed, count=2600):
    """Ids 1..`count` in label blocks (Users first, then Posts), as a load from a sequence gives
    them. The last Users also carry Post, a few Posts are deleted (gaps in their run), and some
    edges point past the last id, so that runs of ids in sequence and with gaps meet in one
    query."""
    rng = random.Random(seed)
    client = Client(f"file://{root}?ns=g")
    users = count * 3 // 5
    for i in range(1, count + 1):
        labels = ["User"] if i <= users else ["Post"]
        if users - 10 < i <= users:
            labels = ["User", "Post"]
        client.upsert_node_with_labels(labels, str(uuid.UUID(int=i)), properties(i, rng))
    for _ in range(count * 3):
        a, b = rng.randint(1, count), rng.randint(1, count + 40)
        client.upsert_edge(rng.choice(["FOLLOWS", "LIKES"]), str(uuid.UUID(int=a)),
                           str(uuid.UUID(int=b)), {"k": rng.randrange(3)})
    client.commit()
    client.flush()
    for i in range(users + 5, count, 401):
        client.cypher(f"MATCH (n {{i: {i}}}) DETACH DELETE n")
    client.commit()
    return client


@pytest.fixture(scope="module")
def clients(tmp_path_factory):
    built = {}

    def get(state):
        if state not in built:
            root = tmp_path_factory.mktemp(f"tally{state.replace(' ', '')}")
            if state == "wide ids":
                built[state] = build_wide(root, 5)
            elif state == "many wide ids":
                built[state] = build_wide(root, 6, 2600)
            elif state == "sequential ids":
                built[state] = build_sequential(root, 7)
            else:
                built[state] = build(root, 31, state)
        return built[state]

    return get


def answer(client, query, monkeypatch, columnar, trial, scan_minimum, far_cells):
    set_switches(monkeypatch, {"ZELKRA_COLUMNAR": columnar, "ZELKRA_COUNT_TALLY_TRIAL": trial,
                               "ZELKRA_EXPAND_TARGET_SCAN_MINIMUM": scan_minimum,
                               "ZELKRA_KERNEL_FAR_CELLS": far_cells,
                               "ZELKRA_KEPT_FAR_SCREEN": far_cells})
    return rows_or_error(client, query)


@pytest.mark.parametrize("state", STATES)
def test_counts_handed_on_answer_as_the_tally_kept(clients, state, monkeypatch):
    client = clients(state)
    differing, rows = compare_roads(
        QUERIES, ROADS, lambda q, *road: answer(client, q, monkeypatch, *road))
    assert not differing, "\n".join(differing)
    assert rows > len(QUERIES) // 2


def test_count_tally_is_handed_on(tmp_path, monkeypatch):
    """Many queries above hand their tally on, read kept far nodes and read them in their cells,
    and none does either with its switch off: the comparison above is between distinct roads."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = build_wide(tmp_path, 6, 2600)
    # a failing step ends the probe's run: the queries that fail are left out
    steps = [("cypher", query) for query in QUERIES
             if not isinstance(rows_or_error(client, query), str)]
    del client
    uri = f"file://{tmp_path}?ns=g"
    events = ["Columnar.count_tally_handed_on", "Columnar.far_kept", "Columnar.kernel_far_cells",
              "Columnar.kept_far_screen"]

    def taken(trial, far_cells):
        monkeypatch.setenv("ZELKRA_COUNT_TALLY_TRIAL", trial)
        monkeypatch.setenv("ZELKRA_EXPAND_TARGET_SCAN_MINIMUM", "1")
        monkeypatch.setenv("ZELKRA_KERNEL_FAR_CELLS", far_cells)
        monkeypatch.setenv("ZELKRA_KEPT_FAR_SCREEN", far_cells)
        found = [seen for _, seen in probe.cypher_profile_events(uri, steps, events)]
        return [[seen[event] > 0 for seen in found] for event in events]

    handed, kept, cells, screened = taken("1", "1")
    assert sum(handed) > len(steps) // 4, handed
    assert sum(handed[i] and kept[i] for i in range(len(steps))) > len(steps) // 8
    assert sum(cells) > len(steps) // 4, cells
    assert sum(screened) > len(steps) // 8, screened
    handed, _, cells, screened = taken("0", "0")
    assert not any(handed) and not any(cells) and not any(screened)
