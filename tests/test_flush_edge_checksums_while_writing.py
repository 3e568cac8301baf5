"""An edge table's section checksums (each section's and each 64 KiB page's) are taken from the
bytes as they go to the spool files ("EdgeSstWriter.checksums_while_written"), not by reading the
sections back ("EdgeSstWriter.checksums_read_back", the road of
`ZELKRA_EDGE_CHECKSUMS_WHILE_WRITING=0`). On random Parquet imports and Cypher-created edges,
against the read-back road: the same objects (kinds and sizes; names and bytes carry fresh ids),
the same graph and answers after the flush and after reopening, whose reads check the sections and
pages against those checksums (Cypher-created nodes get fresh ids in each store: there the answers
and the objects' kinds). The C++ writer test compares the stored bytes."""

import os
import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

EVENTS = ["EdgeSstWriter.checksums_while_written", "EdgeSstWriter.checksums_read_back"]


def ids_column(ids):
    return pa.array([uuid.UUID(int=i + 1).bytes for i in ids], pa.binary(16))


def parquet_load(tmp_path, rng, nodes, edges):
    ids = list(range(nodes))
    rng.shuffle(ids)
    name = ["".join(rng.choice("abcé xyz") for _ in range(rng.randrange(0, 40)))
            if rng.random() < 0.9 else None for _ in ids]
    node_file = tmp_path / "nodes.parquet"
    pq.write_table(pa.table({"node_id": ids_column(ids), "name": pa.array(name, pa.string())}),
                   node_file)
    # A few hubs make long partner blocks; some targets are no node.
    src = [rng.randrange(8) if rng.random() < 0.2 else rng.randrange(nodes) for _ in range(edges)]
    dst = [rng.randrange(nodes + 100) for _ in range(edges)]
    w = [rng.random() if rng.random() < 0.6 else None for _ in src]
    tag = ["t" * rng.randrange(0, 60) if rng.random() < 0.5 else None for _ in src]
    edge_file = tmp_path / "edges.parquet"
    pq.write_table(pa.table({"src": ids_column(src), "dst": ids_column(dst),
                             "w": pa.array(w, pa.float64()), "tag": pa.array(tag, pa.string())}),
                   edge_file)
    return [("load_parquet_nodes", "P", str(node_file)),
            ("load_parquet_edges", "K", str(edge_file)), ("commit",)]


def cypher_load(tmp_path, rng, nodes, edges):
    pairs = [[rng.randrange(nodes), rng.randrange(nodes), rng.randrange(1000)]
             for _ in range(edges)]
    return [("cypher", f"UNWIND range(0, {nodes - 1}) AS i "
                       "CREATE (:P {id: i, name: 'n' + toString(i)})"),
            ("cypher", "UNWIND $pairs AS e MATCH (a:P {id: e[0]}), (b:P {id: e[1]}) "
                       "CREATE (a)-[:K {w: e[2]}]->(b)", {"pairs": pairs})]


QUERIES = (
    "MATCH (a:P)-[k:K]->(b:P) RETURN count(k) AS c, sum(k.w) AS w",
    "MATCH (a:P)<-[k:K]-(b:P) WHERE b.name STARTS WITH 'a' RETURN count(a) AS c",
    "MATCH (a:P)-[k:K]->(b:P) RETURN a.name AS a, b.name AS b, k.w AS w ORDER BY w DESC, a, b "
    "LIMIT 7")


def graph(client, same_ids):
    edges = sorted((e["src"], e["dst"], sorted(e["properties"].items()))
                   for e in client.scan_edge_type("K"))
    return (edges if same_ids else len(edges)), [client.cypher(q).rows() for q in QUERIES]


def stored_objects(root, same_ids):
    found = []
    for folder, _, files in os.walk(root):
        if os.path.basename(folder).startswith("level"):
            found += [(name[32:], os.path.getsize(os.path.join(folder, name)) if same_ids else 0)
                      for name in files]
    return sorted(found)


@pytest.mark.parametrize("load, nodes, edges", [
    (parquet_load, 4000, 60_000),  # sections of many checksum pages
    (parquet_load, 30, 40),
    (cypher_load, 300, 2000),
])
def test_checksums_taken_while_writing_store_what_reading_back_stores(
        tmp_path, monkeypatch, load, nodes, edges):
    steps = load(tmp_path, random.Random(nodes + edges), nodes, edges)
    same_ids = load is parquet_load
    outcomes = {}
    for road in ("1", "0"):
        monkeypatch.setenv("ZELKRA_EDGE_CHECKSUMS_WHILE_WRITING", road)
        root = tmp_path / f"store{road}"
        uri = f"file://{root}?ns=g"
        probe.cypher_profile_events(uri, steps, EVENTS)
        [(_, flushed)] = probe.cypher_profile_events(uri, [("flush",)], EVENTS)
        written, read_back = (flushed[e] for e in EVENTS)
        # Forward and inverse tables, each of at least its six topology sections.
        assert (written >= 12 and read_back == 0 if road == "1"
                else written == 0 and read_back >= 12), flushed
        client = Client(uri)
        flushed_graph = graph(client, same_ids)
        del client
        outcomes[road] = (flushed_graph, graph(Client(uri), same_ids),
                          stored_objects(root, same_ids))
    assert outcomes["1"] == outcomes["0"]
    flushed_graph, reopened, objects = outcomes["1"]
    assert flushed_graph == reopened
    assert any(kind.endswith(".csr") for kind, _ in objects), objects
