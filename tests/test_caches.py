"""The client's own cache set, cache_stats, and the process-wide node cache across openings."""

import shutil
import uuid

import pytest

from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

PATH = "ns/sst/level0/t.parquet"


@pytest.mark.parametrize(
    "cache_bytes, expected",
    [
        # A miss stores the bytes; the second read hits. The usage is the entry's weight.
        (64 << 20, (1, 1, 1, len(PATH) + 192 + 1000)),
        # A budget of 0 keeps nothing: both reads miss, both inserts are refused but counted.
        (0, (0, 2, 2, 0)),
    ],
)
def test_cache_stats_report_the_reads_of_the_clients_own_set(cache_bytes, expected):
    uri = f"memory://caches-{uuid.uuid4().hex}"
    assert probe.client_cache_stats_after_reads(uri, cache_bytes, PATH, 1000) == expected


def test_namespace_made_anew_at_the_same_place_is_not_served_earlier_nodes(tmp_path):
    # Both lives of the namespace publish the same manifest versions for different contents;
    # the process-wide node cache must tell the two openings apart.
    root = tmp_path / "store"
    uri = f"file://{root}?ns=n"
    node = str(uuid.uuid4())
    for value in (1, 2):
        root.mkdir()
        client = Client(uri)
        client.upsert_node("P", node, {"v": value})
        client.commit()
        assert client.lookup_node("P", node)["properties"] == {"v": value}
        assert client.lookup_node("P", node)["properties"] == {"v": value}
        del client
        shutil.rmtree(root)



# Every road by which a client reads makes a snapshot of its own, and each must read through
# the client's cache set: the second of two equal reads is served from it. The searches run
# without an index, so that they scan the label's tables (index objects live in caches
# cache_stats does not report).
READ_ROADS = {
    "direct read": lambda client: client.scan_edge_type("R"),
    "cypher read": lambda client: client.cypher("MATCH (n:Doc) RETURN n.body AS body").rows(),
    "full-text search": lambda client: client.cypher(
        "CALL search.bm25({label: 'Doc', text_property: 'body', query: 'w7 w3', k: 10}) "
        "YIELD node, score RETURN node.id AS id, score").rows(),
    "vector search": lambda client: client.cypher(
        "CALL search.vector({label: 'Doc', property: 'embedding', query: [1.0, 0.2, 0.1], "
        "k: 10}) YIELD node, score RETURN node.id AS id, score").rows(),
}


@pytest.fixture(scope="module")
def flushed_docs(tmp_path_factory):
    uri = f"file://{tmp_path_factory.mktemp('roads')}?ns=docs"
    writer = Client(uri)
    rows = [{"id": str(uuid.UUID(int=i + 1)), "body": f"w{i % 11} w{i % 7}",
             "emb": [1.0 + i % 5, 0.1 * (i % 3), 0.5]} for i in range(200)]
    writer.cypher("UNWIND $rows AS r CREATE (:Doc {id: r.id, body: r.body, embedding: r.emb})",
                  {"rows": rows})
    writer.cypher("MATCH (a:Doc), (b:Doc) WHERE a.body = 'w0 w0' AND b.body = 'w1 w1' "
                  "CREATE (a)-[:R]->(b)")
    writer.commit()
    writer.flush()
    return uri


@pytest.mark.parametrize("road", sorted(READ_ROADS))
def test_each_read_road_reads_through_the_clients_own_cache_set(flushed_docs, road):
    client = Client(flushed_docs)
    read = READ_ROADS[road]
    first_answer = read(client)
    assert first_answer
    first = client.cache_stats()
    assert first.misses > 0, first  # the first read fetched through the client's set
    assert read(client) == first_answer
    second = client.cache_stats()
    assert (second.hits > first.hits, second.misses) == (True, first.misses), (first, second)
