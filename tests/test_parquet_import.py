"""Bulk import of Parquet files through `Client.load_parquet_nodes` and `load_parquet_edges`:
cell conversion, equality with `merge_nodes` / `merge_edges` of the same rows, the commit
boundaries, the refusals, and what a failed import leaves staged."""

import datetime
import math
import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from zelkra import Client

STORAGE = "zelkra storage error: "
INVARIANT = STORAGE + "invariant violation: "


def uid(i):
    return uuid.UUID(int=i + 1)


def id_column(ids):
    return pa.array([u.bytes if u is not None else None for u in ids], pa.binary(16))


def write(tmp_path, table, name="rows.parquet", **options):
    path = tmp_path / name
    pq.write_table(table, path, **options)
    return str(path)


def node_file(tmp_path, count, name="nodes.parquet", **options):
    table = pa.table({"node_id": id_column([uid(i) for i in range(count)]),
                      "v": pa.array(range(count), pa.int64())})
    return write(tmp_path, table, name, **options)


def without_versions(records):
    """Reads minus the fields that differ between roads by design (LSNs, schema version)."""
    return [{k: v for k, v in r.items() if k not in ("lsn", "schema_version")} for r in records]


def test_methods_are_registered_with_their_signatures_and_docs():
    cases = [
        (Client.load_parquet_nodes, "($self, label, path, commit_every=0)",
         "Bulk-load nodes from a Parquet file. Required column `node_id`"),
        (Client.load_parquet_edges, "($self, edge_type, path, commit_every=0)",
         "Bulk-load edges from a Parquet file. Required columns `src` / `dst`"),
    ]
    for method, signature, first_line in cases:
        assert method.__text_signature__ == signature
        assert method.__doc__.splitlines()[0] == first_line


def test_every_supported_type_loads_with_its_kind_and_nulls_give_no_property(tmp_path):
    vec_type = pa.list_(pa.float32(), 4)
    columns = {
        "node_id": (id_column([uid(0), uid(1)]), None),
        "b": (pa.array([True, None]), True),
        "i8": (pa.array([-1, None], pa.int8()), -1),
        "i16": (pa.array([-300, None], pa.int16()), -300),
        "i32": (pa.array([-70000, None], pa.int32()), -70000),
        "i64": (pa.array([-(2**62), None], pa.int64()), -(2**62)),
        "u8": (pa.array([255, None], pa.uint8()), 255),
        "u16": (pa.array([65535, None], pa.uint16()), 65535),
        "u32": (pa.array([4294967295, None], pa.uint32()), 4294967295),
        "f32": (pa.array([1.5, None], pa.float32()), 1.5),
        "f64": (pa.array([-2.25, None], pa.float64()), -2.25),
        "day": (pa.array([datetime.date(2020, 1, 2), None], pa.date32()), 18263),
        "at": (pa.array([1_600_000_000_123_456, None], pa.timestamp("us", tz="UTC")),
               1_600_000_000_123_456),
        "local": (pa.array([-5, None], pa.timestamp("us")), -5),
        "bin": (pa.array([b"\x00\xff", None], pa.binary()), b"\x00\xff"),
        "lbin": (pa.array([b"x", None], pa.large_binary()), b"x"),
        "s": (pa.array(["héllo", None], pa.string()), "héllo"),
        "ls": (pa.array(["", None], pa.large_string()), ""),
        "vec": (pa.array([[0.5, -1.0, 2.0, 0.0], None], vec_type), [0.5, -1.0, 2.0, 0.0]),
        # A column of an unsupported type whose cells are all null adds nothing.
        "unused": (pa.array([None, None], pa.uint64()), None),
        # Not key columns of a node import: plain properties.
        "src": (pa.array(["a", None]), "a"),
    }
    table = pa.table({name: array for name, (array, _) in columns.items()})
    path = write(tmp_path, table)
    client = Client("memory://types")
    assert client.load_parquet_nodes("T", path) == 2
    assert client.lookup_node("T", str(uid(0))) is None  # staged only
    client.commit()

    expected = {name: value for name, (_, value) in columns.items() if value is not None}
    full = client.lookup_node("T", str(uid(0)))
    assert full["properties"] == expected
    for name, value in expected.items():
        assert type(full["properties"][name]) is type(value), name
    assert (full["label"], full["labels"], full["schema_version"]) == ("T", ["T"], 1)
    assert client.lookup_node("T", str(uid(1)))["properties"] == {}
    assert client.cypher("MATCH (n:T) WHERE n.u32 = 4294967295 RETURN n.day AS d").rows() == [
        {"d": 18263}]


