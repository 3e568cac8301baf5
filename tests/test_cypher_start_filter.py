"""Queries that start from a filter on a property without an index: points, IN lists (with
duplicates and nulls) and ranges, with a label or none, with 0 to 2 hops after the start.

Node tables whose key ranges overlap are read table by table under the page screen, and only the
ids that pass in some table are looked up for their newest version (ZELKRA_OVERLAP_SCREEN). Where
too many nodes pass to look them up, the pipeline's start reads the passing nodes' cells by a
second scan under the same page screen as the first test (ZELKRA_SCAN_START_SCREEN). Every
answer equals the answer with either switch off, with the page screen off and on the row road
(ZELKRA_COLUMNAR=0), on random nodes in flushed tables of small windows and row groups (disjoint
tables, then one flush of ids spread among them, so tables overlap), a property of mixed kinds
(integers, floats, texts, nulls), and a memtable of updates, tombstones and new nodes."""

import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from environment_settings import environment
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

SCREENED = "NodeTableScan.page_screened"
OVERLAP = "NodeTableScan.overlap_screened"
ROWS = 600


def uid(i):
    return str(uuid.UUID(int=i + 1))


def k_value(rng, i):
    """`k` ascends with the id (narrow windows): mostly integers, some floats equal to them, a few
    texts and nulls."""
    roll = rng.random()
    if roll < 0.05:
        return None
    if roll < 0.08:
        return float(2 * i)
    if roll < 0.1:
        return f"t{i}"
    return 2 * i


def node_rows(rng, ids):
    rows = []
    for i in ids:
        rows.append({"k": k_value(rng, i), "s": None if rng.random() < 0.05 else f"s{i:05d}",
                     "x": rng.randrange(-50, 50) if rng.random() > 0.2 else None})
    return rows


def load_table(client, tmp_path, name, label, ids, rows):
    """Loads the integers of `k` as a typed column, then sets its floats and texts node by node
    before the flush."""
    ints = [r["k"] if type(r["k"]) is int else None for r in rows]
    pq.write_table(pa.table({
        "node_id": pa.array([uuid.UUID(uid(i)).bytes for i in ids], pa.binary(16)),
        "k": pa.array(ints, pa.int64()), "s": pa.array([r["s"] for r in rows], pa.string()),
        "x": pa.array([r["x"] for r in rows], pa.int64())}), tmp_path / f"{name}.parquet")
    client.load_parquet_nodes(label, str(tmp_path / f"{name}.parquet"))
    for i, r in zip(ids, rows):
        if r["k"] is not None and type(r["k"]) is not int:
            client.upsert_node(label, uid(i), {p: v for p, v in r.items() if v is not None})
    client.commit()


def build(tmp_path, monkeypatch, seed):
    rng = random.Random(seed)
    monkeypatch.setenv("ZELKRA_ROW_WINDOW_ROWS", "50")
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "170")
    uri = f"file://{tmp_path}/store?ns=g"
    client = Client(uri)
    model = {}
    # Three disjoint tables of ids t*1000 .. t*1000+ROWS-1, labels P, P, Q.
    for t, label in enumerate(["P", "P", "Q"]):
        ids = list(range(t * 1000, t * 1000 + ROWS))
        rows = node_rows(rng, ids)
        load_table(client, tmp_path, f"t{t}", label, ids, rows)
        client.flush()
        model.update({i: label for i in ids})
    # One more flush of ids among and past the others': its key range overlaps theirs.
    spread = sorted(rng.sample(range(0, 3000), 150)) + list(range(3000, 3050))
    fresh = [i for i in spread if i not in model]
    rows = node_rows(rng, fresh)
    load_table(client, tmp_path, "t3", "P", fresh, rows)
    client.flush()
    ids = sorted(model) + fresh
    column = lambda xs: pa.array([uuid.UUID(uid(i)).bytes for i in xs], pa.binary(16))
    pq.write_table(pa.table({"src": column(ids), "dst": column(ids[7:] + ids[:7])}),
                   tmp_path / "e.parquet")
    client.load_parquet_edges("T", str(tmp_path / "e.parquet"))
    client.flush()
    # The memtable: updates (mixed kinds), tombstones, new nodes.
    for i in rng.sample(range(0, ROWS), 40):
        if rng.random() < 0.3:
            client.tombstone_node("P", uid(i))
        else:
            client.upsert_node("P", uid(i), {"k": rng.choice([2 * i, float(2 * i), f"t{i}", 7]),
                                             "s": f"s{i:05d}", "x": 1})
    for i in range(5000, 5020):
        client.upsert_node("Q", uid(i), {"k": 2 * i, "s": f"s{i:05d}", "x": 2})
    client.commit()
    return client, uri


