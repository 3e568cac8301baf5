"""An empty label or edge type is refused on every road that stages one, as an empty property
name is, and leaves what was committed before as it was."""

import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from zelkra import Client

EMPTY_LABEL = "core error: schema error: label must be non-empty"
EMPTY_TYPE = "core error: schema error: edge type must be non-empty"
A, B = str(uuid.UUID(int=1)), str(uuid.UUID(int=2))


def parquet(tmp_path, name, columns):
    path = tmp_path / name
    pq.write_table(pa.table(columns), path)
    return str(path)


def empty_name_cases(tmp_path):
    """(road, call(client), message). The Parquet and vault files are sound; an empty file is
    refused too, since the name is checked before the file is read."""
    ids = pa.array([uuid.UUID(int=3).bytes], pa.binary(16))
    nodes = parquet(tmp_path, "nodes.parquet", {"node_id": ids})
    edges = parquet(tmp_path, "edges.parquet", {"src": ids, "dst": ids})
    no_rows = parquet(tmp_path, "empty.parquet", {"node_id": pa.array([], pa.binary(16))})
    vault = tmp_path / "vault"
    vault.mkdir()
    (vault / "a.md").write_text("[[b]]")
    (vault / "b.md").write_text("")
    return [
        ("upsert_node", lambda c: c.upsert_node("", A, {"x": 1}), EMPTY_LABEL),
        ("upsert_node_with_labels", lambda c: c.upsert_node_with_labels(["L", ""], A, {}),
         EMPTY_LABEL),
        ("merge_nodes", lambda c: c.merge_nodes("", [{"id": A, "x": 1}]), EMPTY_LABEL),
        ("upsert_edge", lambda c: c.upsert_edge("", A, B, {}), EMPTY_TYPE),
        ("merge_edges", lambda c: c.merge_edges("", [{"src": A, "dst": B}]), EMPTY_TYPE),
        ("tombstone_edge", lambda c: c.tombstone_edge("", A, B), EMPTY_TYPE),
        ("load_parquet_nodes", lambda c: c.load_parquet_nodes("", nodes), EMPTY_LABEL),
        ("load_parquet_nodes no rows", lambda c: c.load_parquet_nodes("", no_rows), EMPTY_LABEL),
        ("load_parquet_edges", lambda c: c.load_parquet_edges("", edges), EMPTY_TYPE),
        ("load_vault label", lambda c: c.load_vault(str(vault), label=""),
         "vault load failed: " + EMPTY_LABEL),
        ("load_vault edge_type", lambda c: c.load_vault(str(vault), edge_type=""),
         "vault load failed: " + EMPTY_TYPE),
        ("load_vault prune", lambda c: c.load_vault(str(vault), label="", prune=True),
         "vault load failed: " + EMPTY_LABEL),
    ]


def test_empty_labels_and_edge_types_are_refused_on_every_road(tmp_path):
    uri = f"file://{tmp_path}?ns=store"
    for road, call, message in empty_name_cases(tmp_path):
        client = Client(uri)
        client.upsert_node("Kept", A, {"k": 1})
        client.upsert_edge("KEPT", A, A, {})
        client.commit()
        with pytest.raises(RuntimeError) as info:
            call(client)
        assert str(info.value).endswith(message), (road, str(info.value))
        client.commit()
        assert client.cypher("CALL db.labels() YIELD label RETURN label").rows() == [
            {"label": "Kept"}], road
        assert client.lookup_node("Kept", A)["properties"] == {"k": 1}, road
        assert len(client.out_edges("KEPT", A)) == 1, road


@pytest.mark.parametrize("query", ["CREATE (:``)", "CREATE (a:L)-[:``]->(a)",
                                   "MERGE (:`` {x: 1})", "MATCH (n) SET n:``"])
def test_cypher_cannot_name_an_empty_label_or_type(query):
    client = Client("memory://empty-cypher")
    client.upsert_node("L", A, {})
    client.commit()
    with pytest.raises(Exception) as info:
        client.cypher(query)
    assert "empty" in str(info.value).lower() or "non-empty" in str(info.value), str(info.value)
    assert client.cypher("CALL db.labels() YIELD label RETURN label").rows() == [{"label": "L"}]
