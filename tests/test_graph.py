"""Writing a graph through a Client, committing it and reading it back."""

import threading
import uuid

import pyarrow as pa
import pytest

from zelkra import Client

NODE_KEYS = ["id", "label", "labels", "lsn", "schema_version", "properties"]
EDGE_KEYS = ["edge_type", "src", "dst", "lsn", "properties"]


def ids(n, seed=0):
    return [str(uuid.UUID(int=(seed << 64) + i + 1)) for i in range(n)]


@pytest.fixture(params=["memory", "file"])
def uri(request, tmp_path):
    if request.param == "memory":
        return "memory://graph"
    return f"file://{tmp_path}?ns=graph"


class Model:
    """What the reads must return: committed nodes and edges with their LSNs."""

    def __init__(self):
        self.nodes = {}  # id -> (labels, lsn, properties)
        self.edges = {}  # (type, src, dst) -> (lsn, properties)

    def node(self, node_id):
        labels, lsn, props = self.nodes[node_id]
        labels = sorted(labels)
        return {"id": node_id, "label": labels[0] if labels else "", "labels": labels,
                "lsn": lsn, "schema_version": 0, "properties": props}

    def edge(self, key):
        lsn, props = self.edges[key]
        return {"edge_type": key[0], "src": key[1], "dst": key[2], "lsn": lsn,
                "properties": props}

    def scan(self, label):
        return [self.node(i) for i in sorted(self.nodes, key=uuid.UUID)
                if label in self.nodes[i][0]]


def check_reads(client, model, labels, edge_types):
    for label in labels:
        scanned = client.scan_label(label)
        assert scanned == model.scan(label)
        for node in scanned:
            assert list(node) == NODE_KEYS
        table = client.scan_label_arrow(label)
        expected_columns = ["id", "label", "labels", "lsn", "schema_version"]
        keys = sorted({k for n in scanned for k in n["properties"]})
        assert table.column_names == expected_columns + keys
        assert table.to_pylist() == [
            {**{k: n[k] for k in expected_columns},
             **{k: n["properties"].get(k) for k in keys}} for n in scanned]
    for node_id in model.nodes:
        expected = model.node(node_id)
        assert client.lookup_node(expected["label"], node_id) == expected
        assert client.lookup_node("", node_id) == expected
    for edge_type in edge_types:
        edges = client.scan_edge_type(edge_type)
        keys = sorted((k for k in model.edges if k[0] == edge_type),
                      key=lambda k: (uuid.UUID(k[1]), uuid.UUID(k[2])))
        assert edges == [model.edge(k) for k in keys]
        for edge in edges:
            assert list(edge) == EDGE_KEYS
        outgoing, incoming = {}, {}
        for k in keys:
            outgoing.setdefault(k[1], []).append(k)
            incoming.setdefault(k[2], []).append(k)
        for node_id, out in outgoing.items():
            out.sort(key=lambda k: uuid.UUID(k[2]))
            assert client.out_edges(edge_type, node_id) == [model.edge(k) for k in out]
        for node_id, into in incoming.items():
            into.sort(key=lambda k: uuid.UUID(k[1]))
            assert client.in_edges(edge_type, node_id) == [model.edge(k) for k in into]


def test_ten_thousand_nodes_commit_and_read_back(uri):
    client = Client(uri)
    model = Model()
    people = ids(10_000)
    rows = [{"id": p, "n": i, "name": f"p{i}", "score": i / 4, "vip": i % 7 == 0}
            for i, p in enumerate(people)]
    assert client.merge_nodes("Person", rows) == 10_000
    lsn = 0
    for row in rows:
        lsn += 1
        model.nodes[row["id"]] = ({"Person"}, lsn, {k: v for k, v in row.items() if k != "id"})
    for i in range(0, 10_000, 3):
        src, dst = people[i], people[(i * 7 + 1) % 10_000]
        assert client.upsert_edge("KNOWS", src, dst, {"since": i}) is None
        lsn += 1
        model.edges[("KNOWS", src, dst)] = (lsn, {"since": i})
    client.upsert_edge("LIKES", people[5], people[5], {})  # a self-loop
    lsn += 1
    model.edges[("LIKES", people[5], people[5])] = (lsn, {})

    assert client.commit() == lsn
    assert client.commit() is None
    check_reads(client, model, ["Person", "Nobody"], ["KNOWS", "LIKES", "NONE"])
    assert client.out_edges("LIKES", people[5]) == client.in_edges("LIKES", people[5])

    if uri.startswith("file://"):
        del client
        reopened = Client(uri)
        check_reads(reopened, model, ["Person"], ["KNOWS", "LIKES"])
        # LSNs continue after the recovered ones.
        reopened.upsert_node("Person", people[0], {})
        assert reopened.commit() == lsn + 1


