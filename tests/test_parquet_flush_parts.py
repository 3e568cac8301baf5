"""A whole-graph Parquet import whose commit reads the staged nodes' labels in slices side by
side and whose flush walks the memtable in parts side by side, against the one-thread roads
(`ZELKRA_COMMIT_PARALLEL_LABELS=0`, `ZELKRA_FLUSH_PARALLEL_ROWS=0`) on random files: the same
objects (kinds and sizes; their names carry fresh ids) and the same graph after reopening. The
files are large enough for both roads (over 131,072 memtable entries, over 32,768 node writes in
one commit: 54,000 nodes and some 96,000 edges); the C++ tests of flush_rows and
staged_label_members check that the roads are taken."""

import os
import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

from zelkra import Client

NODES = 36_000
EDGES = 96_000
ROADS = ("ZELKRA_COMMIT_PARALLEL_LABELS", "ZELKRA_FLUSH_PARALLEL_ROWS")


def ids_column(ids):
    return pa.array([uuid.UUID(int=i + 1).bytes for i in ids], pa.binary(16))


def write_files(tmp_path, rng):
    """Nodes of two labels (ids overlap, so some nodes carry both) and edges of three types,
    with repeated keys and sparse properties."""
    paths = {}
    for label, first in (("A", 0), ("B", NODES // 2)):
        ids = list(range(first, first + NODES))
        rng.shuffle(ids)
        age = [rng.randrange(100) if rng.random() < 0.8 else None for _ in ids]
        paths[label] = tmp_path / f"{label}.parquet"
        pq.write_table(pa.table({"node_id": ids_column(ids), "age": pa.array(age, pa.int64())}),
                       paths[label])
    for edge_type in ("K", "L", "M"):
        src = [rng.randrange(NODES) for _ in range(EDGES // 3)]
        dst = [rng.randrange(NODES * 3 // 2) for _ in range(EDGES // 3)]
        w = [rng.random() if rng.random() < 0.6 else None for _ in src]
        paths[edge_type] = tmp_path / f"{edge_type}.parquet"
        pq.write_table(pa.table({"src": ids_column(src), "dst": ids_column(dst),
                                 "w": pa.array(w, pa.float64())}), paths[edge_type])
    return paths


def stored_objects(root):
    """(kind, size) of every table object: the name past its 32-digit id, and its byte count."""
    found = []
    for folder, _, files in os.walk(root):
        if os.path.basename(folder) == "level0":
            found += [(name[32:], os.path.getsize(os.path.join(folder, name))) for name in files]
    return sorted(found)


def graph(client):
    nodes = {label: sorted((n["id"], sorted(n["properties"].items()))
                           for n in client.scan_label(label)) for label in ("A", "B")}
    edges = {t: sorted((e["src"], e["dst"], sorted(e["properties"].items()))
                       for e in client.scan_edge_type(t)) for t in ("K", "L", "M")}
    some = [str(uuid.UUID(int=i + 1)) for i in range(0, NODES, 997)]
    adjacency = [(len(client.out_edges("K", i)), len(client.in_edges("M", i))) for i in some]
    return nodes, edges, adjacency


def test_parallel_commit_and_flush_store_the_graph_of_the_one_thread_roads(tmp_path,
                                                                           monkeypatch):
    paths = write_files(tmp_path, random.Random(5))
    outcomes = {}
    for road in ("0", "1"):
        for switch in ROADS:
            monkeypatch.setenv(switch, road)
        root = tmp_path / f"store{road}"
        client = Client(f"file://{root}?ns=g")
        for label in ("A", "B"):
            client.load_parquet_nodes(label, str(paths[label]))
        for edge_type in ("K", "L", "M"):
            client.load_parquet_edges(edge_type, str(paths[edge_type]))
        client.commit()
        client.flush()
        del client
        outcomes[road] = (stored_objects(root), graph(Client(f"file://{root}?ns=g")))
    assert outcomes["1"] == outcomes["0"]
    objects, (nodes, edges, _) = outcomes["1"]
    # Label B's file took over the nodes both files hold.
    assert len(objects) >= 8 and len(nodes["A"]) == NODES // 2 and len(edges["L"]) > 30_000
