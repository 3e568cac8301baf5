"""scan_label_arrow against pyarrow's own construction over the records of scan_label.

The construction: one `pyarrow.array` per column over the Python values of the records, then
`pyarrow.Table.from_arrays`. scan_label_arrow must give the same table, or raise the same
exception type with the same text, whatever kinds a column mixes.
"""

import json
import random
import uuid

import pyarrow as pa
import pytest

from zelkra import Client

FIXED = ["id", "label", "labels", "lsn", "schema_version"]


def construction(nodes):
    keys = sorted({k for n in nodes for k in n["properties"]})
    columns = [[n[k] for n in nodes] for k in FIXED]
    columns += [[n["properties"].get(k) for n in nodes] for k in keys]
    return pa.Table.from_arrays([pa.array(column) for column in columns], FIXED + keys)


def outcome(build):
    """What `build` gives, in a form where 1, 1.0, True, 0.0 and -0.0 all differ."""
    try:
        table = build()
    except Exception as error:  # any exception: its type and text are the outcome
        return "raises", type(error), str(error)
    assert isinstance(table, pa.Table)
    return (str(table.schema), table.schema.metadata, [c.num_chunks for c in table.columns],
            [[repr(v) for v in c.to_pylist()] for c in table.columns])


def node_id(rng):
    return str(uuid.UUID(int=rng.getrandbits(128)))


# ---- values of every stored kind, as tagged JSON (through the conversion probe) ----

FLOATS = [1.5, -0.0, 0.0, 1e300, -1e300, 2.0**53, 0.1, -2.5]
TEXTS = ["a", "it's", "", "\u00e9", 'q"']
BYTES = [b"", b"\x00\xff", b"ab"]
# Day numbers of 1970-01-01, 2020-01-02, 0001-01-01 and 9999-12-31; microseconds likewise.
DAYS = [0, 18263, -719162, 2932896]
MICROS = [0, -1, 1704164645000006, 253402300799999999]
# Past Python's years: scan_label cannot convert these.
DAYS_BEYOND = [3000000, -800000]
MICROS_BEYOND = [253402300800000000]


def tagged_int(rng):
    """Ints around 0, +-2^53 (where doubles stop being exact) and the ends of the 64-bit range."""
    return str(rng.choice([
        rng.randint(-2, 2),
        2**53 + rng.randint(-2, 2),
        -(2**53) + rng.randint(-2, 2),
        2**63 - 1 - rng.randint(0, 2),
        -(2**63) + rng.randint(0, 2),
    ]))


def tagged_value(rng, kind, depth=0):
    if kind == "null":
        return "null"
    if kind == "bool":
        return rng.choice(["true", "false"])
    if kind == "int":
        return tagged_int(rng)
    if kind == "float":
        return repr(rng.choice(FLOATS))
    if kind == "str":
        return json.dumps(rng.choice(TEXTS))
    if kind == "bytes":
        return json.dumps({"$bytes": list(rng.choice(BYTES))})
    if kind == "vector":
        return rng.choice(["[0.5,1.0]", "[]", "[-0.0]", '{"$i8vec":[0.5,[1,-2]]}'])
    if kind == "date":
        return json.dumps({"$date": rng.choice(DAYS_BEYOND if rng.random() < 0.05 else DAYS)})
    if kind == "datetime":
        beyond = rng.random() < 0.05
        return json.dumps({"$datetime": rng.choice(MICROS_BEYOND if beyond else MICROS)})
    inner = SCALAR_KINDS if depth >= 1 else KINDS
    if kind == "list":
        items = [tagged_value(rng, rng.choice(inner), depth + 1) for _ in range(rng.randint(0, 3))]
        return '{"$list":[' + ",".join(items) + "]}"
    names = rng.sample(["a", "b", "c"], rng.randint(0, 3))
    entries = [f'"{n}":{tagged_value(rng, rng.choice(inner), depth + 1)}' for n in names]
    return '{"$map":{' + ",".join(entries) + "}}"


SCALAR_KINDS = ["null", "bool", "int", "float", "str", "bytes", "vector", "date", "datetime"]
KINDS = SCALAR_KINDS + ["list", "map"]
COUNTS = [1, 7, 2**63 - 1, 2**63, 2**64 - 1]


