"""scan_label and scan_label_arrow after flushes: node tables (with their label indexes and
property pages) and the memtable above them give the last write of every node, as a model of
the writes says, and the Arrow table equals pyarrow's own construction over scan_label."""

import random
import uuid

import pyarrow as pa

from zelkra import Client

FIXED = ["id", "label", "labels", "lsn", "schema_version"]


def construction(nodes):
    keys = sorted({k for n in nodes for k in n["properties"]})
    columns = [[n[k] for n in nodes] for k in FIXED]
    columns += [[n["properties"].get(k) for n in nodes] for k in keys]
    return pa.Table.from_arrays([pa.array(column) for column in columns], FIXED + keys)


def expected(model, label):
    return sorted((i, props) for i, (labels, props) in model.items()
                  if labels is not None and label in labels)


def check(client, model, labels):
    for label in labels:
        nodes = client.scan_label(label)
        assert [n["id"] for n in nodes] == sorted(n["id"] for n in nodes)
        assert [(n["id"], n["properties"]) for n in nodes] == expected(model, label), label
        assert client.scan_label_arrow(label).equals(construction(nodes)), label


def test_scans_over_flushed_tables_and_the_memtable_equal_the_last_writes(tmp_path):
    uri = f"file://{tmp_path}?ns=scan"
    client = Client(uri)
    rng = random.Random(37)
    ids = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(600)]
    model = {}  # id -> (labels or None for a tombstone, properties)
    for round_ in range(4):
        for i in rng.sample(range(len(ids)), 250):
            roll = rng.random()
            props = {"n": i, "round": round_}
            if rng.random() < 0.5:
                props["name"] = f"node-{i}-{round_}"
            if roll < 0.1:
                client.tombstone_node("P", ids[i])
                model[ids[i]] = (None, {})
            elif roll < 0.4:
                labels = rng.sample(["P", "Q", "R"], rng.randint(1, 2))
                client.upsert_node_with_labels(labels, ids[i], props)
                model[ids[i]] = (set(labels), props)
            else:
                client.upsert_node("P", ids[i], props)
                model[ids[i]] = ({"P"}, props)
        client.commit()
        if round_ < 3:
            client.flush()  # the last round stays in the memtable, above the tables
        check(client, model, ["P", "Q", "R", "Nobody"])

    del client
    check(Client(uri), model, ["P", "Q", "R"])


def test_a_flushed_namespace_with_an_empty_memtable_reads_by_label_index(tmp_path):
    uri = f"file://{tmp_path}?ns=one"
    client = Client(uri)
    model = {}
    for i in range(300):
        node = str(uuid.UUID(int=i + 1))
        labels = ["P"] if i % 3 else ["P", "Q"]
        client.upsert_node_with_labels(labels, node, {"i": i})
        model[node] = (set(labels), {"i": i})
    client.commit()
    client.flush()
    check(client, model, ["P", "Q", "Nobody"])


def random_properties(rng, i, round_):
    props = {"i": i, "round": round_}
    for key, make in [
        ("f", lambda: rng.randint(-40, 40) / 4),
        ("s", lambda: rng.choice(["", "x", f"s{i}"])),
        ("b", lambda: rng.random() < 0.5),
        ("raw", lambda: bytes([i % 256, 0, 255])),
        ("vec", lambda: rng.choice([[], [float(i % 7), 0.5, -1.0]])),
        ("maybe", lambda: rng.choice([None, i])),
        ("gone", lambda: None),
    ]:
        if rng.random() < 0.6:
            props[key] = make()
    return props


def test_arrow_scans_keep_table_columns_and_equal_the_records_road(tmp_path):
    """Value kinds of every typed column, properties present on some nodes only, None values,
    tombstones, tables of overlapping ids and memtable rows above them: scan_label_arrow equals
    pyarrow's construction over scan_label on every step, flushed or not."""
    uri = f"file://{tmp_path}?ns=arrow"
    client = Client(uri)
    rng = random.Random(3737)
    ids = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(400)]
    model = {}
    for round_ in range(5):
        for i in rng.sample(range(len(ids)), 160):
            if rng.random() < 0.08:
                client.tombstone_node("P", ids[i])
                model[ids[i]] = (None, {})
                continue
            props = random_properties(rng, i, round_)
            labels = ["P"] if rng.random() < 0.7 else rng.sample(["P", "Q"], rng.randint(1, 2))
            client.upsert_node_with_labels(labels, ids[i], props)
            # A property set to None is no property: tables cannot hold it apart from absence.
            model[ids[i]] = (set(labels), {k: v for k, v in props.items() if v is not None})
        client.commit()
        check(client, model, ["P", "Q"])
        if round_ % 2 == 0:
            client.flush()
            check(client, model, ["P", "Q"])
    del client
    check(Client(uri), model, ["P", "Q"])


def test_a_property_set_to_none_reads_as_absent_before_and_after_a_flush(tmp_path):
    client = Client(f"file://{tmp_path}?ns=nulls")
    node = str(uuid.UUID(int=5))
    client.upsert_node("P", node, {"a": 1, "gone": None})
    client.commit()

    def every_road():
        looked_up = client.lookup_node("P", node)["properties"]
        scanned = client.scan_label("P")[0]["properties"]
        arrow = client.scan_label_arrow("P")
        return looked_up, scanned, arrow.column_names, arrow.to_pylist()

    before = every_road()
    assert before[0] == before[1] == {"a": 1}
    assert "gone" not in before[2]
    client.flush()
    assert every_road() == before


def test_arrow_scans_of_many_row_groups_and_batches_equal_the_records_road(tmp_path, monkeypatch):
    """Tables of several row groups, each read as several record batches that are decoded side
    by side and joined in order: properties present in some batches only, tables of disjoint id
    ranges with memtable rows between them, tombstones, and at last a property of two kinds in
    different tables (the column road gives way to the record road): scan_label_arrow equals
    pyarrow's construction over scan_label at every step, and after a reopen."""
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "20000")
    uri = f"file://{tmp_path}?ns=parts"
    client = Client(uri)
    rng = random.Random(4242)
    model = {}

    def node_id(block, i):
        return str(uuid.UUID(int=(block << 120) | (i * 7919 + 13)))

    def write(block, count, props_of):
        for i in range(count):
            props = props_of(i)
            client.upsert_node("P", node_id(block, i), props)
            model[node_id(block, i)] = ({"P"}, props)
        client.commit()

    def first_table(i):
        props = {"i": i, "f": i / 8}
        if i % 3:
            props["s"] = f"s{i}" * (i % 4)
        if i > 41000:  # the last batches only
            props["late"] = i % 2 == 0
        return props

    write(1, 45000, first_table)
    client.flush()
    check(client, model, ["P"])
    write(3, 9000, lambda i: {"i": i, "s": "t" + str(i), "v": [float(i), 1.0]})
    for i in rng.sample(range(9000), 40):
        client.tombstone_node("P", node_id(3, i))
        model[node_id(3, i)] = (None, {})
    client.commit()
    client.flush()
    write(2, 300, lambda i: {"i": -i, "s": "memtable"})
    check(client, model, ["P"])
    write(4, 100, lambda i: {"i": i, "f": i})  # "f" holds integers here, floats elsewhere
    client.flush()
    check(client, model, ["P"])
    del client
    check(Client(uri), model, ["P"])