def random_rows(rng, count, id_pool):
    rows = []
    for _ in range(count):
        props = {}
        if rng.random() < 0.8:
            props["n"] = rng.randrange(-10**12, 10**12)
        if rng.random() < 0.8:
            props["x"] = rng.choice([0.0, -1.5, rng.random() * 1e6])
        if rng.random() < 0.8:
            props["s"] = "".join(rng.choice("abcé€ ") for _ in range(rng.randrange(8)))
        if rng.random() < 0.5:
            props["ok"] = rng.random() < 0.5
        if rng.random() < 0.3:
            props["raw"] = bytes(rng.randrange(256) for _ in range(rng.randrange(5)))
        rows.append((rng.choice(id_pool), props))
    return rows


def table_of(key_columns, rows):
    names = {"n": pa.int64(), "x": pa.float64(), "s": pa.string(), "ok": pa.bool_(),
             "raw": pa.binary()}
    data = dict(key_columns)
    for name, kind in names.items():
        data[name] = pa.array([props.get(name) for _, props in rows], kind)
    return pa.table(data)


@pytest.mark.parametrize("commit_every", [0, 7, 1000, 10_000])
@pytest.mark.parametrize("flushed", [False, True])
def test_random_files_read_back_as_merge_of_the_same_rows(tmp_path, commit_every, flushed):
    rng = random.Random(commit_every * 2 + flushed)
    ids = [str(uid(i)) for i in range(1500)]
    nodes = random_rows(rng, 4000, ids)  # repeated ids: the later row wins on both roads
    edges = [((rng.choice(ids), rng.choice(ids)), props)
             for (_, props) in random_rows(rng, 4000, ids)]
    node_path = write(tmp_path, table_of({"node_id": id_column([uuid.UUID(i) for i, _ in nodes])},
                                         nodes), "n.parquet", row_group_size=900)
    edge_path = write(tmp_path, table_of(
        {"src": id_column([uuid.UUID(s) for (s, _), _ in edges]),
         "dst": id_column([uuid.UUID(d) for (_, d), _ in edges])}, edges), "e.parquet")

    imported, merged = Client("memory://imported"), Client("memory://merged")
    assert imported.load_parquet_nodes("P", node_path, commit_every) == len(nodes)
    assert imported.load_parquet_edges("K", edge_path, commit_every=commit_every) == len(edges)
    merged.merge_nodes("P", [{"id": i, **props} for i, props in nodes])
    merged.merge_edges("K", [{"src": s, "dst": d, **props} for (s, d), props in edges])
    for client in (imported, merged):
        client.flush() if flushed else client.commit()

    assert without_versions(imported.scan_label("P")) == without_versions(merged.scan_label("P"))
    assert len(imported.scan_label("P")) == len({i for i, _ in nodes})
    for node in ids[:300]:
        assert (without_versions(imported.out_edges("K", node))
                == without_versions(merged.out_edges("K", node))), node


@pytest.mark.parametrize("commit_every,rows,durable", [
    (3, 10, 9),  # commits after rows 3, 6 and 9; the tenth stays pending
    (0, 10, 0),  # nothing committed by the import
    (1, 4, 4),
    (10_000, 20_000, 16_384),  # batches of 8192: one commit, after 16,384 rows
])
def test_rows_after_the_last_boundary_stay_pending(tmp_path, commit_every, rows, durable):
    path = node_file(tmp_path, rows, row_group_size=4096)
    uri = f"file://{tmp_path}/store?ns=boundaries"
    client = Client(uri)
    assert client.load_parquet_nodes("P", path, commit_every) == rows
    del client  # staged rows are dropped with the session
    client = Client(uri)
    assert client.cypher("MATCH (n:P) RETURN count(*) AS c").rows() == [{"c": durable}]
    if durable:
        values = sorted(n["properties"]["v"] for n in client.scan_label("P"))
        assert values == list(range(durable))

    assert client.load_parquet_nodes("P", path) == rows
    client.commit()
    assert client.cypher("MATCH (n:P) RETURN count(*) AS c").rows() == [{"c": rows}]