def random_nodes(rng):
    """(id, labels, lsn, schema_version, {name: tagged value}) per node; each property column
    mixes a few random kinds."""
    label_sets = rng.choice([[[]], [["A"], ["A", "B"], ["B", "\u00c4"]], [[], ["A"]]])
    big_counts = rng.random() < 0.04
    palettes = {name: rng.sample(KINDS, rng.choice([1, 1, 2, 3]))
                for name in rng.sample(["p", "q", "r", "\u00e9"], rng.randint(0, 3))}
    nodes = []
    for _ in range(rng.choice([0, 1, 2, 3, 5])):
        properties = {name: tagged_value(rng, rng.choice(kinds))
                      for name, kinds in palettes.items() if rng.random() < 0.8}
        lsn = rng.choice(COUNTS) if big_counts else rng.randint(1, 99)
        schema_version = rng.choice(COUNTS) if big_counts else 0
        nodes.append((node_id(rng), rng.choice(label_sets), lsn, schema_version, properties))
    return nodes


def probe_rows(nodes):
    return [(*node[:4], "{" + ",".join(f"{json.dumps(k)}:{v}" for k, v in node[4].items()) + "}")
            for node in nodes]


def cell_by_cell(probe, nodes):
    """The construction for nodes that scan_label cannot convert (a date past Python's years):
    column by column, each cell converted on its way into the column's list, as the method
    itself converts them."""
    keys = sorted({k for node in nodes for k in node[4]})
    fixed = probe.scan_label_of([(*node[:4], "{}") for node in nodes])
    arrays = [pa.array([n[name] for n in fixed]) for name in FIXED]
    for key in keys:
        cells = [probe.value_from_tagged_json(node[4][key]) if key in node[4] else None
                 for node in nodes]
        arrays.append(pa.array(cells))
    return pa.Table.from_arrays(arrays, FIXED + keys)


def test_every_mix_of_kinds_equals_the_pyarrow_construction():
    probe = pytest.importorskip("zelkra._conversion_probe")
    for seed in range(800):
        nodes = random_nodes(random.Random(seed))
        rows = probe_rows(nodes)
        ours = outcome(lambda: probe.scan_label_arrow_of(rows))
        try:
            records = probe.scan_label_of(rows)
        except ValueError:
            theirs = outcome(lambda: cell_by_cell(probe, nodes))
        else:
            theirs = outcome(lambda: construction(records))
        assert ours == theirs, f"seed {seed}: {rows}"


# ---- the same through a Client, over the values Python can write ----

PY_VALUES = {
    "none": lambda rng: None,
    "bool": lambda rng: rng.random() < 0.5,
    # Ints beyond 64 bits are stored as floats.
    "int": lambda rng: int(tagged_int(rng)) + rng.choice([0, 0, 0, 1, -1]),
    "float": lambda rng: rng.choice(FLOATS),
    "str": lambda rng: rng.choice(TEXTS),
    "bytes": lambda rng: rng.choice(BYTES),
    "vector": lambda rng: rng.choice([[0.5, 1.0], [], [0.1], [3]]),
}


def test_client_scans_equal_the_pyarrow_construction():
    client = Client("memory://arrow-differential")
    labels = []
    for seed in range(150):
        rng = random.Random(seed)
        label = f"L{seed}"
        labels.append(label)
        palettes = {name: rng.sample(sorted(PY_VALUES), rng.choice([1, 1, 2, 3]))
                    for name in rng.sample(["p", "q", "r"], rng.randint(0, 3))}
        for _ in range(rng.choice([1, 2, 3, 6])):
            properties = {name: PY_VALUES[rng.choice(kinds)](rng)
                          for name, kinds in palettes.items() if rng.random() < 0.8}
            extra = rng.choice([[], ["Other"]])
            client.upsert_node_with_labels([label] + extra, node_id(rng), properties)
    client.commit()
    for label in labels:
        ours = outcome(lambda: client.scan_label_arrow(label))
        theirs = outcome(lambda: construction(client.scan_label(label)))
        assert ours == theirs, label


@pytest.mark.parametrize(
    "values, error",
    [
        # A bool turned number and a rounded integer, where pyarrow refuses the column.
        ([1.5, True, 9007199254740993], pa.ArrowInvalid),
        ([1, True, 1.5], pa.ArrowTypeError),
        ([b"x", [1.0]], pa.ArrowTypeError),
        (["x", 1], pa.ArrowTypeError),
        ([True, 1], pa.ArrowInvalid),
    ],
)
def test_columns_pyarrow_refuses_raise_its_error(values, error):
    client = Client("memory://arrow-refused")
    for i, value in enumerate(values):  # ids ascending: the scan keeps the order of the values
        client.upsert_node("P", str(uuid.UUID(int=i + 1)), {"v": value})
    client.commit()
    nodes = client.scan_label("P")
    assert [repr(n["properties"]["v"]) for n in nodes] == [repr(v) for v in values]
    ours = outcome(lambda: client.scan_label_arrow("P"))
    assert ours == outcome(lambda: construction(nodes))
    assert ours[:2] == ("raises", error)
