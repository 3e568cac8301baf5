"""A term lookup of a full-text query answers from its segment's memo of the terms earlier lookups
found, or found absent, in the directory and the kept dictionary blocks, instead of searching the
directory and the block again (ZELKRA_TEXT_TERM_MEMO). On random corpora whose segments hold
several dictionary blocks, over a base and deltas with re-writes and deletes, then compacted,
queries of rare, frequent and absent terms, pairs, phrases and prefixes, each asked several
times, answer the same with the memo on and off, under every setting of the dictionary scan and
of the planned terms, and as an independent BM25 over the live documents does; the memo's event
is recorded only when it is on. The exact scan is made to fail (a document limit of one byte) so
that only the index can answer."""

import math
import random

import pytest

from zelkra import Client

from test_full_text_dictionary_scan import WORDS, scan_queries
from test_full_text_index_search import INDEX, history, oracle, require_procedure
from test_full_text_planned_terms import FORMS

probe = pytest.importorskip("zelkra._conversion_probe")

MEMO = "FullTextSearch.term_memo"
SWITCH = "ZELKRA_TEXT_TERM_MEMO"
SCAN = "ZELKRA_TEXT_DICTIONARY_SCAN"
PLANNED = "ZELKRA_TEXT_PLANNED_TERMS"


def answers(uri, calls, memo, scan, planned):
    """Each call's rows and memo events, in one fresh client, with the switches set."""
    switches = [(SWITCH, memo), (SCAN, scan), (PLANNED, planned)]
    steps = [("setenv", name, value) for name, value in switches]
    steps += [("cypher", form, {"q": q, "k": k}) for form, q, k in calls]
    steps += [("setenv", name, None) for name, _ in switches]
    ran = probe.cypher_profile_events(uri, steps, [MEMO])[3:-3]
    return [result.rows() for result, _ in ran], [events[MEMO] for _, events in ran]


def memo_queries(docs, rng):
    """The dictionary scan's terms and pairs, with phrases and prefixes of the same corpus."""
    bodies = [b.split() for b in docs.values() if len(b.split()) >= 3]
    out = scan_queries(docs, rng)
    for words in rng.sample(bodies, 3):
        start = rng.randrange(len(words) - 1)
        out.append(f'"{words[start]} {words[start + 1]}"')
    return out + ["d1*", "d69* d3", '"d0 d1" d2*']


@pytest.mark.parametrize("seed", [51, 52])
def test_the_memo_answers_as_the_dictionary_and_bm25(tmp_path, monkeypatch, seed):
    uri = f"file://{tmp_path}?ns=fts"
    client = Client(uri)
    client.cypher(INDEX)
    rng = random.Random(seed)
    docs = history(client, rng, flushes=3, per_flush=400, words=WORDS, longest=8, rewrites=60,
                   rewritten_length=3, deletes=30)
    require_procedure(client)
    del client  # each probe below opens its own client of the store
    monkeypatch.setenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", "1")
    # Each query is asked with three k in turn: the later ones find the memo filled.
    calls = [(form, q, k) for q in memo_queries(docs, rng) for form in (FORMS[0], FORMS[3])
             for k in (1, 10, 50)]
    for state in ("deltas", "compacted"):
        if state == "compacted":
            assert Client(uri).compact()["applied"]
        for scan, planned in (("1", "1"), ("1", "0"), ("0", "1"), ("0", "0")):
            setting = (state, scan, planned)
            off, off_events = answers(uri, calls, "0", scan, planned)
            on, on_events = answers(uri, calls, "1", scan, planned)
            again, _ = answers(uri, calls, "1", scan, planned)
            assert on == off, setting
            assert again == off, setting
            assert off_events == [0] * len(calls), setting
            assert sum(on_events) > 0, (setting, "no lookup was answered from the memo")
            for (form, q, k), rows in zip(calls, on):
                want = oracle(docs, q, k)
                if form == FORMS[3]:
                    assert rows[0]["n"] == len(want), (setting, q, k)
                    continue
                assert [r["key"] for r in rows] == [w[0] for w in want], (setting, q, k)
                for row, (_, score) in zip(rows, want):
                    assert math.isclose(row["score"], score, rel_tol=1e-12), (setting, q, k)
