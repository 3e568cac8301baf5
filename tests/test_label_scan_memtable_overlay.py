"""A label scan reads from the memtable only the entries of nodes that some memtable entry gave
the label (the memtable index keeps them per label), and settles every other memtable entry
against the table rows by key. On random histories of writes (nodes of two labels and of both,
relabels, deletes, rewrites; flushes, reopens and compactions between them) every road of a
label scan answers what a model of the writes gives: the column road, the row scan (whole, with
a pushed predicate, bounded by LIMIT), the property lookup, and the Client's scan_label and
scan_label_arrow. Cypher writes check the staged overlay of a statement."""

import random
import uuid

import pytest

from zelkra import Client

LABELS = (["A"], ["B"], ["A", "B"], ["C"])


def node_key(i):
    return str(uuid.UUID(int=(i * 0x9E3779B97F4A7C15) % (1 << 128)))  # ids spread over the key space


class Model:
    def __init__(self):
        self.nodes = {}  # id -> (labels, x)

    def of(self, label):
        return {i: x for i, (labels, x) in self.nodes.items() if label in labels}


def write(client, model, rng, i):
    action = rng.random()
    if action < 0.2 and i in model.nodes:
        client.tombstone_node("A", node_key(i))
        del model.nodes[i]
        return
    labels = rng.choice(LABELS)
    x = rng.randrange(10)
    props = {"k": i, "x": x}
    if len(labels) == 1 and rng.random() < 0.5:
        client.upsert_node(labels[0], node_key(i), props)
    else:
        client.upsert_node_with_labels(labels, node_key(i), props)
    model.nodes[i] = (set(labels), x)


def answers(client):
    """Every road's answer for labels A and B, as comparable values."""
    out = {}
    for label in ("A", "B"):
        rows = client.cypher(f"MATCH (n:{label}) RETURN n.k AS id, n.x AS x").rows()
        out[label, "rows"] = sorted((r["id"], r["x"]) for r in rows)
        out[label, "count"] = client.cypher(
            f"MATCH (n:{label}) RETURN count(n) AS c, sum(n.x) AS s").rows()
        rows = client.cypher(f"MATCH (n:{label}) WHERE n.x >= 5 RETURN n.k AS id").rows()
        out[label, "filtered"] = sorted(r["id"] for r in rows)
        rows = client.cypher(f"MATCH (n:{label} {{x: 3}}) RETURN n.k AS id").rows()
        out[label, "lookup"] = sorted(r["id"] for r in rows)
        out[label, "scan_label"] = sorted(
            (n["properties"]["k"], n["properties"]["x"]) for n in client.scan_label(label))
        table = client.scan_label_arrow(label)
        out[label, "arrow"] = sorted(zip(table.column("k").to_pylist(),
                                         table.column("x").to_pylist())) if table.num_rows else []
        limited = client.cypher(f"MATCH (n:{label}) RETURN n.k AS id LIMIT 3").rows()
        out[label, "limited"] = [r["id"] for r in limited]
    return out


def expected(model):
    out = {}
    for label in ("A", "B"):
        nodes = model.of(label)
        out[label, "rows"] = sorted(nodes.items())
        out[label, "count"] = [{"c": len(nodes), "s": sum(nodes.values()) if nodes else None}]
        out[label, "filtered"] = sorted(i for i, x in nodes.items() if x >= 5)
        out[label, "lookup"] = sorted(i for i, x in nodes.items() if x == 3)
        out[label, "scan_label"] = sorted(nodes.items())
        out[label, "arrow"] = sorted(nodes.items())
    return out


def check(client, model, step):
    got = answers(client)
    want = expected(model)
    for key, value in want.items():
        assert got[key] == value, (step, key)
    for label in ("A", "B"):
        limited = got[label, "limited"]
        nodes = model.of(label)
        assert len(limited) == min(3, len(nodes)) and set(limited) <= set(nodes), (step, label)


@pytest.mark.parametrize("seed", range(6))
def test_label_scans_answer_as_the_writes_give(tmp_path, seed):
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    model = Model()
    ids = range(120)
    for step in range(8):
        for _ in range(rng.randrange(20, 90)):
            write(client, model, rng, rng.choice(ids))
        client.commit()
        check(client, model, step)
        after = rng.random()
        if after < 0.35:
            client.flush()
        elif after < 0.5:
            del client
            client = Client(uri)  # the memtable recovered from the log
        elif after < 0.6:
            client.flush()
            client.compact()
        check(client, model, f"{step} settled")


def test_statement_reads_its_own_staged_writes(tmp_path):
    """A write statement's MATCH after its writes reads the staged overlay over the memtable and
    the tables: relabels and deletes of flushed and unflushed nodes, and new nodes."""
    client = Client(f"file://{tmp_path}?ns=g")
    for i in range(6):
        client.upsert_node("A", node_key(i), {"id": i, "x": i})
    client.commit()
    client.flush()
    for i in range(6, 10):
        client.upsert_node("A", node_key(i), {"id": i, "x": i})
    client.upsert_node("B", node_key(10), {"id": 10, "x": 10})
    client.commit()
    cases = [
        ("MATCH (n:A {id: 1}) REMOVE n:A SET n:B", [0, 2, 3, 4, 5, 6, 7, 8, 9]),
        ("MATCH (n:A {id: 7}) DETACH DELETE n", [0, 2, 3, 4, 5, 6, 8, 9]),
        ("MATCH (n:B {id: 10}) SET n:A", [0, 2, 3, 4, 5, 6, 8, 9, 10]),
        ("CREATE (:A {id: 11, x: 11})", [0, 2, 3, 4, 5, 6, 8, 9, 10, 11]),
        ("MATCH (n:A {id: 2}) DETACH DELETE n", [0, 3, 4, 5, 6, 8, 9, 10, 11]),
    ]
    for statement, want in cases:
        rows = client.cypher(
            statement + " WITH count(*) AS done MATCH (m:A) RETURN m.id AS id, m.x AS x").rows()
        assert sorted(r["id"] for r in rows) == want, statement
        assert all(r["x"] == r["id"] for r in rows), statement
        committed = client.cypher("MATCH (m:A) RETURN m.id AS id").rows()
        assert sorted(r["id"] for r in committed) == want, statement
