"""search.hybrid looks its fused hits up in batches of what its rows still lack instead of one
node at a time (ZELKRA_HYBRID_HIT_BATCH, profile event SearchHybrid.hit_batch). On the store of
test_batch_lookup_table_range (flushes with rewrites and deletes, and a memtable over them),
built once per road so that each reads its tables cold, every call answers as with the switch
off (filters and calls of more hits than a batch holds included), and a call with only a sparse
leg gives the reciprocal ranks of an independent BM25."""

import random

import pytest

from test_batch_lookup_table_range import DIM, build
from test_full_text_index_search import oracle

probe = pytest.importorskip("zelkra._conversion_probe")

SWITCH = "ZELKRA_HYBRID_HIT_BATCH"
BATCH = "SearchHybrid.hit_batch"
HYBRID = ("CALL search.hybrid({label: 'Doc', query_vector: $v, vector_property: 'emb', "
          "query_text: $q, text_property: 'body', k: $k%s}) "
          "YIELD node, score RETURN node.key AS key, node.body AS body, score")
SPARSE = ("CALL search.hybrid({label: 'Doc', query_text: $q, text_property: 'body', k: $k}) "
          "YIELD node, score RETURN node.key AS key, score")


def calls(rng):
    out = []
    options = ["", ", fusion: 'linear', alpha: 0.3", ", k_dense: 7, k_sparse: 300",
               ", filter: {r: {GTE: 7}}", ", filter: {r: [1, 2], body: {ne: 'w1'}}"]
    for option in options:
        for k in (1, 10, 400):
            v = [rng.uniform(-1.0, 1.0) for _ in range(DIM)]
            out.append((HYBRID % option, {"v": v, "q": rng.choice(["w1", "w3 w4", "fox"]),
                                          "k": k}))
    for query in ("w5", "w6 w7"):
        out.append((SPARSE, {"q": query, "k": 20}))
    return out


@pytest.mark.parametrize("seed,memtable", [(4, False), (9, True)])
def test_hybrid_answers_as_with_one_lookup_per_hit(tmp_path, monkeypatch, seed, memtable):
    roads = {}
    for switch in ("1", "0"):
        uri, docs = build(tmp_path / switch, seed, memtable)
        steps = calls(random.Random(seed))
        monkeypatch.setenv(SWITCH, switch)
        out = probe.cypher_profile_events(uri, [("cypher", q, p) for q, p in steps], [BATCH])
        roads[switch] = ([[list(r.values()) for r in result.rows()] for result, _ in out],
                         [events[BATCH] for _, events in out])
    (on, batches), (off, off_batches) = roads["1"], roads["0"]
    for (query, params), got, want in zip(steps, on, off):
        assert got == want, (query, params)
    assert sum(off_batches) == 0
    # More hits than a batch holds take several batches; every call of one hit takes one.
    assert max(batches) > 1
    assert all(n == 1 for (_, p), n, rows in zip(steps, batches, on) if p["k"] == 1 and rows)
    for (query, params), rows in zip(steps, on):
        if query == SPARSE:
            want = oracle(docs, params["q"], 8 * params["k"])[:params["k"]]
            assert rows == [[node, 1.0 / (i + 61.0)] for i, (node, _) in enumerate(want)]
