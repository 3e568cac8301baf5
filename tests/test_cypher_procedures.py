"""Procedure calls through Client.cypher where the case files cannot reach: the schema graph of
flushed edges (sampled from the edge tables, their ends' labels looked up in the node tables),
label node identifiers that depend on the name alone, and the columns of a call without
YIELD when it returns no rows."""

import uuid

from zelkra import Client


def label_node_id(label):
    """The identifier of a label's schema node: two 64-bit FNV-1a-style hashes of the name."""
    prime, mask = 0x100000001B3, (1 << 64) - 1
    plain, shifted = 0xCBF29CE484222325, 0x84222325CBF29CE4
    for byte in label.encode():
        plain = ((plain ^ byte) * prime) & mask
        shifted = ((shifted ^ (byte << 17)) * prime) & mask
    return str(uuid.UUID(bytes=shifted.to_bytes(8, "big") + plain.to_bytes(8, "big")))


def schema_graph(client):
    row = client.cypher("CALL db.schema.visualization()").rows()
    assert len(row) == 1
    nodes = {n["properties"]["name"]: n["id"] for n in row[0]["nodes"]}
    rels = sorted((r["edge_type"], r["src"], r["dst"]) for r in row[0]["relationships"])
    return nodes, rels


def test_schema_graph_of_flushed_edges(tmp_path):
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    client.cypher("CREATE (:Person {name: 'a'})-[:WORKS_AT]->(:Company {name: 'z'})")
    client.cypher("CREATE (:Person {name: 'b'})-[:LIVES_IN]->(:City {name: 'y'})")
    client.flush()
    # Nothing of the graph is left in the memtable: the samples come from the edge tables.
    expected_nodes = {label: label_node_id(label) for label in ("City", "Company", "Person")}
    expected_rels = sorted([
        ("LIVES_IN", label_node_id("Person"), label_node_id("City")),
        ("WORKS_AT", label_node_id("Person"), label_node_id("Company")),
    ])
    assert schema_graph(client) == (expected_nodes, expected_rels)
    # Another client over the same namespace: the same identifiers, from the name alone.
    assert schema_graph(Client(uri)) == (expected_nodes, expected_rels)


def test_columns_of_a_call_without_yield():
    client = Client("memory://procedure-columns")
    for statement, columns in [
        ("CALL db.labels()", ["label"]),
        ("CALL db.relationshipTypes()", ["relationshipType"]),
        ("CALL db.propertyKeys()", ["propertyKey"]),
        ("CALL db.schema.visualization()", ["nodes", "relationships"]),
        ("CALL db.labels() YIELD label AS l", ["l"]),
    ]:
        assert client.cypher(statement).columns == columns, statement


def property_keys(client):
    return [r["propertyKey"] for r in client.cypher("CALL db.propertyKeys()").rows()]


def test_property_keys_are_the_same_after_a_flush(tmp_path):
    """Every scalar property a node holds is listed whether the node is in the memtable or in
    a table (texts, booleans, numbers, dates; declared or not; of nodes of several labels);
    relationship properties are not listed."""
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    client.cypher("CREATE INDEX FOR (n:Doc) ON (n.lang)")
    client.cypher("CREATE (:Person {name: 'a', ok: true})-[:KNOWS {since: 1}]->"
                  "(:Person:Doc {lang: 'en', n: 2, born: date('2024-01-01')})")
    before = property_keys(client)
    assert before == ["born", "lang", "n", "name", "ok"]
    client.flush()
    assert property_keys(client) == before
    assert property_keys(Client(uri)) == before
