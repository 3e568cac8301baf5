"""A scan of a flushed node table keeps what it decoded for the next scan of that table: the
stored Arrow schema with the cached footer metadata, and a small table's row groups in the
decoded row-group cache, served projected to the columns a later scan plans.
ZELKRA_NODE_TABLE_REUSE=0 decodes everything again at every scan.

Random scans answer the same with reuse on and off over a history of flushes (overlapping
tables), compactions that replace the tables and reopens; the cache is filled by one road and
read by the next, in both orders. The correlated OPTIONAL form, which scans a table once per outer
row, is the query this serves."""

import random
import uuid

import pytest

from zelkra import Client

KEPT = "NodeTableScan.kept_group"
LABELS = [["User"], ["User"], ["Post"], ["User", "Post"], ["Tag"]]

QUERIES = [
    "MATCH (n:User) RETURN n.i AS i, n.k AS k, n.s AS s",
    "MATCH (n) RETURN n.i AS i, labels(n) AS l, n.f AS f",
    "MATCH (n:Post) WHERE n.k > 1 RETURN n.i AS i, n.s AS s",
    "MATCH (n) WHERE n.s STARTS WITH 'r' RETURN count(*) AS c, sum(n.k) AS t",
    "MATCH (n:User) RETURN n.k AS k, count(*) AS c, collect(n.i) AS l",
    "MATCH (n:Tag) RETURN n AS n",
    "MATCH (a:User) OPTIONAL MATCH (c:Post) WHERE c.k > a.k RETURN a.i AS a, c.i AS c",
    "MATCH (a:Post) OPTIONAL MATCH (c) WHERE c.s = a.s AND c.i <> a.i RETURN a.i AS a, c.f AS c",
    "MATCH (a:User) WITH a LIMIT 5 MATCH (b:User) WHERE b.i > a.i RETURN a.i AS a, count(b) AS n",
]


def node_key(i):
    return str(uuid.UUID(int=i))


def write_round(client, rng, count):
    """Upserts (new nodes and new versions of old ones, labels and properties changing) and a
    few deletions, committed."""
    for _ in range(count):
        i = rng.randrange(1, 80)
        props = {"i": i, "k": rng.choice([0, 1, 2, 3, None]), "s": rng.choice(["om", "rome", "x", None]),
                 "f": rng.choice([0.5, -1.0, None])}
        client.upsert_node_with_labels(rng.choice(LABELS), node_key(i),
                                       {k: v for k, v in props.items() if v is not None})
    for _ in range(rng.randrange(0, 4)):
        client.tombstone_node(rng.choice(["User", "Post", "Tag"]), node_key(rng.randrange(1, 80)))
    client.commit()


def answer(client, query, monkeypatch, reuse):
    if reuse:
        monkeypatch.delenv("ZELKRA_NODE_TABLE_REUSE", raising=False)
    else:
        monkeypatch.setenv("ZELKRA_NODE_TABLE_REUSE", "0")
    try:
        rows = client.cypher(query).rows()
    except Exception as error:  # noqa: BLE001 (an error is the answer both roads must give)
        return f"{type(error).__name__}: {error}"
    return sorted(repr(sorted(r.items())) for r in rows)


@pytest.mark.parametrize("seed,budget", [(0, None), (1, None), (2, "0")],
                         ids=["seed0", "seed1", "no-room"])
def test_scans_answer_the_same_with_reuse_on_and_off(tmp_path, monkeypatch, seed, budget):
    """`budget`: the client's decoded row-group and metadata budgets in MiB ("0": nothing fits,
    every scan decodes what it serves)."""
    monkeypatch.setenv("ZELKRA_OPTIONAL_JOIN", "0")  # the correlated form: a scan per outer row
    if budget is not None:
        monkeypatch.setenv("ZELKRA_DECODED_NODE_RG_CACHE_BUDGET_MIB", budget)
        monkeypatch.setenv("ZELKRA_SST_METADATA_CACHE_BUDGET_MIB", budget)
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    differing = []
    for step in range(6):
        write_round(client, rng, rng.randrange(10, 40))
        action = rng.choice(["flush", "flush", "compact", "reopen", "none"])
        if action in ("flush", "compact", "reopen"):
            client.flush()
        if action == "compact":
            client.compact()
        if action == "reopen":
            del client
            client = Client(uri)
        for query in QUERIES:
            # off first (nothing kept by this road), then on twice (filling, then reading the
            # kept entries), then off again over a filled cache
            answers = [answer(client, query, monkeypatch, reuse) for reuse in (False, True, True,
                                                                                False)]
            if any(a != answers[0] for a in answers):
                differing.append(f"step {step} after {action}: {query}\n  {answers}")
    assert not differing, "\n".join(differing)


def test_kept_row_groups_serve_repeated_scans(tmp_path, monkeypatch):
    """The correlated form reads the flushed table once per outer row: with reuse on the row
    groups come from the cache (the event counts them), with it off none do; the rows agree."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    monkeypatch.setenv("ZELKRA_OPTIONAL_JOIN", "0")
    rng = random.Random(9)
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    write_round(client, rng, 60)
    client.flush()
    del client
    query = QUERIES[6]
    results = {}
    for reuse in (True, False):
        if reuse:
            monkeypatch.delenv("ZELKRA_NODE_TABLE_REUSE", raising=False)
        else:
            monkeypatch.setenv("ZELKRA_NODE_TABLE_REUSE", "0")
        [(result, events)] = probe.cypher_profile_events(uri, [("cypher", query)], [KEPT])
        assert (events[KEPT] > 0) == reuse
        results[reuse] = sorted(repr(sorted(r.items())) for r in result.rows())
    assert results[True] == results[False] and results[True]
