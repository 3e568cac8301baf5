"""Compaction passes through Client.compact and Client.acompact: the reads before and after a
pass agree with a plain model of the committed writes, the report describes the manifest change,
and a pass right after another has no work."""

import asyncio
import json
import random
import subprocess
import sys
import threading
import time
import uuid

import pytest

from test_flush_nodes import moto_uri
from test_graph import Model, check_reads, ids
from zelkra import Client

REPORT_KEYS = ["applied", "manifest_version_before", "manifest_version_after", "l0_before",
               "l0_after", "source_ssts_removed", "new_ssts_written", "bloom_sidecars_written"]
LABELS = ["A", "B"]
EDGE_TYPES = ["E", "F"]


@pytest.fixture(params=["memory", "file", "s3"])
def store(request, tmp_path, monkeypatch):
    """The client's URI and, for the local store, the namespace folder whose manifests the test
    reads."""
    if request.param == "memory":
        return f"memory://compacted-{uuid.uuid4().hex}", None
    if request.param == "file":
        return f"file://{tmp_path}?ns=g", tmp_path / "g"
    servers = request.getfixturevalue("cloud_servers")
    return moto_uri(servers, monkeypatch, f"c{uuid.uuid4().hex[:12]}"), None


def manifest_ssts(root):
    bodies = [json.loads(p.read_text()) for p in (root / "manifest").glob("v*.json")]
    body = max(bodies, key=lambda b: b["version"])
    return body["version"], {t["id"] for t in body["ssts"]}


class Writer:
    """Random writes applied to a client and to the model in step."""

    def __init__(self, client, model, seed):
        self.client, self.model, self.rng = client, model, random.Random(seed)
        self.people = ids(60, seed=seed)
        self.lsn = 0

    def batch(self, size):
        rng, model = self.rng, self.model
        for _ in range(size):
            roll = rng.random()
            node = rng.choice(self.people)
            self.lsn += 1
            if roll < 0.5:
                label = rng.choice(LABELS)
                props = {"n": rng.randrange(100), "s": f"v{rng.randrange(5)}"}
                self.client.upsert_node(label, node, props)
                model.nodes[node] = ({label}, self.lsn, props)
            elif roll < 0.6:
                self.client.tombstone_node(rng.choice(LABELS), node)
                model.nodes.pop(node, None)
            elif roll < 0.9:
                key = (rng.choice(EDGE_TYPES), node, rng.choice(self.people))
                props = {"w": rng.randrange(10)}
                self.client.upsert_edge(key[0], key[1], key[2], props)
                model.edges[key] = (self.lsn, props)
            else:
                key = (rng.choice(EDGE_TYPES), node, rng.choice(self.people))
                self.client.tombstone_edge(*key)
                model.edges.pop(key, None)
        assert self.client.commit() == self.lsn


def check_report(report, versions):
    assert list(report) == REPORT_KEYS
    before, after = versions
    assert report["manifest_version_before"] == before
    assert report["manifest_version_after"] == after
    assert report["applied"] == (report["source_ssts_removed"] > 0)


@pytest.mark.parametrize("seed", [1, 2])
def test_random_writes_flushes_and_passes_agree_with_the_model(store, seed):
    uri, root = store
    client = Client(uri)
    model = Model()
    writer = Writer(client, model, seed)
    for round_ in range(4):
        for _ in range(3):
            writer.batch(40)
            client.flush()
        before = manifest_ssts(root) if root else None
        report = client.compact()
        check_reads(client, model, LABELS, EDGE_TYPES)
        assert report["applied"], report
        assert report["l0_before"] >= 3 and report["l0_after"] == 0
        assert report["manifest_version_after"] == report["manifest_version_before"] + 1
        if root:
            after = manifest_ssts(root)
            check_report(report, (before[0], after[0]))
            # Every input is removed and every new table listed, the new ones under fresh ids.
            assert report["source_ssts_removed"] == len(before[1] - after[1])
            assert report["new_ssts_written"] == len(after[1] - before[1])
        again = client.compact()
        check_report(again, (report["manifest_version_after"],) * 2)
        assert not again["applied"] and again["new_ssts_written"] == 0
        # Writes go on after a pass and mix with the compacted tables.
        writer.batch(10)
        check_reads(client, model, LABELS, EDGE_TYPES)

    if not uri.startswith("memory://"):
        del client
        reopened = Client(uri)
        check_reads(reopened, model, LABELS, EDGE_TYPES)
        assert not reopened.compact()["applied"]


def test_a_pass_drops_tombstones_and_may_leave_no_table(tmp_path):
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    client = Client(uri)
    people = ids(5)
    for p in people:
        client.upsert_node("A", p, {"x": 1})
    client.upsert_edge("E", people[0], people[1], {})
    client.commit()
    client.flush()
    for p in people:
        client.tombstone_node("A", p)
    client.tombstone_edge("E", people[0], people[1])
    client.commit()
    client.flush()
    report = client.compact()
    assert report["applied"]
    # Nodes and both edge directions vanish whole: three groups of two inputs, no output.
    assert report["source_ssts_removed"] == 6 and report["new_ssts_written"] == 0
    assert manifest_ssts(root)[1] == set()
    assert client.scan_label("A") == [] and client.scan_edge_type("E") == []
    assert client.lookup_node("", people[0]) is None


