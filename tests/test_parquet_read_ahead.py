"""`load_parquet_edges` reading each record batch while the one before is staged against reading
it only then (`ZELKRA_PARQUET_READ_AHEAD=0`), on random files of several batches: the same graph
after a flush and reopening and after a WAL replay, and the same outcome and durable rows when a
row of a later batch fails. The road's event ("ParquetImport.read_ahead", once per batch handed
out) shows it is taken, and not with the switch off."""

import random

import pyarrow.parquet as pq
import pytest

from test_parquet_sorted_run import ROWS, load_both, random_edge_table, uid

SWITCH = "ZELKRA_PARQUET_READ_AHEAD"


@pytest.mark.parametrize("flush", [True, False])
@pytest.mark.parametrize("commit_every", [0, 5000])
def test_reading_ahead_loads_the_graph_of_reading_in_turn(tmp_path, monkeypatch, commit_every,
                                                          flush):
    outcomes = load_both(tmp_path, monkeypatch, 21 + commit_every, commit_every, switch=SWITCH,
                         flush=flush)
    assert outcomes["1"] == outcomes["0"]
    loaded, (_, edges) = outcomes["1"]
    assert loaded == ROWS and len(edges) > 10_000


@pytest.mark.parametrize("bad", ["null dst", "nan"])
def test_a_row_failing_in_a_later_batch_fails_alike_when_read_ahead(tmp_path, monkeypatch, bad):
    outcomes = load_both(tmp_path, monkeypatch, 9, 5000, bad_row=17_000, bad=bad, switch=SWITCH)
    assert outcomes["1"] == outcomes["0"]
    (_, text), _ = outcomes["1"]
    assert "(15000 rows of the file are durable;" in text, text


def test_the_road_reads_ahead_after_every_batch(tmp_path, monkeypatch):
    probe = pytest.importorskip("zelkra._conversion_probe")
    path = tmp_path / "edges.parquet"
    pq.write_table(random_edge_table(random.Random(4), ROWS, [uid(i) for i in range(50)]), path)
    batches = -(-ROWS // 8192)  # the loader's record batches: after each, the next read starts
    for road, ahead in (("1", batches), ("0", 0)):
        monkeypatch.setenv(SWITCH, road)
        uri = f"file://{tmp_path}/store{road}?ns=g"
        [(loaded, events)] = probe.cypher_profile_events(
            uri, [("load_parquet_edges", "K", str(path))], ["ParquetImport.read_ahead"])
        assert (loaded, events["ParquetImport.read_ahead"]) == (ROWS, ahead), road
