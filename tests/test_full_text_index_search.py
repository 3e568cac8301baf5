"""The index-backed full-text search behind CALL search.bm25: over a text index whose deltas the
search flush wrote (with updates and deletes across several flushes) the procedure answers as an
independent BM25 over the live documents does. The exact scan is made to fail (a document limit
of one byte) so that only the index can answer; an unflushed node of the label sends the call to
the exact scan, which then fails."""

import json
import math
import random
import re
import uuid

import pytest

from zelkra import Client

INDEX = "CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.body]"
WORDS = [f"w{i}" for i in range(30)] + ["fox", "red", "quick"]
CALL = ("CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: $k}) "
        "YIELD node, score RETURN node.key AS key, score")


def tokens(text):
    return re.findall(r"[a-z0-9]+", text.lower())


def oracle(docs, query, k):
    """BM25 (k1 1.5, b 0.75) over the live documents: terms, "phrases" and prefix* words."""
    phrases = [tokens(p) for p in re.findall(r'"([^"]*)"', query)]
    rest = re.sub(r'"[^"]*"', " ", query)
    prefixes = {w[:-1] for w in rest.split() if w.endswith("*")}
    terms = {t for w in rest.split() if not w.endswith("*") for t in tokens(w)}
    for p in phrases:
        terms.update(p)
    toks = {node: tokens(body) for node, body in docs.items()}
    n = len(toks)
    df = {}
    for words in toks.values():
        for t in set(words):
            df[t] = df.get(t, 0) + 1
    for prefix in prefixes:
        terms.update(sorted(t for t in df if t.startswith(prefix))[:64])
    avgdl = max(sum(len(w) for w in toks.values()) / n, 1.0) if n else 1.0
    hits = []
    for node, words in toks.items():
        if not all(any(words[i:i + len(p)] == p for i in range(len(words))) for p in phrases):
            continue
        score = 0.0
        for t in sorted(terms):
            tf = words.count(t)
            if tf:
                idf = math.log((n - df[t] + 0.5) / (df[t] + 0.5) + 1)
                score += (tf * 2.5) * idf / (((len(words) / avgdl) * 0.75 + 0.25) * 1.5 + tf)
        if score > 0:
            hits.append((node, score))
    hits.sort(key=lambda h: (-h[1], uuid.UUID(h[0]).bytes))
    return hits[:k]


def bm25(client, query, k):
    return [(r["key"], r["score"]) for r in client.cypher(CALL, {"q": query, "k": k}).rows()]


def require_procedure(client):
    try:
        bm25(client, "w1", 1)
    except Exception as e:  # the procedure itself is not in every build yet
        if "is not available in this build" in str(e):
            pytest.skip("search.bm25 is not available in this build")
        raise


def write(client, docs, node, body):
    client.upsert_node("Doc", node, {"body": body, "key": node})
    docs[node] = body


def history(client, rng, flushes=3, per_flush=120, words=WORDS, longest=9, rewrites=30,
            rewritten_length=4, deletes=15):
    """Flushes of new documents, with re-writes and deletes after the first; returns the live
    ones."""
    docs = {}
    ids = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(flushes * per_flush)]
    for flush in range(flushes):
        for node in ids[flush * per_flush:(flush + 1) * per_flush]:
            write(client, docs, node,
                  " ".join(rng.choice(words) for _ in range(rng.randint(1, longest))))
        if flush:
            for node in rng.sample(sorted(docs), rewrites):
                write(client, docs, node,
                      " ".join(rng.choice(words) for _ in range(rewritten_length)))
            for node in rng.sample(sorted(docs), deletes):
                client.tombstone_node("Doc", node)
                del docs[node]
        client.commit()
        client.flush()
    return docs


@pytest.mark.parametrize("seed", [1, 2])
def test_index_search_equals_bm25_over_the_live_documents(tmp_path, monkeypatch, seed):
    client = Client(f"file://{tmp_path}?ns=fts")
    client.cypher(INDEX)
    docs = history(client, random.Random(seed))
    require_procedure(client)
    # Only the index can answer now: the exact scan refuses every document.
    monkeypatch.setenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", "1")
    for query in ["w1", "w2 w3", '"w4 w5"', "w1*", "fox w2*", '"red fox" w7', "absent"]:
        for k in (1, 10, 100):
            got = bm25(client, query, k)
            want = oracle(docs, query, k)
            assert [g[0] for g in got] == [w[0] for w in want], (query, k)
            for (_, g), (_, w) in zip(got, want):
                assert math.isclose(g, w, rel_tol=1e-12, abs_tol=1e-12), (query, k, g, w)


