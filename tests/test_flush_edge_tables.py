"""A flush writes every edge type as a forward table (by source) and an inverse table (by
target, ordered in ranges sorted side by side): a random graph with power-law degrees answers
out_edges, in_edges and scan_edge_type after the flush, and after opening the namespace again,
exactly as the memtable answered before it. Hubs pass the sizes where the table writer changes
its ways (partner lists of more than 1,024 and 4,096 edges), properties of every kind and
tombstones ride along, and a second flush over rewritten edges shadows the first one's
tables."""

import random
import uuid

from zelkra import Client

EDGE_TYPES = ("KNOWS", "LIKES", "X.Y")


def random_properties(rng, i):
    shape = rng.randrange(8)
    if shape == 0:
        return {}
    props = {"w": rng.randrange(-5, 1000)}
    if shape >= 2:
        props["score"] = rng.random() * 100 - 50
    if shape >= 3:
        props["note"] = rng.choice(["", "é", "x" * rng.randrange(1, 300), f"n{i}"])
    if shape >= 4:
        props["vec"] = [rng.random() for _ in range(rng.randrange(1, 5))]
    if shape >= 5:
        props["big"] = rng.randrange(-(1 << 63), 1 << 63)
    if shape >= 6:
        props["raw"] = bytes(rng.randrange(256) for _ in range(rng.randrange(12)))
    if shape == 7:
        props["flag"] = rng.random() < 0.5
        props["nothing"] = None
    return props


def write_graph(client, rng, nodes, edges):
    """`edges` writes: the first node is the source of 30% of them, the second of 8%, the rest
    follow a power law; targets are uniform but for one in-degree hub (10%); now and then a
    tombstone of a written edge or a rewrite of one."""
    written = []
    for i in range(edges):
        edge_type = EDGE_TYPES[0] if rng.random() < 0.8 else rng.choice(EDGE_TYPES[1:])
        draw = rng.random()
        if draw < 0.3:
            src = nodes[0]
        elif draw < 0.38:
            src = nodes[1]
        else:
            src = nodes[min(len(nodes) - 1, int(len(nodes) * rng.random() ** 3))]
        dst = nodes[-1] if rng.random() < 0.1 else rng.choice(nodes)
        if written and rng.random() < 0.05:
            edge_type, src, dst = rng.choice(written)
            client.tombstone_edge(edge_type, src, dst)
        else:
            client.upsert_edge(edge_type, src, dst, random_properties(rng, i))
            written.append((edge_type, src, dst))
        if i % 2500 == 2499:
            client.commit()
    client.commit()


def answers(client, nodes):
    """Whole scans of every edge type, and both directions around the hubs and every 13th
    node."""
    out = {}
    probes = nodes[:2] + nodes[-1:] + nodes[::13]
    for edge_type in EDGE_TYPES + ("NONE",):
        out[("scan", edge_type)] = client.scan_edge_type(edge_type)
        for node in probes:
            out[("out", edge_type, node)] = client.out_edges(edge_type, node)
            out[("in", edge_type, node)] = client.in_edges(edge_type, node)
    return out


def test_flushed_edge_tables_answer_as_the_memtable_did(tmp_path):
    rng = random.Random(70)
    uri = f"file://{tmp_path}?ns=g"
    nodes = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(6000)]
    client = Client(uri)

    write_graph(client, rng, nodes, 40_000)
    before = answers(client, nodes)
    degrees = [len(before[("out", "KNOWS", n)]) for n in nodes[:2]]
    assert degrees[0] > 4096 and degrees[1] > 1024, degrees
    assert len(before[("in", "KNOWS", nodes[-1])]) > 1024
    assert sum(len(before[("scan", t)]) for t in EDGE_TYPES) > 25_000
    client.flush()
    assert answers(client, nodes) == before, "after the flush"
    client = Client(uri)  # takes the writer role over
    assert answers(client, nodes) == before, "after reopening"

    # Rewrites and tombstones over flushed edges, flushed again: the newer tables win.
    write_graph(client, rng, nodes, 8_000)
    before = answers(client, nodes)
    client.flush()
    assert answers(client, nodes) == before, "after the second flush"
    assert answers(Client(uri), nodes) == before, "after reopening the second flush"
