"""A flush writes the memtable's nodes into a level-0 node table with its side-cars: after the
flush, and after opening the namespace again, every read answers exactly as it did from the
memtable. The same graph on the memory, local and S3 (moto) stores."""

import json
import random
import urllib.request
import uuid

import pytest

from zelkra import Client

NODES = 10_000
LABELS = ["Person", "City", "Tag"]


def node_ids(n):
    rng = random.Random(7)
    return [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(n)]


def properties_of(i):
    props = {"n": i, "name": f"node-{i}", "score": i / 7}
    if i % 3 == 0:
        props["flag"] = i % 2 == 0
    if i % 5 == 0:
        props["vec"] = [i / 3, 0.5, -1.0]
    if i % 11 == 0:
        props["blob"] = bytes(i % 256 for i in range(i % 300))
        props["text"] = "x" * (i % 600)
    if i % 13 == 0:
        props["nothing"] = None
    return props


def write_graph(client, ids):
    """10k nodes under one, two or three labels, edges between them, then tombstones and
    rewrites of some nodes (all in the memtable)."""
    for start in range(0, NODES, 2000):
        for i in range(start, min(start + 2000, NODES)):
            labels = LABELS[: 1 + i % 3]
            client.upsert_node_with_labels(labels, ids[i], properties_of(i))
        client.commit()
    rng = random.Random(11)
    for i in range(0, NODES, 3):
        for _ in range(2):
            j = rng.randrange(NODES)
            client.upsert_edge("KNOWS", ids[i], ids[j], {"w": i % 17})
        client.upsert_edge("LIVES_IN", ids[i], ids[(i * 7) % NODES], {})
    client.commit()
    for i in range(0, NODES, 10):
        client.tombstone_node(LABELS[0], ids[i])
    for i in range(1, NODES, 97):
        client.upsert_node(LABELS[0], ids[i], {"rewritten": True, "n": -i})
    client.tombstone_edge("KNOWS", ids[3], ids[rng.randrange(NODES)])
    client.commit()


def reads(client, ids):
    """Every read method of the client over the graph (scan results sorted, since their order
    is the store's)."""
    out = {}
    for i, node in enumerate(ids):
        for label in (LABELS[0], LABELS[i % 3]):
            out[("lookup", label, node)] = client.lookup_node(label, node)
    for node in ids[::7]:
        for edge_type in ("KNOWS", "LIVES_IN", "NONE"):
            out[("out", edge_type, node)] = sorted(map(repr, client.out_edges(edge_type, node)))
            out[("in", edge_type, node)] = sorted(map(repr, client.in_edges(edge_type, node)))
    for edge_type in ("KNOWS", "LIVES_IN"):
        out[("scan_edges", edge_type)] = sorted(map(repr, client.scan_edge_type(edge_type)))
    return out


def label_scans(client):
    out = {}
    for label in LABELS:
        out[("scan", label)] = sorted(map(repr, client.scan_label(label)))
        table = client.scan_label_arrow(label).to_pylist()
        out[("arrow", label)] = sorted(map(repr, table))
    return out


def moto_uri(cloud_servers, monkeypatch, namespace):
    server = cloud_servers.get("s3")
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIDTEST")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "s3-secret")
    monkeypatch.setenv("AWS_REGION", "us-east-1")
    bucket = "flush-nodes"
    request = urllib.request.Request(f"{server.endpoint}/{bucket}", method="PUT")
    try:
        urllib.request.urlopen(request).close()
    except urllib.error.HTTPError as e:  # already there from an earlier case
        if e.code != 409:
            raise
    return f"s3://{bucket}?ns={namespace}&endpoint={server.endpoint}&allow_http=true"


@pytest.fixture(params=["memory", "file", "s3"])
def store_uri(request, tmp_path, monkeypatch):
    namespace = f"n{uuid.uuid4().hex[:12]}"
    if request.param == "memory":
        return f"memory://{namespace}"
    if request.param == "file":
        return f"file://{tmp_path}?ns={namespace}"
    return moto_uri(request.getfixturevalue("cloud_servers"), monkeypatch, namespace)


def test_flush_then_reopen_reads_as_before(store_uri):
    ids = node_ids(NODES)
    client = Client(store_uri)
    write_graph(client, ids)
    before = reads(client, ids)
    scans_before = label_scans(client)
    assert sum(v is not None for k, v in before.items() if k[0] == "lookup") > 0

    assert client.flush() is None
    assert reads(client, ids) == before, "after the flush"
    if store_uri.startswith("memory://"):
        # A memory store lives with its client: there is nothing to open again.
        reopened = client
    else:
        del client
        reopened = Client(store_uri)
    after = reads(reopened, ids)
    assert after == before, "after opening again"
    assert label_scans(reopened) == scans_before

    # A second round: new writes over the flushed table, flushed again into a second table.
    for i in range(0, NODES, 50):
        reopened.upsert_node(LABELS[1], ids[i], {"again": i})
    reopened.commit()
    second = reads(reopened, ids)
    second_scans = label_scans(reopened)  # the memtable over the first table
    reopened.flush()
    assert reads(reopened, ids) == second
    assert label_scans(reopened) == second_scans, "over two tables"
    if not store_uri.startswith("memory://"):
        assert reads(Client(store_uri), ids) == second


def test_flush_writes_one_node_table_with_its_side_cars(tmp_path):
    client = Client(f"file://{tmp_path}?ns=g")
    ids = node_ids(3)
    client.upsert_node_with_labels(["A", "B"], ids[0], {"x": 1})
    client.upsert_node("A", ids[1], {"x": "s"})
    client.commit()
    client.tombstone_node("A", ids[2])
    client.flush()

    bodies = sorted((tmp_path / "g" / "manifest").glob("v*.json"))
    manifest = json.loads(bodies[-1].read_text())
    (table,) = manifest["ssts"]
    assert table["kind"] == "Nodes" and table["scope"] == "" and table["row_count"] == 3
    hexid = uuid.UUID(table["id"]).hex
    names = sorted(p.name for p in (tmp_path / "g" / "sst" / "level0").iterdir())
    assert names == sorted(f"{hexid}-nodes{suffix}" for suffix in
                           (".parquet", ".labelidx.pidx", ".nloc2", ".npp"))
    assert table["node_locator"]["entry_count"] == 3
    assert table["node_locator"]["property_pages"]["node_count"] == 3
    stats = {(s["label_id"], s["property"]): s for s in table["per_label_property_stats"]}
    assert set(stats) == {(0, "x"), (1, "x")}
    assert stats[(0, "x")]["null_count"] == 0
    assert stats[(1, "x")]["min"] == stats[(1, "x")]["max"] == {"type": "Int64", "value": 1}
