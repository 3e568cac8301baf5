"""Legacy index artefacts rebuilt by compaction, through Client.compact: a pass that rewrites the
one label's node tables while a text or vector index has no current artefact (here: a flush left
it building) feeds the merge's winners to the legacy builders, stores a version 3 text table and
a version 5 vector table with their build records, and opens the indexes' generations on them;
the next pass has no work. A build that fails is reported on standard error, leaves its index as
it was with no build record, the node and edge tables of the pass still install, and the next
pass builds it again."""

import json
import random

import pytest

from test_search_flush import DOCS_INDEX, EMB_INDEX, exact_answers, node_id, write_docs
from zelkra import Client


def newest_body(root):
    bodies = [json.loads(p.read_text()) for p in (root / "manifest").glob("v*.json")]
    return max(bodies, key=lambda b: b["version"])


def tables(body, kind):
    return [t for t in body["ssts"] if t["kind"] == kind]


def state(body, name):
    found = [s for s in body["search_lsm"] if s["index_name"] == name]
    assert len(found) == 1, body["search_lsm"]
    return found[0]


def records(body, name):
    return [b for b in body["search_index_builds"] if b["name"] == name]


INDEXES = (("docs", "TextIndex", ".ft", b"ZELKFT03"), ("emb", "VectorGraph", ".vg", b"ZELKVG05"))


def building_namespace(tmp_path, monkeypatch):
    """Docs with both indexes over three flushes (with edges), the first two with a build budget
    the search flush cannot use, so both indexes are left building: no current artefact."""
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    client = Client(uri)
    client.cypher(DOCS_INDEX)
    client.cypher(EMB_INDEX)
    rng = random.Random(7)
    monkeypatch.setenv("ZELKRA_INDEX_BUILD_MEMORY_BYTES", "1048576")
    for round_ in range(3):
        write_docs(client, rng, 40, start=25 * round_)  # overlapping ids: updates too
        for i in range(5):
            client.upsert_edge("LINKS", node_id(25 * round_ + i), node_id(i), {})
        client.cypher("MATCH (d:Doc) WHERE d.id = $id DETACH DELETE d", {"id": node_id(round_)})
        client.commit()
        client.flush()
    monkeypatch.delenv("ZELKRA_INDEX_BUILD_MEMORY_BYTES")
    body = newest_body(root)
    for name, *_ in INDEXES:
        assert state(body, name)["status"] == "building"
        assert records(body, name) == []
    return client, uri, root


def check_rebuilt(root, body, name, kind, suffix, magic):
    """The index has one legacy table of the pass, its build record at the node tables' newest
    LSN, and an active generation whose base is that table."""
    covering = max(t["max_lsn"] for t in tables(body, "Nodes"))
    legacy = [t for t in tables(body, kind) if t["scope"] == name and t["path"].endswith(suffix)]
    assert len(legacy) == 1, tables(body, kind)
    stored = (root / legacy[0]["path"]).read_bytes()
    assert stored[:8] == magic and len(stored) == legacy[0]["size_bytes"]
    assert legacy[0]["max_lsn"] == covering
    assert [(r["kind"], r["max_node_lsn"]) for r in records(body, name)] == [(kind, covering)]
    s = state(body, name)
    assert s["status"] == "active"
    assert [(g["role"], g["sst_id"]) for g in s["segments"]] == [("base", legacy[0]["id"])]
    return legacy[0]


def test_a_pass_rebuilds_stale_indexes_as_legacy_tables_and_the_next_has_no_work(
        tmp_path, monkeypatch):
    client, uri, root = building_namespace(tmp_path, monkeypatch)
    before = exact_answers(client)
    report = client.compact()
    assert report["applied"]
    body = newest_body(root)
    assert len(tables(body, "Nodes")) == 1
    live = client.cypher("MATCH (d:Doc) RETURN count(d) AS c").rows()[0]["c"]
    for name, kind, suffix, magic in INDEXES:
        legacy = check_rebuilt(root, body, name, kind, suffix, magic)
        assert legacy["row_count"] == live
    assert exact_answers(client) == before

    # Unchanged tables with current artefacts: nothing to do, no new manifest.
    again = client.compact()
    assert not again["applied"]
    assert again["manifest_version_after"] == body["version"] == newest_body(root)["version"]

    # The generations on the rebuilt tables take the next flush's deltas.
    write_docs(client, random.Random(8), 5, start=200)
    client.flush()
    for name, *_ in INDEXES:
        assert [g["role"] for g in state(newest_body(root), name)["segments"]] == ["base",
                                                                                  "delta"]
    after = exact_answers(client)
    del client
    assert exact_answers(Client(uri)) == after


@pytest.mark.parametrize("setting, value, failed", [
    ("ZELKRA_INDEX_BUILD_MEMORY_BYTES", "100000", ["emb", "docs"]),
    ("ZELKRA_VECTOR_PAGE_ROWS", "0", ["emb"]),
])
def test_a_failed_build_is_reported_keeps_its_index_and_is_retried(tmp_path, monkeypatch, capfd,
                                                                   setting, value, failed):
    client, uri, root = building_namespace(tmp_path, monkeypatch)
    before = exact_answers(client)
    basis = newest_body(root)
    capfd.readouterr()

    monkeypatch.setenv(setting, value)
    report = client.compact()
    monkeypatch.delenv(setting)
    err = capfd.readouterr().err
    body = newest_body(root)
    # The node and edge tables of the pass are installed all the same.
    assert report["applied"]
    for kind in ("Nodes", "EdgesFwd", "EdgesInv"):
        assert len(tables(basis, kind)) == 3
        assert [t["level"] for t in tables(body, kind)] == [1]
    for name, kind, suffix, magic in INDEXES:
        line = f"zelkra: compaction: {'vector' if kind == 'VectorGraph' else 'text'} index '{name}'"
        if name in failed:
            assert err.count(line) == 1, err
            assert state(body, name)["status"] == "building"
            assert state(body, name)["segments"] == state(basis, name)["segments"] == []
            assert records(body, name) == []
            assert [t for t in tables(body, kind) if t["path"].endswith(suffix)] == []
        else:
            assert line not in err
            check_rebuilt(root, body, name, kind, suffix, magic)
    if setting == "ZELKRA_INDEX_BUILD_MEMORY_BYTES":
        assert "ZELKRA_INDEX_BUILD_MEMORY_BYTES=100000 cannot fund 2 concurrent search-index " \
               "collectors: each requires at least 65536 bytes" in err
    assert exact_answers(client) == before

    # The index is still stale, so the next pass builds it again, now with a usable setting.
    report = client.compact()
    assert report["applied"]
    assert "was not rebuilt" not in capfd.readouterr().err
    body = newest_body(root)
    for name, kind, suffix, magic in INDEXES:
        check_rebuilt(root, body, name, kind, suffix, magic)
    assert not client.compact()["applied"]
    del client
    assert exact_answers(Client(uri)) == before