def queries(rng):
    out = []
    for _ in range(4):
        a, b = sorted(rng.sample(range(0, 2 * 3100), 2))
        point = 2 * rng.randrange(0, 3100)
        wheres = [
            f"a.k = {point}", f"a.k = {point}.0", f"a.k IN [{point}, {point}, null, 't{point // 2}']",
            f"a.k IN [{a}, {b}, {a}, 2 * {a}]", f"a.k >= {a} AND a.k < {b}",
            f"a.k < {b} AND a.x IS NOT NULL", f"a.k > {a}", f"a.s >= 's{a // 2:05d}'",
            f"a.s IN ['s{a // 2:05d}', 's{b // 2:05d}', null, 's{a // 2:05d}']",
            f"a.s STARTS WITH 's0{rng.randrange(0, 3)}'",
        ]
        for where in wheres:
            start = rng.choice(["(a:P)", "(a:Q)", "(a)"])
            out.append(f"MATCH {start} WHERE {where} RETURN a.k AS k, a.s AS s, a.x AS x")
            out.append(f"MATCH {start} WHERE {where} RETURN count(*) AS n, min(a.s) AS s, "
                       "max(a.x) AS x")
            out.append(f"MATCH {start}-[:T]->(b) WHERE {where} RETURN b.x AS x, count(*) AS n")
            out.append(f"MATCH {start}-[:T]->(b)-[:T]->(c) WHERE {where} "
                       "RETURN c.s AS s, a.x AS x")
    return out


def answer(client, query, **env):
    with environment(env):
        return [tuple(r.values()) for r in client.cypher(query).rows()]


@pytest.mark.parametrize("seed", [3, 17])
def test_start_filters_answer_as_the_plain_roads(tmp_path, monkeypatch, seed):
    client, _ = build(tmp_path, monkeypatch, seed)
    rng = random.Random(seed * 13)
    for query in queries(rng):
        got = answer(client, query)
        assert got == answer(client, query, ZELKRA_SCAN_START_SCREEN="0"), query
        assert got == answer(client, query, ZELKRA_OVERLAP_SCREEN="0"), query
        assert got == answer(client, query, ZELKRA_PAGE_SCREEN="0"), query
        assert sorted(got, key=repr) == sorted(answer(client, query, ZELKRA_COLUMNAR="0"),
                                               key=repr), query


def test_kept_cells_scan_is_screened(tmp_path, monkeypatch):
    """A range that passes a third of the nodes (too many to look up) leaves windows unread in
    both scans of the start; with the switch off only in the first."""
    client, uri = build(tmp_path, monkeypatch, 5)
    del client
    steps = [("cypher", "MATCH (a:P)-[:T]->(b) WHERE a.k >= 100 AND a.k < 1100 "
                        "RETURN b.x AS x, count(*) AS n")]
    counts = {}
    for switch in ("1", "0"):
        with environment({"ZELKRA_SCAN_START_SCREEN": switch}):
            [(_, events)] = probe.cypher_profile_events(uri, steps, [SCREENED])
        counts[switch] = events[SCREENED]
    assert counts["1"] > counts["0"] > 0, counts


def test_overlapping_tables_are_read_by_passing_ids(tmp_path, monkeypatch):
    """Points and IN lists over tables whose key ranges overlap, on the pipeline's start and the
    record road: the tables are screened and the passing ids looked up; off, read whole."""
    client, uri = build(tmp_path, monkeypatch, 9)
    del client
    steps = [("cypher", "MATCH (a:P) WHERE a.k = 1204 RETURN a.s AS s, a.x AS x"),
             ("cypher", "MATCH (a)-[:T]->(b) WHERE a.s IN ['s02100', 's00007', null] "
                        "RETURN b.s AS s")]
    for switch in ("1", "0"):
        with environment({"ZELKRA_OVERLAP_SCREEN": switch}):
            events = probe.cypher_profile_events(uri, steps, [OVERLAP])
        reached = [counts[OVERLAP] > 0 for _, counts in events]
        assert reached == [switch == "1"] * len(steps), (switch, events)