def test_refusals_name_the_fault(tmp_path):
    good_ids = id_column([uid(0), uid(1)])
    two = pa.array([1, 2], pa.int64())
    null_in_second_batch = id_column([uid(0), uid(1), uid(2), uid(3), uid(4), None])
    cases = [
        ("no id", "nodes", pa.table({"x": two}), 0,
         "parquet schema is missing required 'node_id' column"),
        ("utf8 id", "nodes", pa.table({"node_id": pa.array(["a", "b"])}), 0,
         "'node_id' column must be FixedSizeBinary(16), got string"),
        ("width 8", "nodes", pa.table({"node_id": pa.array([b"12345678"] * 2, pa.binary(8))}), 0,
         "'node_id' FixedSizeBinary width must be 16, got 8"),
        ("lsn", "nodes", pa.table({"node_id": good_ids, "lsn": two}), 0,
         "parquet column 'lsn' collides with engine-managed column"),
        ("tombstone", "edges", pa.table({"src": good_ids, "dst": good_ids, "tombstone": two}), 0,
         "parquet column 'tombstone' collides with engine-managed column"),
        ("uint64", "nodes", pa.table({"node_id": good_ids, "u": pa.array([None, 1], pa.uint64())}),
         0, "column 'u': unsupported Arrow type uint64; property columns take bool, "),
        ("millis", "nodes",
         pa.table({"node_id": good_ids, "t": pa.array([1, 2], pa.timestamp("ms"))}), 0,
         "column 't': unsupported Arrow type timestamp[ms]"),
        ("f64 vector", "nodes",
         pa.table({"node_id": good_ids, "v": pa.array([[1.0], [2.0]], pa.list_(pa.float64(), 1))}),
         0, "column 'v' FixedSizeList element must be Float32, got double"),
        ("null id", "nodes", pa.table({"node_id": null_in_second_batch}), 3,
         "row 2: 'node_id' is null; null ids are not allowed"),
        ("null dst", "edges",
         pa.table({"src": good_ids, "dst": id_column([uid(1), None])}), 0,
         "row 1: edge 'src'/'dst' endpoints must be non-null"),
        ("missing src", "edges", pa.table({"dst": good_ids}), 0,
         "parquet schema is missing required 'src' column"),
    ]
    for n, (name, kind, table, commit_every, message) in enumerate(cases):
        path = write(tmp_path, table, f"{name}.parquet")
        client = Client(f"memory://refusals{n}")
        load = client.load_parquet_nodes if kind == "nodes" else client.load_parquet_edges
        with pytest.raises(ValueError) as info:
            load("L", path, commit_every)
        assert str(info.value).startswith(message), name
        durable = 3 if name == "null id" else 0
        assert f"({durable} rows of the file are durable;" in str(info.value), name
        assert client.commit() is None, name  # nothing of the file left staged

    missing = str(tmp_path / "absent.parquet")
    not_parquet = tmp_path / "text.parquet"
    not_parquet.write_text("not parquet")
    client = Client("memory://files")
    with pytest.raises(RuntimeError) as info:
        client.load_parquet_nodes("L", missing)
    assert str(info.value).startswith(
        f"{INVARIANT}open parquet file {missing}: No such file or directory")
    with pytest.raises(RuntimeError) as info:
        client.load_parquet_edges("K", str(not_parquet))
    assert str(info.value).startswith(INVARIANT + "open parquet reader: ")
    with pytest.raises(TypeError):
        client.load_parquet_nodes("L", 5)


def test_a_file_without_rows_loads_nothing_even_without_a_key_column(tmp_path):
    path = write(tmp_path, pa.table({"x": pa.array([], pa.int64())}))
    client = Client("memory://empty")
    assert client.load_parquet_nodes("L", path) == 0
    assert client.load_parquet_edges("K", path, 5) == 0
    assert client.commit() is None


