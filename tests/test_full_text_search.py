"""Full-text search: the exact search over a label against an independent BM25 written here, on
random corpora (the probe runs it over a Client's committed nodes, flushed and not), and the
tokenizer as bm25() shows it through Client.cypher."""

import math
import os
import random
import subprocess
import sys
import uuid

import pytest

from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

WORDS = [f"w{i}" for i in range(40)] + ["common", "rare", "new", "york"]


def oracle_bm25(docs, query_terms, k):
    """Okapi BM25 (k1 1.5, b 0.75, idf ln(1 + (N - df + 0.5)/(df + 0.5)), mean length at least
    1) over token lists; ties by NodeId ascending (the UUID bytes)."""
    n = len(docs)
    avgdl = max(sum(len(t) for t in docs.values()) / n if n else 1.0, 1.0)
    terms = sorted(set(query_terms))
    df = {t: sum(1 for toks in docs.values() if t in toks) for t in terms}
    idf = {t: math.log((n - df[t] + 0.5) / (df[t] + 0.5) + 1) for t in terms}
    hits = []
    for node, toks in docs.items():
        score = 0.0
        for t in terms:
            tf = toks.count(t)
            if tf:
                score += (tf * 2.5) * idf[t] / (((len(toks) / avgdl) * 0.75 + 0.25) * 1.5 + tf)
        if score > 0:
            hits.append((node, score))
    hits.sort(key=lambda h: (-h[1], uuid.UUID(h[0]).bytes))
    return hits[:k]


def random_corpus(rng, count):
    docs = {}
    for i in range(count):
        node = str(uuid.UUID(int=rng.getrandbits(128)))
        # Title and body form one token stream; upper case is folded by the tokenizer.
        words = [rng.choice(WORDS) for _ in range(rng.randint(0, 12))]
        docs[node] = words
    return docs


def store(client, docs, rng):
    for node, words in docs.items():
        cut = rng.randint(0, len(words))
        props = {"title": " ".join(words[:cut]).upper(), "body": ", ".join(words[cut:])}
        if rng.random() < 0.1:
            props = {"body": "; ".join(words)}
        client.upsert_node("Doc", node, props)
    client.upsert_node("Doc", str(uuid.UUID(int=rng.getrandbits(128))), {"title": 5})
    client.upsert_node("Other", str(uuid.UUID(int=rng.getrandbits(128))), {"title": "rare"})
    client.commit()


@pytest.mark.parametrize("seed,flush", [(1, False), (2, True), (3, True)])
def test_exact_search_equals_an_independent_bm25(tmp_path, seed, flush):
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=docs"
    client = Client(uri)
    docs = random_corpus(rng, 300)
    store(client, docs, rng)
    if flush:
        client.flush()
    queries = [["rare"], ["common", "w3"], ["w1", "w2", "w3", "york"], ["absent"], WORDS[:10]]
    for terms in queries:
        for k in (1, 5, 1000):
            got = probe.exact_full_text_search(uri, "Doc", ["title", "body"], " ".join(terms), k)
            want = oracle_bm25(docs, terms, k)
            assert [h[0] for h in got] == [h[0] for h in want], (terms, k)
            for (_, g), (_, w) in zip(got, want):
                assert math.isclose(g, w, rel_tol=1e-9), (terms, k, g, w)
            again = probe.exact_full_text_search(uri, "Doc", ["title", "body"], " ".join(terms), k)
            assert again == got  # the same bits


def test_exact_search_phrases_and_document_limit(tmp_path, monkeypatch):
    uri = f"file://{tmp_path}?ns=docs"
    client = Client(uri)
    ids = [str(uuid.UUID(int=i + 1)) for i in range(3)]
    client.upsert_node("Doc", ids[0], {"title": "Welcome to New", "body": "York, the city"})
    client.upsert_node("Doc", ids[1], {"title": "york new", "body": "x" * 40})
    client.upsert_node("Doc", ids[2], {"title": "new york new york"})
    client.commit()
    hits = probe.exact_full_text_search(uri, "Doc", ["title", "body"], '"new york"', None)
    assert [h[0] for h in hits] == [ids[2], ids[0]]
    monkeypatch.setenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", "47")
    with pytest.raises(RuntimeError) as err:
        probe.exact_full_text_search(uri, "Doc", ["title", "body"], "new", 3)
    assert (
        "exact full-text fallback document contains 48 UTF-8 bytes across its configured string "
        "fields, exceeding ZELKRA_BM25_MAX_DOCUMENT_BYTES=47; raise both this limit and "
        "ZELKRA_SEARCH_WORKSPACE_MAX_BYTES with matching process headroom"
    ) in str(err.value)
    monkeypatch.setenv("ZELKRA_BM25_MAX_DOCUMENT_BYTES", "48")
    assert len(probe.exact_full_text_search(uri, "Doc", ["title", "body"], "new", 3)) == 3


@pytest.mark.parametrize(
    "text,tokens",
    [
        ("Hello, World!", ["hello", "world"]),
        ("ÉCOLE snake_case", ["école", "snake", "case"]),
        ("\u0130", ["i\u0307"]),
        ("ΟΔΟΣ", ["οδοσ"]),
        ("東京タワー", ["東京", "京タ", "タワ", "ワー"]),
        ("x² ½ 時々", ["x²", "½", "時", "々"]),
    ],
)
def test_bm25_function_cuts_text_with_the_full_text_tokenizer(tmp_path, text, tokens):
    assert probe.text_tokens(text) == tokens
    client = Client(f"file://{tmp_path}?ns=bm25")
    # The text scored against itself: each distinct token adds its tf term (bm25() has no idf).
    result = client.cypher("RETURN bm25($doc, $doc) AS s", {"doc": text})
    rows = result.rows()
    norm = 1.5 * (0.25 + 0.75 * len(tokens) / 120.0)
    want = sum(tokens.count(t) * 2.5 / (tokens.count(t) + norm) for t in dict.fromkeys(tokens))
    assert math.isclose(rows[0]["s"], want, rel_tol=1e-12)


def test_exact_search_reserves_from_the_workspace_pool(tmp_path):
    """The pool's budget is read once per process, so the search runs in a fresh interpreter."""
    uri = f"file://{tmp_path}?ns=docs"
    client = Client(uri)
    client.upsert_node("Doc", str(uuid.UUID(int=1)), {"t": "apple"})
    client.commit()
    script = (
        "import sys\n"
        "from zelkra import _conversion_probe as probe\n"
        "try:\n"
        f"    probe.exact_full_text_search({uri!r}, 'Doc', ['t'], 'apple', 3)\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
        "else:\n"
        "    print('granted')\n"
    )
    env = dict(os.environ, ZELKRA_SEARCH_WORKSPACE_MAX_BYTES="10000")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         check=True).stdout
    # 3 hits at 320 bytes and 160 bytes per byte of the largest document allowed.
    assert ("exact full-text fallback requires 167773120 bytes of query workspace, but "
            "ZELKRA_SEARCH_WORKSPACE_MAX_BYTES provides 8192 bytes") in out
    env["ZELKRA_BM25_MAX_DOCUMENT_BYTES"] = "20"
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         check=True).stdout
    assert out.strip() == "granted"
