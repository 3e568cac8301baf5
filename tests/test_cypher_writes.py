"""Cypher writes seen through the Python API: what CREATE commits, a failing row commits
nothing, and the unique gate of the API's own node upserts."""

import itertools
import uuid

import pytest

from zelkra import Client

_names = itertools.count()


def fresh_client():
    return Client(f"memory://cypherwrites{next(_names)}")


def test_create_returns_the_created_nodes_and_commits_them():
    client = fresh_client()
    (row,) = client.cypher("CREATE (a:P {name:'x'})-[:K]->(b:P) RETURN a, b").rows()
    a, b = row["a"], row["b"]
    assert (a["labels"], a["properties"], b["labels"], b["properties"]) == (
        ["P"], {"name": "x"}, ["P"], {})
    assert client.lookup_node("P", a["id"])["properties"] == {"name": "x"}
    assert client.lookup_node("P", b["id"]) is not None
    (edge,) = client.out_edges("K", a["id"])
    assert (edge["src"], edge["dst"], edge["properties"]) == (a["id"], b["id"], {})


def test_an_error_at_any_row_commits_nothing():
    client = fresh_client()
    client.upsert_node("Q", str(uuid.uuid4()), {"v": 1})
    with pytest.raises(RuntimeError) as info:
        client.cypher("UNWIND [1, 2, 3, 4] AS i CREATE (:U {v: 10 / (3 - i)})")
    assert str(info.value).startswith(
        "Cypher execution error: EvalError: integer division by zero")
    assert client.cypher("MATCH (n) RETURN count(n) AS c").rows() == [{"c": 0}]
    assert client.commit() is None


def test_create_with_an_explicit_id_and_its_conflict():
    client = fresh_client()
    node = str(uuid.uuid4())
    client.cypher("CREATE (:P {_id: $id, name: 'a'})", {"id": node})
    assert client.lookup_node("P", node)["properties"] == {"name": "a"}
    with pytest.raises(RuntimeError, match=f"CREATE with _id {node} conflicts with an existing node"):
        client.cypher("CREATE (:P {_id: $id})", {"id": node})


def test_unique_violation_through_upsert_node_is_a_value_error():
    client = fresh_client()
    client.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE")
    first = str(uuid.uuid4())
    client.upsert_node("Person", first, {"email": "a@x"})
    client.commit()
    with pytest.raises(ValueError) as info:
        client.upsert_node("Person", str(uuid.uuid4()), {"email": "a@x"})
    assert str(info.value) == 'Person.email = Str("a@x") already exists (unique constraint)'
    # The node's own value never counts against it; Null is never a key.
    client.upsert_node("Person", first, {"email": "a@x", "v": 2})
    client.upsert_node("Person", str(uuid.uuid4()), {"email": None})
    client.upsert_node("Person", str(uuid.uuid4()), {"email": None})
    client.commit()
    # A Cypher CREATE and the API see the same keys.
    with pytest.raises(RuntimeError) as info:
        client.cypher("CREATE (:Person {email: 'a@x'})")
    assert str(info.value) == ('Cypher execution error: constraint violation: '
                               'Person.email = Str("a@x") already exists (unique constraint)')
    client.cypher("CREATE (:Person {email: 'b@x'})")
    with pytest.raises(ValueError, match="already exists"):
        client.upsert_node("Person", str(uuid.uuid4()), {"email": "b@x"})


def test_unique_values_without_an_index_key_are_compared_by_structure():
    client = fresh_client()
    client.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE")
    client.cypher("CREATE (:Person {email: [1, 'a']}), (:Person {email: [1.0, 'a']})")
    with pytest.raises(RuntimeError) as info:
        client.cypher("CREATE (:Person {email: [1, 'a']})")
    assert str(info.value) == (
        'Cypher execution error: constraint violation: '
        'Person.email = List([I64(1), Str("a")]) already exists (unique constraint)')
    assert client.cypher("MATCH (p:Person) RETURN count(p) AS c").rows() == [{"c": 2}]


@pytest.mark.parametrize("flushed", [False, True])
def test_set_after_a_projecting_match_keeps_every_other_property(flushed):
    client = fresh_client()
    (row,) = client.cypher(
        "CREATE (n:P {name: 'a', age: 30, tags: ['x', 'y'], m: {k: 1}}) RETURN n").rows()
    node = row["n"]["id"]
    if flushed:
        client.flush()
    client.cypher("MATCH (n:P) WHERE n.name = 'a' WITH n.name AS name, n SET n.age = 31")
    client.cypher("MATCH (n:P) SET n:Q")
    assert client.lookup_node("P", node)["properties"] == {
        "name": "a", "age": 31, "tags": ["x", "y"], "m": {"k": 1}}
    assert client.cypher("MATCH (n:Q) RETURN n.name AS name").rows() == [{"name": "a"}]
