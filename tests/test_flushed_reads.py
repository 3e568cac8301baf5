"""Reads of flushed tables after a reopen give the answers the memtable gave: lookup_node,
out_edges, in_edges and an indexed equality, on random data with hubs whose edges span several
property pages, overwrites and tombstones; and an opened edge table reader serves every later
read of the client."""

import glob
import os
import random
import uuid

import pytest

from zelkra import Client

EMAIL_QUERY = "MATCH (p:Person {email: $e}) RETURN id(p) AS id"


def node(i):
    return str(uuid.UUID(int=random.Random(i).getrandbits(128), version=4))


def edge_key(record):
    return (record["src"], record["dst"])


def answers(client, nodes, emails):
    """Every read of every node, in a form that compares equal when the answers do."""
    out = {}
    for n in nodes:
        out["node", n] = client.lookup_node("Person", n)
        out["out", n] = sorted(client.out_edges("KNOWS", n), key=edge_key)
        out["in", n] = sorted(client.in_edges("KNOWS", n), key=edge_key)
    for e in emails:
        out["email", e] = sorted(r["id"] for r in client.cypher(EMAIL_QUERY, {"e": e}).rows())
    return out


def write_round(client, rng, nodes, model, edges):
    for i, n in enumerate(nodes):
        if rng.random() < 0.2:
            props = {"name": f"n{rng.randrange(10**6)}", "email": f"e{rng.randrange(40)}@x",
                     "age": rng.randrange(100)}
            client.upsert_node("Person", n, props)
            model[n] = props
    for _ in range(edges):
        # A few hubs (the first nodes) hold most edges: a hub's rows span several pages.
        src = nodes[min(len(nodes) - 1, int(rng.paretovariate(1.0)) - 1)]
        dst = rng.choice(nodes)
        if rng.random() < 0.1:
            client.tombstone_edge("KNOWS", src, dst)
        else:
            props = {"since": rng.randrange(2000, 2030)} if rng.random() < 0.8 else {}
            if rng.random() < 0.2:
                props["note"] = "x" * rng.randrange(40)
            client.upsert_edge("KNOWS", src, dst, props)
    client.commit()


def test_flushed_and_reopened_reads_give_the_memtable_answers(tmp_path):
    uri = f"file://{tmp_path}?ns=g"
    rng = random.Random(70)
    nodes = [node(i) for i in range(5000)]
    emails = [f"e{i}@x" for i in range(42)]
    client = Client(uri)
    model = {}
    for n in nodes:
        props = {"name": f"n{rng.randrange(10**6)}", "email": f"e{rng.randrange(40)}@x",
                 "age": rng.randrange(100)}
        client.upsert_node("Person", n, props)
        model[n] = props
    client.commit()
    client.cypher("CREATE INDEX FOR (n:Person) ON (n.email)")
    write_round(client, rng, nodes, model, 12000)
    hub_degree = len(client.out_edges("KNOWS", nodes[0]))
    assert hub_degree > 2 * 1024, "the hub's edge rows span several property pages"

    for round_ in range(2):
        in_memtable = answers(client, nodes, emails)
        client.flush()
        del client
        client = Client(uri)
        assert answers(client, nodes, emails) == in_memtable, round_
        # Newer versions in the memtable over the flushed tables, then flushed beside them.
        write_round(client, rng, nodes, model, 3000)
    for n in nodes:
        assert client.lookup_node("Person", n)["properties"] == model[n]


@pytest.fixture
def probe():
    return pytest.importorskip("zelkra._conversion_probe")


def test_an_opened_edge_table_reader_serves_the_clients_later_reads(tmp_path, probe):
    uri = f"file://{tmp_path}?ns=g"
    a, b, c = node(1), node(2), node(3)
    client = Client(uri)
    for src, dst in [(a, b), (a, c), (b, c)]:
        client.upsert_edge("KNOWS", src, dst, {"w": 1})
    client.commit()
    client.flush()
    del client

    calls = [("out_edges", "KNOWS", a), ("out_edges", "KNOWS", b), ("out_edges", "KNOWS", a),
             ("in_edges", "KNOWS", c), ("in_edges", "KNOWS", c), ("out_edges", "KNOWS", c)]
    for _ in range(2):
        # Each client opens the forward table at its first out_edges and the inverse one at its
        # first in_edges, and never again.
        before, after = probe.edge_reader_opens_by_call(uri, calls)
        sizes = [size for size, _ in after]
        opened = [count - before for _, count in after]
        assert sizes == [2, 1, 2, 2, 2, 0]
        assert opened == [1, 1, 1, 2, 2, 2]


