"""Values a vector index cannot take, refused when they are staged: every write route (the
upserts, merge_nodes, Cypher CREATE, SET and MERGE, both loaders) refuses a node of the index's
label whose indexed property is not a numeric vector of the index's dimension, naming the index,
its dimension and the kind of value it takes. What was committed before reads back, the searches
keep answering before and after a flush, and the client takes the next write. A vector index
declared over such a value already stored or staged is refused naming the node; a missing or
null property is no fault (the node is not in the index)."""

import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from zelkra import Client

INDEX = "CREATE VECTOR INDEX v ON :Doc(e) METRIC cosine DIMENSION 3"
GOOD = {uuid.UUID(int=i + 1).hex: [1.0, 0.1 * i, 0.5] for i in range(5)}
BAD_ID = str(uuid.UUID(int=99))


def refusal(what):
    return (f"Doc.e must be a numeric vector of dimension 3 for vector index `v`, got {what} "
            "(dimension constraint)")


# Each bad value as Python passes it, as a Parquet column holding it, as YAML front matter, and
# what the refusal says it is.
BAD_VALUES = [
    ("wrong dimension", [1.0, 2.0], pa.array([[1.0, 2.0]], pa.list_(pa.float32(), 2)),
     "[1.0, 2.0]", "a vector of dimension 2"),
    ("string", "x", pa.array(["x"]), "x", "a string"),
    ("bool", True, pa.array([True]), "true", "a boolean"),
    ("list with a non-number", [1.0, "a", 3.0], pa.array([["1", "a", "3"]], pa.list_(pa.string(), 3)),
     "[1.0, a, 3.0]", "a list holding a string"),
]


def parquet_load(client, tmp_path, case):
    _, _, column, _, _ = case
    path = tmp_path / "bad.parquet"
    pq.write_table(pa.table({"node_id": pa.array([uuid.UUID(BAD_ID).bytes], pa.binary(16)),
                             "e": column}), path)
    client.load_parquet_nodes("Doc", str(path))


def vault_load(client, tmp_path, case):
    _, _, _, front_matter, _ = case
    folder = tmp_path / "vault"
    folder.mkdir()
    (folder / "bad.md").write_text(f"---\ne: {front_matter}\n---\ntext\n")
    client.load_vault(str(folder), label="Doc")


FIRST = next(iter(GOOD))
ROUTES = {
    "upsert_node": lambda c, _, case: c.upsert_node("Doc", BAD_ID, {"e": case[1]}),
    "upsert_node_with_labels":
        lambda c, _, case: c.upsert_node_with_labels(["Other", "Doc"], BAD_ID, {"e": case[1]}),
    "merge_nodes": lambda c, _, case: c.merge_nodes("Doc", [{"id": BAD_ID, "e": case[1]}]),
    "CREATE": lambda c, _, case: c.cypher("CREATE (:Doc {e: $e})", {"e": case[1]}),
    "SET": lambda c, _, case: c.cypher("MATCH (d:Doc {k: $k}) SET d.e = $e",
                                       {"k": FIRST, "e": case[1]}),
    "SET +=": lambda c, _, case: c.cypher("MATCH (d:Doc {k: $k}) SET d += {e: $e}",
                                          {"k": FIRST, "e": case[1]}),
    "MERGE": lambda c, _, case: c.cypher("MERGE (d:Doc {k: 'new', e: $e})", {"e": case[1]}),
    "batched MERGE": lambda c, _, case: c.cypher(
        "UNWIND $rows AS r MERGE (d:Doc {k: r.k}) SET d.e = r.e",
        {"rows": [{"k": "new", "e": [0.0, 0.0, 1.0]}, {"k": FIRST, "e": case[1]}]}),
    "load_parquet_nodes": parquet_load,
    "load_vault": vault_load,
}


# The write methods take only lists of numbers, and the Parquet loader only lists of numbers in
# its (fixed-size, 32-bit float) list columns: their conversions refuse a list holding anything else before it is staged.
CONVERSION_REFUSALS = {
    **{(route, "list with a non-number"): "unsupported Python value: list"
       for route in ("upsert_node", "upsert_node_with_labels", "merge_nodes")},
    ("load_parquet_nodes", "list with a non-number"):
        "column 'e' FixedSizeList element must be Float32, got string",
}


def committed_docs(client):
    """The good documents: three flushed into tables, two left in the memtable."""
    client.cypher(INDEX)
    for i, (key, e) in enumerate(GOOD.items()):
        client.cypher("CREATE (:Doc {k: $k, e: $e})", {"k": key, "e": e})
        if i == 2:
            client.flush()


def docs_read_back(client):
    rows = client.cypher("MATCH (d:Doc) RETURN d.k AS k, d.e AS e").rows()
    return {r["k"]: [round(x, 6) for x in r["e"]] for r in rows}


