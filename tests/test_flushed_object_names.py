"""Names that reach the objects of a flushed table, and names a flush must be able to write.

Side-car objects carry label, property and composite tag names in their file names; two
distinct definitions must never share an object, whatever separators their names hold. And a
write that staging acknowledges must never stop a later flush: what the flush refuses, staging
refuses first, with the flush's own text."""

import uuid
from pathlib import Path

import pytest

from zelkra import Client

NS = "names"


def q(name):
    return "`" + name.replace("`", "``") + "`"


# Each row: two (label, properties) definitions whose side-car names met before they were
# escaped. One unique constraint (single property) or composite index (several) per definition.
COLLIDING = [
    ("unique: '.idx_' in label or property", ("A.idx_b", ["c"]), ("A", ["b.idx_c"])),
    ("unique: '.' at the field edges", ("P.", ["q"]), ("P", [".q"])),
    ("unique: '-' and '_' beside '.'", ("x-y.idx_z_w", ["v"]), ("x-y", ["z_w.idx_v"])),
    ("composite: '+' in a property", ("T", ["a+b", "c"]), ("T", ["a", "b+c"])),
    ("composite: '.' and '_' in a property", ("U", ["m.eqtix_n", "o"]), ("U", ["m", "n.o"])),
]


def define(client, label, properties):
    if len(properties) == 1:
        client.cypher(f"CREATE CONSTRAINT FOR (n:{q(label)}) REQUIRE n.{q(properties[0])} IS UNIQUE")
    else:
        inner = ", ".join(f"n.{q(p)}" for p in properties)
        client.cypher(f"CREATE INDEX FOR (n:{q(label)}) ON ({inner})")


def lookup(client, label, properties, values):
    where = " AND ".join(f"n.{q(p)} = $v{i}" for i, p in enumerate(properties))
    rows = client.cypher(
        f"MATCH (n:{q(label)}) WHERE {where} RETURN n.k AS k ORDER BY k",
        {f"v{i}": v for i, v in enumerate(values)},
    ).rows()
    return [r["k"] for r in rows]


@pytest.mark.parametrize("case", COLLIDING, ids=[c[0] for c in COLLIDING])
def test_colliding_names_get_their_own_objects(tmp_path, case):
    _, first, second = case
    uri = f"file://{tmp_path}?ns={NS}"
    client = Client(uri)
    expected = {}
    for d, (label, properties) in enumerate((first, second)):
        define(client, label, properties)
        for i in range(6):
            values = [f"d{d}-v{i}-{j}" for j in range(len(properties))]
            props = dict(zip(properties, values))
            props["k"] = d * 100 + i
            client.upsert_node(label, str(uuid.uuid4()), props)
            expected[(d, i)] = (label, properties, values, [d * 100 + i])
    client.commit()
    assert client.flush() is None

    sidecars = [
        p.name for p in (tmp_path / NS / "sst").rglob("*") if ".idx_" in p.name or ".eqtix_" in p.name
    ]
    assert len(sidecars) == len(set(sidecars)) >= 2, sidecars

    for reader in (client, Client(uri)):
        for (label, properties, values, want) in expected.values():
            assert lookup(reader, label, properties, values) == want, (label, properties)


LONG = "p" * 1025


@pytest.mark.parametrize(
    "name, message",
    [
        ("", "node property name requires 0 bytes; allowed range is 1..=1024"),
        (LONG, "node property name requires 1025 bytes; allowed range is 1..=1024"),
    ],
)
def test_staging_refuses_what_a_flush_refuses(tmp_path, name, message):
    uri = f"file://{tmp_path}?ns={NS}"
    client = Client(uri)
    node = str(uuid.uuid4())
    client.upsert_node("L", node, {"ok": 1})
    ids = [str(uuid.uuid4()) for _ in range(4096)]
    stagings = [
        ("upsert_node", lambda: client.upsert_node("L", str(uuid.uuid4()), {name: 1})),
        (
            "upsert_node_with_labels",
            lambda: client.upsert_node_with_labels(["L", "M"], str(uuid.uuid4()), {name: 1}),
        ),
        ("merge_nodes, one row", lambda: client.merge_nodes("L", [{"id": ids[0], name: 1}])),
        # Enough rows to be encoded side by side before staging.
        (
            "merge_nodes, many rows",
            lambda: client.merge_nodes(
                "L", [{"id": i, "x": 1} for i in ids[1:]] + [{"id": ids[0], name: 1}]
            ),
        ),
        # A map parameter carries names that no identifier can spell (the empty one).
        ("Cypher CREATE", lambda: client.cypher("CREATE (:L $p)", {"p": {name: 1}})),
        (
            "Cypher SET",
            lambda: client.cypher("MATCH (n:L) WHERE n.ok = 1 SET n += $p", {"p": {name: 2}}),
        ),
    ]
    for what, stage in stagings:
        with pytest.raises(RuntimeError, match=message) as refused:
            stage()
        assert "node property name requires" in str(refused.value), what
        client.commit()
    assert client.flush() is None
    reopened = Client(uri)
    assert reopened.lookup_node("L", node)["properties"] == {"ok": 1}
    assert all(name not in (n["properties"]) for n in reopened.scan_label("L"))


def nested(depth):
    value = 1
    for _ in range(depth):
        value = [value]
    return value


def test_staging_refuses_values_a_flush_refuses(tmp_path):
    client = Client(f"file://{tmp_path}?ns={NS}")
    create = "CREATE (:L {v: $v})"
    client.cypher(create, {"v": nested(32)})
    client.cypher(create, {"v": {"k" * 1024: 1}})
    for value, message in [
        (nested(33), "node property Value depth exceeds 32"),
        ({LONG: 1}, "node property Map key requires 1025 bytes, above 1024"),
    ]:
        with pytest.raises(RuntimeError, match=message):
            client.cypher(create, {"v": value})
    client.commit()
    assert client.flush() is None
    assert client.cypher("MATCH (n:L) RETURN count(n) AS c").rows() == [{"c": 2}]


@pytest.mark.parametrize("name", ["", LONG])
def test_edge_property_names_the_flush_writes(tmp_path, name):
    uri = f"file://{tmp_path}?ns={NS}"
    client = Client(uri)
    a, b = str(uuid.uuid4()), str(uuid.uuid4())
    client.upsert_edge("E", a, b, {name: 1})
    client.merge_edges("E", [{"src": b, "dst": a, name: 2}])
    client.commit()
    assert client.flush() is None
    reopened = Client(uri)
    assert [e["properties"] for e in reopened.out_edges("E", a)] == [{name: 1}]
    assert [e["properties"] for e in reopened.out_edges("E", b)] == [{name: 2}]
