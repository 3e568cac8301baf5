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


LABELLED_FORMS = [
    "MATCH (:A)-[r:{t}]->(:B) RETURN {count} AS c",
    "MATCH (:A)-[r:{t}]->(:A) RETURN {count} AS c",
    "MATCH (:B)-[r:{t}]->() RETURN {count} AS c",
    "MATCH ()-[r:{t}]->(:A) RETURN {count} AS c",
    "MATCH (b:B)<-[r:{t}]-(a:A) RETURN {count} AS c",
    "MATCH (:A)-[r:{t}]->(:A:B) RETURN {count} AS c",
    "MATCH (:Z)-[r:{t}]->() RETURN {count} AS c",
]


def labelled_count_matches_rows(client, forms_over_types):
    """Every labelled count equals the number of rows of the same match, and is answered by
    the count of the type's relationships."""
    for edge_type in forms_over_types:
        for form in LABELLED_FORMS:
            for count in ("count(*)", "count(r)"):
                query = form.format(t=edge_type, count=count)
                got = client.cypher(query).rows()[0]["c"]
                rows = client.cypher(query.split(" RETURN ")[0] + " RETURN r").rows()
                assert got == len(rows), (query, got, len(rows))
    plan = client.cypher("EXPLAIN MATCH (:A)-[r:KNOWS]->(:B) RETURN count(*) AS c").rows()
    assert "EdgeTypeCount" in "\n".join(r["plan"] for r in plan)


@pytest.mark.parametrize("seed", [4, 5, 6])
def test_labelled_counts_equal_the_matched_rows(tmp_path, seed):
    """Random labels and edges (some to nodes never written) over flushed tables, then
    relabels, deletes and new edges in the memtable, then a second, overlapping table."""
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    nodes = [node(i) for i in range(80)]
    ghosts = [node(1000 + i) for i in range(5)]

    def add_nodes(ids):
        for n in ids:
            client.upsert_node(rng.choice(["A", "A", "B", "C"]), n, {"i": nodes.index(n)})
        client.commit()
        client.cypher("MATCH (n) WHERE n.i % 5 = 1 SET n:B")

    def add_edges(count):
        for _ in range(count):
            dst = rng.choice(ghosts) if rng.random() < 0.05 else rng.choice(nodes)
            client.upsert_edge(rng.choice(TYPES), rng.choice(nodes), dst, {})
        client.commit()

    def relabel_and_delete(k):
        client.cypher(f"MATCH (n:A) WHERE n.i % 7 = {k} REMOVE n:A SET n:B")
        client.cypher(f"MATCH (n:B) WHERE n.i % 11 = {k} SET n:A")
        client.cypher(f"MATCH (n) WHERE n.i % 13 = {k} DETACH DELETE n")
        # Deleted without their relationships, which stay stored with a missing end.
        for n in nodes[k::17]:
            found = client.lookup_node("", n)
            if found is not None:
                client.tombstone_node(found["labels"][0], n)
        client.commit()
        add_edges(40)

    add_nodes(nodes[:60])
    add_edges(300)
    labelled_count_matches_rows(client, TYPES)  # memtable only
    client.flush()
    labelled_count_matches_rows(client, TYPES)  # one table
    relabel_and_delete(2)
    add_nodes(nodes[60:])
    labelled_count_matches_rows(client, TYPES + ["KNOWS|LIKES"])  # memtable over a table
    client.flush()
    relabel_and_delete(3)
    labelled_count_matches_rows(client, TYPES)  # two tables and a memtable
    labelled_count_matches_rows(Client(uri), TYPES)  # reopened


@pytest.mark.parametrize("nodes, edges", [(12, True), (150, False)])
def test_counts_fail_at_the_row_cap_as_the_match_does(tmp_path, monkeypatch, nodes, edges):
    """144 relationships, or 150 scanned nodes without any, over a cap of 100."""
    client = Client(f"file://{tmp_path}?ns=g")
    ids = [node(i) for i in range(nodes)]
    for n in ids:
        client.upsert_node("P", n, {})
    for s in ids[:12] if edges else []:
        for d in ids[:12]:
            client.upsert_edge("KNOWS", s, d, {})
    client.commit()
    monkeypatch.setenv("ZELKRA_QUERY_ROW_CAP", "100")
    for pattern in ["()-[r:KNOWS]->()", "(:P)-[r:KNOWS]->(:P)", "(:P)<-[r:KNOWS]-()"]:
        errors = []
        for query in (f"MATCH {pattern} RETURN count(*) AS c",
                      f"MATCH {pattern} WITH r RETURN count(*) AS c"):
            with pytest.raises(RuntimeError) as failure:
                client.cypher(query)
            errors.append(str(failure.value))
        assert errors[0] == errors[1], pattern
        assert "row cap of 100" in errors[0]