def test_an_unflushed_node_of_the_label_sends_the_call_to_the_exact_scan(tmp_path, monkeypatch):
    client = Client(f"file://{tmp_path}?ns=fts")
    client.cypher(INDEX)
    docs = history(client, random.Random(3))
    require_procedure(client)
    monkeypatch.setenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", "1")
    assert bm25(client, "w1", 10) == [(n, pytest.approx(s)) for n, s in oracle(docs, "w1", 10)]
    write(client, docs, str(uuid.UUID(int=5)), "w1 w1")
    client.commit()
    with pytest.raises(Exception, match="ZELKRA_BM25_MAX_DOCUMENT_BYTES"):
        bm25(client, "w1", 10)
    monkeypatch.delenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES")
    got = bm25(client, "w1", 10)
    assert [g[0] for g in got] == [w[0] for w in oracle(docs, "w1", 10)]


def budget_history(client, rng):
    """Four flushes of documents long enough that the smallest build budget spills many runs,
    with re-writes and deletes after the first; returns the live documents."""
    return history(client, rng, flushes=4, per_flush=600,
                   words=WORDS + [f"v{i}" for i in range(400)], longest=24, rewrites=60,
                   rewritten_length=12, deletes=30)


def test_the_build_budget_changes_no_answer_after_flushes_and_compactions(tmp_path, monkeypatch):
    """The same history built with the smallest budget (every build spills and merges runs) and
    with a large one (the builds sort in memory) answers alike, with the oracle's scores, after
    its flushes, after a pass that merges deltas and after a base rebuild."""
    queries = ["w1", "v7 v8 w2", '"w4 w5"', "v1*", "fox v3*", '"red fox" v9', "absent"]
    answers = {}
    for budget in ("1048576", str(1 << 30)):
        monkeypatch.setenv("ZELKRA_INDEX_BUILD_MEMORY_BYTES", budget)
        monkeypatch.delenv("ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION", raising=False)
        monkeypatch.delenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", raising=False)
        client = Client(f"file://{tmp_path / budget}?ns=fts")
        client.cypher(INDEX)
        docs = budget_history(client, random.Random(11))
        require_procedure(client)
        monkeypatch.setenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", "1")  # only the index answers
        stages = []
        for stage in ("flushed", "compacted", "rebuilt"):
            if stage == "rebuilt":
                monkeypatch.setenv("ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION", "1")
            if stage != "flushed":
                assert client.compact()["applied"], stage
            got = [bm25(client, q, 50) for q in queries]
            for query, hits in zip(queries, got):
                want = oracle(docs, query, 50)
                assert [h[0] for h in hits] == [w[0] for w in want], (budget, stage, query)
                for (_, g), (_, w) in zip(hits, want):
                    assert math.isclose(g, w, rel_tol=1e-12, abs_tol=1e-12), (budget, stage, query)
            stages.append(got)
        answers[budget] = stages
    assert answers["1048576"] == answers[str(1 << 30)]


# Few words, some far more frequent than others, so that documents repeat words and a phrase's
# tokens differ widely in frequency; a flush of 600 documents spans several posting blocks.
PHRASE_WORDS = ["aa", "aa", "aa", "bb", "bb", "cc"] + [f"r{i}" for i in range(8)]
PHRASE_QUERIES = ['"aa aa"', '"aa aa aa"', '"aa bb"', '"bb aa" cc', '"r1 aa"', '"aa r2 bb"',
                  '"cc cc" "r3 aa"', '"r4 r4"', '"aa nothing"']


def assert_answers_like_oracle(client, docs, queries, ks, what):
    for query in queries:
        for k in ks:
            got = bm25(client, query, k)
            want = oracle(docs, query, k)
            assert [g[0] for g in got] == [w[0] for w in want], (what, query, k)
            for (_, g), (_, w) in zip(got, want):
                assert math.isclose(g, w, rel_tol=1e-12, abs_tol=1e-12), (what, query, k, g, w)


@pytest.mark.parametrize("seed", [4, 5])
def test_phrases_over_segments_with_rewrites_and_deletes_equal_bm25(tmp_path, monkeypatch, seed):
    """Phrase queries over a base and deltas whose documents were re-written and deleted in
    later flushes: the index answers as BM25 over the live documents does."""
    client = Client(f"file://{tmp_path}?ns=fts")
    client.cypher(INDEX)
    docs = history(client, random.Random(seed), flushes=4, per_flush=600, words=PHRASE_WORDS,
                   longest=12, rewrites=150, rewritten_length=6, deletes=40)
    require_procedure(client)
    monkeypatch.setenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", "1")
    assert_answers_like_oracle(client, docs, PHRASE_QUERIES, (1, 10, 1000), f"seed {seed}")


def text_segments(root):
    bodies = [json.loads(p.read_text()) for p in (root / "manifest").glob("v*.json")]
    body = max(bodies, key=lambda b: b["version"])
    (state,) = [s for s in body["search_lsm"] if s["index_name"] == "docs"]
    return [s["role"] for s in state["segments"]]


