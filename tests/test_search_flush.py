"""The search flush: every flush that writes a node table gives each full-text and vector index
one delta segment (or proves that nothing it holds changed), recorded in the manifest's
Search-LSM catalog, while reads keep answering exactly before and after reopening. An index that
cannot take its delta is left building and the tables flush regardless."""

import json
import random
import uuid

import pytest

from zelkra import Client

DOCS_INDEX = "CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.body]"
EMB_INDEX = "CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC cosine DIMENSION 3"


def newest_body(root):
    bodies = sorted((root / "manifest").glob("v*.json"))
    return json.loads(bodies[-1].read_text())


def tables(body, kind):
    return [t for t in body["ssts"] if t["kind"] == kind]


def state(body, name):
    found = [s for s in body["search_lsm"] if s["index_name"] == name]
    assert len(found) == 1, body["search_lsm"]
    return found[0]


def node_id(i):
    return str(uuid.UUID(int=i + 1))


def write_docs(client, rng, count, start=0):
    """Upserts Doc nodes through Cypher (so that the embedding is a vector); returns the model."""
    model = {}
    rows = []
    for i in range(start, start + count):
        body = " ".join(f"w{rng.randrange(30)}" for _ in range(rng.randint(1, 6)))
        emb = [rng.uniform(0.1, 1.0) for _ in range(3)]
        rows.append({"id": node_id(i), "body": body, "emb": emb})
        model[node_id(i)] = (body, emb)
    client.cypher("UNWIND $rows AS r CREATE (:Doc {id: r.id, body: r.body, embedding: r.emb})",
                  {"rows": rows})
    client.commit()
    return model


def exact_answers(client):
    words = client.cypher(
        "MATCH (d:Doc) WHERE d.body CONTAINS 'w7' RETURN d.id ORDER BY d.id").rows()
    nearest = client.cypher(
        "MATCH (d:Doc) RETURN d.id ORDER BY cosine_similarity(d.embedding, [1.0, 0.2, 0.1]) DESC, "
        "d.id LIMIT 5").rows()
    count = client.cypher("MATCH (d:Doc) RETURN count(d) AS c").rows()
    return words, nearest, count


def test_without_search_indexes_a_flush_publishes_only_its_tables(tmp_path):
    root = tmp_path / "g"
    client = Client(f"file://{tmp_path}?ns=g")
    write_docs(client, random.Random(1), 20)
    client.flush()
    body = newest_body(root)
    assert body["search_lsm"] == []
    assert [t["kind"] for t in body["ssts"]] == ["Nodes"]
    names = [p.name for p in (root / "sst" / "level0").iterdir()]
    assert not any(n.endswith((".slb", ".ft4", ".vg6")) for n in names)


def test_one_delta_per_index_then_proven_empty_and_exact_reads_after_reopen(tmp_path):
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    client = Client(uri)
    client.cypher(DOCS_INDEX)
    client.cypher(EMB_INDEX)
    write_docs(client, random.Random(2), 1000)
    client.flush()

    body = newest_body(root)
    nodes = tables(body, "Nodes")
    assert len(nodes) == 1
    for name, kind, ext in (("docs", "TextIndex", ".ft4"), ("emb", "VectorGraph", ".vg6")):
        s = state(body, name)
        assert s["status"] == "active" and s["next_event_seq"] == 1
        assert [g["role"] for g in s["segments"]] == ["delta"]
        assert s["segments"][0]["live_payload_count"] == 1000
        assert s["coverage"] == [{"node_sst_id": nodes[0]["id"],
                                  "node_sst_max_lsn": nodes[0]["max_lsn"],
                                  "event_ranges": [{"start": 0, "end": 1}],
                                  "disposition": {"kind": "segment"}}]
        segment = [t for t in tables(body, kind) if t["id"] == s["segments"][0]["sst_id"]]
        assert len(segment) == 1 and segment[0]["path"].endswith(f"-{name}{ext}")
        assert (root / segment[0]["path"]).stat().st_size == segment[0]["size_bytes"]
        barrier = [t for t in tables(body, kind) if t["id"] == s["compat_barrier_sst_id"]]
        assert len(barrier) == 1 and (root / barrier[0]["path"]).read_bytes()[:8] == b"ZELKSLB1"
        # Flush draws time-ordered (version 7) ids, as compaction does.
        for drawn in (s["generation_id"], s["compat_barrier_sst_id"], s["segments"][0]["sst_id"]):
            assert uuid.UUID(drawn).version == 7, drawn
    before = exact_answers(client)

    # A flush that touches no indexed value: each index proves its new event empty.
    client.cypher("MATCH (d:Doc) WHERE d.id < $cut SET d.seen = true", {"cut": node_id(50)})
    client.commit()
    client.flush()
    body = newest_body(root)
    assert len(tables(body, "Nodes")) == 2
    digests = []
    for name in ("docs", "emb"):
        s = state(body, name)
        assert s["next_event_seq"] == 2 and len(s["segments"]) == 1
        assert s["proven_empty_event_ranges"] == [{"start": 1, "end": 2}]
        disposition = s["coverage"][-1]["disposition"]
        assert disposition["kind"] == "proven_empty" and disposition["classifier_version"] == 1
        digests.append(disposition["before_after_digest"])
    assert digests[0] != digests[1], "the index kind starts each classifier stream"
    assert exact_answers(client) == before

    del client
    reopened = Client(uri)
    assert exact_answers(reopened) == before
    assert reopened.compact() is not None
    assert exact_answers(reopened) == before


