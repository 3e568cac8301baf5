"""The sorted-run road of `load_parquet_edges` and `load_parquet_nodes` (rows staged as one run,
sorted once) against the row-by-row road (`ZELKRA_PARQUET_SORTED_RUN=0`) on random files: the
same graph after flush and reopen, over nodes and edges already stored or staged, with repeated
keys, several record batches and commit boundaries, labels with and without a unique
constraint, and the same outcome when a row fails part way through. The flush's reuse of the
parse of a payload block that many rows share is checked the same way against its plain road
(`ZELKRA_FLUSH_SHARED_PAYLOADS=0`)."""

import math
import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from zelkra import Client

ROWS = 20_000  # three record batches of the loader


def uid(i):
    return str(uuid.UUID(int=i + 1))


def ids_column(ids):
    return pa.array([uuid.UUID(i).bytes if i is not None else None for i in ids], pa.binary(16))


def random_edge_table(rng, count, id_pool, bad_row=None, bad=None):
    """Edges with repeated (src, dst) keys and sparse properties; `bad` spoils row `bad_row`."""
    src = [rng.choice(id_pool) for _ in range(count)]
    dst = [rng.choice(id_pool) for _ in range(count)]
    weight = [rng.random() * 100 if rng.random() < 0.7 else None for _ in range(count)]
    tag = [rng.choice(["a", "b", "é", ""]) if rng.random() < 0.5 else None for _ in range(count)]
    if bad == "null dst":
        dst[bad_row] = None
    elif bad == "nan":
        weight[bad_row] = math.nan
    return pa.table({"src": ids_column(src), "dst": ids_column(dst),
                     "w": pa.array(weight, pa.float64()), "tag": pa.array(tag, pa.string())})


def prepare(client, rng, id_pool):
    """A namespace with stored nodes and edges, some of them flushed into tables, and writes the
    caller staged before the load."""
    client.merge_nodes("P", [{"id": i, "n": k} for k, i in enumerate(id_pool)])
    client.merge_edges("K", [{"src": rng.choice(id_pool), "dst": rng.choice(id_pool), "old": k}
                             for k in range(3000)])
    client.flush()
    client.merge_edges("K", [{"src": rng.choice(id_pool), "dst": rng.choice(id_pool), "mid": k}
                             for k in range(2000)])
    client.commit()
    client.upsert_edge("K", id_pool[0], id_pool[1], {"staged": True})
    client.tombstone_edge("K", id_pool[2], id_pool[3])


def graph(client, id_pool):
    nodes = sorted((n["id"], sorted(n["properties"].items())) for n in client.scan_label("P"))
    edges = sorted((e["src"], e["dst"], sorted(e["properties"].items()))
                   for e in client.scan_edge_type("K"))
    # The adjacency reads agree with the scan.
    ins = sum(len(client.in_edges("K", i)) for i in id_pool)
    assert ins == len(edges)
    return nodes, edges


def load_both(tmp_path, monkeypatch, seed, commit_every, bad_row=None, bad=None,
              switch="ZELKRA_PARQUET_SORTED_RUN", flush=True):
    rng = random.Random(seed)
    id_pool = [uid(i) for i in range(400)]
    path = tmp_path / "edges.parquet"
    pq.write_table(random_edge_table(rng, ROWS, id_pool, bad_row, bad), path)
    outcomes = {}
    for road in ("0", "1"):
        monkeypatch.setenv(switch, road)
        uri = f"file://{tmp_path}/store{road}?ns=g"
        client = Client(uri)
        prepare(client, random.Random(seed + 1), id_pool)
        try:
            outcome = client.load_parquet_edges("K", str(path), commit_every)
        except (ValueError, RuntimeError) as e:
            outcome = (type(e), str(e))
        if flush:
            client.flush()
        else:
            client.commit()  # the reopened client replays the load from the WAL
        del client
        outcomes[road] = (outcome, graph(Client(uri), id_pool))
    return outcomes