def test_a_failed_import_withdraws_its_own_rows_and_keeps_the_callers(tmp_path):
    ids = [uid(i) for i in range(8)] + [None]
    path = write(tmp_path, pa.table({"node_id": id_column(ids),
                                     "v": pa.array(range(9), pa.int64())}))
    mine = str(uuid.UUID(int=999))
    cases = [
        # commit_every, durable rows of the file after the failure
        (0, 0),  # the caller's row stays staged, never committed by the import
        (3, 6),  # the caller's row went out with the first boundary
    ]
    for commit_every, durable in cases:
        client = Client(f"memory://withdraw{commit_every}")
        client.upsert_node("Mine", mine, {"k": 1})
        client.upsert_edge("E", mine, mine, {})
        with pytest.raises(ValueError) as info:
            client.load_parquet_nodes("P", path, commit_every)
        assert f"({durable} rows of the file are durable;" in str(info.value)
        client.commit()
        assert sorted(n["properties"]["v"] for n in client.scan_label("P")) == list(range(durable))
        assert client.lookup_node("Mine", mine)["properties"] == {"k": 1}
        assert len(client.out_edges("E", mine)) == 1


def test_non_finite_floats_are_refused_naming_row_and_column(tmp_path):
    ids = id_column([uid(0), uid(1)])
    cases = [
        ("score", pa.array([1.0, math.nan]), "row 1: property `score` cannot be stored: F64 is "
                                             "not finite"),
        ("score", pa.array([-math.inf, 1.0], pa.float32()), "row 0: property `score` cannot be "
                                                           "stored: F64 is not finite"),
        ("emb", pa.array([[0.0, 1.0], [math.inf, 0.0]], pa.list_(pa.float32(), 2)),
         "row 1: property `emb` cannot be stored: a vector element is not finite"),
    ]
    for column, array, message in cases:
        path = write(tmp_path, pa.table({"node_id": ids, column: array}))
        client = Client("memory://nonfinite")
        with pytest.raises(RuntimeError) as info:
            client.load_parquet_nodes("L", path)
        text = str(info.value)
        assert text.startswith(STORAGE) and message in text, text
        assert client.commit() is None


def test_edges_need_no_loaded_endpoints_and_the_later_row_of_a_key_wins(tmp_path):
    src, dst = uid(1), uid(2)
    path = write(tmp_path, pa.table({"src": id_column([src, src]), "dst": id_column([dst, dst]),
                                     "w": pa.array([1, 2], pa.int32()),
                                     "node_id": pa.array(["x", "y"])}))
    client = Client("memory://edges")
    assert client.load_parquet_edges("K", path) == 2
    client.commit()
    [edge] = client.out_edges("K", str(src))
    assert (edge["dst"], edge["properties"]) == (str(dst), {"w": 2, "node_id": "y"})
    assert client.lookup_node("", str(src)) is None


def test_unique_claims_follow_the_withdrawal(tmp_path):
    ids = [uid(i) for i in range(4)] + [None]
    path = write(tmp_path, pa.table({"node_id": id_column(ids),
                                     "email": pa.array(["b", "c", "d", "e", "f"])}))
    client = Client("memory://unique")
    client.cypher("CREATE CONSTRAINT FOR (n:P) REQUIRE n.email IS UNIQUE")
    mine = str(uuid.UUID(int=999))
    client.upsert_node("P", mine, {"email": "a"})
    with pytest.raises(ValueError, match="'node_id' is null"):
        client.load_parquet_nodes("P", path)
    # The caller's staged claim still holds; the withdrawn rows' claims are gone.
    with pytest.raises(ValueError, match="unique"):
        client.upsert_node("P", str(uuid.UUID(int=1000)), {"email": "a"})
    client.upsert_node("P", str(uuid.UUID(int=1001)), {"email": "b"})
    client.commit()
    assert sorted(n["properties"]["email"] for n in client.scan_label("P")) == ["a", "b"]