def test_segment_limit_leaves_the_index_building_and_the_tables_flush(tmp_path, monkeypatch,
                                                                      capfd):
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    monkeypatch.setenv("ZELKRA_SEARCH_LSM_MAX_SEGMENTS", "2")
    client = Client(uri)
    client.cypher(DOCS_INDEX)
    rng = random.Random(3)
    for round_ in range(2):
        write_docs(client, rng, 10, start=10 * round_)
        client.flush()
    assert len(state(newest_body(root), "docs")["segments"]) == 2
    capfd.readouterr()

    write_docs(client, rng, 10, start=20)
    client.upsert_edge("LINKS", node_id(0), node_id(1), {})
    client.commit()
    client.flush()
    err = capfd.readouterr().err
    message = ("search index 'docs' has 2 active segments and ZELKRA_SEARCH_LSM_MAX_SEGMENTS=2; "
               "compact it before flushing another delta")
    assert err.count(message) == 1
    body = newest_body(root)
    assert len(tables(body, "Nodes")) == 3 and len(tables(body, "EdgesFwd")) == 1
    s = state(body, "docs")
    assert s["status"] == "building" and s["segments"] == [] and s["coverage"] == []
    assert [t["id"] for t in tables(body, "TextIndex")] == [s["compat_barrier_sst_id"]]
    assert client.cypher("MATCH (d:Doc) RETURN count(d) AS c").rows() == [{"c": 30}]

    # Reported once: later flushes leave the building index alone.
    write_docs(client, rng, 10, start=30)
    client.flush()
    assert "search index" not in capfd.readouterr().err
    body = newest_body(root)
    assert state(body, "docs") == s and len(tables(body, "Nodes")) == 4

    del client
    reopened = Client(uri)
    assert reopened.cypher("MATCH (d:Doc) RETURN count(d) AS c").rows() == [{"c": 40}]


@pytest.mark.parametrize("setting, value, message", [
    ("ZELKRA_SEARCH_LSM_MAX_SEGMENTS", "1", "ZELKRA_SEARCH_LSM_MAX_SEGMENTS must be at least 2"),
    ("ZELKRA_INDEX_BUILD_MEMORY_BYTES", "1048576",
     "ZELKRA_INDEX_BUILD_MEMORY_BYTES=1048576 cannot fund 2 concurrent search builders; each "
     "requires at least 524288 bytes"),
])
def test_a_refused_setting_fails_the_indexes_not_the_flush(tmp_path, monkeypatch, capfd, setting,
                                                           value, message):
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    monkeypatch.setenv(setting, value)
    client = Client(uri)
    client.cypher(DOCS_INDEX)
    client.cypher(EMB_INDEX)
    write_docs(client, random.Random(4), 10)
    client.flush()
    err = capfd.readouterr().err
    body = newest_body(root)
    assert len(tables(body, "Nodes")) == 1
    for name in ("docs", "emb"):
        assert f"search index '{name}'" in err
        assert state(body, name)["status"] == "building"
        assert state(body, name)["segments"] == []
    assert err.count(message) == 2


KILLED_WRITER = r"""
import sys, uuid
from zelkra import Client
client = Client(sys.argv[1])
client.cypher("CREATE FULLTEXT INDEX docs IF NOT EXISTS FOR (n:Doc) ON EACH [n.body]")
client.cypher("CREATE VECTOR INDEX emb IF NOT EXISTS ON :Doc(embedding) METRIC cosine DIMENSION 3")
for r in range(int(sys.argv[2]), 1000):
    rows = [{"id": str(uuid.UUID(int=((r + 1) << 64) + i)), "r": r, "i": i,
             "body": f"round{r} item{i}", "emb": [1.0, r + 1.0, i + 1.0]} for i in range(20)]
    client.cypher("UNWIND $rows AS x CREATE (:Doc {id: x.id, r: x.r, i: x.i, body: x.body, "
                  "embedding: x.emb})", {"rows": rows})
    client.commit()
    print(r, flush=True)
    client.flush()
"""


def check_catalog_objects(root, body):
    """Every object a Search-LSM state names is stored with its descriptor's size."""
    by_id = {t["id"]: t for t in body["ssts"]}
    for s in body["search_lsm"]:
        named = [s["compat_barrier_sst_id"]] + [g["sst_id"] for g in s["segments"]]
        for sst_id in named:
            table = by_id[sst_id]
            assert (root / table["path"]).stat().st_size == table["size_bytes"]


