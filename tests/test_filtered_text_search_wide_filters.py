"""A full-text index over a label with an indexed property that takes a value per node (a title):
one segment holds more of its values than the filter section takes (the distinct-value cap, or
the resident budget of a small build budget). The flush and the compaction still write the
index: they leave that property out of the segment's filters and keep the others, so a search
filtering on the narrow property takes the native route, one filtering on the wide property
checks the nodes, and every answer equals BM25 over the live documents, before and after a
reopen and a compaction."""

import json
import random
import uuid

import pytest

from environment_settings import environment
from test_filtered_text_search_native import (NATIVE, TEXT_INDEX, assert_same, expected,
                                              run_searches)
from zelkra import Client

WORDS = [f"w{i}" for i in range(10)]
CASES = [
    # (name, settings, documents): 4,200 titles pass the cap of 4,096 values per property; a
    # 1 MiB budget gives the builder 64 KiB for its filter records, about 500 titles.
    ("distinct-value cap", {}, 4200),
    ("resident budget", {"ZELKRA_INDEX_BUILD_MEMORY_BYTES": "1048576"}, 1500),
]


def newest_body(root):
    bodies = [json.loads(p.read_text()) for p in (root / "manifest").glob("v*.json")]
    return max(bodies, key=lambda b: b["version"])


def docs_state(root):
    states = [s for s in newest_body(root)["search_lsm"] if s["index_name"] == "docs"]
    assert len(states) == 1
    return states[0]


def searches(docs, rng):
    """(query, k, filter, predicate, native) cases over the documents' kinds and titles."""
    titles = rng.sample(sorted(d["title"] for d in docs.values()), 3)
    out = []
    for query in ["w1", "w2 w3", "w4*"]:
        for k in (5, 50):
            out += [
                (query, k, {"kind": "a"}, lambda d: d["kind"] == "a", True),
                (query, k, {"title": titles[0]}, lambda d, t=titles[0]: d["title"] == t, False),
                (query, k, {"title": titles[1:]}, lambda d, t=titles[1:]: d["title"] in t, False),
                (query, k, {"kind": "b", "title": titles[2]},
                 lambda d, t=titles[2]: d["kind"] == "b" and d["title"] == t, False),
            ]
    return out


def check(uri, docs, cases):
    answers = run_searches(uri, [(q, k, f) for q, k, f, _, _ in cases])
    for (query, k, filter_, keep, native), (got, events) in zip(cases, answers):
        context = (query, k, filter_)
        assert_same(got, expected(docs, query, k, keep), context)
        assert (events[NATIVE] >= 1) == native, (context, events)


@pytest.mark.parametrize("name,settings,count", CASES, ids=[c[0] for c in CASES])
def test_a_property_too_wide_for_the_filter_section_is_left_out(tmp_path, name, settings,
                                                                count):
    rng = random.Random(count)
    uri, root = f"file://{tmp_path}?ns=wide", tmp_path / "wide"
    docs = {}

    def put(client, key):
        doc = {"body": " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 6))),
               "kind": rng.choice("abc"), "title": f"title-{uuid.UUID(int=rng.getrandbits(128))}"}
        client.upsert_node("Doc", key, dict(doc, key=key))
        docs[key] = doc

    with environment(settings):
        client = Client(uri)
        client.cypher(TEXT_INDEX)
        for _ in range(20):
            put(client, str(uuid.UUID(int=rng.getrandbits(128))))
        client.commit()
        # Typed from the committed documents: both Utf8, so both are native filter properties.
        client.cypher("CREATE INDEX FOR (n:Doc) ON (n.kind)")
        client.cypher("CREATE INDEX FOR (n:Doc) ON (n.title)")
        for _ in range(count):
            put(client, str(uuid.UUID(int=rng.getrandbits(128))))
        client.commit()
        client.flush()
        state = docs_state(root)
        assert state["status"] == "active", (name, state)
        assert state["segments"][-1]["complete_filter_properties"] == ["kind"]
        del client
        check(uri, docs, searches(docs, rng))
        client = Client(uri)

        # A second delta (rewrites and deletes, narrow enough to keep its titles), then a merge
        # of the deltas and a base rebuild: each output leaves the titles out again.
        for key in rng.sample(sorted(docs), 30):
            put(client, key)
        for key in rng.sample(sorted(docs), 10):
            client.tombstone_node("Doc", key)
            del docs[key]
        client.commit()
        client.flush()
        assert docs_state(root)["segments"][-1]["complete_filter_properties"] == ["kind", "title"]
        for compaction in ({"ZELKRA_SEARCH_LSM_COMPACT_SEGMENTS": "2"},
                           {"ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION": "1"}):
            with environment(compaction):
                assert client.compact()["applied"]
            state = docs_state(root)
            assert state["status"] == "active", (name, compaction, state)
            assert state["segments"], (name, compaction)
            assert [s["complete_filter_properties"] for s in state["segments"]] == \
                [["kind"]] * len(state["segments"]), (name, compaction)
            del client
            check(uri, docs, searches(docs, rng))
            client = Client(uri)
        assert [s["role"] for s in state["segments"]] == ["base"]
