"""The relationship properties a hop reads from edge table rows come from the checked property
pages a client keeps in its edge page cache across statements: one client, asked the same
statements again and again while relationships are rewritten, their properties removed, deleted,
flushed into newer tables, compacted and reopened between the rounds, answers every round as a
model of the writes does, with a cache that holds every page and one small enough to evict pages
between statements (ZELKRA_EDGE_STREAM_CACHE_BUDGET_MIB). A page kept past the write that made it
stale would show as an old value."""

import random
import uuid

import pytest

from zelkra import Client

EVENT = "EdgeReader.picked_properties"
NODES = 300
# Enough relationships that each property stream of a table spans several pages.
FIRST_EDGES = 6000


def key(i):
    return str(uuid.UUID(int=i + 1))


def write(client, rng, model, count):
    """`count` relationship writes applied to the client and to `model`, {(src, dst): props}: new
    ones, rewrites of existing ones with new values or fewer properties, and deletes."""
    pairs = list(model)
    for _ in range(count):
        if pairs and rng.random() < 0.6:
            src, dst = rng.choice(pairs)
        else:
            src, dst = rng.randrange(NODES), rng.randrange(NODES)
        if (src, dst) in model and rng.random() < 0.15:
            client.tombstone_edge("R", key(src), key(dst))
            model.pop((src, dst))
            continue
        props = {}
        if rng.random() < 0.9:
            props["x"] = rng.randrange(10)
        if rng.random() < 0.6:
            props["t"] = rng.choice(["s", "\u00e9t\u00e9", 'q"', "s" * rng.randrange(40)])
        client.upsert_edge("R", key(src), key(dst), props)
        model[(src, dst)] = props
    client.commit()


def statements(rng, count):
    """Hops out of or into a range of nodes whose relationship condition and groups read the
    relationships' properties (the batched reads of a hop's relationships); with the range of
    the start's ids and the direction."""
    out = []
    for _ in range(count):
        lo = rng.randrange(NODES - 40)
        hi = lo + rng.choice([5, 40])
        arrow = rng.choice(["out", "in"])
        pattern = "(a:U)-[r:R]->(b:U)" if arrow == "out" else "(a:U)<-[r:R]-(b:U)"
        out.append((f"MATCH {pattern} WHERE a.id >= {lo} AND a.id < {hi} AND r.x <> 5 "
                    "RETURN r.x AS x, r.t AS t, count(*) AS n", lo, hi, arrow))
    return out


def expected(model, lo, hi, arrow):
    counts = {}
    for (src, dst), props in model.items():
        start = src if arrow == "out" else dst
        x = props.get("x")
        if lo <= start < hi and x is not None and x != 5:
            group = (x, props.get("t"))
            counts[group] = counts.get(group, 0) + 1
    return sorted(((x, t, n) for (x, t), n in counts.items()), key=repr)


def answers(client, steps):
    return [sorted((tuple(r.values()) for r in client.cypher(q).rows()), key=repr)
            for q, _, _, _ in steps]


@pytest.mark.parametrize("budget_mib", ["1", "256"])
def test_warm_relationship_properties_follow_every_write(tmp_path, monkeypatch, budget_mib):
    monkeypatch.setenv("ZELKRA_EDGE_STREAM_CACHE_BUDGET_MIB", budget_mib)
    uri = f"file://{tmp_path}?ns=g"
    rng = random.Random(int(budget_mib) + 3)
    client = Client(uri)
    for i in range(NODES):
        client.upsert_node("U", key(i), {"id": i})
    model = {}
    write(client, rng, model, FIRST_EDGES)
    client.flush()
    steps = statements(random.Random(int(budget_mib) * 11), 12)
    rounds = ["read", "write", "flush", "write", "flush", "compact", "write", "reopen", "write",
              "flush"]
    for stage in rounds:
        if stage == "write":
            write(client, rng, model, 1500)
        elif stage == "flush":
            client.flush()
        elif stage == "compact":
            client.compact()
        elif stage == "reopen":
            del client
            client = Client(uri)
        want = [expected(model, lo, hi, arrow) for _, lo, hi, arrow in steps]
        # The second pass is served by the pages the first one kept.
        for attempt in ("first", "again"):
            got = answers(client, steps)
            for (query, _, _, _), g, w in zip(steps, got, want):
                assert g == w, (stage, attempt, query)
    assert any(want), "no statement found a relationship"

    # The hops read their relationships' properties from the edge tables' rows.
    probe = pytest.importorskip("zelkra._conversion_probe")
    del client
    found = probe.cypher_profile_events(uri, [("cypher", q) for q, _, _, _ in steps], [EVENT])
    assert sum(events[EVENT] for _, events in found) > 0
