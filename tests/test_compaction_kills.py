"""A writer killed with SIGKILL while compact() runs over a namespace with one text and one vector
index loses no acknowledged commit. The child writes rounds of Doc nodes, commits (and only then
acknowledges the round), flushes, and runs a pass after every second flush. The parent kills it
at a moment a case names: held at one store request of the pass (an upload of prepare, a read of
its inputs, a DeltaRun's segment, a rebased barrier, the manifest body or its pointer that install writes, before or
after the store applied it), or after a delay. After the kill the namespace reopens with every
acknowledged round whole, its Search-LSM catalog names only stored objects and passes a flush's
validation, search.bm25 and search.vector answer, and a further pass completes, after which the
indexes answer themselves."""

import inspect
import os
import random
import subprocess
import sys
import time
import uuid

import pytest

from test_search_flush import check_catalog_objects, newest_body
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

ROUND_SIZE = 12
EVENTS = ["FullTextSearch.index_answer", "FullTextSearch.index_declined",
          "VectorSearch.index_answer", "VectorSearch.index_declined"]

# The child. argv: uri, hold ("-" for none, else op:key_part:nth:before|after).
# The hold is armed just before each pass and dropped after it, so that only a request of
# compact() can meet it.
KILLED_COMPACTOR = r"""
import os, random, sys, uuid
from zelkra._conversion_probe import HoldingClient
EMBEDDING
uri, hold, flush_budget = sys.argv[1], sys.argv[2], sys.argv[3]
client = HoldingClient(uri)
client.cypher("CREATE FULLTEXT INDEX docs IF NOT EXISTS FOR (n:Doc) ON EACH [n.body]")
client.cypher("CREATE VECTOR INDEX emb IF NOT EXISTS ON :Doc(embedding) METRIC cosine DIMENSION 3")
for r in range(1000):
    rows = [{"id": str(uuid.UUID(int=((r + 1) << 64) + i)), "r": r, "i": i,
             "body": f"round{r} item{i}", "emb": embedding(r, i)} for i in range(SIZE)]
    client.cypher("UNWIND $rows AS x CREATE (:Doc {id: x.id, r: x.r, i: x.i, body: x.body, "
                  "embedding: x.emb})", {"rows": rows})
    # Every third round also deletes a node of the round before, so passes drop tombstones.
    if r % 3 == 2:
        client.cypher("MATCH (d:Doc {r: $r, i: 0}) DELETE d", {"r": r - 1})
    client.commit()
    print(r, flush=True)
    if flush_budget != "-":
        os.environ["ZELKRA_INDEX_BUILD_MEMORY_BYTES"] = flush_budget
    client.flush()
    os.environ.pop("ZELKRA_INDEX_BUILD_MEMORY_BYTES", None)
    if r % 2 == 1:
        if hold != "-":
            op, part, nth, when = hold.split(":")
            client.hold(op, part, int(nth), when == "after", 1)
        client.compact()
        client.disarm()
"""


def embedding(r, i):
    """Item i of round r's vector: spread at random, the same in the child and the checks."""
    rng = random.Random(r * 1000 + i)
    return [rng.uniform(0.1, 1.0) for _ in range(3)]


KILLED_COMPACTOR = KILLED_COMPACTOR.replace("SIZE", str(ROUND_SIZE)).replace(
    "EMBEDDING", inspect.getsource(embedding))


def doc_id(r, i):
    return str(uuid.UUID(int=((r + 1) << 64) + i))


def expected_items(r, rounds):
    """The items round r may hold: all, but item 0 once the round after it deleted it. Each
    Cypher statement commits on its own, so a kill between the newest round's two statements
    may leave its create without its delete: round r then holds either."""
    full = list(range(ROUND_SIZE))
    if (r + 1) % 3 != 2 or r + 1 not in rounds:
        return [full]
    if r + 1 == max(rounds):
        return [full, full[1:]]
    return [full[1:]]


