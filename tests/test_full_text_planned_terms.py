"""A full-text search through the index hands the dictionary entries its planning found to the
segment searches instead of looking them up again (ZELKRA_TEXT_PLANNED_TERMS). On random corpora
over a base and deltas with re-writes and deletes, then compacted, every form of the call
answers the same with the hand-over on and off, the plain form as an independent BM25 over the
live documents does, and the hand-over's event is recorded only when it is on. The exact scan is
made to fail (a document limit of one byte) so that only the index can answer."""

import math
import random
import uuid

import pytest

from zelkra import Client

from test_full_text_index_search import INDEX, history, oracle, require_procedure, write

probe = pytest.importorskip("zelkra._conversion_probe")

PLANNED = "FullTextSearch.planned_terms"
SWITCH = "ZELKRA_TEXT_PLANNED_TERMS"

# A Zipf-like vocabulary: z0 in about one document of three, the tail in one or two.
WORDS = [f"z{i}" for i in range(160) for _ in range(max(1, 48 // (i + 1)))]

OPTIONS = "{label: 'Doc', text_property: 'body', query: $q, k: $k}"
FORMS = [
    f"CALL search.bm25({OPTIONS}) YIELD node, score RETURN node.key AS key, score",
    f"CALL search.bm25({OPTIONS}) YIELD node RETURN node.key AS key, node.body AS body "
    "ORDER BY key",
    f"CALL search.bm25({OPTIONS}) YIELD node, score WITH node, score WHERE score > 1.0 "
    "RETURN node.key AS key, score ORDER BY score, key",
    f"CALL search.bm25({OPTIONS}) YIELD score RETURN count(*) AS n, sum(score) AS total",
    f"CALL search.bm25({OPTIONS}) YIELD node, score RETURN node ORDER BY score DESC LIMIT 3",
]


def queries(docs, rng):
    """Rare, frequent and repeated terms, pairs, phrases, prefixes and an absent term."""
    df = {}
    for body in docs.values():
        for word in set(body.split()):
            df[word] = df.get(word, 0) + 1
    by_df = sorted(df, key=lambda w: (-df[w], w))
    bodies = [b.split() for b in docs.values() if len(b.split()) >= 3]
    out = rng.sample(by_df[-20:], 3) + by_df[:2] + [f"{by_df[0]} {by_df[0]}"]
    out += [f"{rng.choice(by_df[:5])} {rng.choice(by_df[5:])}" for _ in range(3)]
    for words in rng.sample(bodies, 3):
        start = rng.randrange(len(words) - 1)
        out.append(f'"{words[start]} {words[start + 1]}"')
    return out + ["z1*", "z1* y1*", '"z1 z2" y1*', "absent"]


def answers(uri, calls, switch):
    """Each call's rows and hand-over events, in one fresh client, with the switch set."""
    steps = [("setenv", SWITCH, switch)]
    steps += [("cypher", form, {"q": q, "k": k}) for form, q, k in calls]
    steps.append(("setenv", SWITCH, None))
    ran = probe.cypher_profile_events(uri, steps, [PLANNED])[1:-1]
    return [result.rows() for result, _ in ran], [events[PLANNED] for _, events in ran]


@pytest.mark.parametrize("seed", [4, 5])
def test_the_hand_over_answers_as_the_lookups_again_did(tmp_path, monkeypatch, seed):
    uri = f"file://{tmp_path}?ns=fts"
    client = Client(uri)
    client.cypher(INDEX)
    rng = random.Random(seed)
    # A base and three deltas; a third of the documents re-written, a few deleted.
    docs = history(client, rng, flushes=4, per_flush=150, words=WORDS, rewrites=50, deletes=15)
    # Words of one delta's documents that the next delta deletes: their document frequencies
    # cancel out, and a prefix's expansion meets them in the dictionaries.
    gone = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(4)]
    for node in gone:
        write(client, docs, node, "y1 y12 z3")
    client.commit()
    client.flush()
    for node in gone:
        client.tombstone_node("Doc", node)
        del docs[node]
    client.commit()
    client.flush()
    require_procedure(client)
    del client  # each probe below opens its own client of the store
    monkeypatch.setenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", "1")
    asked = queries(docs, rng)
    calls = [(form, q, k) for q in asked for form in FORMS for k in (1, 3, 10)]
    for state in ("deltas", "compacted"):
        if state == "compacted":
            assert Client(uri).compact()["applied"]
        on, on_events = answers(uri, calls, "1")
        off, off_events = answers(uri, calls, "0")
        assert on == off, state
        assert off_events == [0] * len(calls)
        handed = [(q, events > 0) for (_, q, _), events in zip(calls, on_events)]
        assert handed == [(q, q != "absent") for _, q, _ in calls], state
        for (form, q, k), rows in zip(calls, on):
            if form != FORMS[0]:
                continue
            want = oracle(docs, q, k)
            assert [r["key"] for r in rows] == [w[0] for w in want], (state, q, k)
            for row, (_, score) in zip(rows, want):
                assert math.isclose(row["score"], score, rel_tol=1e-12), (state, q, k)
