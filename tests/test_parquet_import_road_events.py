"""The roads of a large Parquet import are taken where they apply, as the profile events recorded
where each is taken show: the staging room the import reserves ahead is faulted in ahead
("Staging.prefaulted"), the WAL segment and a flushed table's joined parts are written straight
to the disk ("LocalStore.direct_body_write"), each record batch is read while the one before is
staged ("ParquetImport.read_ahead", once per batch) and a flush uploads its edge tables as soon
as they are built ("Flush.edge_tables_uploaded_early"). With ZELKRA_PREFAULT_STAGING,
ZELKRA_DIRECT_BODY_WRITES and ZELKRA_PARQUET_READ_AHEAD at 0 none but the last is taken, and the
graph, reopened from the WAL and again after the flush, is the same. Each road runs in a child
process: the prefault switch is read once per process."""

import json
import os
import random
import subprocess
import sys
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from zelkra import Client

pytest.importorskip("zelkra._conversion_probe")

EVENTS = ["Staging.prefaulted", "LocalStore.direct_body_write", "ParquetImport.read_ahead",
          "Flush.edge_tables_uploaded_early"]
NODES = 3000
EDGES = 24_000  # wide notes: past 64 MiB of staged WAL, the least room that is faulted in ahead
OFF = {"ZELKRA_PREFAULT_STAGING": "0", "ZELKRA_DIRECT_BODY_WRITES": "0",
       "ZELKRA_PARQUET_READ_AHEAD": "0"}

# Runs the steps of argv[2] ("load": both files and a commit; "flush") through the probe's client
# and prints the events each step recorded.
CHILD = """
import json, sys
import zelkra._conversion_probe as probe
uri, what, nodes, edges, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
steps = [("load_parquet_nodes", "P", nodes), ("load_parquet_edges", "K", edges), ("commit",)]
steps = steps if what == "load" else [("flush",)]
print(json.dumps([events for _, events in probe.cypher_profile_events(uri, steps, names)]))
"""


def events_of(uri, what, files, env):
    child = subprocess.run([sys.executable, "-c", CHILD, uri, what, *map(str, files), *EVENTS],
                           env={**os.environ, **env}, capture_output=True, text=True, check=False)
    assert child.returncode == 0, child.stderr
    steps = json.loads(child.stdout.strip().splitlines()[-1])
    # Whether each road was taken; the read-ahead's count of batches.
    return [[s[e] if e == "ParquetImport.read_ahead" else min(1, s[e]) for e in EVENTS]
            for s in steps]


def ids_column(ids):
    return pa.array([uuid.UUID(int=i + 1).bytes for i in ids], pa.binary(16))


def write_files(tmp_path, rng):
    ids = list(range(NODES))
    rng.shuffle(ids)
    nodes = tmp_path / "nodes.parquet"
    pq.write_table(pa.table({
        "node_id": ids_column(ids),
        "age": pa.array([rng.randrange(90) if rng.random() < 0.8 else None for _ in ids],
                        pa.int64())}), nodes)
    notes = [c * rng.randrange(6000, 7000) for c in "xyz"] + [None]
    edges = tmp_path / "edges.parquet"
    pq.write_table(pa.table({
        "src": ids_column([rng.randrange(NODES) for _ in range(EDGES)]),
        "dst": ids_column([rng.randrange(NODES) for _ in range(EDGES)]),
        "w": pa.array([rng.randrange(-5, 5) if rng.random() < 0.7 else None
                       for _ in range(EDGES)], pa.int64()),
        "note": pa.array([rng.choice(notes) for _ in range(EDGES)], pa.string())}), edges)
    return nodes, edges


def takes_direct_writes(folder):
    try:
        fd = os.open(folder / "probe", os.O_CREAT | os.O_WRONLY | os.O_DIRECT)
    except OSError:
        return False
    os.close(fd)
    os.remove(folder / "probe")
    return True


def graph(client):
    nodes = sorted((n["id"], sorted(n["properties"].items())) for n in client.scan_label("P"))
    # The wide notes by their hash: four graphs of them would hold half a gigabyte.
    edges = sorted((e["src"], e["dst"], sorted((k, hash(v) if k == "note" else v)
                                               for k, v in e["properties"].items()))
                   for e in client.scan_edge_type("K"))
    answer = client.cypher("MATCH (a:P)-[k:K]->(b:P) WHERE a.age < 40 "
                           "RETURN count(k) AS c, sum(k.w) AS w, count(k.note) AS n").rows()
    return nodes, edges, answer


def test_each_road_of_a_large_import_is_taken_and_loads_the_graph_of_the_plain_roads(tmp_path):
    if not takes_direct_writes(tmp_path):
        pytest.skip("the test folder's file system takes no direct writes")
    nodes, edges = write_files(tmp_path, random.Random(5))
    batches = -(-EDGES // 8192)
    # Per step (nodes, edges, commit, flush), the events of each road.
    expected = {
        "on": [[0, 0, 1, 0], [1, 0, batches, 0], [0, 1, 0, 0], [0, 1, 0, 1]],
        "off": [[0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 1]],
    }
    outcomes = {}
    for road, env in (("on", {}), ("off", OFF)):
        uri = f"file://{tmp_path}/store_{road}?ns=g"
        seen = events_of(uri, "load", (nodes, edges), env)
        replayed = graph(Client(uri))  # committed, not flushed: the WAL replayed
        seen += events_of(uri, "flush", (nodes, edges), env)
        assert seen == expected[road], road
        outcomes[road] = (replayed, graph(Client(uri)))
    assert outcomes["on"] == outcomes["off"]
    replayed, flushed = outcomes["on"]
    assert replayed == flushed
    assert len(replayed[0]) == NODES and len(replayed[1]) > 20_000
