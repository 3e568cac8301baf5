"""A term lookup on a dictionary block that no reader keeps decoded checks the block's raw bytes in
place, decodes only the entry it finds and keeps the checked bytes for later lookups
(ZELKRA_TEXT_DICTIONARY_SCAN). On random corpora whose segments hold several dictionary blocks,
over a base and deltas with re-writes and deletes, then compacted, queries of rare, frequent and
absent terms and their pairs answer the same with the scan on and off, and as an independent
BM25 over the live documents does; the scan's event is recorded only when it is on. The exact
scan is made to fail (a document limit of one byte) so that only the index can answer."""

import math
import random

import pytest

from zelkra import Client

from test_full_text_index_search import INDEX, history, oracle, require_procedure
from test_full_text_planned_terms import FORMS

probe = pytest.importorskip("zelkra._conversion_probe")

SCAN = "FullTextSearch.dictionary_scan"
SWITCH = "ZELKRA_TEXT_DICTIONARY_SCAN"
PLANNED = "ZELKRA_TEXT_PLANNED_TERMS"

# A Zipf-like vocabulary of 700 terms: a segment's dictionary spans several blocks of 128 terms,
# d0 is in about one document of four and most of the tail in one or none.
WORDS = [f"d{i}" for i in range(700) for _ in range(max(1, 60 // (i + 1)))]


def answers(uri, calls, switch, planned):
    """Each call's rows and scan events, in one fresh client, with the switches set."""
    steps = [("setenv", SWITCH, switch), ("setenv", PLANNED, planned)]
    steps += [("cypher", form, {"q": q, "k": k}) for form, q, k in calls]
    steps += [("setenv", SWITCH, None), ("setenv", PLANNED, None)]
    ran = probe.cypher_profile_events(uri, steps, [SCAN])[2:-2]
    return [result.rows() for result, _ in ran], [events[SCAN] for _, events in ran]


def scan_queries(docs, rng):
    """Rare, frequent and absent terms (before, between and after the dictionary's), and pairs."""
    df = {}
    for body in docs.values():
        for word in set(body.split()):
            df[word] = df.get(word, 0) + 1
    by_df = sorted(df, key=lambda w: (-df[w], w))
    rare = [w for w in by_df if df[w] <= 2]
    frequent = by_df[:5]
    absent = ["a", "zzz", "d", "d1x", f"{rng.choice(rare)}0x", "d699x"]
    out = rng.sample(rare, 6) + frequent[:3] + absent
    out += [f"{rng.choice(rare)} {rng.choice(rare)}" for _ in range(3)]
    out += [f"{rng.choice(rare)} {rng.choice(frequent)}" for _ in range(3)]
    out += [f"{frequent[0]} {frequent[1]}", f"{rng.choice(rare)} {absent[1]}",
            f"{absent[0]} {absent[3]}"]
    # Asked again: the later lookups find the kept bytes.
    return out + out[:4]


@pytest.mark.parametrize("seed", [41, 42])
def test_the_scan_answers_as_the_whole_decode_and_bm25(tmp_path, monkeypatch, seed):
    uri = f"file://{tmp_path}?ns=fts"
    client = Client(uri)
    client.cypher(INDEX)
    rng = random.Random(seed)
    docs = history(client, rng, flushes=3, per_flush=400, words=WORDS, longest=8, rewrites=60,
                   rewritten_length=3, deletes=30)
    require_procedure(client)
    del client  # each probe below opens its own client of the store
    monkeypatch.setenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", "1")
    calls = [(form, q, k) for q in scan_queries(docs, rng) for form in (FORMS[0], FORMS[3])
             for k in (1, 10, 50)]
    for state in ("deltas", "compacted"):
        if state == "compacted":
            assert Client(uri).compact()["applied"]
        # With the planned terms off, the segment searches look their terms up again and the
        # statistics read only the document frequencies of kept blocks.
        for planned in ("1", "0"):
            on, on_events = answers(uri, calls, "1", planned)
            off, off_events = answers(uri, calls, "0", planned)
            assert on == off, (state, planned)
            assert off_events == [0] * len(calls), (state, planned)
            assert sum(on_events) > 0, (state, planned, "no block was checked in place")
            for (form, q, k), rows in zip(calls, on):
                want = oracle(docs, q, k)
                if form == FORMS[3]:
                    assert rows[0]["n"] == len(want), (state, q, k)
                    continue
                assert [r["key"] for r in rows] == [w[0] for w in want], (state, q, k)
                for row, (_, score) in zip(rows, want):
                    assert math.isclose(row["score"], score, rel_tol=1e-12), (state, q, k)
