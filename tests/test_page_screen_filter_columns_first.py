"""The page screen (ZELKRA_PAGE_SCREEN) and the filter-first decode with per-property kept cells
(ZELKRA_SCAN_FILTER_COLUMNS_FIRST, ZELKRA_EVERY_NODE_CELLS_FIRST) run in one query: the
pipeline's start tests a range with a screened scan, then reads the passing nodes' cells from a
filter-first scan that takes the cells the screened scan kept. A screened scan leaves out whole
batches and the pages of some rows of others, whose cells it must not keep: a later range in
the same batches would then miss rows.

Pairs of ranges on an integer that ascends with the id (so its row windows are narrow), the
second in the same row groups as the first, over flushed tables with small row windows, row
groups and pages (a memtable over one of them), answer on one warm client as the plain form that
no scan takes on another client, as the roads switched off and as the row executor."""

import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from environment_settings import environment
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

WINDOW = 50
GROUP = 300
ROWS = 900
TABLES = 3
SWITCHES = ["ZELKRA_PAGE_SCREEN", "ZELKRA_SCAN_FILTER_COLUMNS_FIRST",
            "ZELKRA_EVERY_NODE_CELLS_FIRST", "ZELKRA_KEEP_MIXED_CELLS"]
SHAPES = [
    "MATCH (n{label})-[:E]->(m) WHERE {f} RETURN n.x AS x, count(*) AS c, max(n.s) AS s",
    "MATCH (n{label})-[:E]->(m) WHERE {f} RETURN n.s AS s, m.k AS mk",
    "MATCH (n{label}) WHERE {f} RETURN n.k AS k, n.s AS s, n.x AS x",
    "MATCH (n{label}) WHERE {f} RETURN count(*) AS c, min(n.s) AS s, sum(n.x) AS x",
]
EVENTS = ["NodeTableScan.page_screened", "NodeTableScan.cells_unread",
          "NodeTableScan.kept_cells"]


def uid(i):
    return str(uuid.UUID(int=i + 1))


def node_table(rng, first):
    ids = list(range(first, first + ROWS))
    k = [2 * i if rng.random() > 0.05 else None for i in ids]
    s = [f"s{rng.randrange(400):03d}" if rng.random() > 0.1 else None for _ in ids]
    x = [rng.randrange(-50, 50) if rng.random() > 0.2 else None for _ in ids]
    return pa.table({"node_id": pa.array([uuid.UUID(uid(i)).bytes for i in ids], pa.binary(16)),
                     "k": pa.array(k, pa.int64()), "s": pa.array(s, pa.string()),
                     "x": pa.array(x, pa.int64())})


def build(tmp_path, monkeypatch, rng):
    for name in SWITCHES + ["ZELKRA_COLUMNAR", "ZELKRA_ROW_WINDOW_BOUNDS"]:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("ZELKRA_ROW_WINDOW_ROWS", str(WINDOW))
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", str(GROUP))
    monkeypatch.setenv("ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES", "1500")
    uri = f"file://{tmp_path}/store?ns=g"
    client = Client(uri)
    for t in range(TABLES):
        path = tmp_path / f"t{t}.parquet"
        pq.write_table(node_table(rng, t * ROWS), path)
        client.load_parquet_nodes("P", str(path))
        client.flush()
    ids = list(range(TABLES * ROWS))
    column = lambda xs: pa.array([uuid.UUID(uid(i)).bytes for i in xs], pa.binary(16))
    pq.write_table(pa.table({"src": column(ids), "dst": column(ids[7:] + ids[:7])}),
                   tmp_path / "e.parquet")
    client.load_parquet_edges("E", str(tmp_path / "e.parquet"))
    client.flush()
    # A memtable over the middle table only: the others stay screened.
    for i in rng.sample(range(ROWS, 2 * ROWS), 20):
        if rng.random() < 0.3:
            client.tombstone_node("P", uid(i))
        else:
            client.upsert_node("P", uid(i), {"k": 2 * rng.randrange(TABLES * ROWS), "x": 3})
    client.commit()
    return client, uri


def range_pairs(rng, count):
    """Pairs of ranges on `k`, each keeping too many nodes to look them up; the second starts a
    few windows past the first, mostly within the same row groups. With each, whether it meets a
    table without a memtable version (the first or the last: key statistics leave out the
    others)."""
    for _ in range(count):
        low = rng.randrange(0, TABLES * ROWS - 200)
        width = rng.randrange(130, 260)
        shift = rng.choice([WINDOW * 2, WINDOW * 3 + 7, -WINDOW * 2 - 11])
        extra = rng.choice(["", " AND n.x IS NOT NULL", " AND n.s < 's200'"])
        for a in (low, max(0, low + shift)):
            screened = a < ROWS or a + width > 2 * ROWS
            yield f"n.k >= {2 * a} AND n.k < {2 * (a + width)}{extra}", screened


def rows(client, query, **env):
    with environment(env):
        return sorted((tuple(r.values()) for r in client.cypher(query).rows()), key=repr)


def plain(query):
    for p in "ksx":
        query = query.replace(f"n.{p} ", f"[n.{p}][0] ")
    return query


@pytest.mark.parametrize("seed", [11, 12])
def test_screened_and_filter_first_scans_answer_as_the_plain_roads(tmp_path, monkeypatch, seed):
    rng = random.Random(seed)
    warm, uri = build(tmp_path, monkeypatch, rng)
    oracle, off = Client(uri), Client(uri)
    every_off = {name: "0" for name in SWITCHES}
    steps = []
    differing = []
    for f, screened in range_pairs(rng, 5):
        for n, shape in enumerate(SHAPES):
            query = shape.format(f=f, label=rng.choice(["", ":P"]))
            want = rows(oracle, plain(query))
            got = {"warm": rows(warm, query), "switches off": rows(off, query, **every_off),
                   "row road": rows(warm, query, ZELKRA_COLUMNAR="0")}
            for how, answer in got.items():
                if answer != want:
                    differing.append(f"{how}: {query}\n  got  {str(answer)[:300]}\n"
                                     f"  want {str(want)[:300]}")
            if n == 0 and screened:
                steps.append(("cypher", query))
    assert not differing, "\n".join(differing)
    del warm, oracle, off
    # In a fresh process, each hop over a screened table screens pages; the hops leave other
    # columns of batches where no row passed undecoded, and take cells an earlier scan kept.
    # The start's cell scan is left unscreened here: screened, it skips those batches whole.
    assert len(steps) >= 3, steps
    with environment({"ZELKRA_SCAN_START_SCREEN": "0"}):
        events = [counts for _, counts in probe.cypher_profile_events(uri, steps, EVENTS)]
    assert all(e["NodeTableScan.page_screened"] > 0 for e in events), events
    assert sum(e["NodeTableScan.cells_unread"] for e in events) > 0, events
    assert sum(e["NodeTableScan.kept_cells"] for e in events) > 0, events
