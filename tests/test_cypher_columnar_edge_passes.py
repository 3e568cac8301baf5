"""Conditions on, groupings by and aggregates over the properties of a hop's relationships, read
by one pass over every edge of the type and kept in the store's cache for later queries while the
edge tables alone hold the type's edges: the answers are those of the row road
(ZELKRA_COLUMNAR=0) and of a pass read for each query (ZELKRA_KEPT_EDGE_PROPERTIES=0), rows,
order and errors alike, through edges rewritten and deleted in the memtable over the tables and
after they are flushed.

The graphs are those of test_cypher_columnar_differential (FOLLOWS and LIKES relationships with
self-loops, parallel relationships of both types and both directions carrying different values,
missing and stored null properties, dangling ones left by deletes). With
ZELKRA_EXPAND_TARGET_SCAN_MINIMUM=0 a hop over these small graphs takes the pass from its first
batch."""

import random
import shutil

import pytest

from test_cypher_columnar_differential import build, node_key
from zelkra import Client

# Every direction, one type, several and none; plain and optional hops; a condition beside a far
# node's; a counted last hop; relationship properties grouped and aggregated.
QUERIES = [
    "MATCH (a:User)-[r:LIKES]->(b) WHERE r.k < 2 RETURN b.i AS b, count(*) AS n, collect(r.f) AS fs",
    "MATCH (a:Post)<-[r:FOLLOWS]-(b) WHERE r.w >= 1 RETURN a.i AS a, count(*) AS n",
    "MATCH (a:User)-[r]-(b) WHERE r.k = 2 OR r.s IS NULL RETURN a.i AS a, b.i AS b, count(*) AS n",
    "MATCH (a:User)-[:FOLLOWS]-(b)-[r:LIKES]->(c:Post) WHERE r.k < 3 AND a.k >= 1 "
    "RETURN avg(a.i) AS x, count(*) AS n",
    "MATCH (a:Post) OPTIONAL MATCH (a)<-[r:LIKES]-(b) WHERE b.s IS NULL AND r.k < 2 "
    "RETURN b.k AS k, max(b.i) AS top, count(*) AS n",
    "MATCH (a:User) OPTIONAL MATCH (a)-[r:FOLLOWS|LIKES]-(b) WHERE r.f = 0 "
    "RETURN a.i AS a, count(b) AS n, sum(r.k) AS s",
    "MATCH (a:User)-[r1:FOLLOWS|LIKES]->(b)<-[r2]-(c) WHERE r1.k <> r2.k "
    "RETURN count(*) AS n, sum(r2.k) AS s",
    "MATCH (a:Post)-[r]->(b) RETURN r.w AS w, r.s AS s, count(*) AS n, min(r.f) AS lo",
]
# Rewrites and deletes of relationships, committed to the memtable over the flushed tables.
WRITES = [
    "MATCH (a:User)-[r:LIKES]->(b) WHERE r.k = 1 SET r.k = 3, r.w = 'x'",
    "MATCH (a)-[r:FOLLOWS]->(b) WHERE r.k = 0 DELETE r",
    "MATCH (a:Post)-[r:LIKES]-(b) WHERE r.f IS NULL SET r.f = -1",
]
EVENT = "Snapshot.kept_edge_properties"
ROADS = {"plain": {"ZELKRA_COLUMNAR": "0"},
         "per query": {"ZELKRA_KEPT_EDGE_PROPERTIES": "0"},
         "kept": {}}


def steps():
    """Each query twice over the flushed tables, once and again with writes in the memtable over
    them, then twice after those are flushed."""
    twice = [("cypher", q) for q in QUERIES for _ in range(2)]
    return twice + [("cypher", w) for w in WRITES] + twice + [("flush",)] + twice


