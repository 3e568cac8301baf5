"""Cypher label scans over flushed node tables and the memtable above them: a scan that names
the properties it reads takes them from the tables' node property pages, a scan of whole nodes
reads the tables' rows, and a LIMIT over a label decodes a bounded number of table rows. Every
answer equals a model that keeps the last write of every node, on random writes (updates,
deletes, label changes) across several flushes."""

import random
import uuid

import pytest

from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

PAGE_BATCH = "NodeTableScan.page_batch"
ROW_BATCH = "NodeTableScan.row_batch"
EVENTS = [PAGE_BATCH, ROW_BATCH]
LABELS = ["A", "B", "C"]

PROJECTED = "MATCH (n:{l}) RETURN n.k AS k, n.p1 AS p1, n.p4 AS p4"
WHOLE = "MATCH (n:{l}) RETURN n.k AS k, labels(n) AS labels, properties(n) AS props"
RANGE = "MATCH (n:{l}) WHERE n.p1 >= 3 AND n.p1 < 7 RETURN count(*) AS c"
LIMITED = "MATCH (n:{l}) RETURN n.k AS k, n.p2 AS p2 LIMIT 7"
EVERY = "MATCH (n) RETURN n.k AS k, n.p0 AS p0"


def node_id(k):
    return str(uuid.UUID(int=(k * 2654435761) % (1 << 128) or 1))


def random_props(rng, k):
    props = {"k": k}
    for p in range(6):
        roll = rng.random()
        if roll < 0.6:
            props[f"p{p}"] = rng.randrange(10)
        elif roll < 0.75:
            props[f"p{p}"] = rng.choice(["x", "", f"s{k}"])
        elif roll < 0.85:
            props[f"p{p}"] = rng.randrange(10) / 2
    return props


def live(model, label=None):
    return {k: (labels, props) for k, (labels, props) in model.items()
            if labels is not None and (label is None or label in labels)}


def sorted_rows(rows):
    return sorted(rows, key=repr)


def check(client, model):
    every = live(model)
    got = sorted_rows(client.cypher(EVERY).rows())
    assert got == sorted_rows([{"k": k, "p0": p.get("p0")} for k, (_, p) in every.items()])
    for label in LABELS + ["Nobody"]:
        nodes = live(model, label)
        got = sorted_rows(client.cypher(PROJECTED.format(l=label)).rows())
        want = [{"k": k, "p1": p.get("p1"), "p4": p.get("p4")} for k, (_, p) in nodes.items()]
        assert got == sorted_rows(want), label
        got = sorted_rows(client.cypher(WHOLE.format(l=label)).rows())
        want = [{"k": k, "labels": sorted(ls), "props": p} for k, (ls, p) in nodes.items()]
        assert [dict(r, labels=sorted(r["labels"])) for r in got] == sorted_rows(want), label
        in_range = sum(1 for _, p in nodes.values()
                       if type(p.get("p1")) in (int, float) and 3 <= p["p1"] < 7)
        assert client.cypher(RANGE.format(l=label)).rows() == [{"c": in_range}], label
        limited = client.cypher(LIMITED.format(l=label)).rows()
        assert len(limited) == min(7, len(nodes)), label
        assert len({r["k"] for r in limited}) == len(limited)
        for row in limited:
            assert row["k"] in nodes and row["p2"] == nodes[row["k"]][1].get("p2"), (label, row)


@pytest.mark.parametrize("seed", [5, 6])
def test_label_scans_equal_the_last_writes_across_flushes(tmp_path, seed):
    rng = random.Random(seed)
    client = Client(f"file://{tmp_path}?ns=roads")
    model = {}  # k -> (labels or None once deleted, properties)
    for round_ in range(5):
        for k in rng.sample(range(900), 300):
            roll = rng.random()
            if roll < 0.1 and k in model:
                client.tombstone_node("A", node_id(k))
                model[k] = (None, {})
                continue
            props = random_props(rng, k)
            if roll < 0.45:
                labels = rng.sample(LABELS, rng.randint(1, 2))  # a label change for a known k
                client.upsert_node_with_labels(labels, node_id(k), props)
                model[k] = (set(labels), props)
            else:
                client.upsert_node("A", node_id(k), props)
                model[k] = ({"A"}, props)
        client.commit()
        if round_ != 3:
            client.flush()  # round 3 stays in the memtable above the tables until round 4's flush
        check(client, model)