def test_a_pass_of_a_store_without_tables_has_no_work():
    client = Client(f"memory://empty-{uuid.uuid4().hex}")
    report = client.compact()
    assert list(report) == REPORT_KEYS
    assert report == dict.fromkeys(REPORT_KEYS, 0) | {"applied": False}
    with pytest.raises(TypeError):
        client.compact(1)


def test_acompact_reports_like_compact_and_passes_serialise():
    client = Client(f"memory://async-{uuid.uuid4().hex}")
    model = Model()
    writer = Writer(client, model, 7)
    for _ in range(3):
        writer.batch(30)
        client.flush()

    async def run():
        # A query completes while the pass is under way.
        pass_ = asyncio.ensure_future(client.acompact())
        rows = await client.acypher("MATCH (n) RETURN count(n) AS c")
        return await pass_, rows

    report, rows = asyncio.run(run())
    assert list(report) == REPORT_KEYS and report["applied"]
    assert rows.rows() == [{"c": len(model.nodes)}]
    check_reads(client, model, LABELS, EDGE_TYPES)

    for _ in range(3):
        writer.batch(30)
        client.flush()
    reports = []
    threads = [threading.Thread(target=lambda: reports.append(client.compact()))
               for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # One pass did the work; the other, serialised behind it, found none.
    assert sorted(r["applied"] for r in reports) == [False, True]
    check_reads(client, model, LABELS, EDGE_TYPES)


def test_a_cancelled_acompact_still_finishes_its_pass(tmp_path):
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    model = Model()
    writer = Writer(client, model, 11)
    for _ in range(3):
        writer.batch(40)
        client.flush()
    before = manifest_ssts(tmp_path / "g")

    async def cancel_at_once():
        future = client.acompact()
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future

    asyncio.run(cancel_at_once())
    # The cancelled pass runs to its end on its own: its change is published whole, and a pass
    # after it has nothing left to do.
    deadline = time.monotonic() + 60
    while manifest_ssts(tmp_path / "g")[0] == before[0] and time.monotonic() < deadline:
        time.sleep(0.01)
    version, tables = manifest_ssts(tmp_path / "g")
    assert not client.compact()["applied"]
    assert version == before[0] + 1 and not tables & before[1]
    check_reads(client, model, LABELS, EDGE_TYPES)
    del client
    check_reads(Client(uri), model, LABELS, EDGE_TYPES)


KILLED_WRITER = r"""
import sys, uuid
from zelkra import Client
client = Client(sys.argv[1])
for r in range(1000):
    base = uuid.UUID(int=(r + 1) << 64)
    for i in range(30):
        client.upsert_node("A", str(uuid.UUID(int=base.int + i)), {"round": r, "i": i})
    client.upsert_edge("E", str(base), str(uuid.UUID(int=base.int + 1)), {"round": r})
    client.commit()
    print(r, flush=True)
    client.flush()
    if r % 3 == 2:
        client.compact()
"""


@pytest.mark.parametrize("delay", [0.3, 0.6, 0.9, 1.2])
def test_killing_the_writer_during_passes_loses_no_acknowledged_commit(tmp_path, delay):
    uri = f"file://{tmp_path}?ns=g"
    child = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, uri], stdout=subprocess.PIPE,
                             text=True)
    time.sleep(delay)
    child.kill()
    out, _ = child.communicate()
    acknowledged = len(out.split())
    client = Client(uri)
    rounds = {}
    for node in client.scan_label("A"):
        rounds.setdefault(node["properties"]["round"], []).append(node["properties"]["i"])
    # Every acknowledged round is there whole; at most the next one besides, also whole.
    assert set(rounds) in (set(range(acknowledged)), set(range(acknowledged + 1)))
    assert all(sorted(v) == list(range(30)) for v in rounds.values())
    assert len(client.scan_edge_type("E")) == len(rounds)
    # The reopened writer compacts what the killed one left.
    client.compact()
    assert sorted(n["properties"]["round"] for n in client.scan_label("A")) == sorted(
        r for r, v in rounds.items() for _ in v)


def test_a_table_without_node_access_side_cars_is_refreshed_under_its_own_id(tmp_path):
    from test_compaction_search import newest_body, publish_by_hand

    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    client = Client(uri)
    model = Model()
    writer = Writer(client, model, 13)
    writer.batch(60)
    client.flush()
    del client
    # As an older writer left it: the one node table has no node locator or property pages.
    publish_by_hand(root, lambda body: [t.pop("node_locator") for t in body["ssts"]
                                        if t["kind"] == "Nodes"])
    (table,) = [t for t in newest_body(root)["ssts"] if t["kind"] == "Nodes"]

    client = Client(uri)
    check_reads(client, model, LABELS, EDGE_TYPES)
    version = newest_body(root)["version"]
    report = client.compact()
    check_report(report, (version, version + 1))
    assert report["applied"] and report["source_ssts_removed"] == 1
    assert report["new_ssts_written"] == 1
    # The same table object under its id, now with current side-cars.
    (refreshed,) = [t for t in newest_body(root)["ssts"] if t["kind"] == "Nodes"]
    assert (refreshed["id"], refreshed["path"]) == (table["id"], table["path"])
    locator = refreshed["node_locator"]
    assert locator["path"].endswith(".nloc2") and (root / locator["path"]).exists()
    assert locator["property_pages"]["node_count"] == refreshed["row_count"]
    check_reads(client, model, LABELS, EDGE_TYPES)
    assert not client.compact()["applied"]
    del client
    reopened = Client(uri)
    check_reads(reopened, model, LABELS, EDGE_TYPES)
    assert not reopened.compact()["applied"]
