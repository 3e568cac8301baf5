"""The first lookups of a freshly opened client read a node's exact record from its table's
side-car instead of decoding a whole row group; they answer as the row groups do (overwrites in
a newer table, tombstones, absent ids), and a table that is gone still fails them."""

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


def test_cold_lookups_answer_as_the_row_groups_do(flushed):
    uri, _, ids, model = flushed
    # A fresh client for every few ids: each of their lookups is a cold one.
    for start in range(0, len(ids), 20):
        client = Client(uri)
        for n in ids[start:start + 20]:
            assert properties(client.lookup_node("Person", n)) == model.get(n), n
        del client
    # One client for all of them: cold lookups first, then the decoded row groups.
    client = Client(uri)
    for _ in range(2):
        for n in ids:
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
