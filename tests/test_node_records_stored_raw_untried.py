"""A flush stores a node record that no zstd frame can shrink by a quarter raw without trying
zstd on it ("ExactNodeRecord.raw_without_zstd", once per table batch that had one), and
`ZELKRA_EXACT_RECORD_GAIN_BOUND=0` compresses every record first: on random Parquet imports with
records of every kind (a few scalars, long repeated text that zstd keeps, lists, short ones,
nulls) both roads give the same graph, through scans, lookups of every node and Cypher,
reopened from the WAL before the flush and again after it."""

import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

EVENT = "ExactNodeRecord.raw_without_zstd"
SWITCH = "ZELKRA_EXACT_RECORD_GAIN_BOUND"


def ids_column(ids):
    return pa.array([uuid.UUID(int=i + 1).bytes for i in ids], pa.binary(16))


def write_files(folder, rng, nodes, edges):
    ids = list(range(nodes))
    rng.shuffle(ids)

    def maybe(value):
        return value if rng.random() < 0.8 else None

    words = ["".join(rng.choice("abcdefgh") for _ in range(rng.randrange(1, 9))) for _ in ids]
    node_path = folder / "nodes.parquet"
    pq.write_table(pa.table({
        "node_id": ids_column(ids),
        "age": pa.array([maybe(rng.randrange(100)) for _ in ids], pa.int64()),
        "score": pa.array([maybe(rng.random()) for _ in ids], pa.float64()),
        # Long repeated text for a share of the rows: their records keep the zstd form.
        "note": pa.array([w * rng.randrange(20, 60) if rng.random() < 0.2 else maybe(w)
                          for w in words], pa.string()),
        "tags": pa.array([maybe([rng.choice(words) for _ in range(rng.randrange(4))])
                          for _ in ids], pa.list_(pa.string())),
    }), node_path)
    edge_path = folder / "edges.parquet"
    pq.write_table(pa.table({
        "src": ids_column([rng.randrange(nodes) for _ in range(edges)]),
        "dst": ids_column([rng.randrange(nodes) for _ in range(edges)]),
        "since": pa.array([2000 + rng.randrange(25) for _ in range(edges)], pa.int64()),
    }), edge_path)
    return ids, node_path, edge_path


def graph(client, ids):
    nodes = sorted((n["id"], sorted(n["properties"].items(), key=repr))
                   for n in client.scan_label("P"))
    looked_up = [client.lookup_node("P", str(uuid.UUID(int=i + 1))) for i in sorted(ids)]
    edges = sorted((e["src"], e["dst"], sorted(e["properties"].items()))
                   for e in client.scan_edge_type("K"))
    answers = [client.cypher(q).rows() for q in (
        "MATCH (a:P) WHERE a.age < 30 RETURN count(a) AS c, sum(a.score) AS s",
        "MATCH (a:P) WHERE a.note STARTS WITH 'a' RETURN a.note AS n, size(a.tags) AS t "
        "ORDER BY n, t",
        "MATCH (a:P)-[k:K]->(b:P) WHERE b.age >= 50 RETURN count(k) AS c, sum(k.since) AS s")]
    return nodes, looked_up, edges, answers


@pytest.mark.parametrize("seed, nodes, edges", [(1, 3000, 6000), (2, 700, 300)])
def test_records_stored_raw_untried_read_back_as_the_compressed_road(tmp_path, monkeypatch, seed,
                                                                     nodes, edges):
    ids, node_path, edge_path = write_files(tmp_path, random.Random(seed), nodes, edges)
    outcomes = {}
    for road in ("on", "off"):
        if road == "on":
            monkeypatch.delenv(SWITCH, raising=False)
        else:
            monkeypatch.setenv(SWITCH, "0")
        uri = f"file://{tmp_path}/store_{road}?ns=g"
        load = [("load_parquet_nodes", "P", str(node_path)),
                ("load_parquet_edges", "K", str(edge_path)), ("commit",)]
        probe.cypher_profile_events(uri, load, [EVENT])
        replayed = graph(Client(uri), ids)  # committed, not flushed: the WAL replayed
        [(_, events)] = probe.cypher_profile_events(uri, [("flush",)], [EVENT])
        assert (events[EVENT] > 0) == (road == "on"), road
        outcomes[road] = (replayed, graph(Client(uri), ids))
    assert outcomes["on"] == outcomes["off"]
    replayed, flushed = outcomes["on"]
    assert replayed == flushed
    assert len(flushed[0]) == nodes and all(n is not None for n in flushed[1])