def test_caller_mistakes_are_value_errors_and_list_columns_load(tmp_path):
    """Each file goes into a namespace holding a committed node; a refused file names its
    column and what is accepted, and leaves that node and nothing of the file."""
    ids = id_column([uid(0), uid(1), uid(2)])
    text_ids = pa.array([str(uid(0)), str(uid(1)), str(uid(2))])
    accepted_key = "; a key column holds each UUID as its 16 bytes (UUID text is not read)"
    cases = [
        ("uuid text id", "nodes", {"node_id": text_ids}, ValueError,
         "'node_id' column must be FixedSizeBinary(16), got string" + accepted_key),
        ("uuid text src", "edges", {"src": text_ids, "dst": ids}, ValueError,
         "'src' column must be FixedSizeBinary(16), got string" + accepted_key),
        ("list of uint64", "nodes", {"node_id": ids, "l": pa.array([[1], None, [2]],
                                                                   pa.list_(pa.uint64()))},
         ValueError, "column 'l': unsupported Arrow type uint64; property columns take bool, "),
        ("list of NaN", "nodes", {"node_id": ids, "l": pa.array([[1.0], [math.nan], None])},
         RuntimeError, "row 1: property `l` cannot be stored: F64 is not finite"),
        ("lists", "nodes", {
            "node_id": ids,
            "l": pa.array([[1, 2], [None, -3], None], pa.list_(pa.int64())),
            "s": pa.array([["a"], [], ["b", None]], pa.large_list(pa.string())),
            "n": pa.array([[[1.5], []], None, [[2.0, 3.0]]], pa.list_(pa.list_(pa.float64())))},
         None, {uid(0): {"l": [1, 2], "s": ["a"], "n": [[1.5], []]},
                uid(1): {"l": [None, -3], "s": []},
                uid(2): {"s": ["b", None], "n": [[2.0, 3.0]]}}),
    ]
    for n, (name, kind, columns, error, expected) in enumerate(cases):
        path = write(tmp_path, pa.table(columns), f"case{n}.parquet")
        client = Client(f"memory://mistakes{n}")
        kept = str(uuid.UUID(int=999))
        client.upsert_node("Kept", kept, {"k": 1})
        client.commit()
        load = client.load_parquet_nodes if kind == "nodes" else client.load_parquet_edges
        if error is None:
            assert load("L", path) == 3, name
            client.commit()
            got = {n["id"]: n["properties"] for n in client.scan_label("L")}
            assert got == {str(u): props for u, props in expected.items()}, name
        else:
            with pytest.raises(error) as info:
                load("L", path)
            text = str(info.value)
            if error is ValueError:
                assert text.startswith(expected), (name, text)
            else:
                assert text.startswith(STORAGE) and expected in text, (name, text)
            assert client.commit() is None, name
            assert client.scan_label("L") == [] and client.scan_edge_type("L") == [], name
        assert client.lookup_node("Kept", kept)["properties"] == {"k": 1}, name


def typed_random_table(rng, keys, count):
    """`count` rows under the 16-byte key columns `keys` (each a list of UUIDs, None for a null
    key), with a property column of every loadable type, each cell null at random."""
    def cells(make, kind):
        return pa.array([make() if rng.random() < 0.7 else None for _ in range(count)], kind)
    columns = {name: id_column(ids) for name, ids in keys.items()}
    columns.update({
        "b": cells(lambda: rng.random() < 0.5, pa.bool_()),
        "i8": cells(lambda: rng.randrange(-128, 128), pa.int8()),
        "i32": cells(lambda: rng.randrange(-2**31, 2**31), pa.int32()),
        "i64": cells(lambda: rng.randrange(-2**63, 2**63), pa.int64()),
        "u32": cells(lambda: rng.randrange(2**32), pa.uint32()),
        "f32": cells(lambda: rng.choice([0.0, -0.5, 3.25]), pa.float32()),
        "f64": cells(lambda: rng.uniform(-1e9, 1e9), pa.float64()),
        "day": cells(lambda: datetime.date(2000, 1, 1) + datetime.timedelta(rng.randrange(9000)),
                     pa.date32()),
        "at": cells(lambda: rng.randrange(-2**50, 2**50), pa.timestamp("us", tz="UTC")),
        "bin": cells(lambda: bytes(rng.randrange(256) for _ in range(rng.randrange(6))),
                     pa.binary()),
        "s": cells(lambda: "".join(rng.choice("aé€\"\\ \n") for _ in range(rng.randrange(9))),
                   pa.large_string()),
        "vec": cells(lambda: [rng.choice([0.5, -1.0, 2.0]) for _ in range(3)],
                     pa.list_(pa.float32(), 3)),
        "tags": cells(lambda: [rng.choice(["x", "y", None]) for _ in range(rng.randrange(3))],
                      pa.list_(pa.string())),
    })
    # A repeated column name: the later non-null cell wins on every road.
    return pa.Table.from_arrays(list(columns.values()) + [cells(lambda: rng.randrange(9),
                                                                pa.int16())],
                                names=list(columns) + ["i8"])


