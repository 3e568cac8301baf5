"""Points, IN lists, ranges and prefixes on one property leave out the row groups and property
pages whose rows the flushed table's row-window value bounds show cannot pass
(ZELKRA_PAGE_SCREEN). Every answer equals the answer with the screen off and the answer of the
row road (ZELKRA_COLUMNAR=0), on random nodes in several flushed tables of small windows and row
groups (one written without bounds), with nulls, floats among the integers, values absent from
the data, bounds on window edges, scans of every node, and a memtable over one table (updates,
deletes) and new nodes past all tables. The profile shows that the screen ran."""

import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from environment_settings import environment
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

SCREENED = "NodeTableScan.page_screened"
WINDOW = 50
TABLES = 4  # the last one is written without bounds
ROWS = 600


def uid(i):
    return str(uuid.UUID(int=i + 1))


def node_table(rng, first):
    """Rows `first`..`first + ROWS - 1` of one flushed table: `k` and `s` ascend with the id (so
    their windows are narrow) with some nulls and a few floats in `k`, `x` is random."""
    ids = list(range(first, first + ROWS))
    k = [2 * i if rng.random() > 0.05 else None for i in ids]
    floats = {i: 2.0 * i for i in rng.sample(ids, 3)}
    s = [f"s{i:05d}" if rng.random() > 0.05 else None for i in ids]
    x = [rng.randrange(-50, 50) if rng.random() > 0.2 else None for _ in ids]
    return pa.table({"node_id": pa.array([uuid.UUID(uid(i)).bytes for i in ids], pa.binary(16)),
                     "k": pa.array(k, pa.int64()), "s": pa.array(s, pa.string()),
                     "f": pa.array([floats.get(i) for i in ids], pa.float64()),
                     "x": pa.array(x, pa.int64())})


def build(tmp_path, monkeypatch, seed):
    rng = random.Random(seed)
    monkeypatch.setenv("ZELKRA_ROW_WINDOW_ROWS", str(WINDOW))
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "170")
    uri = f"file://{tmp_path}/store?ns=g"
    client = Client(uri)
    for t in range(TABLES):
        monkeypatch.setenv("ZELKRA_ROW_WINDOW_BOUNDS", "0" if t == TABLES - 1 else "1")
        path = tmp_path / f"t{t}.parquet"
        pq.write_table(node_table(rng, t * 1000), path)
        client.load_parquet_nodes("Q" if t == 2 else "P", str(path))
        # Floats among this table's integers of `k`: 2.0 * i equals 2 * i.
        client.cypher(f"MATCH (a) WHERE a.f >= {2 * t * 1000} AND a.f < {2 * (t * 1000 + ROWS)} "
                      "SET a.k = a.f")
        client.flush()
    monkeypatch.delenv("ZELKRA_ROW_WINDOW_BOUNDS")
    # Each node follows the one 7 places on, for the hops.
    ids = [t * 1000 + i for t in range(TABLES) for i in range(ROWS)]
    column = lambda xs: pa.array([uuid.UUID(uid(i)).bytes for i in xs], pa.binary(16))
    pq.write_table(pa.table({"src": column(ids), "dst": column(ids[7:] + ids[:7])}),
                   tmp_path / "t.parquet")
    client.load_parquet_edges("T", str(tmp_path / "t.parquet"))
    client.flush()
    # A memtable over the second table only: the others stay screened.
    for i in rng.sample(range(1000, 1000 + ROWS), 30):
        if rng.random() < 0.3:
            client.tombstone_node("P", uid(i))
        else:
            client.upsert_node("P", uid(i), {"k": 2 * rng.randrange(0, 4000), "s": f"s{i:05d}"})
    for i in range(5000, 5010):
        client.upsert_node("P", uid(i), {"k": 2 * i, "s": f"s{i:05d}", "x": 1})
    client.commit()
    return client, uri


def edge_values(rng):
    """Values of `k` at window edges (first and last row of a window), absent ones, out of
    range."""
    row = rng.randrange(0, TABLES * 1000) // 1000 * 1000 + rng.randrange(0, ROWS)
    edge = row - row % WINDOW + rng.choice([0, WINDOW - 1, WINDOW])
    return [2 * edge, 2 * row, 2 * row + 1, -2, 2 * 5003, 2 * 99_999]


