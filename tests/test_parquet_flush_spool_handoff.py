"""A flush to a file:// store takes its tables and side-cars out of their spool files as they are: a
body that is one unnamed spool file becomes the object itself ("LocalStore.spool_linked"), any
other body (a header before the sections of an edge table, several files) is written once into a
file of the store ("LocalStore.spool_joined"). Against the ordinary upload as parts
(`ZELKRA_SPOOL_HANDOFF=0`) and a memory store, on random Parquet files: the same graph and Cypher
answers from the WAL replayed (the unflushed import reopened), after the flush and after reopening
the flushed store; the same objects (kinds and sizes; their names and bytes carry fresh ids); no
file left among the store's own; and the events of each road, none with the switch off or on a
memory store. The C++ test of the handoff compares the stored bytes."""

import os
import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

EVENTS = ["LocalStore.spool_linked", "LocalStore.spool_joined"]
NODES = 5000
EDGES = 30_000


def ids_column(ids):
    return pa.array([uuid.UUID(int=i + 1).bytes for i in ids], pa.binary(16))


def write_files(tmp_path, rng):
    ids = list(range(NODES))
    rng.shuffle(ids)
    name = ["".join(rng.choice("abcé xyz") for _ in range(rng.randrange(0, 30)))
            if rng.random() < 0.9 else None for _ in ids]
    age = [rng.randrange(100) if rng.random() < 0.8 else None for _ in ids]
    nodes = tmp_path / "nodes.parquet"
    pq.write_table(pa.table({"node_id": ids_column(ids), "name": pa.array(name, pa.string()),
                             "age": pa.array(age, pa.int64())}), nodes)
    src = [rng.randrange(NODES) for _ in range(EDGES)]
    dst = [rng.randrange(NODES + 500) for _ in range(EDGES)]  # some targets are no node
    w = [rng.random() if rng.random() < 0.6 else None for _ in src]
    edges = tmp_path / "edges.parquet"
    pq.write_table(pa.table({"src": ids_column(src), "dst": ids_column(dst),
                             "w": pa.array(w, pa.float64())}), edges)
    return nodes, edges


QUERIES = (
    "MATCH (a:P)-[k:K]->(b:P) WHERE a.age < 30 RETURN count(k) AS c, sum(k.w) AS w",
    "MATCH (a:P)<-[k:K]-(b:P) WHERE a.age > 90 RETURN count(b) AS c",
    "MATCH (n:P) WHERE n.name STARTS WITH 'a' RETURN n.age AS age ORDER BY age LIMIT 5")


def graph(client):
    nodes = sorted((n["id"], sorted(n["properties"].items())) for n in client.scan_label("P"))
    edges = sorted((e["src"], e["dst"], sorted(e["properties"].items()))
                   for e in client.scan_edge_type("K"))
    return nodes, edges, [client.cypher(q).rows() for q in QUERIES]


def stored_objects(root):
    """(kind, size) of every table and side-car: the name past its 32-digit id, its byte count."""
    found = []
    for folder, _, files in os.walk(root):
        if os.path.basename(folder).startswith("level"):
            found += [(name[32:], os.path.getsize(os.path.join(folder, name))) for name in files]
    return sorted(found)


def leftovers(root):
    return [name for sub in ("tmp", "uploads")
            for _, _, files in os.walk(root / ".zelkra" / sub) for name in files]


def test_a_flush_that_hands_its_spool_files_over_stores_the_graph_of_the_ordinary_upload(
        tmp_path, monkeypatch):
    nodes, edges = write_files(tmp_path, random.Random(23))
    load = [("load_parquet_nodes", "P", str(nodes)), ("load_parquet_edges", "K", str(edges)),
            ("commit",)]
    outcomes = {}
    for road in ("1", "0"):
        monkeypatch.setenv("ZELKRA_SPOOL_HANDOFF", road)
        root = tmp_path / f"store{road}"
        uri = f"file://{root}?ns=g"
        probe.cypher_profile_events(uri, load, EVENTS)
        replayed = graph(Client(uri))  # committed, not flushed: the WAL replayed
        [(_, flushed)] = probe.cypher_profile_events(uri, [("flush",)], EVENTS)
        taken = [flushed[e] for e in EVENTS]
        # On: the node table and its single-file side-cars linked; the edge tables joined.
        assert taken[0] >= 1 and taken[1] >= 2 if road == "1" else taken == [0, 0], flushed
        assert leftovers(root) == []
        outcomes[road] = (replayed, graph(Client(uri)), stored_objects(root))
    assert outcomes["1"] == outcomes["0"]
    replayed, reopened, objects = outcomes["1"]
    assert replayed == reopened
    assert len(replayed[0]) == NODES and len(replayed[1]) > 20_000
    assert any(kind.endswith(".csr") for kind, _ in objects), objects

    # A memory store (alive as long as its client: load, flush and ask in one) takes no body
    # that way and answers the same.
    monkeypatch.setenv("ZELKRA_SPOOL_HANDOFF", "1")
    steps = probe.cypher_profile_events(
        "memory://handoff", load + [("flush",)] + [("cypher", q) for q in QUERIES], EVENTS)
    assert all(counts == {e: 0 for e in EVENTS} for _, counts in steps), steps
    assert [result.rows() for result, _ in steps[len(load) + 1:]] == replayed[2]
