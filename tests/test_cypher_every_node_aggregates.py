"""A filtered aggregation over a scan of every node is answered by one scan of every node that
tests the cells before it reads ids and labels (ZELKRA_EVERY_NODE_AGGREGATES, profile event
LabelColumnScan.every_node). Every answer equals the answer with the switch off (each label's
columns in turn) and on the row road, on nodes of one label, of two and of none, first in
flushed tables, then with a memtable of updates, tombstones and new nodes over them."""

import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from environment_settings import environment
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

EVERY_NODE = "LabelColumnScan.every_node"
ROW_ROAD = {"ZELKRA_EVERY_LABEL_GROUPING": "0", "ZELKRA_COLUMNAR": "0"}


def uid(i):
    return str(uuid.UUID(int=i + 1))


def row(rng, i):
    return {"v": rng.randrange(-50, 200) if rng.random() < 0.7 else None,
            "f": rng.choice([0.1, 0.2, 1e16, -0.0, 0.0, 3.5]) if rng.random() < 0.8 else None,
            "k": rng.choice(["x", "y", "z", None])}


def load(client, tmp_path, name, label, ids, rows):
    pq.write_table(pa.table({
        "node_id": pa.array([uuid.UUID(uid(i)).bytes for i in ids], pa.binary(16)),
        "v": pa.array([r["v"] for r in rows], pa.int64()),
        "f": pa.array([r["f"] for r in rows], pa.float64()),
        "k": pa.array([r["k"] for r in rows], pa.string())}), tmp_path / f"{name}.parquet")
    client.load_parquet_nodes(label, str(tmp_path / f"{name}.parquet"))
    client.commit()


def build(tmp_path, monkeypatch, rng):
    """Two labels in flushed tables whose id ranges interleave, nodes carrying both labels and
    nodes carrying none."""
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "64")
    uri = f"file://{tmp_path}/store?ns=g"
    client = Client(uri)
    for t, label in enumerate(["P", "Q"]):
        ids = list(range(t, 1200, 2))
        load(client, tmp_path, f"t{t}", label, ids, [row(rng, i) for i in ids])
        client.flush()
    for i in range(1200, 1260):
        labels = ["P", "Q"] if i % 3 else []
        client.upsert_node_with_labels(labels, uid(i), {k: v for k, v in row(rng, i).items()
                                                        if v is not None})
    client.commit()
    client.flush()
    return client, uri


def memtable(client, rng):
    for i in rng.sample(range(0, 1260), 80):
        if rng.random() < 0.3:
            client.tombstone_node("P" if i % 2 == 0 else "Q", uid(i))
        else:
            client.upsert_node("P" if i % 2 == 0 else "Q", uid(i),
                               {k: v for k, v in row(rng, i).items() if v is not None})
    for i in range(2000, 2030):
        client.upsert_node_with_labels([] if i % 2 else ["Q"], uid(i), {"v": i, "f": 0.5})
    client.commit()


def queries(rng):
    a, b = sorted(rng.sample(range(-50, 200), 2))
    wheres = ["a.v IS NULL", "a.f IS NOT NULL", f"a.v > {a}", f"a.v >= {a} AND a.v < {b}",
              f"a.v IN [{a}, {b}]", "a.f < 1.0", f"a.k = 'x' OR a.v < {a}",
              "a.k STARTS WITH 'y'", f"a.v IS NULL AND a.f > {a / 10}"]
    returns = ["min(a.v) AS lo, max(a.v) AS hi, count(*) AS n", "sum(a.f) AS s, avg(a.v) AS m",
               "min(a.f) AS lo, max(a.f) AS hi", "a.k AS k, count(a.v) AS n, sum(a.f) AS s",
               "count(DISTINCT a.k) AS n, collect(a.v) AS vs"]
    return [f"MATCH (a) WHERE {w} RETURN {r}" for w in wheres for r in returns]


def answer(client, query, **env):
    with environment(env):
        return [tuple(r.values()) for r in client.cypher(query).rows()]


def check(client, uri, rng):
    """Compares the roads, then counts the event through a client of its own (which fences
    `client`); returns a client opened after it."""
    for query in queries(rng):
        got = answer(client, query)
        assert got == answer(client, query, ZELKRA_EVERY_NODE_AGGREGATES="0"), query
        key = repr
        assert sorted(got, key=key) == sorted(answer(client, query, **ROW_ROAD), key=key), query
    query = "MATCH (a) WHERE a.v > 0 RETURN sum(a.v) AS s"
    for switch, taken in (("1", True), ("0", False)):
        with environment({"ZELKRA_EVERY_NODE_AGGREGATES": switch}):
            [(_, events)] = probe.cypher_profile_events(uri, [("cypher", query)], [EVERY_NODE])
        assert (events[EVERY_NODE] > 0) == taken
    return Client(uri)


@pytest.mark.parametrize("seed", [3, 71])
def test_every_node_aggregates_answer_as_the_plain_roads(tmp_path, monkeypatch, seed):
    rng = random.Random(seed)
    client, uri = build(tmp_path, monkeypatch, rng)
    client = check(client, uri, rng)
    memtable(client, rng)
    check(client, uri, rng)