@pytest.mark.parametrize("commit_every", [0, 5000, 10_000])
def test_sorted_run_road_builds_the_graph_of_the_row_by_row_road(tmp_path, monkeypatch,
                                                                 commit_every):
    outcomes = load_both(tmp_path, monkeypatch, commit_every, commit_every)
    assert outcomes["1"] == outcomes["0"]
    loaded, (_, edges) = outcomes["1"]
    assert loaded == ROWS
    assert len(edges) > 10_000  # the file's edges are there, keys repeated and not


@pytest.mark.parametrize("commit_every", [0, 10_000])
def test_a_load_replayed_from_the_wal_has_the_graph_of_the_row_by_row_road(tmp_path, monkeypatch,
                                                                           commit_every):
    """Unflushed, the reopened client reads the load from the WAL records the two roads wrote
    (the sorted run encodes a record batch's records in slices side by side)."""
    outcomes = load_both(tmp_path, monkeypatch, 3 + commit_every, commit_every, flush=False)
    assert outcomes["1"] == outcomes["0"]
    loaded, (_, edges) = outcomes["1"]
    assert loaded == ROWS
    assert len(edges) > 10_000


@pytest.mark.parametrize("commit_every", [0, 5000])
def test_a_flush_reusing_shared_payloads_stores_the_graph_of_the_plain_road(tmp_path, monkeypatch,
                                                                           commit_every):
    """The load pools its short edge records, so rows without a weight share a few payload
    blocks; the flush parses such a block once a slice (ZELKRA_FLUSH_SHARED_PAYLOADS=0: once a
    row, as the unpooled rows always are)."""
    outcomes = load_both(tmp_path, monkeypatch, 11 + commit_every, commit_every,
                         switch="ZELKRA_FLUSH_SHARED_PAYLOADS")
    assert outcomes["1"] == outcomes["0"]
    _, (_, edges) = outcomes["1"]
    assert sum(1 for _, _, p in edges if dict(p).keys() == {"tag"}) > 1000


@pytest.mark.parametrize("bad", ["null dst", "nan"])
@pytest.mark.parametrize("commit_every", [0, 5000])
def test_a_row_failing_in_a_later_batch_leaves_the_same_graph(tmp_path, monkeypatch, bad,
                                                              commit_every):
    outcomes = load_both(tmp_path, monkeypatch, 7, commit_every, bad_row=17_000, bad=bad)
    assert outcomes["1"] == outcomes["0"]
    (kind, text), (_, edges) = outcomes["1"]
    assert kind is ValueError if bad == "null dst" else kind is RuntimeError, text
    durable = 0 if commit_every == 0 else 15_000
    assert f"({durable} rows of the file are durable;" in text, text
    if commit_every == 0:
        # Nothing of the file: only the prepared edges (and the caller's staged one) are there.
        assert all("w" not in dict(p) and "tag" not in dict(p) for _, _, p in edges)


# ---- nodes: stage_node_run against merge_nodes_in_place ----

def random_node_table(rng, count, id_pool, bad_row=None, bad=None):
    """Nodes with repeated ids (the later row's property set replaces the earlier one's), sparse
    properties and a `u` that is the same for every row of one id (a unique key's value)."""
    ids = [rng.choice(id_pool) for _ in range(count)]
    n = [rng.randrange(-1000, 1000) if rng.random() < 0.8 else None for _ in range(count)]
    w = [rng.random() * 10 if rng.random() < 0.6 else None for _ in range(count)]
    tag = [rng.choice(["x", "y", "ü", ""]) if rng.random() < 0.5 else None for _ in range(count)]
    u = [f"u-{i}" for i in ids]
    if bad == "null id":
        ids[bad_row] = None
    elif bad == "nan":
        w[bad_row] = math.nan
    return pa.table({"node_id": ids_column(ids), "n": pa.array(n, pa.int64()),
                     "w": pa.array(w, pa.float64()), "tag": pa.array(tag, pa.string()),
                     "u": pa.array(u, pa.string())})


