"""Compaction of a namespace whose full-text index has a Search-LSM generation, through
Client.compact: a pass opens a generation on the index's legacy table, and a later pass that
replaces the node tables moves the generation's coverage onto its output under a new
compatibility barrier. Reads agree with a plain model before and after reopening.

Nothing in this build writes legacy index tables, so the test lays them down the way their writer
would: it removes what the search flush wrote (standing for a namespace of an older writer),
stores a legacy table object and publishes manifest versions by hand while no client is open (a
pointer without a body digest is read unchecked)."""

import json
import random
import uuid

from test_graph import Model, check_reads, ids
from zelkra import Client

INDEX = {"name": "docs", "label": "Doc", "properties": ["body"]}


def newest_body(root):
    bodies = [json.loads(p.read_text()) for p in (root / "manifest").glob("v*.json")]
    return max(bodies, key=lambda b: b["version"])


def publish_by_hand(root, edit):
    """Writes the version after the newest one: its body with `edit` applied, then the pointer
    that commits it."""
    body = newest_body(root)
    old = body["version"]
    edit(body)
    body["version"] = old + 1
    pointers = root / "manifest" / "pointer"
    pointer = json.loads((pointers / f"p{old:016x}.json").read_text())
    name = f"v{old + 1:016x}.json"
    (root / "manifest" / name).write_text(json.dumps(body))
    pointer["version"] = old + 1
    pointer["manifest_path"] = pointer["manifest_path"].replace(f"v{old:016x}.json", name)
    pointer.pop("body_xxh3", None)
    (pointers / f"p{old + 1:016x}.json").write_text(json.dumps(pointer))


def state_of(body):
    states = [s for s in body["search_lsm"] if s["index_name"] == "docs"]
    assert len(states) == 1, body["search_lsm"]
    return states[0]


def tables(body, kind):
    return [t for t in body["ssts"] if t["kind"] == kind]


class DocWriter:
    def __init__(self, model, seed):
        self.model, self.rng = model, random.Random(seed)
        self.people = ids(40, seed=seed)

    def flush_round(self, client, size=25):
        for _ in range(size):
            node = self.rng.choice(self.people)
            if self.rng.random() < 0.85:
                props = {"body": f"w{self.rng.randrange(50)}", "n": self.rng.randrange(9)}
                client.upsert_node("Doc", node, props)
                lsn = self.model.lsn = self.model.lsn + 1
                self.model.nodes[node] = ({"Doc"}, lsn, props)
            else:
                client.tombstone_node("Doc", node)
                self.model.lsn += 1
                self.model.nodes.pop(node, None)
        assert client.commit() == self.model.lsn
        client.flush()


def forget_search_flush(body):
    """A namespace whose flushes wrote no search segments: no Search-LSM catalog and no index
    tables."""
    body["search_lsm"] = []
    body["ssts"] = [t for t in body["ssts"] if t["kind"] not in ("TextIndex", "VectorGraph")]


def add_legacy_table(root, body, max_lsn):
    """A version 3 text table of the index, built up to `max_lsn`, with its build record."""
    table_id = uuid.uuid4()
    name = f"{table_id.hex}-text-index-docs.ft"
    folder = root / "sst" / "level1"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(b"ZELKFT03" + bytes(56))
    template = tables(body, "Nodes")[0]
    legacy = {k: template[k] for k in ("created_at", "min_key", "max_key")}
    legacy.update(id=str(table_id), kind="TextIndex", scope="docs", level=1,
                  path=f"sst/level1/{name}", size_bytes=64, row_count=3, min_lsn=1,
                  max_lsn=max_lsn, schema_version_min=0, schema_version_max=0,
                  kind_specific={"kind": "TextIndex", "doc_count": 3, "term_count": 5,
                                 "total_len": 30})
    body["ssts"].append(legacy)
    # A build record may name the definition by its JSON form.
    body["search_index_builds"].append(
        {"kind": "TextIndex", "name": "docs",
         "catalog_signature": json.dumps(INDEX, separators=(",", ":")), "max_node_lsn": max_lsn})
    return str(table_id)


def cover_new_node_tables(body):
    """What the search flush would have added for each node table flushed since: a delta segment
    (a text table) owning one new event, and the table's coverage by it."""
    state = state_of(body)
    covered = {c["node_sst_id"] for c in state["coverage"]}
    for nodes in tables(body, "Nodes"):
        if nodes["id"] in covered:
            continue
        event = state["next_event_seq"]
        state["next_event_seq"] = event + 1
        segment_id = str(uuid.uuid4())
        body["ssts"].append({
            **{k: nodes[k] for k in ("created_at", "min_key", "max_key", "min_lsn", "max_lsn")},
            "id": segment_id, "kind": "TextIndex", "scope": "docs", "level": 0,
            "path": f"sst/level0/{uuid.UUID(segment_id).hex}-text-index-docs.ft4",
            "size_bytes": 100, "row_count": 0, "schema_version_min": 0, "schema_version_max": 0,
            "kind_specific": {"kind": "TextIndex", "doc_count": 1, "term_count": 1,
                              "total_len": 10}})
        state["segments"].append({
            "sst_id": segment_id, "role": "delta", "format": "text_v4", "payload": "complete",
            "event_ranges": [{"start": event, "end": event + 1}],
            "min_lsn": nodes["min_lsn"], "max_lsn": nodes["max_lsn"], "mutation_count": 1,
            "live_payload_count": 1, "suppress_count": 0, "content_xxh3": 99,
            "complete_filter_properties": [],
            "stats": {"kind": "text", "doc_count": {"delta": 1}, "total_len": {"delta": 10},
                      "term_df_violation_count": 0},
            "equal_lsn_conflict_count": 0})
        state["coverage"].append({
            "node_sst_id": nodes["id"], "node_sst_max_lsn": nodes["max_lsn"],
            "event_ranges": [{"start": event, "end": event + 1}],
            "disposition": {"kind": "segment"}})