def searched(client, query=(1.0, 0.0, 0.5)):
    """The keys both vector procedures answer with, in their order (each must answer)."""
    found = []
    for text in ("CALL search.vector({label: 'Doc', property: 'e', query: $q, k: 10}) "
                 "YIELD node RETURN node.k AS k",
                 "CALL db.index.vector.queryNodes('v', 10, $q) YIELD node RETURN node.k AS k"):
        found.append([r["k"] for r in client.cypher(text, {"q": list(query)}).rows()])
    assert found[0] == found[1]
    return found[0]


@pytest.mark.parametrize("case", BAD_VALUES, ids=[c[0] for c in BAD_VALUES])
@pytest.mark.parametrize("route", list(ROUTES))
def test_every_route_refuses_a_value_the_index_cannot_take(tmp_path, route, case):
    client = Client(f"memory://vector-values-{uuid.uuid4().hex}")
    committed_docs(client)
    want = {k: [round(x, 6) for x in e] for k, e in GOOD.items()}
    assert docs_read_back(client) == want
    before = searched(client)
    assert sorted(before) == sorted(GOOD)

    with pytest.raises((ValueError, RuntimeError)) as info:
        ROUTES[route](client, tmp_path, case)
    if (route, case[0]) in CONVERSION_REFUSALS:
        assert CONVERSION_REFUSALS[route, case[0]] in str(info.value)
    else:
        assert refusal(case[4]) in str(info.value)

    client.commit()
    assert docs_read_back(client) == want
    assert client.lookup_node("Doc", BAD_ID) is None
    assert searched(client) == before
    # The client takes the next write, and a flush of it leaves the searches answering.
    client.cypher("CREATE (:Doc {k: 'after', e: [0.0, 0.0, 1.0]})")
    assert searched(client, (0.0, 0.0, 1.0))[0] == "after"
    client.flush()
    assert docs_read_back(client) == {**want, "after": [0.0, 0.0, 1.0]}
    assert searched(client, (0.0, 0.0, 1.0))[0] == "after"


def test_values_the_index_takes_or_leaves_out_are_accepted(tmp_path):
    client = Client(f"memory://vector-values-{uuid.uuid4().hex}")
    client.cypher(INDEX)
    ids = [str(uuid.UUID(int=i + 1)) for i in range(6)]
    client.upsert_node("Doc", ids[0], {"e": [1, 0, 0]})  # integers are numbers too
    client.upsert_node("Doc", ids[1], {"k": "no vector"})
    client.upsert_node("Doc", ids[2], {"e": None})
    client.upsert_node("Other", ids[3], {"e": "not indexed under this label"})
    client.merge_nodes("Doc", [{"id": ids[4], "e": [0.0, 1.0, 0.0]}])
    client.cypher("CREATE (:Doc {e: [0.0, 0.0, 1.0]})")
    client.commit()
    for flushed in (False, True):
        rows = client.cypher("CALL search.vector({label: 'Doc', property: 'e', "
                             "query: [1.0, 0.0, 0.0], k: 10}) YIELD node, score "
                             "RETURN node.e AS e, score").rows()
        assert [(list(r["e"]), round(r["score"], 6)) for r in rows] == [
            ([1, 0, 0], 1.0), ([0.0, 1.0, 0.0], 0.0), ([0.0, 0.0, 1.0], 0.0)]
        client.flush()


@pytest.mark.parametrize("staged", [False, True], ids=["committed", "staged"])
def test_an_index_over_a_stored_value_it_cannot_take_is_refused(tmp_path, staged):
    client = Client(f"memory://vector-values-{uuid.uuid4().hex}")
    client.upsert_node("Doc", str(uuid.UUID(int=1)), {"e": [1.0, 0.0, 0.0]})
    client.upsert_node("Doc", BAD_ID, {"e": [1.0, 2.0]})
    if not staged:
        client.commit()
        client.flush()
    with pytest.raises(RuntimeError) as info:
        client.cypher(INDEX)
    assert (f"cannot create vector index `v`: node {BAD_ID}: " + refusal("a vector of dimension 2")
            in str(info.value))
    assert client.cypher("SHOW INDEXES").rows() == []
    # Once the node holds a vector of the dimension, the index is declared and answers.
    client.upsert_node("Doc", BAD_ID, {"e": [0.0, 1.0, 0.0]})
    client.commit()
    client.cypher(INDEX)
    rows = client.cypher("CALL db.index.vector.queryNodes('v', 5, [0.0, 1.0, 0.0]) "
                         "YIELD node RETURN node").rows()
    assert [r["node"]["id"] for r in rows] == [BAD_ID, str(uuid.UUID(int=1))]
