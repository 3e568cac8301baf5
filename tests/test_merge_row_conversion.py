"""The row conversion of merge_nodes and merge_edges against the plain dict conversion.

A merge call converts its rows with one converter, which remembers the previous row's keys and
refills the property maps of earlier calls' rows. Random calls, with every value kind the
conversion accepts and some it refuses, keys shared between rows or made anew, reordered,
dropped and added, must give each row the properties (or the first error) that the snapshot
conversion of a dict subclass gives it, and must store what one upsert per row stores.
"""

import random
import uuid

import pytest

import zelkra

probe = pytest.importorskip("zelkra._conversion_probe")


class SnapshotDict(dict):
    """Not an exact dict: the probe's conversion takes the item-snapshot road for it."""


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class IndexLike:
    def __index__(self):
        return 11


class FloatLike:
    def __float__(self):
        return 0.5


KEYS = ["a", "b", "B", "name", "", "émile", "数", "a_property_name_beyond_sixteen_bytes", "z9"]


def random_text(rng):
    return rng.choice([
        "",
        "x",
        "person1234",
        "p12345@example.org",
        "é" * rng.randrange(1, 12),
        "😀 text",
        "y" * rng.randrange(200, 400),
    ])


def plain_value(rng):
    return rng.choice([
        lambda: None,
        lambda: rng.random() < 0.5,
        lambda: rng.randrange(-1000, 1000),
        lambda: rng.choice([2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 2**100]),
        lambda: rng.uniform(-1e6, 1e6),
        lambda: rng.choice([0.0, -0.0, 1e308]),
        lambda: random_text(rng),
    ])()


def other_value(rng):
    return rng.choice([
        lambda: b"\x00bytes",
        lambda: bytearray(b"\x01\x02"),
        lambda: [rng.random() for _ in range(rng.randrange(0, 4))],
        lambda: (1, 2.5),
        lambda: range(2),
        lambda: IntSub(5),
        lambda: FloatSub(2.5),
        lambda: StrSub("sub"),
        lambda: IndexLike(),
        lambda: FloatLike(),
        lambda: float("nan"),
    ])()


def refused_value(rng):
    return rng.choice([
        lambda: {1},
        lambda: {"k": 1},
        lambda: object(),
        lambda: "lone \ud800",
        lambda: ["not a float"],
        lambda: 10**400,
    ])()


def random_value(rng, refusals):
    roll = rng.random()
    if refusals and roll < 0.02:
        return refused_value(rng)
    if roll < 0.15:
        return other_value(rng)
    return plain_value(rng)


def fresh(key):
    """An equal str that is another object (one-letter texts stay the interpreter's own)."""
    return "".join(list(key)) if len(key) > 1 else key


def random_rows(rng, id_keys, refusals):
    """Rows of one call. The keys are often the same objects in the same order across rows."""
    shared = rng.sample(KEYS, rng.randrange(0, len(KEYS)))
    rows = []
    for _ in range(rng.randrange(0, 25)):
        keys = list(shared)
        shape = rng.random()
        if shape < 0.1:
            rng.shuffle(keys)
        elif shape < 0.2:
            keys = keys[: rng.randrange(0, len(keys) + 1)]
        elif shape < 0.3:
            keys = [fresh(k) for k in keys]
        elif shape < 0.35:
            keys = keys + [k for k in KEYS if k not in keys][:1]
        row = {k: random_value(rng, refusals) for k in keys}
        if refusals and rng.random() < 0.01:
            row[rng.choice([5, StrSub("subkey"), "lone \udc80"])] = 1
        ids = {k: str(uuid.UUID(int=rng.getrandbits(128))) for k in id_keys}
        position = rng.randrange(0, len(row) + 1)
        items = list(row.items())
        rows.append(dict(items[:position] + list(ids.items()) + items[position:]))
    return rows


def snapshot_conversion(row, id_keys):
    try:
        return probe.properties(SnapshotDict((k, v) for k, v in row.items() if k not in id_keys))
    except Exception as error:  # the error itself is the expected outcome
        return (type(error), str(error))


@pytest.mark.parametrize(
    "method, name, id_keys", [("merge_nodes", "L", ("id",)), ("merge_edges", "T", ("src", "dst"))]
)
def test_merge_rows_convert_as_the_snapshot_conversion(method, name, id_keys):
    rng = random.Random(2201)
    converted_rows = refused_calls = 0
    for _ in range(400):
        rows = random_rows(rng, id_keys, refusals=True)
        expected = [snapshot_conversion(row, id_keys) for row in rows]
        first_error = next((e for e in expected if isinstance(e, tuple)), None)
        if first_error is not None:
            with pytest.raises(Exception) as info:
                probe.method_args(method, name, rows)
            assert (type(info.value), str(info.value)) == first_error
            refused_calls += 1
            continue
        result = probe.method_args(method, name, rows)
        assert [r["properties"] for r in result["rows"]] == expected
        converted_rows += len(rows)
    assert converted_rows > 1000 and refused_calls > 50, (converted_rows, refused_calls)


def storable_rows(rng):
    rows = random_rows(rng, ("id",), refusals=False)
    for row in rows:
        for key, value in row.items():
            if isinstance(value, float) and value != value:
                row[key] = 1.5  # NaN has no stored form
        row.pop("", None)  # a node property name has at least one byte
    return rows


def test_merged_rows_store_what_one_upsert_per_row_stores():
    rng = random.Random(2202)
    merged = zelkra.Client("memory://merge-row-conversion-merged")
    plain = zelkra.Client("memory://merge-row-conversion-plain")
    ids = set()
    for _ in range(60):
        rows = storable_rows(rng)
        # Rows of later calls update nodes of earlier ones too.
        for row in rows:
            if ids and rng.random() < 0.3:
                row["id"] = rng.choice(sorted(ids))
        assert merged.merge_nodes("P", rows) == len(rows)
        for row in rows:
            plain.upsert_node("P", row["id"], {k: v for k, v in row.items() if k != "id"})
            ids.add(row["id"])
        if rng.random() < 0.5:
            merged.commit()
            plain.commit()
    merged.commit()
    plain.commit()
    assert len(ids) > 300
    for node in sorted(ids):
        a = merged.lookup_node("P", node)
        b = plain.lookup_node("P", node)
        assert (a["labels"], a["properties"]) == (b["labels"], b["properties"])
