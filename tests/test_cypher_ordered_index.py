"""ORDER BY on an indexed text property with LIMIT over a labelled scan, through the Python
API: several flushed tables and newer versions in the memtable; the rows are those of sorting
every node of the label (texts by bytes, equal texts by node id, nodes without a name last)."""

import random
import uuid

import pytest

from zelkra import Client


def expected_rows(state, skip, limit):
    named = [(props["name"].encode(), uuid.UUID(node).bytes, props["i"])
             for node, props in state.items() if props.get("name") is not None]
    named.sort()
    unnamed = sorted((uuid.UUID(node).bytes, props["i"])
                     for node, props in state.items() if props.get("name") is None)
    rows = [{"n.name": name.decode(), "n.i": i} for name, _, i in named]
    rows += [{"n.name": None, "n.i": i} for _, i in unnamed]
    return rows[skip:skip + limit]


@pytest.mark.parametrize("unique", [False, True])
def test_ordered_names_equal_the_sorted_label(unique):
    client = Client(f"memory://orderedindex{int(unique)}")
    if unique:
        client.cypher("CREATE CONSTRAINT FOR (n:L) REQUIRE n.name IS UNIQUE")
    else:
        client.cypher("CREATE INDEX FOR (n:L) ON (n.name)")
    rng = random.Random(7)
    nodes = [str(uuid.uuid4()) for _ in range(60)]
    state = {}
    serial = 0
    for round_ in range(4):
        for node in rng.sample(nodes, 25):
            serial += 1
            name = rng.choice(["Ann", "ann", "Bo", "an", "", "\u00e9", None])
            if unique and name is not None:
                name += str(serial)
            props = {"i": serial} if name is None else {"name": name, "i": serial}
            client.upsert_node("L", node, props)
            state[node] = props
        if round_ < 3:
            client.flush()
        else:
            client.commit()
    # In the unique case names are never reused, so the plain scan order of ties is not needed.
    for skip, limit in [(0, 1), (0, 5), (4, 7), (20, 30), (0, 200)]:
        rows = client.cypher(
            "MATCH (n:L) RETURN n.name, n.i ORDER BY n.name SKIP $s LIMIT $l",
            {"s": skip, "l": limit}).rows()
        assert rows == expected_rows(state, skip, limit), (skip, limit)