def graph_state(client, ids):
    """Everything a reader sees of label P and edge type K: the scans and each id's edge reads."""
    return {"nodes": without_versions(client.scan_label("P")),
            "edges": without_versions(client.scan_edge_type("K")),
            "out": [without_versions(client.out_edges("K", i)) for i in ids],
            "in": [without_versions(client.in_edges("K", i)) for i in ids],
            "count": client.cypher("MATCH (:P)-[k:K]->() RETURN count(k) AS c").rows()}


@pytest.mark.parametrize("seed,commit_every,flushed", [(1, 0, False), (2, 0, True), (3, 1000, True)])
def test_the_sorted_run_road_stores_what_the_row_by_row_road_stores(
        tmp_path, monkeypatch, seed, commit_every, flushed):
    """Several node and edge files with repeated keys, null cells, edges to nodes never loaded
    and a caller's own staged writes, loaded with the bulk roads on (the sorted run, the refilled
    payload pool) and off: the reads agree before and after a reopen, and a bad file fails alike
    on both."""
    rng = random.Random(seed)
    ids = [uid(rng.randrange(2**60)) for _ in range(400)]
    loaded = ids[:300]  # the rest are endpoints only
    node_files = [write(tmp_path, typed_random_table(rng, {"node_id": [
        rng.choice(loaded) for _ in range(n)]}, n), f"n{k}.parquet", row_group_size=700)
        for k, n in enumerate((1500, 1, 900))]
    # Short records: distinct ones fill the payload pool, then the edges repeat a few.
    node_files.append(write(tmp_path, pa.table({
        "node_id": id_column([rng.choice(loaded) for _ in range(5000)]),
        "v": pa.array(range(5000), pa.int64())}), "short_nodes.parquet"))
    edge_files = [write(tmp_path, typed_random_table(rng, {
        "src": [rng.choice(ids) for _ in range(n)], "dst": [rng.choice(ids) for _ in range(n)]},
        n), f"e{k}.parquet", row_group_size=1100) for k, n in enumerate((2500, 700))]
    edge_files.append(write(tmp_path, pa.table({
        "src": id_column([rng.choice(ids) for _ in range(3000)]),
        "dst": id_column([rng.choice(ids) for _ in range(3000)]),
        "w": pa.array([rng.randrange(3) for _ in range(3000)], pa.int8())}), "short_edges.parquet"))
    bad = write(tmp_path, typed_random_table(rng, {
        "src": [rng.choice(ids) for _ in range(900)] + [None],
        "dst": [rng.choice(ids) for _ in range(901)]}, 901), "bad.parquet")
    mine = str(ids[7])
    read = [mine] + [str(i) for i in rng.sample(ids, 80)]

    states = {}
    for road in ("1", "0"):
        monkeypatch.setenv("ZELKRA_PARQUET_SORTED_RUN", road)
        monkeypatch.setenv("ZELKRA_PAYLOAD_POOL_REFILL", road)
        uri = f"file://{tmp_path}/store{road}?ns=g"
        client = Client(uri)
        client.upsert_node("P", mine, {"caller": True})
        client.upsert_edge("K", mine, str(ids[399]), {"caller": 1})
        for path in node_files:
            client.load_parquet_nodes("P", path, commit_every)
        for path in edge_files:
            client.load_parquet_edges("K", path, commit_every)
        with pytest.raises(ValueError) as failure:
            client.load_parquet_edges("K", bad, commit_every)
        client.flush() if flushed else client.commit()
        before = graph_state(client, read)
        del client
        after = graph_state(Client(uri), read)
        assert before == after, road
        states[road] = (before, str(failure.value))
    assert states["1"] == states["0"]
    state, failure = states["1"]
    assert "row 900: edge 'src'/'dst' endpoints must be non-null" in failure
    # The caller's own staged edge stayed; edges to nodes never loaded are stored as well.
    assert [e["properties"] for e in state["out"][0] if e["dst"] == str(ids[399])] == [
        {"caller": 1}]
    unloaded = {str(i) for i in ids[300:]}
    assert any(e["dst"] in unloaded for e in state["edges"])
    assert len(state["nodes"]) > 250 and len(state["edges"]) > 2500
