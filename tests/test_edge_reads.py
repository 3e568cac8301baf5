"""out_edges, in_edges and scan_edge_type after flushes: the answers of the memtable and of three
flushed pairs of edge tables together equal a model that keeps the last write of every edge."""

import json
import random
import uuid

from zelkra import Client


def node(i):
    return str(uuid.UUID(int=(i * 7919) << 64 | i))


def expected_edges(model, edge_type, key, value):
    """The live edges of the model whose `key` end is `value`, as (src, dst, properties)."""
    return [(s, d, p) for (t, s, d), p in model.items()
            if t == edge_type and p is not None and (s if key == "src" else d) == value]


def as_tuples(records):
    return [(r["src"], r["dst"], r["properties"]) for r in records]


def test_edge_reads_equal_the_model_across_flushed_tables_and_memtable(tmp_path):
    rng = random.Random(40)
    client = Client(f"file://{tmp_path}?ns=g")
    nodes = [node(i) for i in range(40)]
    model = {}

    def write_round(count):
        for _ in range(count):
            edge_type = rng.choice(["KNOWS", "LIKES"])
            src = nodes[min(len(nodes) - 1, int(rng.paretovariate(1.2)) - 1)]
            dst = rng.choice(nodes)
            key = (edge_type, src, dst)
            if key in model and rng.random() < 0.3:
                client.tombstone_edge(edge_type, src, dst)
                model[key] = None
            else:
                props = {"w": rng.randrange(100)} if rng.random() < 0.7 else {}
                if rng.random() < 0.3:
                    props["note"] = f"n{rng.randrange(10)}"
                client.upsert_edge(edge_type, src, dst, props)
                model[key] = props

    for _ in range(3):
        write_round(150)
        client.flush()
    write_round(100)
    client.commit()
    bodies = sorted((tmp_path / "g" / "manifest").glob("v*.json"))
    tables = json.loads(bodies[-1].read_text())["ssts"]
    assert len(tables) == 12, "three flushes of two edge types, forward and inverse"

    for edge_type in ["KNOWS", "LIKES", "NONE"]:
        scanned = as_tuples(client.scan_edge_type(edge_type))
        live = sorted([(s, d, p) for (t, s, d), p in model.items()
                       if t == edge_type and p is not None],
                      key=lambda e: (uuid.UUID(e[0]).bytes, uuid.UUID(e[1]).bytes))
        assert scanned == live, edge_type
        for n in nodes:
            out = as_tuples(client.out_edges(edge_type, n))
            assert out == sorted(expected_edges(model, edge_type, "src", n),
                                 key=lambda e: uuid.UUID(e[1]).bytes), (edge_type, n)
            into = as_tuples(client.in_edges(edge_type, n))
            assert into == sorted(expected_edges(model, edge_type, "dst", n),
                                  key=lambda e: uuid.UUID(e[0]).bytes), (edge_type, n)

    # A reopened client reads the same tables (and the replayed memtable).
    again = Client(f"file://{tmp_path}?ns=g")
    assert as_tuples(again.out_edges("KNOWS", nodes[0])) == as_tuples(
        client.out_edges("KNOWS", nodes[0]))
