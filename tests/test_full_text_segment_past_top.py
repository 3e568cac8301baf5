"""A full-text query with k over a base and deltas stops each segment's hits at the first one that
ranks after the worst of a full top, unprobed and unsearched again (ZELKRA_TEXT_SEGMENT_PAST_TOP).
On random corpora of short documents, whose frequent terms tie at their best scores in every
segment, with re-writes and deletes, then compacted, every form of the call answers the same with
the stop on and off, the plain form as an independent BM25 over the live documents does, and the
stop's event is recorded only when it is on. The exact scan is made to fail (a document limit of
one byte) so that only the index can answer."""

import math
import random

import pytest

from zelkra import Client

from test_full_text_index_search import INDEX, history, oracle, require_procedure
from test_full_text_planned_terms import FORMS, WORDS, queries

probe = pytest.importorskip("zelkra._conversion_probe")

STOPPED = "FullTextSearch.segment_past_top"
SWITCH = "ZELKRA_TEXT_SEGMENT_PAST_TOP"


def answers(uri, calls, switch):
    """Each call's rows and stop events, in one fresh client, with the switch set."""
    steps = [("setenv", SWITCH, switch)]
    steps += [("cypher", form, {"q": q, "k": k}) for form, q, k in calls]
    steps.append(("setenv", SWITCH, None))
    ran = probe.cypher_profile_events(uri, steps, [STOPPED])[1:-1]
    return [result.rows() for result, _ in ran], [events[STOPPED] for _, events in ran]


# (seed, longest document, flushes): one to three words tie often, up to nine seldom.
CORPORA = [(6, 3, 4), (7, 9, 3)]


@pytest.mark.parametrize("seed,longest,flushes", CORPORA)
def test_the_stop_answers_as_probing_every_hit_did(tmp_path, monkeypatch, seed, longest, flushes):
    uri = f"file://{tmp_path}?ns=fts"
    client = Client(uri)
    client.cypher(INDEX)
    rng = random.Random(seed)
    docs = history(client, rng, flushes=flushes, per_flush=150, words=WORDS, longest=longest,
                   rewrites=40, rewritten_length=2, deletes=15)
    require_procedure(client)
    del client  # each probe below opens its own client of the store
    monkeypatch.setenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", "1")
    calls = [(form, q, k) for q in queries(docs, rng) for form in FORMS for k in (1, 3, 10, 40)]
    for state in ("deltas", "compacted"):
        if state == "compacted":
            assert Client(uri).compact()["applied"]
        on, on_events = answers(uri, calls, "1")
        off, off_events = answers(uri, calls, "0")
        assert on == off, state
        assert off_events == [0] * len(calls)
        if state == "deltas":
            assert any(on_events), "no segment stopped at a hit past the top"
        for (form, q, k), rows in zip(calls, on):
            # A prefix of more than 64 terms expands over the segments' dictionaries, not over
            # the live documents the oracle reads: its answers are compared on and off only.
            if form != FORMS[0] or "*" in q:
                continue
            want = oracle(docs, q, k)
            assert [r["key"] for r in rows] == [w[0] for w in want], (state, q, k)
            for row, (_, score) in zip(rows, want):
                assert math.isclose(row["score"], score, rel_tol=1e-12), (state, q, k)