def barrier_file(root, body, state):
    barrier = [t for t in body["ssts"] if t["id"] == state["compat_barrier_sst_id"]]
    assert len(barrier) == 1 and barrier[0]["path"].endswith("-text-index-docs.slb")
    return root / barrier[0]["path"]


def test_text_index_generation_follows_its_node_tables_through_passes(tmp_path, monkeypatch):
    # The deltas outweigh the small legacy base; a base rebuild would replace the generation's
    # segments, which this test keeps to follow the coverage alone.
    monkeypatch.setenv("ZELKRA_SEARCH_LSM_BASE_STALE_PERCENT", "1000000")
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    client = Client(uri)
    client.cypher("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.body]")
    model = Model()
    model.lsn = 0
    writer = DocWriter(model, 3)
    for _ in range(3):
        writer.flush_round(client)
    del client
    publish_by_hand(root, lambda b: (forget_search_flush(b), add_legacy_table(root, b, model.lsn)))
    legacy_id = next(t["id"] for t in tables(newest_body(root), "TextIndex"))

    # The first pass merges the node tables and opens a generation on the legacy table over them.
    client = Client(uri)
    before = newest_body(root)
    report = client.compact()
    after = newest_body(root)
    assert report["applied"] and report["manifest_version_after"] == after["version"]
    state = state_of(after)
    assert state["status"] == "active"
    assert [(s["role"], s["sst_id"]) for s in state["segments"]] == [("base", legacy_id)]
    output = tables(after, "Nodes")
    assert len(output) == 1
    assert [c["node_sst_id"] for c in state["coverage"]] == [output[0]["id"]]
    assert barrier_file(root, after, state).is_file()
    new_ids = {t["id"] for t in after["ssts"]} - {t["id"] for t in before["ssts"]}
    assert report["new_ssts_written"] == len(new_ids) == 2  # the node table and the barrier
    check_reads(client, model, ["Doc"], [])

    for _ in range(3):
        writer.flush_round(client)
    del client
    publish_by_hand(root, cover_new_node_tables)
    covered = state_of(newest_body(root))

    # The second pass replaces every node table: their coverage becomes one logical rewrite of
    # the output, and the generation moves to a new barrier object holding the new state.
    client = Client(uri)
    report = client.compact()
    after = newest_body(root)
    state = state_of(after)
    output = tables(after, "Nodes")
    assert len(output) == 1
    assert report["source_ssts_removed"] == 4 + 1 and report["new_ssts_written"] == 1 + 1
    assert state["generation_id"] == covered["generation_id"]
    assert state["segments"] == covered["segments"]
    assert len(state["coverage"]) == 1
    moved = state["coverage"][0]
    assert moved["node_sst_id"] == output[0]["id"]
    assert moved["node_sst_max_lsn"] == output[0]["max_lsn"]
    assert moved["event_ranges"] == [{"start": 0, "end": covered["next_event_seq"]}]
    assert moved["disposition"]["kind"] == "logical_rewrite"
    assert state["compat_barrier_sst_id"] != covered["compat_barrier_sst_id"]
    assert covered["compat_barrier_sst_id"] not in {t["id"] for t in after["ssts"]}
    stored = barrier_file(root, after, state).read_bytes()
    assert stored.startswith(b"ZELKSLB1") and output[0]["id"].encode() in stored
    check_reads(client, model, ["Doc"], [])
    assert not client.compact()["applied"]

    del client
    reopened = Client(uri)
    check_reads(reopened, model, ["Doc"], [])
    assert state_of(newest_body(root))["coverage"] == state["coverage"]


def test_declared_indexes_without_artefacts_do_not_hold_back_node_tables(tmp_path):
    """Indexes declared by Cypher, whose generations only the search flush fed: every pass still
    merges the node tables, each index keeps one generation covering exactly the pass's output,
    the index list survives, and reads agree before and after reopening."""
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    client = Client(uri)
    client.cypher("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.body]")
    client.cypher("CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC cosine DIMENSION 3")
    listed = client.cypher("SHOW INDEXES").rows()
    model = Model()
    model.lsn = 0
    writer = DocWriter(model, 5)
    for _ in range(3):
        for _ in range(3):
            writer.flush_round(client)
        nodes_before = {t["id"] for t in tables(newest_body(root), "Nodes")}
        report = client.compact()
        body = newest_body(root)
        assert report["applied"]
        nodes_after = [t["id"] for t in tables(body, "Nodes")]
        assert len(nodes_after) == 1 and nodes_after[0] not in nodes_before
        assert sorted(s["index_name"] for s in body["search_lsm"]) == ["docs", "emb"]
        for s in body["search_lsm"]:
            # An index whose flush failed (too many segments) is building and covers nothing.
            covered = nodes_after if s["status"] == "active" else []
            assert [c["node_sst_id"] for c in s["coverage"]] == covered
        check_reads(client, model, ["Doc"], [])
    assert client.cypher("SHOW INDEXES").rows() == listed
    del client
    reopened = Client(uri)
    check_reads(reopened, model, ["Doc"], [])
    assert reopened.cypher("SHOW INDEXES").rows() == listed
