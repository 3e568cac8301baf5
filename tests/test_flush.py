"""Client.flush: the staged batch is committed, then the memtable's nodes and edges become
level-0 tables and the manifest lists no WAL segment any more."""

import json
import uuid

import pytest

from zelkra import Client


def ids(n):
    return [str(uuid.UUID(int=i + 1)) for i in range(n)]


def newest_manifest(root):
    bodies = sorted((root / "manifest").glob("v*.json"))
    return json.loads(bodies[-1].read_text())


def test_flush_commits_and_writes_edge_tables(tmp_path):
    client = Client(f"file://{tmp_path}?ns=g")
    a, b, c, d = ids(4)
    client.upsert_edge("KNOWS", a, b, {"w": 1})
    client.upsert_edge("KNOWS", a, c, {})
    client.upsert_edge("LIKES", d, b, {})

    assert client.flush() is None
    assert client.commit() is None, "the flush committed the staged edges"

    manifest = newest_manifest(tmp_path / "g")
    assert manifest["wal_segments"] == []
    tables = [(t["kind"], t["scope"]) for t in manifest["ssts"]]
    assert tables == [("EdgesFwd", "KNOWS"), ("EdgesInv", "KNOWS"),
                      ("EdgesFwd", "LIKES"), ("EdgesInv", "LIKES")]
    names = sorted(p.name for p in (tmp_path / "g" / "sst" / "level0").iterdir())
    assert len(names) == 6
    assert sum(n.endswith(".ep.csr") for n in names) == 2
    assert sum(n.endswith(".epidx") for n in names) == 2

    # Nothing left to flush: no new manifest version, no new object.
    versions = len(list((tmp_path / "g" / "manifest").glob("v*.json")))
    assert client.flush() is None
    assert len(list((tmp_path / "g" / "manifest").glob("v*.json"))) == versions
    assert len(list((tmp_path / "g" / "sst" / "level0").iterdir())) == 6


def test_flush_failure_raises_and_keeps_the_writes(tmp_path, monkeypatch):
    client = Client(f"file://{tmp_path}?ns=g")
    a, b = ids(2)
    client.upsert_node("P", a, {"v": 1})
    client.upsert_edge("K", a, b, {})
    monkeypatch.setenv("ZELKRA_SIDECAR_SORT_MEMORY_BYTES", "64k")
    with pytest.raises(RuntimeError) as raised:
        client.flush()
    assert str(raised.value) == (
        "zelkra storage error: precondition failed: invalid "
        "ZELKRA_SIDECAR_SORT_MEMORY_BYTES=64k: invalid digit found in string")
    assert client.lookup_node("P", a)["properties"] == {"v": 1}
    assert len(newest_manifest(tmp_path / "g")["wal_segments"]) == 1
    assert not (tmp_path / "g" / "sst").exists()

    monkeypatch.delenv("ZELKRA_SIDECAR_SORT_MEMORY_BYTES")
    assert client.flush() is None
    assert client.lookup_node("P", a)["properties"] == {"v": 1}
    assert newest_manifest(tmp_path / "g")["wal_segments"] == []


def test_flush_takes_no_arguments():
    client = Client("memory://flush-args")
    assert Client.flush.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        client.flush(1)