def queries(rng):
    out = []
    for _ in range(8):
        on_edge, inside, odd, low, fresh, high = edge_values(rng)
        lo, hi = sorted(rng.sample([on_edge, inside, odd, low, fresh], 2))
        label = rng.choice(["a:P", "a"])
        for where in (f"a.k = {on_edge}", f"a.k = {odd}", f"a.k IN [{on_edge}, {high}, null]",
                      f"a.k IN [{low}, {fresh}, {inside}]", f"a.k >= {on_edge} AND a.k < {hi}",
                      f"a.k > {lo} AND a.k <= {hi} AND a.x IS NOT NULL",
                      f"a.k < {on_edge}", f"a.k >= {high}",
                      f"a.s = 's{on_edge // 2:05d}'", f"a.s >= 's{lo // 2:05d}' AND a.s < "
                      f"'s{hi // 2:05d}'", f"a.s STARTS WITH 's{inside // 20:04d}'",
                      f"a.s IN ['s{inside // 2:05d}', 'none']",
                      f"a.k = {on_edge}.0", f"a.k = {on_edge} AND a.k = {inside}",
                      f"a.k >= {lo}.5 AND a.k < {hi}.0", f"a.k IN [{inside}.0, {odd}.5]",
                      f"a.k > {high}.25", f"a.x <= -20.5 AND a.s >= 's{lo // 2:05d}'"):
            out.append(f"MATCH ({label}) WHERE {where} RETURN a.k AS k, a.s AS s, a.x AS x")
            out.append(f"MATCH ({label}) WHERE {where} RETURN count(*) AS n, min(a.s) AS s, "
                       "sum(a.x) AS x")
            out.append(f"MATCH ({label})-[:T]->(b) WHERE {where} RETURN b.k AS k, count(*) AS n")
    return out


def answer(client, query, **env):
    with environment(env):
        return [tuple(r.values()) for r in client.cypher(query).rows()]


@pytest.mark.parametrize("seed", [7, 21])
def test_screened_scans_answer_as_the_plain_roads(tmp_path, monkeypatch, seed):
    client, uri = build(tmp_path, monkeypatch, seed)
    rng = random.Random(seed * 31)
    batch = queries(rng)
    for query in batch:
        got = answer(client, query)
        assert got == answer(client, query, ZELKRA_PAGE_SCREEN="0"), query
        assert sorted(got, key=repr) == sorted(answer(client, query, ZELKRA_COLUMNAR="0"),
                                               key=repr), query
    del client
    # The row road's scan and the pipeline's start (a hop) take the screen where they scan the
    # tables (a value outside a table's key statistics skips the table before any screen).
    steps = [("cypher", q) for q in batch if " RETURN a.k " in q or "[:T]" in q][:12]
    events = probe.cypher_profile_events(uri, steps, [SCREENED])
    screened = [q for (q, (_, counts)) in zip(steps, events) if counts[SCREENED] > 0]
    assert len(screened) * 3 >= len(steps) * 2 and steps[0] in screened, events


def test_float_literals_screen_the_integer_windows(tmp_path, monkeypatch):
    """Comparisons and IN lists of floats bound the integers that can pass by whole bounds, so
    they screen the windows too (their answers are compared with the screen off above)."""
    client, uri = build(tmp_path, monkeypatch, 13)
    del client
    steps = [("cypher", "MATCH (a:P) WHERE a.k >= 100.5 AND a.k < 180.0 RETURN a.k AS k"),
             ("cypher", "MATCH (a) WHERE a.k IN [2000.0, 2401.5] RETURN a.s AS s"),
             ("cypher", "MATCH (a:P) WHERE a.k < 40.25 RETURN a.x AS x")]
    for switch in ("1", "0"):
        with environment({"ZELKRA_PAGE_SCREEN": switch}):
            events = probe.cypher_profile_events(uri, steps, [SCREENED])
        reached = [counts[SCREENED] > 0 for _, counts in events]
        assert reached == [switch == "1"] * len(steps), (switch, events)
