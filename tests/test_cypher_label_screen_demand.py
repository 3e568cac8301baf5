"""Far-node label screens that are each too few to read a label's members whole: their sum over
the batches of a query and over the statements after it reads the members once and keeps them.
Answers equal the plain screens (ZELKRA_LABEL_MEMBERS=0) over flushed tables alone and under a
memtable of relabels, deletes, tombstones and new nodes."""

import random

import pytest

from zelkra import Client

from test_cypher_columnar_differential import build_runs, rows_or_error

DEMAND_EVENTS = ["Snapshot::label_members.demand", "Snapshot::label_members.read",
                 "Snapshot::label_members.kept"]
FAR_ENDS = [
    "-[:LIKES]->(b:Post) RETURN count(*) AS n",
    "<-[r:FOLLOWS]-(b:User) RETURN b.i AS i, r.k AS k ORDER BY i, k",
    "-[]-(b:User:Post) RETURN count(DISTINCT b) AS n",
    "-[]->()-[:LIKES]->(b:Post) RETURN b.k AS k, count(*) AS n ORDER BY k",
]


def demand_queries(seed, count):
    """Queries from one start node each (a handful of far nodes to screen per statement)."""
    rng = random.Random(seed)
    return [f"MATCH (a {{i: {rng.randint(1, 4510)}}}){rng.choice(FAR_ENDS)}" for _ in range(count)]


@pytest.mark.parametrize("state", ["runs", "runs+memtable"])
def test_small_far_label_screens_sum_to_kept_members(tmp_path, monkeypatch, state):
    probe = pytest.importorskip("zelkra._conversion_probe")
    client, uri = build_runs(tmp_path, 29, state, per_run=1500, edges=2500)
    queries = demand_queries(len(state), 60)
    monkeypatch.setenv("ZELKRA_LABEL_MEMBERS", "0")
    want = [rows_or_error(client, query) for query in queries]
    monkeypatch.delenv("ZELKRA_LABEL_MEMBERS")
    got = [rows_or_error(client, query) for query in queries]
    differing = [f"{q}: {g} want {w}" for q, g, w in zip(queries, got, want) if g != w]
    assert not differing, "\n".join(differing)
    del client
    steps = [("cypher", query) for query in queries]
    found = [events for _, events in probe.cypher_profile_events(uri, steps, DEMAND_EVENTS)]
    demand, read, kept = ([events[name] for events in found] for name in DEMAND_EVENTS)
    # Most statements screen too few far nodes to read the members alone: their sum reads them.
    assert sum(demand) > 0 and sum(read) >= sum(demand) and sum(kept) > 0, (demand, read, kept)
    assert sum(kept[len(kept) // 2:]) > 0, kept
    monkeypatch.setenv("ZELKRA_LABEL_MEMBERS", "0")
    found = [events for _, events in probe.cypher_profile_events(uri, steps, DEMAND_EVENTS)]
    assert all(n == 0 for events in found for n in events.values()), found