def run(probe, root, copy, settings, monkeypatch):
    """The steps' rows (as reprs) and kept passes taken, on a copy of the store at `root`."""
    shutil.copytree(root, copy)
    for name in ("ZELKRA_COLUMNAR", "ZELKRA_KEPT_EDGE_PROPERTIES"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("ZELKRA_EXPAND_TARGET_SCAN_MINIMUM", "0")
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    out = probe.cypher_profile_events(f"file://{copy}?ns=g", steps(), [EVENT])
    rows = [None if result is None else [tuple(repr(v) for v in r.values()) for r in result.rows()]
            for result, _ in out]
    return rows, [found[EVENT] for _, found in out]


@pytest.mark.parametrize("seed", [5, 8])
def test_kept_edge_passes_answer_as_the_row_road(tmp_path, seed, monkeypatch):
    probe = pytest.importorskip("zelkra._conversion_probe")
    root = tmp_path / "graph"
    del_client = build(root, seed, "flushed")
    del del_client
    answers = {name: run(probe, root, tmp_path / name.replace(" ", "_"), settings, monkeypatch)
               for name, settings in ROADS.items()}
    want = answers["plain"][0]
    for name in ("per query", "kept"):
        differing = [f"{step}: {got}\n  want {expected}"
                     for step, got, expected in zip(steps(), answers[name][0], want)
                     if got != expected]
        assert not differing, f"{name}:\n" + "\n".join(differing)
    # Taken from the cache by the second run of a query over tables alone, never while the
    # memtable holds edges of the type, nor with the switch off.
    kept = answers["kept"][1]
    n = len(QUERIES) * 2
    flushed, memtable, reflushed = kept[:n], kept[n + len(WRITES):2 * n + len(WRITES)], kept[-n:]
    assert all(found == 0 for found in memtable), kept
    assert sum(found > 0 for found in flushed[1::2]) >= len(QUERIES) // 2, kept
    assert sum(found > 0 for found in reflushed[1::2]) >= len(QUERIES) // 2, kept
    assert not any(answers["per query"][1]), answers["per query"][1]


# A type of 16k relationships from 1000 sources, most with a small integer (read from the
# relationship tables' overflow cells, as a type loaded with one such property stores it, where
# the row road reads them another way): its pass weighs about 300 kB held compactly, some 650 kB
# as pairs of ends and eight-byte cells, against a keep limit of a third of a 1 MiB edge-stream
# cache. The sources follow 2048 nodes without relationships, a batch of the scans: a hop from
# partner tables whose first sources meet none takes its passing partners later.
LARGE_QUERIES = [
    "MATCH (a:User)-[r:FOLLOWS]->(b) WHERE r.since = 2007 RETURN b.i AS b, count(*) AS n",
    "MATCH (a) WITH a MATCH (a)-[r:FOLLOWS]->(b:User) WHERE r.since >= 2020 AND b.i < 4000 "
    "RETURN count(*) AS n, avg(a.i) AS x, max(r.since) AS top",
    "MATCH (a:User)<-[r:FOLLOWS]-(b) WHERE r.since <> 2001 OR r.since IS NULL "
    "RETURN a.i % 7 AS k, count(*) AS n, sum(r.since) AS s ORDER BY k",
    "MATCH (a:User) WITH a, count(*) AS c MATCH (a)-[r:FOLLOWS]->(b) WHERE r.since < 2003 "
    "RETURN b.i % 5 AS k, count(*) AS n",
]
# Sources from partner tables that meet none of the type's relationships: no pass is read for
# passing partners they would not use.
MEETING_NONE = [
    "MATCH (a) WHERE a.i > 5000 WITH a MATCH (a)-[r:FOLLOWS]->(b) WHERE r.since = 2007 "
    "RETURN count(*) AS n",
    "MATCH (a:User) WHERE a.i > 5000 MATCH (a)-[r:FOLLOWS]->(b) WHERE r.since = 2007 "
    "RETURN b.i % 3 AS k, count(*) AS n",
]
LATER = "Columnar.rel_first_later"
REL_FIRST = "Columnar.rel_first"


def build_large(root):
    client = Client(f"file://{root}?ns=g")
    client.merge_nodes("User", [{"id": node_key(i), "i": i} for i in range(1, 8193)])
    rng = random.Random(4)
    edges = {}
    for src in range(2049, 3049):
        for dst in rng.sample(range(1, 8193), 16):
            since = rng.randrange(2000, 2026)
            edges[(src, dst)] = {} if since == 2013 else {"since": since}
    client.merge_edges("FOLLOWS", [dict(src=node_key(s), dst=node_key(d), **p)
                                   for (s, d), p in edges.items()])
    client.commit()
    client.flush()


def test_a_large_pass_is_kept_within_a_small_cache(tmp_path, monkeypatch):
    probe = pytest.importorskip("zelkra._conversion_probe")
    build_large(tmp_path / "graph")
    monkeypatch.setenv("ZELKRA_EDGE_STREAM_CACHE_BUDGET_MIB", "1")
    monkeypatch.setenv("ZELKRA_EXPAND_TARGET_SCAN_MINIMUM", "0")
    answers = {}
    for name, settings in ROADS.items():
        for other in ("ZELKRA_COLUMNAR", "ZELKRA_KEPT_EDGE_PROPERTIES"):
            monkeypatch.delenv(other, raising=False)
        for key, value in settings.items():
            monkeypatch.setenv(key, value)
        steps = [("cypher", q) for q in LARGE_QUERIES + MEETING_NONE for _ in range(2)]
        out = probe.cypher_profile_events(f"file://{tmp_path / 'graph'}?ns=g", steps,
                                          [EVENT, LATER, REL_FIRST])
        answers[name] = ([sorted(tuple(repr(v) for v in r.values()) for r in result.rows())
                          for result, _ in out], out)
    for name in ("per query", "kept"):
        assert answers[name][0] == answers["plain"][0], name
    kept = [found[EVENT] for _, found in answers["kept"][1][:2 * len(LARGE_QUERIES)]]
    # The second run of each query takes the pass the first kept.
    assert all(found > 0 for found in kept[1::2]), kept
    later = [found[LATER] for _, found in answers["kept"][1]]
    assert any(later), later
    none = [found[REL_FIRST] for _, found in answers["kept"][1][2 * len(LARGE_QUERIES):]]
    assert not any(none), none