def test_staged_writes_are_invisible_until_commit_and_lost_without_it(uri):
    client = Client(uri)
    a, b = ids(2)
    client.upsert_node("P", a, {"v": 1})
    client.upsert_edge("K", a, b, {})
    client.commit()
    client.upsert_node("P", a, {"v": 2})
    client.upsert_node_with_labels(["P"], b, {})
    client.tombstone_edge("K", a, b)
    client.upsert_edge("K", b, a, {})

    assert client.lookup_node("P", a)["properties"] == {"v": 1}
    assert client.lookup_node("P", b) is None
    assert [n["id"] for n in client.scan_label("P")] == [a]
    assert client.scan_label_arrow("P").num_rows == 1
    assert [(e["src"], e["dst"]) for e in client.scan_edge_type("K")] == [(a, b)]
    assert client.out_edges("K", a) != [] and client.in_edges("K", a) == []

    if uri.startswith("file://"):
        del client
        client = Client(uri)
        assert client.commit() is None
        assert client.lookup_node("P", a)["properties"] == {"v": 1}
        assert client.lookup_node("P", b) is None
        assert len(client.scan_edge_type("K")) == 1
    else:
        assert client.commit() == 6
        assert client.lookup_node("P", a)["properties"] == {"v": 2}
        assert [(e["src"], e["dst"]) for e in client.scan_edge_type("K")] == [(b, a)]


def test_tombstones_hide_nodes_and_edges(uri):
    client = Client(uri)
    a, b, c = ids(3)
    client.merge_nodes("P", [{"id": a}, {"id": b}, {"id": c}])
    client.merge_edges("K", [{"src": a, "dst": b}, {"src": b, "dst": c}])
    client.commit()
    client.tombstone_node("Unrelated", a)  # the label is not read
    client.tombstone_edge("K", a, b)
    client.commit()
    assert client.lookup_node("P", a) is None and client.lookup_node("", a) is None
    assert [n["id"] for n in client.scan_label("P")] == [b, c]
    assert client.scan_label_arrow("P").column("id").to_pylist() == [b, c]
    assert client.out_edges("K", a) == [] and client.in_edges("K", b) == []
    assert [(e["src"], e["dst"]) for e in client.scan_edge_type("K")] == [(b, c)]
    # Upserting again brings the node back with only the new version's properties.
    client.upsert_node("P", a, {"x": 1})
    client.commit()
    assert client.lookup_node("P", a)["properties"] == {"x": 1}


def test_labels_merges_and_last_write_wins():
    client = Client("memory://labels")
    a, b, c = ids(3)
    client.upsert_node_with_labels(["B", "A", "B"], a, {"k": "v"})
    client.upsert_node_with_labels([], b, {})
    client.merge_nodes("C", [{"id": c, "n": 1, "src": "kept"}, {"id": c, "n": 2}])
    client.merge_edges("E", [{"src": a, "dst": c, "id": 1}])
    assert client.commit() == 5
    node = client.lookup_node("A", a)
    assert (node["label"], node["labels"]) == ("A", ["A", "B"])
    assert client.lookup_node("B", a) == node
    assert client.lookup_node("C", a) is None
    assert client.scan_label_arrow("B").column("labels").to_pylist() == [["A", "B"]]
    bare = client.lookup_node("", b)
    assert (bare["label"], bare["labels"]) == ("", [])
    assert client.lookup_node("C", c)["properties"] == {"n": 2}
    assert client.lookup_node("C", c)["lsn"] == 4
    assert client.out_edges("E", a)[0]["properties"] == {"id": 1}
    # upsert_node replaces the label set with the one label given.
    client.upsert_node("B", a, {})
    client.commit()
    assert client.lookup_node("A", a) is None
    assert client.lookup_node("B", a)["labels"] == ["B"]
    assert client.merge_nodes("C", []) == 0 and client.merge_edges("E", []) == 0
    assert client.commit() is None


