"""A client's edge readers keep the pages they verified and decoded in its edge page cache: reads
through it give the answers of a model of the writes after flushes (newer tables over older ones),
reopens and new writes, also when the cache is small enough to evict pages between calls, and the cache's weight
stays within its budget (ZELKRA_EDGE_STREAM_CACHE_BUDGET_MIB)."""

import random
import uuid

import pytest

from zelkra import Client


def node(i):
    return str(uuid.UUID(int=random.Random(1000 + i).getrandbits(128), version=4))


def write_edges(client, rng, nodes, model, count):
    """`count` random edge writes (a few hubs take most of them, a tenth are tombstones) applied
    to the client and to `model`, {(src, dst): properties}; then a commit."""
    for _ in range(count):
        src = nodes[min(len(nodes) - 1, int(rng.paretovariate(0.8)) - 1)]
        dst = rng.choice(nodes)
        if rng.random() < 0.1:
            client.tombstone_edge("KNOWS", src, dst)
            model.pop((src, dst), None)
            continue
        props = {"since": rng.randrange(10**6)} if rng.random() < 0.9 else {}
        if rng.random() < 0.2:
            props["note"] = "n" * rng.randrange(60)
        client.upsert_edge("KNOWS", src, dst, props)
        model[(src, dst)] = props
    client.commit()


def expected_edges(nodes, model):
    """Each node's out and in edges in the model, in the order the reads give them."""
    out = {n: [] for n in nodes}
    into = {n: [] for n in nodes}
    for (src, dst), props in model.items():
        out[src].append((src, dst, props))
        into[dst].append((src, dst, props))
    return {n: (sorted(out[n]), sorted(into[n])) for n in nodes}


def check_against_model(client, expected, stage):
    for n, (want_out, want_in) in expected.items():
        got_out = [(e["src"], e["dst"], e["properties"]) for e in client.out_edges("KNOWS", n)]
        got_in = [(e["src"], e["dst"], e["properties"]) for e in client.in_edges("KNOWS", n)]
        assert got_out == want_out, (stage, n)
        assert got_in == want_in, (stage, n)


@pytest.mark.parametrize("budget_mib", ["1", "256"])
def test_cached_edge_reads_follow_flushes_reopens_and_writes(
        tmp_path, monkeypatch, budget_mib):
    monkeypatch.setenv("ZELKRA_EDGE_STREAM_CACHE_BUDGET_MIB", budget_mib)
    uri = f"file://{tmp_path}?ns=g"
    rng = random.Random(int(budget_mib))
    nodes = [node(i) for i in range(2000)]
    model = {}
    client = Client(uri)
    write_edges(client, rng, nodes, model, 30000)
    check_against_model(client, expected_edges(nodes, model), "memtable")
    steps = ["flush", "reopen", "write", "flush", "read", "write", "flush", "reopen", "write"]
    for step in steps:
        if step == "flush":
            client.flush()
        elif step == "reopen":
            del client
            client = Client(uri)
        elif step == "write":
            write_edges(client, rng, nodes, model, 6000)
        # Each step is read twice: the second pass is served by the pages the first one kept.
        expected = expected_edges(nodes, model)
        check_against_model(client, expected, step)
        check_against_model(client, expected, step + " again")


@pytest.fixture
def probe():
    return pytest.importorskip("zelkra._conversion_probe")


def test_the_edge_page_cache_stays_within_its_budget(tmp_path, monkeypatch, probe):
    uri = f"file://{tmp_path}?ns=g"
    rng = random.Random(5)
    nodes = [node(i) for i in range(3000)]
    model = {}
    client = Client(uri)
    write_edges(client, rng, nodes, model, 80000)
    client.flush()
    expected = [len(client.out_edges("KNOWS", n)) for n in nodes]
    del client

    monkeypatch.setenv("ZELKRA_EDGE_STREAM_CACHE_BUDGET_MIB", "1")
    capacity, calls = probe.edge_page_cache_by_call(uri, "KNOWS", nodes + nodes)
    assert capacity == 1 << 20
    assert [count for count, _, _ in calls] == expected + expected
    usages = [usage for _, usage, _ in calls]
    assert max(usages) <= capacity
    # The table is several times the budget: the cache filled up and kept evicting.
    assert max(usages) > capacity // 2
    assert min(entries for _, _, entries in calls[len(nodes):]) > 0

    monkeypatch.setenv("ZELKRA_EDGE_STREAM_CACHE_BUDGET_MIB", "0")
    capacity, calls = probe.edge_page_cache_by_call(uri, "KNOWS", nodes)
    assert capacity == 0
    assert [count for count, _, _ in calls] == expected
