"""A Parquet import whose WAL segment (over 4 MiB) a file:// store writes straight to the disk,
against the buffered write (`ZELKRA_DIRECT_BODY_WRITES=0`) on random files: the same WAL bytes,
the same graph and Cypher answers when the unflushed import is reopened (the WAL replayed), and
again after a flush and a second reopening. The C++ test of local_direct_write checks that the
road is taken."""

import os
import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

from zelkra import Client

NODES = 12_000
EDGES = 40_000


def ids_column(ids):
    return pa.array([uuid.UUID(int=i + 1).bytes for i in ids], pa.binary(16))


def write_files(tmp_path, rng):
    ids = list(range(NODES))
    rng.shuffle(ids)
    name = ["".join(rng.choice("abcdé xyz") for _ in range(rng.randrange(0, 40)))
            if rng.random() < 0.9 else None for _ in ids]
    age = [rng.randrange(100) if rng.random() < 0.8 else None for _ in ids]
    nodes = tmp_path / "nodes.parquet"
    pq.write_table(pa.table({"node_id": ids_column(ids), "name": pa.array(name, pa.string()),
                             "age": pa.array(age, pa.int64())}), nodes)
    src = [rng.randrange(NODES) for _ in range(EDGES)]
    dst = [rng.randrange(NODES) for _ in range(EDGES)]
    w = [rng.random() if rng.random() < 0.6 else None for _ in src]
    edges = tmp_path / "edges.parquet"
    pq.write_table(pa.table({"src": ids_column(src), "dst": ids_column(dst),
                             "w": pa.array(w, pa.float64())}), edges)
    return nodes, edges


def wal_bytes(root):
    found = {}
    for folder, _, files in os.walk(root):
        if os.path.basename(folder) == "wal":
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    found[name] = f.read()
    return found


def graph(client):
    nodes = sorted((n["id"], sorted(n["properties"].items())) for n in client.scan_label("P"))
    edges = sorted((e["src"], e["dst"], sorted(e["properties"].items()))
                   for e in client.scan_edge_type("K"))
    answers = [client.cypher(q).rows() for q in (
        "MATCH (a:P)-[k:K]->(b:P) WHERE a.age < 30 RETURN count(k) AS c, sum(k.w) AS w",
        "MATCH (n:P) WHERE n.name STARTS WITH 'a' RETURN n.age AS age ORDER BY age LIMIT 5")]
    return nodes, edges, answers


def test_a_directly_written_wal_replays_and_flushes_the_graph_of_the_buffered_write(
        tmp_path, monkeypatch):
    nodes, edges = write_files(tmp_path, random.Random(17))
    outcomes = {}
    for road in ("0", "1"):
        monkeypatch.setenv("ZELKRA_DIRECT_BODY_WRITES", road)
        root = tmp_path / f"store{road}"
        uri = f"file://{root}?ns=g"
        client = Client(uri)
        client.load_parquet_nodes("P", str(nodes))
        client.load_parquet_edges("K", str(edges))
        client.commit()
        del client
        wal = wal_bytes(root)
        client = Client(uri)  # replays the import from the WAL
        replayed = graph(client)
        client.flush()
        del client
        outcomes[road] = (wal, replayed, graph(Client(uri)))
    assert outcomes["1"] == outcomes["0"]
    wal, replayed, flushed = outcomes["1"]
    assert max(len(b) for b in wal.values()) > 4 << 20  # large enough for the direct road
    assert replayed == flushed
    assert len(replayed[0]) == NODES and len(replayed[1]) > 35_000
