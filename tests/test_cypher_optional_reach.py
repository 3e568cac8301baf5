"""An OPTIONAL MATCH hop whose far node's passing set is found by the far-first scan (its WHERE's
equality or IN list on the far node alone), as ids or kept whole, reads (from the batch after the
one whose partners found it) only the partners of the sources that the set reaches backwards, and gives every other source its null match (ZELKRA_OPTIONAL_REACH=0: every
source's partners are read and screened). Random optional hops of one and two steps, from a scan
or after a hop (sources met again), directed, undirected, typed and untyped, with other WHERE terms
on the source, the relationship and the far node, answer the same rows as with the switch off and
as the row road's outer join, over small random graphs in the memtable, flushed, and flushed with
updates, relabels and deletes in the memtable over them."""

import random
import uuid

import pytest

from zelkra import Client

EVENT = "Columnar.optional_reach"
KEPT_EVENT = "Columnar.far_first_kept"


def node_key(i):
    return str(uuid.UUID(int=i))


# Past one scan batch of sources (2,048): the passing set found in the first, later ones reach it.
NODES = 2300


def build(root, seed, state):
    rng = random.Random(seed)
    uri = f"file://{root}?ns=g"
    client = Client(uri)
    count = NODES
    for i in range(1, count + 1):
        labels = rng.choice([["User"], ["User"], ["Post"], ["User", "Post"], []])
        props = {"i": i, "n": rng.choice(["ann", "bo", "cy", "bo", None]),
                 "k": rng.choice([1, 1.0, "1", 2, 3, None])}
        if i in (7, 41, 2200):
            props["n"] = "rare"
        client.upsert_node_with_labels(labels, node_key(i), {k: v for k, v in props.items()
                                                            if v is not None})
    for _ in range(3 * count):
        a, b = rng.randrange(1, count + 1), rng.randrange(1, count + 1)
        client.upsert_edge(rng.choice(["FOLLOWS", "LIKES"]), node_key(a), node_key(b),
                           {"w": rng.randrange(4)})
    client.commit()
    if state == "memtable":
        return client
    client.flush()
    del client
    client = Client(uri)
    if state == "overlay":
        for i in rng.sample(range(1, count + 1), 60):
            labels = rng.choice([["User"], ["Post"], ["User", "Post"], []])
            client.upsert_node_with_labels(labels, node_key(i), {
                "i": i, "n": rng.choice(["ann", "rare", "zed"]), "k": rng.choice([1, "1", 3])})
        for i in rng.sample(range(1, count + 1), 20):
            client.tombstone_node(rng.choice(["User", "Post"]), node_key(i))
        for _ in range(200):
            a, b = rng.randrange(1, count + 1), rng.randrange(1, count + 1)
            client.upsert_edge(rng.choice(["FOLLOWS", "LIKES"]), node_key(a), node_key(b),
                               {"w": rng.randrange(4)})
        client.commit()
    return client


# Optional parts ending at far node `d` (`r` the relationship of a one-hop part).
PARTS = [
    "MATCH (a) OPTIONAL MATCH (a)-[r]-(d:User)",
    "MATCH (a:User) OPTIONAL MATCH (a)-[r:FOLLOWS]-(d:User)",
    "MATCH (a) OPTIONAL MATCH (a)<-[r:LIKES]-(d)",
    "MATCH (a:Post) OPTIONAL MATCH (a)-[r:FOLLOWS|LIKES]->(d)",
    "MATCH (x:User)-[:FOLLOWS]->(a) OPTIONAL MATCH (a)-[r]->(d:Post)",
    "MATCH (a) OPTIONAL MATCH (a)-[:LIKES]->(b)-[:FOLLOWS]-(d:User)",
    "MATCH (a:User) OPTIONAL MATCH (a)--(b:User)<--(d)",
]
FAR = ["d.n = 'rare'", "d.n IN ['rare', 'cy']", "d.k = 1", "d.k IN ['1', null]", "d.n IN []",
       "d.n = 'nobody'", "d.i IN [3, 7.0, 41]"]
OTHER = ["", "", " AND a.i > 2000", " AND d.i <> a.i", " AND r.w < 2", " AND (a.k = 2 OR d.k = 3)"]
RETURNS = [
    ("RETURN DISTINCT d.k AS x, a.i AS y", False),
    ("RETURN a.i AS y, count(d.n) AS c, count(*) AS n", False),
    ("RETURN a.i AS y, d.i AS x ORDER BY y DESC, x LIMIT 7", True),
    ("RETURN count(*) AS n, count(DISTINCT d.i) AS m, collect(d.i) AS l", False),
]


def random_query(rng):
    part = rng.choice(PARTS)
    other = rng.choice(OTHER)
    if "[r" not in part:
        other = other.replace("r.w", "d.i")
    ret, ordered = rng.choice(RETURNS)
    if "collect" in ret:
        ret = ret.replace("collect(d.i) AS l", "min(d.i) AS l")  # a list's order is the scan's
    return f"{part} WHERE {rng.choice(FAR)}{other} {ret}", ordered


