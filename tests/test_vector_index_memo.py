"""A client's vector queries reuse what an earlier query of the same committed state prepared
(the index's checked state and its opened segments). Writes, flushes, compaction, a dropped and
recreated index and a reopened client are seen at once: through one client, every answer equals
a brute-force ranking over the live nodes, with the memo (ZELKRA_VECTOR_INDEX_MEMO) and without
it, and the profile counts show that the index answered and, with the memo, that the memo
served the repeats."""

import random
import uuid

import pytest

from test_search_procedures import assert_same_hits, brute_force

probe = pytest.importorskip("zelkra._conversion_probe")

DIM = 12
FORCE = "ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION"
EVENTS = ["VectorSearch.index_answer", "VectorSearch.index_declined",
          "VectorSearch.index_memo_hit"]
# A flushed vector index scores in single precision.
REL = 1e-6


class Nodes:
    """Doc nodes with a `key` and a vector `e` written through one client, and the live ones kept here."""

    def __init__(self, client, seed):
        self.client, self.rng, self.live = client, random.Random(seed), {}

    def write(self, count):
        rows = []
        for _ in range(count):
            node = str(uuid.UUID(int=self.rng.getrandbits(128)))
            if self.live and self.rng.random() < 0.3:
                node = self.rng.choice(sorted(self.live))  # a new version
            centre = self.rng.randrange(4)
            e = [centre + self.rng.gauss(0, 0.3) for _ in range(DIM)]
            self.live[node] = {"e": e}
            rows.append({"key": node, "e": e})
        # Written once each, so that a node's last version is the one kept here.
        rows = list({r["key"]: r for r in rows}.values())
        self.client.cypher("UNWIND $rows AS r MERGE (d:Doc {key: r.key}) SET d.e = r.e",
                           {"rows": rows})

    def delete(self, count):
        gone = self.rng.sample(sorted(self.live), count)
        self.client.cypher("MATCH (d:Doc) WHERE d.key IN $ids DETACH DELETE d", {"ids": gone})
        for node in gone:
            del self.live[node]


def hits_of(rows, key):
    return [(r[key], r["score"]) for r in rows]


def counted(client, text, params):
    before = [probe.profile_calls(name) for name in EVENTS]
    rows = client.cypher(text, params).rows()
    return rows, [probe.profile_calls(name) - b for name, b in zip(EVENTS, before)]


def check(client, nodes, metric, memo, indexed=True):
    """Searches of several k equal the brute force; from the index when `indexed`, the repeat of
    a state from the memo when `memo`."""
    hits = 0
    for k in (1, 10, 60):
        query = [nodes.rng.randrange(4) + nodes.rng.gauss(0, 0.5) for _ in range(DIM)]
        want = brute_force(nodes.live, "e", metric, query, k)
        for text in ("CALL search.vector({label: 'Doc', property: 'e', query: $q, k: $k, "
                     "metric: $m, ef: 16}) YIELD node, score RETURN node.key AS key, score",
                     "CALL db.index.vector.queryNodes('emb', $k, $q) YIELD node, score "
                     "RETURN node.key AS key, score"):
            rows, (answered, declined, memo_hits) = counted(client, text,
                                                            {"q": query, "k": k, "m": metric})
            assert_same_hits(hits_of(rows, key="key"), want, REL)
            if indexed:
                assert (answered, declined) == (1, 0), (text, k)
            hits += memo_hits
    if indexed:
        # The first query of a state prepares it, the others reuse it.
        assert hits == (5 if memo else 0)


@pytest.mark.parametrize("memo", ["1", "0"])
@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
def test_answers_follow_every_change_of_state(tmp_path, monkeypatch, metric, memo):
    monkeypatch.setenv("ZELKRA_VECTOR_INDEX_MEMO", memo)
    monkeypatch.setenv("ZELKRA_VECTOR_PAGE_ROWS", "32")
    uri = f"file://{tmp_path}?ns=g"
    client = probe.PassClient(uri)
    client.cypher(f"CREATE VECTOR INDEX emb ON :Doc(e) METRIC {metric} DIMENSION {DIM}")
    nodes = Nodes(client, 5)
    nodes.write(150)
    client.commit()
    client.flush()
    check(client, nodes, metric, memo == "1")
    # Written but not flushed: the memtable overlays the same segments.
    nodes.write(40)
    nodes.delete(20)
    client.commit()
    check(client, nodes, metric, memo == "1")
    # A new delta, then a base rebuilt from the nodes.
    client.flush()
    check(client, nodes, metric, memo == "1")
    nodes.write(30)
    nodes.delete(10)
    client.commit()
    client.flush()
    monkeypatch.setenv(FORCE, "1")
    assert client.compact()["applied"]
    monkeypatch.delenv(FORCE)
    check(client, nodes, metric, memo == "1")
    # The same name over another metric: the old index's segments must not answer.
    other = "cosine" if metric == "euclidean" else "euclidean"
    client.cypher("DROP VECTOR INDEX emb")
    client.cypher(f"CREATE VECTOR INDEX emb ON :Doc(e) METRIC {other} DIMENSION {DIM}")
    nodes.write(20)
    client.commit()
    client.flush()
    monkeypatch.setenv(FORCE, "1")
    client.compact()
    monkeypatch.delenv(FORCE)
    check(client, nodes, other, memo == "1")
    # A reopened client prepares its own.
    del client
    nodes.client = probe.PassClient(uri)
    check(nodes.client, nodes, other, memo == "1")
