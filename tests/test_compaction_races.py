"""A pass held in its prepare phase (the client stopped at the pass's first upload) leaves the
client free: queries, commits and flushes complete meanwhile, and install then accepts the pass
over the moved manifest. The report of acompact counts the manifest change, the tables flushed
meanwhile stay, every committed write reads back before and after reopening, and once a pass has
taken the tables flushed meanwhile, the next has no work left."""

import asyncio
import json
import threading
import uuid

import pytest

from test_compaction import EDGE_TYPES, LABELS, REPORT_KEYS, Writer
from test_graph import Model, check_reads
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")


def manifest(root):
    bodies = [json.loads(p.read_text()) for p in (root / "manifest").glob("v*.json")]
    body = max(bodies, key=lambda b: b["version"])
    return body["version"], {t["id"] for t in body["ssts"]}


def run_while_held(client, work):
    """Runs `work` on a thread while the client's pass is held; fails (releasing the pass) when
    it does not finish: the work waited for the pass."""
    errors = []

    def guarded():
        try:
            work()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    worker = threading.Thread(target=guarded)
    worker.start()
    worker.join(60)
    if worker.is_alive():
        client.release()
        worker.join()
        pytest.fail("the work waited for the held pass")
    if errors:
        raise errors[0]


@pytest.mark.parametrize("store", ["memory", "file"])
def test_queries_commits_and_flushes_go_on_while_acompact_prepares(tmp_path, store):
    root = tmp_path / "g" if store == "file" else None
    uri = f"file://{tmp_path}?ns=g" if root else f"memory://held-{uuid.uuid4().hex}"
    client = probe.HoldingClient(uri)
    model = Model()
    writer = Writer(client, model, 5)
    for _ in range(3):
        writer.batch(40)
        client.flush()
    before = manifest(root) if root else None
    client.hold("put", "sst/", 1)

    async def pass_with_work_meanwhile():
        future = client.acompact()
        held = await asyncio.get_running_loop().run_in_executor(None, client.wait_held, 60)
        assert held is not None and "sst/" in held, held

        def meanwhile():
            # Reads answer from the basis's tables; a commit and a flush publish a version.
            count = client.cypher("MATCH (n) RETURN count(n) AS c").rows()
            assert count == [{"c": len(model.nodes)}]
            check_reads(client, model, LABELS, EDGE_TYPES)
            writer.batch(30)
            client.flush()

        run_while_held(client, meanwhile)
        flushed = manifest(root) if root else None
        client.release()
        return await future, flushed

    report, flushed = asyncio.run(pass_with_work_meanwhile())
    assert list(report) == REPORT_KEYS and report["applied"], report
    check_reads(client, model, LABELS, EDGE_TYPES)
    if root:
        # Install published over the flush's version: the inputs left, the outputs joined, and
        # the tables the flush wrote meanwhile stay.
        after = manifest(root)
        assert report["manifest_version_before"] == before[0]
        assert flushed[0] > before[0]
        assert report["manifest_version_after"] == after[0] == flushed[0] + 1
        assert report["source_ssts_removed"] == len(flushed[1] - after[1])
        assert report["new_ssts_written"] == len(after[1] - flushed[1])
        assert flushed[1] - before[1] <= after[1]
        assert not (before[1] - after[1]) ^ (flushed[1] - after[1])
    # The next pass takes the level-0 tables of the flush made meanwhile; the one after it has
    # no work left.
    assert client.compact()["l0_after"] == 0
    again = client.compact()
    assert again["applied"] is False and again["new_ssts_written"] == 0, again
    check_reads(client, model, LABELS, EDGE_TYPES)
    if root:
        del client
        reopened = Client(uri)
        check_reads(reopened, model, LABELS, EDGE_TYPES)
        assert not reopened.compact()["applied"]


@pytest.mark.parametrize("seed", [1, 2])
def test_compact_racing_flush_on_another_thread_never_raises(tmp_path, seed):
    # A pass whose basis a flush moved under it either installs over the new manifest or loses
    # the race: a report with applied False, never an exception. Either way every committed
    # write reads back. The full-text indexes make each flush change what a pass rewrites (their
    # segments), so passes do lose races here.
    uri = f"file://{tmp_path}?ns=r"
    client = Client(uri)
    for label in LABELS:
        client.cypher(f"CREATE FULLTEXT INDEX text_{label} FOR (n:{label}) ON EACH [n.s]")
    model = Model()
    writer = Writer(client, model, seed)
    writer.batch(30)
    client.flush()
    done = threading.Event()
    errors, reports = [], []

    def write_and_flush():
        try:
            for _ in range(12):
                writer.batch(25)
                client.flush()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)
        finally:
            done.set()

    def compact_until_done():
        try:
            while not done.is_set():
                reports.append(client.compact())
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=write_and_flush),
               threading.Thread(target=compact_until_done)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(300)
    assert not any(thread.is_alive() for thread in threads), "a thread did not finish"
    assert errors == []
    assert reports
    for report in reports:
        assert list(report) == REPORT_KEYS
        assert report["applied"] is (report["source_ssts_removed"] > 0)
        assert report["manifest_version_after"] >= report["manifest_version_before"]
    check_reads(client, model, LABELS, EDGE_TYPES)
    del client
    reopened = Client(uri)
    check_reads(reopened, model, LABELS, EDGE_TYPES)