@pytest.mark.parametrize("flushes, force, after", [
    # Five deltas (each flush writes one): fewer than the six a merge takes, below the cap of
    # eight, and far from the stale share that makes a base rebuild due: the pass leaves them.
    (5, False, ["delta"] * 5),
    # Six deltas: the pass merges them into one.
    (6, False, ["delta"]),
    # A forced base rebuild: one base.
    (5, True, ["base"]),
])
def test_compaction_leaves_the_text_segments_its_policy_gives(tmp_path, monkeypatch, flushes,
                                                              force, after):
    """A compaction pass gives the index the segments of its policy, and every query answers
    as before the pass and as BM25 over the live documents."""
    monkeypatch.delenv("ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION", raising=False)
    client = Client(f"file://{tmp_path}?ns=fts")
    client.cypher(INDEX)
    docs = history(client, random.Random(flushes), flushes=flushes, per_flush=300,
                   words=PHRASE_WORDS, longest=10, rewrites=40, rewritten_length=5, deletes=10)
    require_procedure(client)
    assert text_segments(tmp_path / "fts") == ["delta"] * flushes
    queries = PHRASE_QUERIES + ["aa", "r5 bb", "r*"]
    monkeypatch.setenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", "1")
    before = [bm25(client, q, 20) for q in queries]
    if force:
        monkeypatch.setenv("ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION", "1")
    assert client.compact()["applied"]
    assert text_segments(tmp_path / "fts") == after
    assert [bm25(client, q, 20) for q in queries] == before
    assert_answers_like_oracle(client, docs, queries, (20,), f"{flushes} flushes")


# "solo" is only in the documents of the last delta.
MEMO_QUERIES = ["w1", "w2 w3", '"w4 w5"', "w6*", '"red fox" w7', "solo", "solo w2", '"w5 solo"',
                "absent"]


def answers(client, ks=(1, 10)):
    """Every query's hits, or the error it raised, for each k."""
    out = []
    for query in MEMO_QUERIES:
        for k in ks:
            try:
                out.append(bm25(client, query, k))
            except Exception as e:
                out.append(f"{type(e).__name__}: {e}")
    return out


@pytest.mark.parametrize("seed", [6, 7])
def test_repeated_queries_through_state_changes_answer_alike_with_or_without_the_memo(
        tmp_path, monkeypatch, seed):
    """One client asks the same queries again after every change of the committed state (new
    flushes with re-writes and deletes, a compaction, the index dropped and made again, a
    re-open): each time it answers as BM25 over the live documents, and as it does when every
    query prepares the index anew."""
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=fts"
    client = Client(uri)
    client.cypher(INDEX)
    docs = history(client, rng, flushes=2)
    require_procedure(client)

    def check(stage, exact_refused=True):
        if exact_refused:
            monkeypatch.setenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", "1")
        seen = answers(client)
        assert answers(client) == seen, stage
        monkeypatch.setenv("ZELKRA_TEXT_INDEX_MEMO", "0")
        assert answers(client) == seen, stage
        monkeypatch.delenv("ZELKRA_TEXT_INDEX_MEMO")
        monkeypatch.delenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", raising=False)
        assert_answers_like_oracle(client, docs, MEMO_QUERIES, (1, 10), stage)

    check("two flushes")
    for node in rng.sample(sorted(docs), 20):
        write(client, docs, node, "red fox w1 w4 w5 solo")
    for node in rng.sample(sorted(docs), 10):
        client.tombstone_node("Doc", node)
        del docs[node]
    client.commit()
    client.flush()
    check("a delta of re-writes and deletes")
    assert client.compact()["applied"]
    check("compacted")
    client.cypher("DROP INDEX docs")
    check("index dropped", exact_refused=False)
    client.cypher(INDEX)
    write(client, docs, str(uuid.UUID(int=seed)), "w1 w1 absent")
    client.commit()
    client.flush()
    check("index made again", exact_refused=False)
    client = Client(uri)
    check("re-opened", exact_refused=False)


@pytest.mark.parametrize("seed", [8, 9])
def test_winner_probes_of_few_hits_and_of_many_answer_as_bm25(tmp_path, monkeypatch, seed):
    """Over deltas whose documents were re-written and deleted, each hit of a segment is checked
    against the versions every segment holds: a round of a few hits looks each one's version page
    up alone, a larger round by page. Both answer as BM25 over the live documents, for k on either
    side of the bound between them and for terms whose hits fill many rounds."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = Client(f"file://{tmp_path}?ns=fts")
    client.cypher(INDEX)
    docs = history(client, random.Random(seed), flushes=4, per_flush=200, rewrites=60,
                   rewritten_length=3, deletes=20)
    require_procedure(client)
    del client
    # Opened in the probe module, whose profile registry profile_calls reads.
    client = probe.CountingClient(f"file://{tmp_path}?ns=fts")
    monkeypatch.setenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", "1")
    queries = ["w3", "fox red", '"w1 w2"', "quick*", "w4 w5 w6", "absent"]
    few = probe.profile_calls("SearchVersionTable.few_kept_pages")
    assert_answers_like_oracle(client, docs, queries, (1, 3, 16, 17, 60, 1000), f"seed {seed}")
    assert probe.profile_calls("SearchVersionTable.few_kept_pages") > few