def test_argument_errors_stage_nothing():
    client = Client("memory://errors")
    a = ids(1)[0]
    cases = [
        (lambda: client.upsert_node("P", "nope", {}), ValueError, "invalid UUID 'nope': "),
        (lambda: client.upsert_node("P", a, {"x": {}}), ValueError,
         "unsupported Python value: dict"),
        (lambda: client.upsert_node("P", a, []), TypeError,
         "argument 'properties': 'list' object cannot be converted to 'PyDict'"),
        (lambda: client.upsert_node_with_labels("P", a, {}), TypeError, "argument 'labels': "),
        (lambda: client.upsert_edge("K", a, "x", {}), ValueError, "invalid UUID 'x': "),
        (lambda: client.merge_nodes("P", [{"id": a}, {"id": "bad"}]), ValueError,
         "invalid UUID 'bad': "),
        (lambda: client.merge_nodes("P", [{"id": a}, 3]), ValueError, "row #1 is not a dict"),
        (lambda: client.merge_nodes("P", ({"id": a},)), TypeError,
         "argument 'rows': 'tuple' object cannot be converted to 'PyList'"),
        (lambda: client.merge_edges("K", [{"src": a, "dst": a}, {"src": a}]), ValueError,
         "row #1 is missing 'dst'"),
        (lambda: client.tombstone_node(1, a), TypeError, "argument 'label': "),
        (lambda: client.lookup_node("P", "zz"), ValueError, "invalid UUID 'zz': "),
        (lambda: client.out_edges("K"), TypeError,
         "Client.out_edges() missing 1 required positional argument: 'src'"),
        (lambda: client.scan_label(label=None), TypeError, "argument 'label': "),
        (lambda: client.commit(1), TypeError, "Client.commit() takes no arguments (1 given)"),
    ]
    for call, error, start in cases:
        with pytest.raises(error) as info:
            call()
        assert type(info.value) is error
        assert str(info.value).startswith(start), str(info.value)
    assert client.commit() is None


def test_scan_label_arrow_matches_pyarrow_inference():
    client = Client("memory://arrow")
    a, b, c, d = ids(4)
    client.upsert_node("P", a, {"age": 3, "vec": [1.0, 2.5], "raw": b"\x01"})
    client.upsert_node("P", b, {"name": "x", "age": 2.5, "vec": []})
    client.upsert_node("Q", c, {"mixed": 1})
    client.upsert_node("Q", d, {"mixed": "text"})
    client.commit()

    def expected(nodes):
        keys = sorted({k for n in nodes for k in n["properties"]})
        columns = [[n[k] for n in nodes] for k in NODE_KEYS[:5]]
        columns += [[n["properties"].get(k) for n in nodes] for k in keys]
        return pa.Table.from_arrays([pa.array(col) for col in columns], NODE_KEYS[:5] + keys)

    nodes = client.scan_label("P")
    assert len(nodes) == 2
    assert client.scan_label_arrow("P").equals(expected(nodes))
    # pyarrow refuses an int beside a str: the same exception, while scan_label still answers.
    mixed = client.scan_label("Q")
    assert len(mixed) == 2
    with pytest.raises(Exception) as theirs:
        expected(mixed)
    with pytest.raises(type(theirs.value)) as ours:
        client.scan_label_arrow("Q")
    assert type(ours.value) is type(theirs.value)
    assert str(ours.value) == str(theirs.value)


def test_scan_label_arrow_without_pyarrow(monkeypatch):
    import sys

    client = Client("memory://nopa")
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ImportError) as info:
        client.scan_label_arrow("P")
    assert str(info.value) == (
        "pyarrow is required for Arrow / pandas / polars output. It is a hard dependency of "
        "`zelkra` \u2014 if you are seeing this, your environment is broken. Original error: "
        "ModuleNotFoundError: import of pyarrow halted; None in sys.modules")