@pytest.mark.parametrize("delay", [0.4, 0.8, 1.2])
def test_killing_a_writer_with_search_indexes_loses_no_acknowledged_commit(tmp_path, delay):
    import subprocess
    import sys
    import time

    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    acknowledged, start = set(), 0
    for _ in range(2):
        child = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, uri, str(start)],
                                 stdout=subprocess.PIPE, text=True)
        time.sleep(delay)
        child.kill()
        out, _ = child.communicate()
        acknowledged |= {int(r) for r in out.split()}
        client = Client(uri)
        rounds = {}
        for row in client.cypher("MATCH (d:Doc) RETURN d.r AS r, d.i AS i").rows():
            rounds.setdefault(row["r"], []).append(row["i"])
        assert acknowledged <= set(rounds)
        assert len(set(rounds) - acknowledged) <= 1
        assert all(sorted(v) == list(range(20)) for v in rounds.values()), rounds
        check_catalog_objects(root, newest_body(root))
        # The flush validates the committed catalog first: it must accept what the kill left.
        client.cypher("CREATE (:Doc {id: 'probe', r: -1, i: 0, body: 'probe', "
                      "embedding: [1.0, 1.0, 1.0]})")
        client.commit()
        client.flush()
        check_catalog_objects(root, newest_body(root))
        client.cypher("MATCH (d:Doc {id: 'probe'}) DELETE d")
        client.commit()
        del client
        # Rounds read back are durable: a later child may leave at most one round of its own
        # committed but not yet acknowledged.
        acknowledged |= set(rounds)
        start = max(rounds, default=-1) + 1


def test_a_flush_adopts_a_legacy_table_that_covers_every_node_table(tmp_path):
    from test_compaction_search import (DocWriter, add_legacy_table, check_reads,
                                        forget_search_flush, publish_by_hand)
    from test_graph import Model

    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    client = Client(uri)
    client.cypher(DOCS_INDEX)
    model = Model()
    model.lsn = 0
    writer = DocWriter(model, 11)
    for _ in range(2):
        writer.flush_round(client)
    del client
    publish_by_hand(root, lambda b: (forget_search_flush(b), add_legacy_table(root, b, model.lsn)))
    legacy_id = tables(newest_body(root), "TextIndex")[0]["id"]
    old_nodes = [t["id"] for t in tables(newest_body(root), "Nodes")]

    client = Client(uri)
    writer.flush_round(client)
    body = newest_body(root)
    s = state(body, "docs")
    assert s["status"] == "active"
    assert [(g["role"], g["format"]) for g in s["segments"]] == [("base", "text_v3_base"),
                                                                 ("delta", "text_v4")]
    assert s["segments"][0]["sst_id"] == legacy_id
    nodes = [t["id"] for t in tables(body, "Nodes")]
    assert nodes[:2] == old_nodes and len(nodes) == 3
    assert [c["node_sst_id"] for c in s["coverage"]] == nodes
    assert s["coverage"][-1]["disposition"] == {"kind": "segment"}
    check_reads(client, model, ["Doc"], [])

    # A legacy table that does not start with its magic is not adopted: the index alone is left
    # building, and the tables flush.
    del client
    publish_by_hand(root, lambda b: (forget_search_flush(b), add_legacy_table(root, b, model.lsn)))
    broken = [t for t in tables(newest_body(root), "TextIndex")][0]
    (root / broken["path"]).write_bytes(b"NOTMAGIC" + bytes(56))
    client = Client(uri)
    writer.flush_round(client)
    body = newest_body(root)
    assert state(body, "docs")["status"] == "building"
    assert len(tables(body, "Nodes")) == 4
    check_reads(client, model, ["Doc"], [])


CHUNK_EVENTS = ["SearchFlush.before_image_chunk.row_cap",
                "SearchFlush.before_image_chunk.byte_budget",
                "SearchFlush.before_image_chunk.last"]


def test_before_images_are_read_in_chunks_of_at_most_512_rows(tmp_path):
    """1,000 new nodes, then the same 1,000 updated: each flush reads their before-images in a
    chunk cut at 512 rows and a last chunk of 488, and gives each index one delta."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    client = Client(uri)
    client.cypher(DOCS_INDEX)
    client.cypher(EMB_INDEX)
    write_docs(client, random.Random(89), 1000)
    del client
    rounds = []
    for flush in range(2):
        if flush:
            client = Client(uri)
            client.cypher("MATCH (d:Doc) SET d.body = d.body + ' w99', d.embedding = [0.5, 0.5, "
                          "0.5]")
            client.commit()
            del client
        (_, totals), = probe.cypher_profile_totals(uri, [("flush",)], CHUNK_EVENTS)
        rounds.append([totals[name] for name in CHUNK_EVENTS])
        body = newest_body(root)
        for name in ("docs", "emb"):
            segments = state(body, name)["segments"]
            assert len(segments) == flush + 1
            assert segments[-1]["live_payload_count"] == 1000
    # (calls, rows) per event: one chunk at the row cap, none cut by bytes, a last one of 488.
    assert rounds == [[(1, 512), (0, 0), (1, 488)]] * 2
