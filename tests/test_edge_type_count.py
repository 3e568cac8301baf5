"""count(r) over one edge type: the relationships of the type whose two ends are stored nodes,
read from the type's adjacency; the answer always equals a model that keeps the last write of
every edge and the rows of the plain match."""

import random
import uuid

import pytest

from zelkra import Client

TYPES = ["KNOWS", "LIKES"]
COUNT_FORMS = [
    "MATCH ()-[r:{t}]->() RETURN count(r) AS c",
    "MATCH ()-[r:{t}]->() RETURN count(*) AS c",
    "MATCH ()-[r:{t}]->() RETURN count(DISTINCT r) AS c",
    "MATCH (a)<-[r:{t}]-(b) RETURN count(r) AS c",
]


def node(i):
    return str(uuid.UUID(int=(i * 7919) << 64 | i))


def object_misses(client):
    hits, misses, inserts, _ = client.cache_stats()
    return hits + misses + inserts


def counted(client, edge_type, form=COUNT_FORMS[0]):
    return client.cypher(form.format(t=edge_type)).rows()[0]["c"]


def check_counts(client, model):
    for edge_type in TYPES + ["NONE"]:
        live = sum(1 for (t, _, _), p in model.items() if t == edge_type and p is not None)
        for form in COUNT_FORMS:
            assert counted(client, edge_type, form) == live, (edge_type, form)
        plain = client.cypher(f"MATCH ()-[r:{edge_type}]->() RETURN r").rows()
        assert len(plain) == live, edge_type


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_edge_counts_equal_the_model_over_flushed_tables_and_memtable(tmp_path, seed):
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    nodes = [node(i) for i in range(30)]
    for n in nodes:
        client.upsert_node("P", n, {})
    client.commit()
    client.flush()
    model = {}

    def write_round(client, count):
        for _ in range(count):
            edge_type = rng.choice(TYPES)
            key = (edge_type, rng.choice(nodes), rng.choice(nodes))
            roll = rng.random()
            if roll < 0.25:
                # Deletes of live, deleted and never-written edges alike.
                client.tombstone_edge(*key)
                model[key] = None
            else:
                props = {"w": rng.randrange(100)}
                client.upsert_edge(*key, props)
                model[key] = props
        client.commit()

    # One table per type, alone and under a memtable (statistics), then two and three (decoded).
    for step in ["flush", "memtable", "flush", "memtable", "flush", "memtable"]:
        write_round(client, rng.randrange(20, 200))
        if step == "flush":
            client.flush()
        check_counts(client, model)
        # A reopened client reads the same tables and the replayed memtable, and writes on.
        client = Client(uri)
        check_counts(client, model)


def test_counts_over_one_and_two_tables_of_the_type(tmp_path):
    uri = f"file://{tmp_path}?ns=g"
    writer = Client(uri)
    nodes = [node(i) for i in range(20)]
    for n in nodes:
        writer.upsert_node("P", n, {})
    for i, src in enumerate(nodes):
        for dst in nodes[i:]:
            writer.upsert_edge("KNOWS", src, dst, {})
    writer.commit()
    writer.tombstone_edge("KNOWS", nodes[0], nodes[0])
    writer.commit()
    writer.flush()
    live = 20 * 21 // 2 - 1

    reader = Client(uri, cache_bytes=1 << 26)
    assert counted(reader, "KNOWS") == live
    assert len(reader.cypher("MATCH ()-[r:KNOWS]->() RETURN r").rows()) == live
    assert object_misses(reader) > 0

    # Memtable edges over the table (a re-create, a delete, a new edge, an update).
    writer = Client(uri)
    writer.upsert_edge("KNOWS", nodes[0], nodes[0], {"again": True})
    writer.tombstone_edge("KNOWS", nodes[1], nodes[2])
    writer.tombstone_edge("KNOWS", nodes[2], nodes[1])
    writer.upsert_edge("KNOWS", nodes[3], nodes[2], {})
    writer.upsert_edge("KNOWS", nodes[4], nodes[5], {"w": 1})
    writer.commit()
    probed = Client(uri, cache_bytes=1 << 26)
    assert counted(probed, "KNOWS") == live + 1 - 1 + 1

    # A second table of the type.
    writer = probed
    writer.flush()
    decoded = Client(uri, cache_bytes=1 << 26)
    assert counted(decoded, "KNOWS") == live + 1
    assert object_misses(decoded) > 0
