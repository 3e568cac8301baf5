"""A vector index over a label with an indexed property that takes a value per node (a title):
one segment holds more of its values than the native filters of a segment take (4,096 per
property). The flush and the compaction still write the index: they leave that property out of
the segment's native filters and keep the others, so a filtered search on the narrow property
takes the native route, one on the wide property checks the nodes, and every answer equals the
exact ranking over the live filtered nodes, before and after a reopen and a compaction."""

import json
import random
import uuid

import pytest

from environment_settings import environment
from test_search_procedures import brute_force
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

DIM = 4
NATIVE = "VectorSearch.native_filter"
NATIVE_DECLINED = "VectorSearch.native_filter_declined"
ANSWER = "VectorSearch.index_answer"
EVENTS = [NATIVE, NATIVE_DECLINED, ANSWER]
CALL = ("CALL db.index.vector.queryNodes('emb', $k, $q, {filter: $f}) "
        "YIELD node, score RETURN node.key AS key, score")


def states(root):
    bodies = [json.loads(p.read_text()) for p in (root / "manifest").glob("v*.json")]
    body = max(bodies, key=lambda b: b["version"])
    found = [s for s in body["search_lsm"] if s["index_name"] == "emb"]
    assert len(found) == 1
    return found[0]


def check(uri, nodes, rng):
    """Filtered searches on the kind (native) and the title (checked on the nodes)."""
    titles = rng.sample(sorted(n["title"] for n in nodes.values()), 2)
    cases = []
    for _ in range(3):
        q = [rng.uniform(-1, 1) for _ in range(DIM)]
        for k in (5, 40):
            cases += [(q, k, {"kind": "a"}, lambda p: p["kind"] == "a", True),
                      (q, k, {"title": titles[0]}, lambda p, t=titles[0]: p["title"] == t, False),
                      (q, k, {"kind": "b", "title": titles[1]},
                       lambda p, t=titles[1]: p["kind"] == "b" and p["title"] == t, False)]
    steps = [("cypher", CALL, {"q": q, "k": k, "f": f}) for q, k, f, _, _ in cases]
    out = probe.cypher_profile_events(uri, steps, EVENTS)
    for (q, k, f, keep, native), (result, events) in zip(cases, out):
        got = [r["key"] for r in result.rows()]
        want = [key for key, _ in brute_force(nodes, "e", "euclidean", q, k, keep=keep)]
        assert got == want, (f, k)
        # The wide property's search may be answered by the scan of the nodes.
        assert events[ANSWER] == 1 or not native, (f, events)
        assert (events[NATIVE] >= 1) == native, (f, events)
        assert (events[NATIVE_DECLINED] >= 1) == (not native), (f, events)


def test_a_property_past_the_distinct_value_cap_is_left_out_of_the_native_filters(tmp_path):
    rng = random.Random(4200)
    uri, root = f"file://{tmp_path}?ns=wide", tmp_path / "wide"
    nodes = {}

    def put(client, key):
        node = {"e": [rng.uniform(-1, 1) for _ in range(DIM)], "kind": rng.choice("abc"),
                "title": f"title-{uuid.UUID(int=rng.getrandbits(128))}"}
        client.upsert_node("Doc", key, dict(node, key=key))
        nodes[key] = node

    client = Client(uri)
    client.cypher(f"CREATE VECTOR INDEX emb ON :Doc(e) METRIC euclidean DIMENSION {DIM}")
    for _ in range(20):
        put(client, str(uuid.UUID(int=rng.getrandbits(128))))
    client.commit()
    client.cypher("CREATE INDEX FOR (n:Doc) ON (n.kind)")
    client.cypher("CREATE INDEX FOR (n:Doc) ON (n.title)")
    for _ in range(4200):
        put(client, str(uuid.UUID(int=rng.getrandbits(128))))
    client.commit()
    client.flush()
    state = states(root)
    assert state["status"] == "active", state
    assert state["segments"][-1]["complete_filter_properties"] == ["kind"]
    del client
    check(uri, nodes, rng)
    client = Client(uri)

    # A second delta of rewrites and deletes keeps its few titles; the merge of the two deltas
    # holds every title again and leaves them out.
    for key in rng.sample(sorted(nodes), 30):
        put(client, key)
    for key in rng.sample(sorted(nodes), 10):
        client.tombstone_node("Doc", key)
        del nodes[key]
    client.commit()
    client.flush()
    assert states(root)["segments"][-1]["complete_filter_properties"] == ["kind", "title"]
    del client
    check(uri, nodes, rng)
    client = Client(uri)
    with environment({"ZELKRA_SEARCH_LSM_COMPACT_SEGMENTS": "2"}):
        assert client.compact()["applied"]
    state = states(root)
    assert state["status"] == "active", state
    assert [s["complete_filter_properties"] for s in state["segments"]] == [["kind"]], state
    del client
    check(uri, nodes, rng)
