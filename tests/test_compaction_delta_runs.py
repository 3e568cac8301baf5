"""DeltaRuns through Client.compact: a pass merges the newest delta segments of an active text or
vector index into one delta, uploads it, and install puts it in place of the segments it merged.
With a flush per round and a pass every other round, both indexes stay active and below the
segment cap, and search.bm25 and search.vector answer from the index with the exact answers over
the live nodes. A DeltaRun that fails is reported on standard error, leaves its index as it was,
and the node tables of the same pass still install."""

import json
import math
import random

import pytest

from test_search_flush import DOCS_INDEX, EMB_INDEX, node_id, write_docs
from test_search_procedures import brute_force
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

INDEXES = (("docs", ".ft4"), ("emb", ".vg6"))
EVENTS = ["FullTextSearch.index_answer", "FullTextSearch.index_declined",
          "VectorSearch.index_answer", "VectorSearch.index_declined"]


def newest_body(root):
    bodies = [json.loads(p.read_text()) for p in (root / "manifest").glob("v*.json")]
    return max(bodies, key=lambda b: b["version"])


def state(body, name):
    found = [s for s in body["search_lsm"] if s["index_name"] == name]
    assert len(found) == 1, body["search_lsm"]
    return found[0]


def segment_ids(body, name):
    return [g["sst_id"] for g in state(body, name)["segments"]]


def write_round(client, rng, round_):
    """Updates and new docs, one delete, committed and flushed: one delta per index."""
    write_docs(client, rng, 12, start=rng.randrange(40) + 4 * round_)
    client.cypher("MATCH (d:Doc) WHERE d.id = $id DETACH DELETE d",
                  {"id": node_id(rng.randrange(40 + 4 * round_))})
    client.commit()
    client.flush()


def check_index_answers(uri, vectors, bodies, queries, words):
    """search.vector (cosine, k 5) for each of `queries` and search.bm25 (k 10) for each of `words`
    answer from the index, equal to the exact answers over `vectors` ({id: {"e": vector}}) and
    `bodies` ({id: text})."""
    from test_full_text_index_search import oracle

    steps = [("cypher", "CALL search.vector({label: 'Doc', property: 'embedding', query: $q, "
              "k: 5}) YIELD node, score RETURN node, score", {"q": q}) for q in queries]
    steps += [("cypher", "CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, "
               "k: 10}) YIELD node, score RETURN node, score", {"q": w}) for w in words]
    out = probe.cypher_profile_events(uri, steps, EVENTS)
    for (result, events), query in zip(out[:len(queries)], queries):
        assert (events["VectorSearch.index_answer"], events["VectorSearch.index_declined"]) \
            == (1, 0)
        want = brute_force(vectors, "e", "cosine", query, 5)
        got = [(r["node"]["id"], r["score"]) for r in result.rows()]
        assert [g[0] for g in got] == [w[0] for w in want]
        for (_, g), (_, w) in zip(got, want):
            assert math.isclose(g, w, rel_tol=1e-5)
    for (result, events), query in zip(out[len(queries):], words):
        assert (events["FullTextSearch.index_answer"], events["FullTextSearch.index_declined"]) \
            == (1, 0)
        want = dict(oracle(bodies, query, len(bodies)))
        got = [(r["node"]["id"], r["score"]) for r in result.rows()]
        assert len(got) == min(10, len(want))
        best = sorted(want.values(), reverse=True)[:len(got)]
        for (key, score), w in zip(got, best):
            assert math.isclose(score, want[key], rel_tol=1e-12)
            assert math.isclose(score, w, rel_tol=1e-12)


def check_searches(uri, live, rng):
    """Both procedures answer from the index, equal to the exact answers over `live`."""
    queries = [[rng.uniform(0.1, 1.0) for _ in range(3)] for _ in range(3)]
    vectors = {k: {"e": e} for k, (_, e) in live.items()}
    bodies = {k: b for k, (b, _) in live.items()}
    check_index_answers(uri, vectors, bodies, queries, ["w1", "w2 w3", "w7*"])


def live_docs(client):
    # Keyed by NodeId: CREATE gives several nodes one `id` property.
    rows = client.cypher("MATCH (d:Doc) RETURN d, d.body AS body, d.embedding AS e").rows()
    return {r["d"]["id"]: (r["body"], list(r["e"])) for r in rows}


def test_passes_merge_delta_runs_so_indexes_stay_active_below_the_cap(tmp_path):
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    client = Client(uri)
    client.cypher(DOCS_INDEX)
    client.cypher(EMB_INDEX)
    rng = random.Random(94)
    merged = {name: 0 for name, _ in INDEXES}
    for round_ in range(14):
        write_round(client, rng, round_)
        if round_ % 2 == 1:
            before = newest_body(root)
            client.compact()
            after = newest_body(root)
            listed = {t["id"]: t for t in after["ssts"]}
            for name, suffix in INDEXES:
                old, new = segment_ids(before, name), segment_ids(after, name)
                if len(new) < len(old):
                    # One new delta in place of the merged run; the merged segments are gone.
                    merged[name] += 1
                    kept = len(new) - 1
                    assert new[:kept] == old[:kept]
                    assert new[-1] not in old and listed[new[-1]]["path"].endswith(suffix)
                    assert not set(old[kept:]) & set(listed)
                    assert state(after, name)["segments"][-1]["role"] == "delta"
        body = newest_body(root)
        for name, _ in INDEXES:
            assert state(body, name)["status"] == "active"
            assert len(segment_ids(body, name)) < 8
        if round_ % 2 == 1:
            live = live_docs(client)
            del client
            check_searches(uri, live, rng)
            client = Client(uri)
    assert all(count >= 2 for count in merged.values()), merged


def test_a_failed_delta_run_is_reported_and_the_node_tables_still_install(tmp_path, capfd):
    """A flipped byte in the newest text delta fails its DeltaRun: the pass reports it, keeps the
    text index's segments, and still merges the node tables; the vector index is merged."""
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    client = Client(uri)
    client.cypher(DOCS_INDEX)
    client.cypher(EMB_INDEX)
    rng = random.Random(3)
    for round_ in range(6):
        write_round(client, rng, round_)
    before = newest_body(root)
    listed = {t["id"]: t for t in before["ssts"]}
    newest = root / listed[segment_ids(before, "docs")[-1]]["path"]
    data = bytearray(newest.read_bytes())
    data[len(data) // 2] ^= 0x5A
    newest.write_bytes(bytes(data))
    capfd.readouterr()

    report = client.compact()
    assert report["applied"]
    err = capfd.readouterr().err
    assert "text index 'docs' was not compacted by its DeltaRun" in err
    after = newest_body(root)
    assert segment_ids(after, "docs") == segment_ids(before, "docs")
    assert state(after, "docs")["status"] == "active"
    assert len(segment_ids(after, "emb")) == 1
    nodes = lambda body: [t["id"] for t in body["ssts"] if t["kind"] == "Nodes"]
    assert len(nodes(after)) < len(nodes(before))