def test_second_client_takes_over_the_writer_role(tmp_path):
    uri = f"file://{tmp_path}?ns=two"
    first = Client(uri)
    a = ids(1)[0]
    first.upsert_node("P", a, {})
    second = Client(uri)
    with pytest.raises(RuntimeError) as info:
        first.commit()
    assert str(info.value).startswith("zelkra storage error: ")
    assert second.lookup_node("P", a) is None
    # The failed client still reads.
    assert first.lookup_node("P", a) is None


def test_calls_from_several_threads_are_serialised():
    client = Client("memory://threads")
    per_thread = 500
    errors = []

    def write(seed):
        try:
            rows = [{"id": i, "t": seed} for i in ids(per_thread, seed + 1)]
            for chunk in range(0, per_thread, 50):
                client.merge_nodes("P", rows[chunk:chunk + 50])
                client.scan_label("P")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=write, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert client.commit() == 4 * per_thread
    nodes = client.scan_label("P")
    assert len(nodes) == 4 * per_thread
    assert sorted(n["lsn"] for n in nodes) == list(range(1, 4 * per_thread + 1))


def test_reads_during_commits_see_whole_commits_in_order(uri):
    """Reads on another thread while commits run: each read sees the state of a whole number of
    commits (never part of one), and never an older state than a read before it."""
    client = Client(uri)
    batches, per_batch = 6, 3000
    batch_ids = [ids(per_batch, b + 1) for b in range(batches)]
    seen = []
    done = threading.Event()

    def read():
        while not done.is_set():
            # The last node of each batch first: a read of a batch's first node that follows
            # sees at least that commit.
            lasts = [client.lookup_node("P", b[-1]) is not None for b in batch_ids]
            firsts = [client.lookup_node("P", b[0]) is not None for b in batch_ids]
            edges = len(client.out_edges("E", batch_ids[0][0]))
            seen.append((sum(lasts), sum(firsts), edges, len(client.scan_label("P"))))

    reader = threading.Thread(target=read)
    reader.start()
    try:
        for b, batch in enumerate(batch_ids):
            client.merge_nodes("P", [{"id": i, "b": b} for i in batch])
            client.merge_edges("E", [{"src": batch_ids[0][0], "dst": batch[0]}])
            client.commit()
    finally:
        done.set()
        reader.join()
    # Each figure counts the commits a read saw; in reading order they never go down.
    previous = 0
    for lasts, firsts, edges, scanned in seen:
        assert scanned % per_batch == 0, seen
        states = [previous, lasts, firsts, edges, scanned // per_batch]
        assert states == sorted(states), seen
        previous = states[-1]
    assert seen and len(client.scan_label("P")) == batches * per_batch


def test_interpreter_exit_while_daemon_threads_are_inside_calls():
    import os
    import subprocess
    import sys

    script = """
import threading, time, uuid, zelkra
client = zelkra.Client("memory://exit")
client.merge_nodes("P", [{"id": str(uuid.UUID(int=i + 1))} for i in range(2000)])
client.commit()
def loop():
    while True:
        client.scan_label("P")
        client.upsert_node("P", str(uuid.uuid4()), {})
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2)
"""
    flags = ["-S"] if sys.flags.no_site else []
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for _ in range(3):
        done = subprocess.run([sys.executable, *flags, "-c", script], env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr


def test_damaged_manifest_body_fails_the_open_and_changes_nothing(tmp_path):
    uri = f"file://{tmp_path}?ns=graph"
    client = Client(uri)
    a, b = ids(2)
    client.merge_nodes("A", [{"id": a}])
    client.merge_nodes("B", [{"id": b}])
    client.commit()
    del client

    newest = sorted((tmp_path / "graph" / "manifest").glob("v*.json"))[-1]
    body = bytearray(newest.read_bytes())
    body[body.index(b'"wal_segments"') + 1] ^= 0x01  # read as "val_segments": an unknown key
    newest.write_bytes(bytes(body))

    def files():
        return {p: p.read_bytes() for p in tmp_path.rglob("*")
                if p.is_file() and ".zelkra" not in p.parts}

    before = files()
    with pytest.raises(RuntimeError) as info:
        Client(uri)
    message = str(info.value)
    assert message.startswith("zelkra storage error: corrupted artefact at "), message
    assert f"manifest/{newest.name}: manifest body checksum mismatch: declared 0x" in message
    assert files() == before