def run_and_kill(uri, hold, delay, env=None, flush_budget="-"):
    """Runs the child (with `env` added to its environment and, unless "-", `flush_budget` as the
    index-build budget of its flushes) and kills it once it holds a request of a pass (or after
    `delay` seconds). Returns the acknowledged rounds and the held key (None without a hold)."""
    child = subprocess.Popen(
        [sys.executable, "-c", KILLED_COMPACTOR, uri, hold, flush_budget],
        stdout=subprocess.PIPE, text=True, env={**os.environ, **(env or {})})
    acknowledged, held = set(), None
    try:
        if hold == "-":
            time.sleep(delay)
        else:
            deadline = time.monotonic() + 60
            while held is None and time.monotonic() < deadline:
                line = child.stdout.readline()
                if not line:
                    break
                if line.startswith("held "):
                    held = line.split(" ", 1)[1].strip()
                else:
                    acknowledged.add(int(line))
    finally:
        child.kill()
        out, _ = child.communicate()
    assert child.returncode == -9, "the writer stopped by itself"
    acknowledged |= {int(r) for r in out.split() if r.lstrip("-").isdigit()}
    return acknowledged, held


def read_rounds(client):
    rounds = {}
    for row in client.cypher("MATCH (d:Doc) WHERE d.r >= 0 RETURN d.r AS r, d.i AS i").rows():
        rounds.setdefault(row["r"], []).append(row["i"])
    return {r: sorted(items) for r, items in rounds.items()}


