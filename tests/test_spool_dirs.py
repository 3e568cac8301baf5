"""Spool files of a flush: created in ZELKRA_SPOOL_DIR (or the system temporary directory),
anonymous, and gone when the flush ends, whether it succeeded or failed. A spool directory that
does not exist fails the flush and is never created; the memtable keeps every write, so the
next flush with a usable directory writes them all."""

import uuid

import pytest

from zelkra import Client


def write_nodes(client, count):
    ids = [str(uuid.UUID(int=i + 1)) for i in range(count)]
    for i, node in enumerate(ids):
        client.upsert_node("Item", node, {"n": i, "name": f"item-{i % 50}", "text": "t" * (i % 90)})
    client.commit()
    return ids


def test_flush_spools_leave_their_directory_empty(tmp_path, monkeypatch):
    spool = tmp_path / "spool"
    spool.mkdir()
    monkeypatch.setenv("ZELKRA_SPOOL_DIR", str(spool))
    client = Client(f"file://{tmp_path / 'store'}?ns=g")
    client.cypher("CREATE INDEX FOR (n:Item) ON (n.name)")
    ids = write_nodes(client, 3000)
    client.flush()
    assert list(spool.iterdir()) == []
    assert client.lookup_node("Item", ids[7])["properties"]["n"] == 7


@pytest.mark.parametrize("bad", ["missing", "plain-file"])
def test_unusable_spool_directory_fails_the_flush_and_loses_nothing(tmp_path, monkeypatch, bad):
    target = tmp_path / bad
    if bad == "plain-file":
        target.write_text("x")
    client = Client(f"file://{tmp_path / 'store'}?ns=g")
    ids = write_nodes(client, 500)
    monkeypatch.setenv("ZELKRA_SPOOL_DIR", str(target))
    with pytest.raises(RuntimeError, match="No such file or directory|Not a directory"):
        client.flush()
    assert target.exists() == (bad == "plain-file")

    monkeypatch.delenv("ZELKRA_SPOOL_DIR")
    client.flush()
    reopened = Client(f"file://{tmp_path / 'store'}?ns=g")
    assert [reopened.lookup_node("Item", n)["properties"]["n"] for n in ids] == list(range(500))
