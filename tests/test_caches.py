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
