"""Point lookups read a node's exact record from its table's side-car instead of decoding a
whole row group, however many a client makes (decoding one is a stall of 100 ms or more in a
large table); they answer as the row groups do (overwrites in a newer table, tombstones, absent
ids), and a table that is gone still fails them. Indexed equalities read their nodes from the
side-car too, alike before and after lookups of other nodes."""

import glob
import os
import random
import uuid

import pytest

from zelkra import Client


def node(i):
    return str(uuid.UUID(int=random.Random(i).getrandbits(128), version=4))


@pytest.fixture(scope="module")
def flushed(tmp_path_factory):
    """Two flushed tables (the second overwrites and deletes nodes of the first) and the model
    of what lookup_node must answer, by id."""
    root = tmp_path_factory.mktemp("cold")
    uri = f"file://{root}?ns=g"
    rng = random.Random(70)
    ids = [node(i) for i in range(700)]
    model = {}
    client = Client(uri)
    client.cypher("CREATE INDEX FOR (p:Person) ON (p.name)")
    for n in ids[:600]:
        props = {"name": f"n{rng.randrange(10**6)}", "age": rng.randrange(100),
                 "active": rng.random() < 0.5, "blob": bytes(rng.randrange(4))}
        client.upsert_node("Person", n, props)
        model[n] = props
    client.commit()
    client.flush()
    for n in rng.sample(ids[:600], 200):
        props = {"name": f"m{rng.randrange(10**6)}", "score": rng.random()}
        client.upsert_node("Person", n, props)
        model[n] = props
    for n in rng.sample(ids[:600], 100):
        client.tombstone_node("Person", n)
        model.pop(n)
    for n in ids[600:650]:  # a second label: not a Person
        client.upsert_node("Other", n, {"x": 1})
    client.commit()
    client.flush()
    del client
    return uri, root, ids, model


def properties(record):
    return None if record is None else record["properties"]


BY_NAME = "MATCH (p:Person {name: $name}) RETURN id(p) AS id, p.name AS name"


def by_name(model, name):
    return sorted([{"id": n, "name": name} for n, props in model.items()
                   if props["name"] == name], key=lambda r: r["id"])


def test_cold_lookups_answer_as_the_row_groups_do(flushed):
    uri, _, ids, model = flushed
    # A fresh client for every few ids: each of their lookups is a cold one.
    for start in range(0, len(ids), 20):
        client = Client(uri)
        for n in ids[start:start + 20]:
            assert properties(client.lookup_node("Person", n)) == model.get(n), n
        del client
    # One client for all of them, twice: the second round from the node caches.
    client = Client(uri)
    for _ in range(2):
        for n in ids:
            assert properties(client.lookup_node("Person", n)) == model.get(n), n


def test_lookups_never_fetch_the_table_the_side_car_answers_for(flushed):
    uri, _, ids, model = flushed
    one = Client(uri)
    one.lookup_node("Person", ids[0])
    many = Client(uri)
    for n in ids:
        many.lookup_node("Person", n)
    # Decoding row groups would fetch the (small) tables whole into the object-bytes cache.
    assert many.cache_stats().inserts == one.cache_stats().inserts


def test_equalities_read_cold_and_warm_side_cars_alike(flushed):
    uri, _, ids, model = flushed
    names = sorted({props["name"] for props in model.values()})
    asked = names[:150] + ["nobody"]
    # Lookups of the other nodes warm the side-cars' pages without leaving the asked nodes in
    # the node cache, so that the equalities read them from the tables.
    others = [n for n in ids if n not in model or model[n]["name"] not in asked]
    client = Client(uri)
    for round_ in range(2):
        # Each round asks names of its own: a node read once may stay in the node cache.
        for name in asked[round_::2]:
            got = sorted(client.cypher(BY_NAME, {"name": name}).rows(), key=lambda r: r["id"])
            assert got == by_name(model, name), (round_, name)
        for n in others:
            assert properties(client.lookup_node("Person", n)) == model.get(n), n


def test_a_missing_table_fails_the_first_lookup(flushed):
    uri, root, ids, model = flushed
    tables = sorted(glob.glob(os.path.join(root, "g", "sst", "**", "*.parquet"), recursive=True))
    assert len(tables) == 2
    moved = []
    try:
        for table in tables:
            os.rename(table, table + ".away")
            moved.append(table)
        client = Client(uri)
        with pytest.raises(RuntimeError, match="not found|no such object"):
            client.lookup_node("Person", next(iter(model)))
    finally:
        for table in moved:
            os.rename(table + ".away", table)
    client = Client(uri)
    n = next(iter(model))
    assert properties(client.lookup_node("Person", n)) == model[n]