SETTINGS = ("ZELKRA_OPTIONAL_REACH", "ZELKRA_FAR_FIRST_MINIMUM", "ZELKRA_COLUMNAR_OPTIONAL",
            "ZELKRA_EXPAND_TARGET_SCAN_MINIMUM", "ZELKRA_FAR_FIRST_KEPT")


def answer(client, query, ordered, monkeypatch, settings):
    for name in SETTINGS:
        monkeypatch.delenv(name, raising=False)
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    try:
        rows = client.cypher(query).rows()
    except Exception as error:  # noqa: BLE001 (an error is the answer every road must give)
        return f"{type(error).__name__}: {error}"
    rows = [tuple((k, repr(v)) for k, v in r.items()) for r in rows]
    return rows if ordered else sorted(rows)


# The passing set found as ids, and kept whole as flat cells (a scan minimum of 0).
REACH = {"ZELKRA_FAR_FIRST_MINIMUM": "0", "ZELKRA_FAR_FIRST_KEPT": "0"}
KEPT = {"ZELKRA_FAR_FIRST_MINIMUM": "0", "ZELKRA_EXPAND_TARGET_SCAN_MINIMUM": "0"}
PLAIN = [{"ZELKRA_FAR_FIRST_MINIMUM": "0", "ZELKRA_OPTIONAL_REACH": "0"},
         {**KEPT, "ZELKRA_OPTIONAL_REACH": "0"},
         {"ZELKRA_COLUMNAR_OPTIONAL": "0"}]


@pytest.mark.parametrize("state", ["memtable", "flushed", "overlay"])
def test_optional_reach_answers_as_every_source_read(tmp_path, state, monkeypatch):
    """The rows of random far-filtered optional parts (in the same order under ORDER BY) with
    only the reaching sources read are those with every source's partners read and those of
    the row road."""
    differing = []
    salt = {"memtable": 0, "flushed": 1, "overlay": 2}[state]
    for seed in range(2):
        client = build(tmp_path / f"g{seed}", 17 * seed + salt, state)
        rng = random.Random(500 + 10 * seed + salt)
        for _ in range(30):
            query, ordered = random_query(rng)
            want = answer(client, query, ordered, monkeypatch, PLAIN[-1])
            got = [answer(client, query, ordered, monkeypatch, road)
                   for road in [REACH, KEPT] + PLAIN[:-1]]
            if got != [want] * len(got):
                differing.append(f"{query}\n  {str(want)[:300]}\n  " +
                                 "\n  ".join(str(a)[:300] for a in got))
        del client
    assert not differing, "\n".join(differing)


# (query, whether sources are passed over): one-hop and two-hop optional parts from a scan and
# after a hop; not where the far condition is neither an equality nor an IN list.
EVENT_ROADS = [
    ("MATCH (a) OPTIONAL MATCH (a)--(d:User) WHERE d.n = 'rare' RETURN DISTINCT d.i AS x, a.i AS y",
     True),
    ("MATCH (a) OPTIONAL MATCH (a)-[:FOLLOWS]-(d:User) WHERE d.n IN ['rare'] AND a.i > 3 "
     "RETURN a.i AS y, count(d.k) AS c, count(*) AS n ORDER BY y LIMIT 5", True),
    ("MATCH (x)-[:FOLLOWS]->(a) OPTIONAL MATCH (a)-->(d) WHERE d.n = 'rare' "
     "RETURN count(*) AS n, count(d.i) AS c", True),
    ("MATCH (a) OPTIONAL MATCH (a)-[:LIKES]->(b)-[:FOLLOWS]-(d:User) WHERE d.n = 'rare' "
     "RETURN count(*) AS n, count(d.i) AS c", True),
    ("MATCH (a) OPTIONAL MATCH (a)--(d:User) WHERE d.n STARTS WITH 'ra' RETURN count(d.i) AS c",
     False),
]


def test_optional_reach_runs_where_it_applies(tmp_path, monkeypatch):
    """Sources are passed over where the far set is found (a minimum of 0 here), as ids or kept
    whole, not with the switch off, and the answers agree."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    build(tmp_path, 3, "overlay")
    uri = f"file://{tmp_path}?ns=g"
    steps = [("cypher", query) for query, _ in EVENT_ROADS]
    answers = []
    # (settings, whether sources are passed over, whether the set is kept whole; None: either)
    roads = [(REACH, True, False), (KEPT, True, True), (PLAIN[0], False, None)]
    for settings, runs, whole in roads:
        for name in SETTINGS:
            monkeypatch.delenv(name, raising=False)
        for name, value in settings.items():
            monkeypatch.setenv(name, value)
        out = probe.cypher_profile_events(uri, steps, [EVENT, KEPT_EVENT])
        for (query, applies), (_, events) in zip(EVENT_ROADS, out):
            assert (events[EVENT] > 0) == (applies and runs), (query, settings)
        assert whole is None or any(events[KEPT_EVENT] > 0 for _, events in out) == whole
        answers.append([sorted(map(repr, result.rows())) for result, _ in out])
    assert answers[1:] == answers[:1] * 2
    assert all(answers[0]), "every query finds rows"
