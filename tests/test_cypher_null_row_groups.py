"""Filtered scans (IS NULL, IS NOT NULL, comparisons, IN lists, prefixes) over nodes in small row
groups of which some hold no null and some only nulls answer as the row road (ZELKRA_COLUMNAR=0):
first disjoint flushed tables, then one more flush of ids spread among them that sets and removes
the property (the tables overlap), then a memtable of updates, tombstones and new nodes."""

import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from environment_settings import environment
from zelkra import Client

GROUP = 64


def uid(i):
    return str(uuid.UUID(int=i + 1))


def block_rows(rng, ids):
    """Of each run of GROUP ids (one row group): `v` never null, always null or mixed; `f` and `s`
    ascend with the id."""
    rows = []
    for start in range(0, len(ids), GROUP):
        kind = rng.choice(["full", "empty", "mixed"])
        for i in ids[start:start + GROUP]:
            present = kind == "full" or (kind == "mixed" and rng.random() < 0.6)
            rows.append({"v": i if present else None,
                         "f": i / 10 + 0.5 if rng.random() < 0.9 else None,
                         "s": f"s{i:05d}" if rng.random() < 0.95 else None})
    return rows


def load(client, tmp_path, name, label, ids, rows):
    pq.write_table(pa.table({
        "node_id": pa.array([uuid.UUID(uid(i)).bytes for i in ids], pa.binary(16)),
        "v": pa.array([r["v"] for r in rows], pa.int64()),
        "f": pa.array([r["f"] for r in rows], pa.float64()),
        "s": pa.array([r["s"] for r in rows], pa.string())}), tmp_path / f"{name}.parquet")
    client.load_parquet_nodes(label, str(tmp_path / f"{name}.parquet"))
    client.commit()


def disjoint(tmp_path, monkeypatch, seed):
    rng = random.Random(seed)
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", str(GROUP))
    monkeypatch.setenv("ZELKRA_ROW_WINDOW_ROWS", "32")
    uri = f"file://{tmp_path}/store?ns=g"
    client = Client(uri)
    for t, label in enumerate(["P", "P", "Q"]):
        ids = list(range(t * 1000, t * 1000 + 10 * GROUP))
        load(client, tmp_path, f"t{t}", label, ids, block_rows(rng, ids))
        client.flush()
    return client, uri, rng


def overlap(client, tmp_path, rng):
    """One flush of ids among and past the others' that sets or removes `v`."""
    spread = sorted(rng.sample(range(0, 2700), 160)) + list(range(3000, 3040))
    rows = [{"v": None if rng.random() < 0.5 else i + 1, "f": i / 10 + 0.25, "s": f"s{i:05d}x"}
            for i in spread]
    load(client, tmp_path, "t3", "P", spread, rows)
    client.flush()


def memtable(client, rng):
    for i in rng.sample(range(0, 640), 40):
        if rng.random() < 0.3:
            client.tombstone_node("P", uid(i))
        elif rng.random() < 0.5:
            client.upsert_node("P", uid(i), {"f": 1.0, "s": f"s{i:05d}"})
        else:
            client.upsert_node("P", uid(i), {"v": 5 * i, "s": f"s{i:05d}"})
    for i in range(5000, 5020):
        client.upsert_node("Q", uid(i), {"v": i, "f": 0.5})
    client.commit()


def queries(rng):
    out = []
    for _ in range(3):
        a, b = sorted(rng.sample(range(0, 3100), 2))
        wheres = ["a.v IS NULL", "a.v IS NOT NULL", f"a.v > {a}", f"a.v >= {a} AND a.v < {b}",
                  f"a.v IN [{a}, {b}, {a + 1}]", f"a.v = {b}", f"a.f < {a / 10}",
                  f"a.f >= {a / 10} AND a.f <= {b / 10}", f"a.s STARTS WITH 's0{a // 1000}'",
                  f"a.s < 's{a:05d}' AND a.v IS NULL", f"a.v IS NULL AND a.f > {b / 10}"]
        for where in wheres:
            start = rng.choice(["(a:P)", "(a:Q)", "(a)"])
            out.append(f"MATCH {start} WHERE {where} RETURN a.v AS v, a.f AS f, a.s AS s")
            out.append(f"MATCH {start} WHERE {where} RETURN count(*) AS n, min(a.v) AS v, "
                       "max(a.s) AS s")
    return out


def answer(client, query, **env):
    with environment(env):
        return [tuple(r.values()) for r in client.cypher(query).rows()]


def check_roads(client, rng):
    for query in queries(rng):
        got = answer(client, query)
        assert sorted(got, key=repr) == sorted(answer(client, query, ZELKRA_COLUMNAR="0"),
                                               key=repr), query


@pytest.mark.parametrize("seed", [4, 23])
def test_filtered_scans_over_null_row_groups_answer_as_the_row_road(tmp_path, monkeypatch, seed):
    client, _, rng = disjoint(tmp_path, monkeypatch, seed)
    check_roads(client, rng)
    overlap(client, tmp_path, rng)
    check_roads(client, rng)
    memtable(client, rng)
    check_roads(client, rng)
