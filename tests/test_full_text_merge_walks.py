"""The block-max merge of a full-text query walks a lone cursor's block in place and probes the
cursors whose block bounds cannot lift a document into the top only where another cursor is on
one (ZELKRA_TEXT_MERGE_WALKS). On random corpora whose frequent terms span several posting blocks
in every segment, with re-writes and deletes, then compacted, every form of the call answers the
same with the walks on and off, the plain form as an independent BM25 over the live documents
does, and the walks' events are recorded only when they are on. The exact scan is made to fail (a
document limit of one byte) so that only the index can answer."""

import math
import random

import pytest

from zelkra import Client

from test_full_text_index_search import INDEX, history, oracle, require_procedure
from test_full_text_planned_terms import FORMS, WORDS, queries

probe = pytest.importorskip("zelkra._conversion_probe")

ALONE = "FullTextSearch.alone_walk"
ESSENTIAL = "FullTextSearch.essential_walk"
SWITCH = "ZELKRA_TEXT_MERGE_WALKS"


def answers(uri, calls, switch):
    """Each call's rows and (alone, essential) walk events, in one fresh client."""
    steps = [("setenv", SWITCH, switch)]
    steps += [("cypher", form, {"q": q, "k": k}) for form, q, k in calls]
    steps.append(("setenv", SWITCH, None))
    ran = probe.cypher_profile_events(uri, steps, [ALONE, ESSENTIAL])[1:-1]
    return ([result.rows() for result, _ in ran],
            [(events[ALONE], events[ESSENTIAL]) for _, events in ran])


def walk_queries(docs, rng):
    """The shared query mix, and frequent terms beside rarer ones: two and three terms."""
    df = {}
    for body in docs.values():
        for word in set(body.split()):
            df[word] = df.get(word, 0) + 1
    by_df = sorted(df, key=lambda w: (-df[w], w))
    out = queries(docs, rng)
    out += [f"{rng.choice(by_df[:3])} {rng.choice(by_df[10:60])}" for _ in range(4)]
    out += [f"{by_df[0]} {by_df[1]} {rng.choice(by_df[20:])}" for _ in range(2)]
    return out


# (seed, longest document, flushes, documents a flush): the frequent terms hold a few blocks of
# 128 postings in each segment.
CORPORA = [(21, 4, 3, 700), (22, 9, 2, 900)]


@pytest.mark.parametrize("seed,longest,flushes,per_flush", CORPORA)
def test_the_walks_answer_as_the_merge_heap_did(tmp_path, monkeypatch, seed, longest, flushes,
                                                per_flush):
    uri = f"file://{tmp_path}?ns=fts"
    client = Client(uri)
    client.cypher(INDEX)
    rng = random.Random(seed)
    docs = history(client, rng, flushes=flushes, per_flush=per_flush, words=WORDS,
                   longest=longest, rewrites=60, rewritten_length=3, deletes=40)
    require_procedure(client)
    del client  # each probe below opens its own client of the store
    monkeypatch.setenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", "1")
    calls = [(form, q, k) for q in walk_queries(docs, rng) for form in FORMS
             for k in (1, 3, 10, 40)]
    for state in ("deltas", "compacted"):
        if state == "compacted":
            assert Client(uri).compact()["applied"]
        on, on_events = answers(uri, calls, "1")
        off, off_events = answers(uri, calls, "0")
        assert on == off, state
        assert off_events == [(0, 0)] * len(calls)
        assert any(alone for alone, _ in on_events), (state, "no lone cursor was walked")
        assert any(essential for _, essential in on_events), (state, "no essential walk")
        for (form, q, k), rows in zip(calls, on):
            # A prefix of more than 64 terms expands over the segments' dictionaries, not over
            # the live documents the oracle reads: its answers are compared on and off only.
            if form != FORMS[0] or "*" in q:
                continue
            want = oracle(docs, q, k)
            assert [r["key"] for r in rows] == [w[0] for w in want], (state, q, k)
            for row, (_, score) in zip(rows, want):
                assert math.isclose(row["score"], score, rel_tol=1e-12), (state, q, k)