def check_searches(uri, rounds, from_index):
    """search.bm25 finds a round's documents by its word and search.vector finds a document among
    the nearest to its own vector; with `from_index`, both answered by the index (else the index may decline to the
    exact scan: a kill may leave committed rounds that no flush has indexed yet)."""
    probes = sorted(rounds)[::max(1, len(rounds) // 3)][:3]
    steps = []
    for r in probes:
        steps.append(("cypher", "CALL search.bm25({label: 'Doc', text_property: 'body', "
                      "query: $q, k: 50}) YIELD node RETURN node.id AS id",
                      {"q": f"round{r}"}))
        steps.append(("cypher", "CALL search.vector({label: 'Doc', property: 'embedding', "
                      "query: $q, k: 5}) YIELD node, score RETURN node.id AS id, score",
                      {"q": embedding(r, rounds[r][-1])}))
    out = probe.cypher_profile_events(uri, steps, EVENTS)
    for n, r in enumerate(probes):
        (text, text_events), (vector, vector_events) = out[2 * n], out[2 * n + 1]
        assert (text_events["FullTextSearch.index_answer"],
                text_events["FullTextSearch.index_declined"]) in [(1, 0)] + [(0, 1)] * (
                    not from_index)
        assert sorted(row["id"] for row in text.rows()) == sorted(
            doc_id(r, i) for i in rounds[r])
        assert (vector_events["VectorSearch.index_answer"],
                vector_events["VectorSearch.index_declined"]) in [(1, 0)] + [(0, 1)] * (
                    not from_index)
        # The node whose own vector is the query is among the nearest, at similarity 1.
        hits = {row["id"]: row["score"] for row in vector.rows()}
        assert hits.get(doc_id(r, rounds[r][-1])) == pytest.approx(1.0), hits


def check_after_kill(uri, root, acknowledged, legacy=False):
    """The checks after a kill; returns the rounds read back."""
    client = Client(uri)
    rounds = read_rounds(client)
    assert acknowledged <= set(rounds), sorted(acknowledged - set(rounds))
    # Besides the acknowledged rounds, at most the one committed when the child died.
    assert len(set(rounds) - acknowledged) <= 1, (sorted(rounds), sorted(acknowledged))
    assert set(rounds) == set(range(len(rounds))), "a gap in the rounds"
    for r, items in rounds.items():
        assert items in expected_items(r, rounds), (r, items)
    body = newest_body(root)
    check_catalog_objects(root, body)
    # Each index has its Search-LSM state from the child's first flush on.
    if any(t["kind"] == "Nodes" for t in body["ssts"]):
        assert sorted(s["index_name"] for s in body["search_lsm"]) == ["docs", "emb"]
        statuses = {"active", "building"} if legacy else {"active"}
        assert all(s["status"] in statuses for s in body["search_lsm"]), body["search_lsm"]
    del client
    check_searches(uri, rounds, from_index=False)

    client = Client(uri)
    # A flush validates the committed catalog before it writes: it must accept what the kill
    # left. Then a further pass completes and the reads stay whole.
    client.cypher("CREATE (:Doc {id: 'probe', r: -1, i: 0, body: 'probe', "
                  "embedding: [1.0, 1.0, 1.0]})")
    client.commit()
    client.flush()
    report = client.compact()
    assert report["manifest_version_after"] >= report["manifest_version_before"]
    check_catalog_objects(root, newest_body(root))
    client.cypher("MATCH (d:Doc {id: 'probe'}) DELETE d")
    client.commit()
    client.flush()
    assert read_rounds(client) == rounds
    del client
    # Everything is flushed now: the indexes answer (a legacy table with a delta after it
    # answers through the exact scan).
    check_searches(uri, rounds, from_index=not legacy)
    return rounds


# How the child runs: its added environment and the index-build budget of its flushes. "deltas"
# leaves the plan to the defaults (passes merge delta runs); "bases" forces every pass to rebuild
# each index into one new base; "legacy" gives the flushes a budget too small for the indexes, so
# they stay "building" and every pass (one label, every table) rebuilds both as legacy tables from
# its node merge.
MODES = {"deltas": ({}, "-"), "bases": ({"ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION": "1"}, "-"),
         "legacy": ({}, "1048576")}

# (case, hold, delay, mode): a hold names the request of the pass the child is killed at.
KILLS = [
    ("prepare, before its first upload", "put:sst/:1:before", 0, "deltas"),
    ("prepare, after its second upload", "put:sst/:2:after", 0, "deltas"),
    ("prepare, reading an input table", "get:sst/:1:before", 0, "deltas"),
    ("prepare, before the segment of a text DeltaRun", "put:.ft4:1:before", 0, "deltas"),
    ("prepare, after the segment of a vector DeltaRun", "put:.vg6:1:after", 0, "deltas"),
    ("install, before its first rebased barrier", "put:.slb:1:before", 0, "deltas"),
    ("install, after its second rebased barrier", "put:.slb:2:after", 0, "deltas"),
    ("install, before the manifest body", "put:manifest/v:1:before", 0, "deltas"),
    ("install, between the manifest body and its pointer", "put:manifest/v:1:after", 0, "deltas"),
    ("install, after the pointer", "put:manifest/pointer/:1:after", 0, "deltas"),
    ("after a delay, early", "-", 0.8, "deltas"),
    ("after a delay, late", "-", 1.5, "deltas"),
    ("prepare, before the text base's upload", "put:.ft4:1:before", 0, "bases"),
    ("prepare, after the vector base's upload", "put:.vg:1:after", 0, "bases"),
    ("install, after the pointer of a base pass", "put:manifest/pointer/:1:after", 0, "bases"),
    ("prepare, before the legacy text table's upload", "put:-text-index-docs.ft:1:before", 0,
     "legacy"),
    ("prepare, after the legacy vector table's upload", "put:-vector-graph-emb.vg:1:after", 0,
     "legacy"),
]


@pytest.mark.parametrize("case, hold, delay, mode", KILLS, ids=[k[0] for k in KILLS])
def test_a_writer_killed_during_a_pass_loses_no_acknowledged_commit(tmp_path, case, hold, delay,
                                                                    mode):
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    env, flush_budget = MODES[mode]
    acknowledged, held = run_and_kill(uri, hold, delay, env, flush_budget)
    if hold != "-":
        assert held is not None, f"no pass reached {hold}"
        assert hold.split(":")[1] in held
    check_after_kill(uri, root, acknowledged, legacy=mode == "legacy")
