"""A hit in a decoded page cache marks its entry, which an eviction then spares once, instead of
moving the entry to the front (ZELKRA_PAGE_CACHE_SECOND_CHANCE). With a search-segment budget small
enough that posting blocks and document records are evicted between calls, every form of a
full-text call over a base with deltas, rewrites and deletes, then compacted, answers the same with
the switch on and off, and the spare's event is recorded only when it is on. Each run is a process
of its own, since the caches are the process's, made at the first open of a namespace."""

import json
import os
import random
import subprocess
import sys

import pytest

from zelkra import Client

from test_full_text_index_search import INDEX, history, require_procedure
from test_full_text_planned_terms import FORMS, WORDS, queries

pytest.importorskip("zelkra._conversion_probe")

SPARED = "DecodedPageCache.second_chance"
SWITCH = "ZELKRA_PAGE_CACHE_SECOND_CHANCE"

RUN = """
import json, sys
from zelkra import _conversion_probe as probe
uri, calls, name = json.loads(sys.stdin.read())
steps = [("cypher", form, {"q": q, "k": k}) for form, q, k in calls]
ran = probe.cypher_profile_events(uri, steps, [name])
print(json.dumps([[result.rows(), events[name]] for result, events in ran], default=repr))
"""


def answers(uri, calls, switch):
    """Each call's rows and spare events, in a process of its own with the switch set."""
    env = dict(os.environ, ZELKRA_TEXT_INDEX_CACHE_BUDGET_MIB="1",
               ZELKRA_VECTOR_INDEX_CACHE_BUDGET_MIB="0", ZELKRA_BM25_MAX_DOCUMENT_BYTES="1")
    env[SWITCH] = switch
    out = subprocess.run([sys.executable, "-c", RUN], input=json.dumps([uri, calls, SPARED]),
                         env=env, capture_output=True, text=True, check=True)
    ran = json.loads(out.stdout)
    return [rows for rows, _ in ran], [events for _, events in ran]


def test_sparing_hit_pages_answers_as_moving_them_did(tmp_path):
    uri = f"file://{tmp_path}?ns=fts"
    client = Client(uri)
    client.cypher(INDEX)
    rng = random.Random(11)
    docs = history(client, rng, flushes=4, per_flush=1500, words=WORDS, longest=9, rewrites=60,
                   deletes=30)
    require_procedure(client)
    del client
    # Each query twice, so that the second call hits pages the first one kept.
    calls = [(form, q, k) for q in queries(docs, rng) for form in FORMS for k in (3, 40)] * 2
    for state in ("deltas", "compacted"):
        if state == "compacted":
            assert Client(uri).compact()["applied"]
        on, on_events = answers(uri, calls, "1")
        off, off_events = answers(uri, calls, "0")
        assert on == off, state
        assert not any(off_events), state
        assert any(on_events), f"{state}: no eviction spared a page hit since it was kept"