def prepare_nodes(client, rng, label, id_pool):
    """Nodes of `label` in a table, in the memtable and staged by the caller before the load."""
    client.merge_nodes(label, [{"id": i, "old": k, "u": f"u-{i}"}
                               for k, i in enumerate(id_pool[:1500])])
    client.flush()
    client.merge_nodes(label, [{"id": i, "mid": k, "u": f"u-{i}"}
                               for k, i in enumerate(rng.sample(id_pool, 800))])
    client.commit()
    client.upsert_node(label, id_pool[0], {"staged": True, "u": f"u-{id_pool[0]}"})
    client.tombstone_node(label, id_pool[1])


def nodes_of(client, label, id_pool):
    scanned = sorted((n["id"], sorted(n["properties"].items())) for n in client.scan_label(label))
    looked_up = [client.lookup_node(label, i) for i in id_pool[:50]]
    return scanned, [None if n is None else sorted(n["properties"].items()) for n in looked_up]


def load_nodes_both(tmp_path, monkeypatch, seed, label, commit_every, bad_row=None, bad=None):
    rng = random.Random(seed)
    id_pool = [uid(i) for i in range(3000)]
    path = tmp_path / "nodes.parquet"
    pq.write_table(random_node_table(rng, ROWS, id_pool, bad_row, bad), path)
    outcomes = {}
    for road in ("0", "1"):
        monkeypatch.setenv("ZELKRA_PARQUET_SORTED_RUN", road)
        uri = f"file://{tmp_path}/nodes{road}?ns=g"
        client = Client(uri)
        if label == "U":
            client.cypher("CREATE CONSTRAINT FOR (n:U) REQUIRE n.u IS UNIQUE")
        prepare_nodes(client, random.Random(seed + 1), label, id_pool)
        try:
            outcome = client.load_parquet_nodes(label, str(path), commit_every)
        except (ValueError, RuntimeError) as e:
            outcome = (type(e), str(e))
        # What the reads see before the flush: the commits the load made.
        committed = nodes_of(client, label, id_pool)
        client.flush()
        del client
        outcomes[road] = (outcome, committed, nodes_of(Client(uri), label, id_pool))
    return outcomes


@pytest.mark.parametrize("label", ["P", "U"])
@pytest.mark.parametrize("commit_every", [0, 5000, 10_000])
def test_node_run_road_builds_the_nodes_of_the_row_by_row_road(tmp_path, monkeypatch, label,
                                                               commit_every):
    outcomes = load_nodes_both(tmp_path, monkeypatch, commit_every, label, commit_every)
    assert outcomes["1"] == outcomes["0"]
    loaded, _, (scanned, _) = outcomes["1"]
    assert loaded == ROWS
    assert len(scanned) > 2500  # the file's nodes and the prepared ones, ids repeated
    assert any("tag" in dict(p) for _, p in scanned)


@pytest.mark.parametrize("bad", ["null id", "nan"])
@pytest.mark.parametrize("commit_every", [0, 5000])
def test_a_node_row_failing_in_a_later_batch_leaves_the_same_nodes(tmp_path, monkeypatch, bad,
                                                                   commit_every):
    outcomes = load_nodes_both(tmp_path, monkeypatch, 9, "P", commit_every, bad_row=17_000,
                               bad=bad)
    assert outcomes["1"] == outcomes["0"]
    (kind, text), _, (scanned, _) = outcomes["1"]
    assert kind is ValueError if bad == "null id" else kind is RuntimeError, text
    durable = 0 if commit_every == 0 else 15_000
    assert f"({durable} rows of the file are durable;" in text, text
    if commit_every == 0:
        assert all("n" not in dict(p) and "tag" not in dict(p) for _, p in scanned)