def indexed_people(tmp_path, rng, count, props_of, flush):
    """A namespace of `count` Person nodes with the properties `props_of(rng)` draws and an
    index on email, committed (and flushed); its uri, the ids and each node's properties."""
    uri = f"file://{tmp_path}?ns=g"
    nodes = [node(i) for i in range(count)]
    model = {}
    client = Client(uri)
    client.cypher("CREATE INDEX FOR (n:Person) ON (n.email)")
    for n in nodes:
        model[n] = props_of(rng)
        client.upsert_node("Person", n, model[n])
    client.commit()
    if flush:
        client.flush()
    return uri, nodes, model


def test_equalities_over_decoded_row_groups_give_the_model_answers(tmp_path, probe):
    """Lookups of a table without its node side-car leave its row group decoded in the client's
    cache; equalities on a few nodes each are then answered from it, row by row (ids spread over
    many batches of the row group), as the model gives them."""
    rng = random.Random(71)
    uri, nodes, model = indexed_people(
        tmp_path, rng, 20_000, lambda r: {"email": f"e{r.randrange(12_000)}@x"}, True)
    # With the side-car, lookups read exact records from it and never decode a row group.
    side_cars = glob.glob(os.path.join(tmp_path, "**", "*.nloc2"), recursive=True)
    assert side_cars
    for path in side_cars:
        os.remove(path)
    client = probe.CountingClient(uri)  # counts in the probe's own profile registry
    for n in rng.sample(nodes, 100):
        assert client.lookup_node("Person", n)["properties"] == model[n]
    resident = "NodeReader::batch_lookup.resident_row_groups"
    before = probe.profile_calls(resident)
    emails = [f"e{rng.randrange(12_500)}@x" for _ in range(300)]  # some held by no node
    for e in emails:
        got = sorted(r["id"] for r in client.cypher(EMAIL_QUERY, {"e": e}).rows())
        assert got == sorted(n for n, p in model.items() if p["email"] == e), e
    # Every email some node holds, unless the lookups above cached all its nodes, took the road.
    held = set(emails) & {p["email"] for p in model.values()}
    assert probe.profile_calls(resident) - before >= len(held) - 20


@pytest.mark.parametrize("flushed", [False, True])
def test_equality_reads_only_the_properties_the_query_names(tmp_path, probe, flushed):
    """An indexed equality hands the rest of the query nodes carrying only the properties it
    reads (a projection); every form of reading the node still gives the model's answer, and the
    queries that read the whole node take no projection."""
    def person(r):
        props = {"email": f"e{r.randrange(1500)}@x", "name": f"n{r.randrange(10**6)}",
                 "age": r.randrange(100), "city": f"c{r.randrange(50)}"}
        if r.random() < 0.3:
            del props["city"]
        return props

    rng = random.Random(72)
    uri, _, model = indexed_people(tmp_path, rng, 3000, person, flushed)
    counting = probe.CountingClient(uri)

    def holders(e):
        return sorted((n for n, p in model.items() if p["email"] == e))

    projected = "SnapshotGraphReads::batch_nodes_by_property.projected"
    # (query, the model's answer for an email, whether the lookup may narrow the node)
    cases = [
        ("MATCH (p:Person {email: $e}) RETURN id(p) AS v",
         lambda e: [(n,) for n in holders(e)], True),
        ("MATCH (p:Person {email: $e}) RETURN id(p) AS i, p.name AS v, p.city AS c",
         lambda e: [(n, model[n]["name"], model[n].get("city")) for n in holders(e)], True),
        ("MATCH (p:Person {email: $e}) WHERE p.age > 30 RETURN id(p) AS i, p.age + 1 AS v",
         lambda e: [(n, model[n]["age"] + 1) for n in holders(e) if model[n]["age"] > 30], True),
        # a WITH that only passes p on leaves the plan: p is read as without it
        ("MATCH (p:Person {email: $e}) WITH p RETURN id(p) AS i, p.age AS v",
         lambda e: [(n, model[n]["age"]) for n in holders(e)], True),
        ("MATCH (p:Person {email: $e}) RETURN id(p) AS i, properties(p) AS v",
         lambda e: [(n, model[n]) for n in holders(e)], False),
        ("MATCH (p:Person {email: $e}) WITH p AS q RETURN id(q) AS i, q.age AS v",
         lambda e: [(n, model[n]["age"]) for n in holders(e)], False),
        ("MATCH (p:Person {email: $e}) RETURN id(p) AS i, keys(p) AS v",
         lambda e: [(n, sorted(model[n])) for n in holders(e)], False),
    ]
    emails = [f"e{rng.randrange(1600)}@x" for _ in range(60)]
    for query, expected, narrows in cases:
        before = probe.profile_calls(projected)
        for e in emails:
            rows = counting.cypher(query, {"e": e}).rows()
            got = sorted(tuple(sorted(v) if isinstance(v, list) else v for v in r.values())
                         for r in rows)
            assert got == sorted(expected(e)), (query, e)
        assert (probe.profile_calls(projected) > before) == narrows, query