def events_of(uri, steps):
    return probe.cypher_profile_events(uri, steps, EVENTS)


def write_steps(first, count, rng):
    rows = [{"k": k, **{f"p{p}": rng.randrange(100) for p in range(20)}}
            for k in range(first, first + count)]
    fields = ", ".join(f"{c}: r.{c}" for c in rows[0])
    return [("cypher", f"UNWIND $rows AS r CREATE (:P {{{fields}}})", {"rows": rows})]


# The smallest sort memory makes the flush spill the property cells into a couple of hundred
# runs, merged before the pages are cut.
@pytest.mark.parametrize("sort_memory", [None, "65536"])
def test_named_properties_come_from_the_property_pages(tmp_path, monkeypatch, sort_memory):
    if sort_memory is not None:
        monkeypatch.setenv("ZELKRA_NODE_PROPERTY_SORT_MEMORY_BYTES", sort_memory)
    rng = random.Random(71)
    steps = write_steps(0, 5000, rng) + [("flush",)]
    reads = [
        "MATCH (p:P) RETURN sum(p.p3) AS a, sum(p.p17) AS b, count(*) AS c",
        "MATCH (p:P) WHERE p.p3 >= 30 AND p.p3 < 60 RETURN count(*) AS c",
        "MATCH (p:P) RETURN sum(p.p3) AS a, sum(size(keys(p))) AS b, count(*) AS c",
    ]
    out = events_of(f"file://{tmp_path}?ns=pages", steps + [("cypher", q) for q in reads])
    (projected, projected_events), (ranged, ranged_events), (whole, whole_events) = [
        (result.rows(), events) for result, events in out[-3:]]
    rows = steps[0][2]["rows"]
    assert projected == [{"a": sum(r["p3"] for r in rows), "b": sum(r["p17"] for r in rows),
                          "c": 5000}]
    assert ranged == [{"c": sum(1 for r in rows if 30 <= r["p3"] < 60)}]
    assert whole == [{"a": projected[0]["a"], "b": 21 * 5000, "c": 5000}]
    # Named properties: every batch of the table from the pages, no row decoded whole.
    assert projected_events[PAGE_BATCH] >= 5 and projected_events[ROW_BATCH] == 0
    assert ranged_events[PAGE_BATCH] >= 5 and ranged_events[ROW_BATCH] == 0
    # keys(p) needs every property: the table's rows.
    assert whole_events[PAGE_BATCH] == 0 and whole_events[ROW_BATCH] >= 5


def test_a_limit_over_tables_and_memtable_rows_decodes_a_bounded_number_of_rows(tmp_path):
    rng = random.Random(72)
    steps = []
    for flush in range(3):
        steps += write_steps(flush * 4000, 4000, rng) + [("flush",)]
    steps += write_steps(12000, 50, rng)  # rows of the label in the memtable
    steps += [("cypher", "MATCH (p:P) WHERE p.k < 10 SET p.p0 = -1")]  # newer versions too
    reads = [
        ("cypher", "MATCH (p:P) RETURN p.k AS k, p.p0 AS p0 LIMIT 5"),
        ("cypher", "MATCH (p:P) RETURN p LIMIT 3"),
        ("cypher", "MATCH (p:P) RETURN count(p.p0) AS c"),
    ]
    out = events_of(f"file://{tmp_path}?ns=limit", steps + reads)
    (limited, limited_events), (whole, whole_events), (full, full_events) = out[-3:]
    assert full.rows() == [{"c": 12050}]
    rows = limited.rows()
    assert len(rows) == 5 and len(whole.rows()) == 3
    for row in rows:
        assert row["p0"] == -1 if row["k"] < 10 else row["p0"] >= 0
    decoded = limited_events[ROW_BATCH] + limited_events[PAGE_BATCH]
    everything = full_events[ROW_BATCH] + full_events[PAGE_BATCH]
    # One batch of each of the three tables reaches the merge, against every batch of them all.
    assert everything >= 12
    assert decoded <= 3 and whole_events[ROW_BATCH] + whole_events[PAGE_BATCH] <= 3
