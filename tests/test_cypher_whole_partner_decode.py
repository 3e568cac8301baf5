"""A hop over many nodes reads every node's partners of a type in one pass; when a type's edges lie
in one edge table, the pass decodes the table whole into the partner table's lists, sized once
(ZELKRA_WHOLE_PARTNER_DECODE=0: key by key into a builder). Hop queries of every direction, with
labels, counts and far properties, answer as with the switch off and as the row road, on random
graphs (hubs, self-loops, far nodes never written or deleted, edges removed) with one table, the
memtable over it, two tables and after compaction; each query cold, in a fresh client."""

import random
import uuid

import pytest

from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

WHOLE = "Snapshot.whole_partner_decode"
SWITCH = "ZELKRA_WHOLE_PARTNER_DECODE"
NODES = 2400

# (query, ordered)
QUERIES = [
    ("MATCH (p:P)-[:R]->(q) RETURN q.i % 13 AS k, count(*) AS n", False),
    ("MATCH (p:P)<-[:R]-(q:Q) RETURN q.i % 7 AS k, count(*) AS n, sum(p.i) AS s", False),
    ("MATCH (p:P)-[:R]-(q:P) RETURN p.i % 11 AS k, count(*) AS n, max(q.i) AS m", False),
    ("MATCH (p:P)-[:R|S]->(q) RETURN count(*) AS n", False),
    ("MATCH (p:P)<-[:S]-(q) RETURN elementId(p) AS id, count(*) AS d", False),
    ("MATCH (p:P)<-[:R]-() RETURN elementId(p) AS id, count(*) AS d ORDER BY d DESC, id LIMIT 10",
     True),
    ("MATCH (p:P)-[:R]->(q)-[:S]->(c:Q) RETURN c.i % 5 AS k, count(*) AS n", False),
    ("MATCH (p:Q)-[:S]->(q:P) RETURN DISTINCT q.i % 17 AS k", False),
]


def node_id(i):
    return str(uuid.UUID(int=(11 << 64) + i))


def write(uri, rng, nodes, edges, known, written, deletes=0, removals=0):
    """Writes `nodes` and `edges` random edges among the known nodes, then removes some edges and
    deletes some nodes (their edges stay, dangling)."""
    client = Client(uri)
    for i in nodes:
        label = rng.choice(["P", "P", "Q"])
        client.upsert_node(label, node_id(i), {"i": i})
        known[i] = label
    client.commit()
    ids = sorted(known)
    hubs = ids[:: max(1, len(ids) // 6)]
    for _ in range(edges):
        src = rng.choice(ids)
        roll = rng.random()
        dst = (src if roll < 0.05 else 70_000 + rng.randrange(9) if roll < 0.1
               else rng.choice(hubs) if roll < 0.4 else rng.choice(ids))
        kind = rng.choice(["R", "R", "S"])
        client.upsert_edge(kind, node_id(src), node_id(dst), {})
        written.add((kind, src, dst))
    client.commit()
    for edge in rng.sample(sorted(written), removals):
        client.tombstone_edge(edge[0], node_id(edge[1]), node_id(edge[2]))
        written.discard(edge)
    for i in rng.sample(sorted(known), deletes):
        client.tombstone_node(known.pop(i), node_id(i))
    client.commit()
    return client


def answers(uri, monkeypatch, switches):
    """Each query's rows and whole decodes, cold: one fresh client per query."""
    for name in (SWITCH, "ZELKRA_COLUMNAR"):
        monkeypatch.delenv(name, raising=False)
    for name, value in switches.items():
        monkeypatch.setenv(name, value)
    out = []
    for query, ordered in QUERIES:
        [(result, events)] = probe.cypher_profile_events(uri, [("cypher", query)], [WHOLE])
        rows = [repr(r) for r in result.rows()]
        out.append((rows if ordered else sorted(rows), events[WHOLE]))
    return out


def check(uri, monkeypatch, state, one_table):
    on = answers(uri, monkeypatch, {})
    off = answers(uri, monkeypatch, {SWITCH: "0"})
    row = answers(uri, monkeypatch, {"ZELKRA_COLUMNAR": "0"})
    for (query, _), (rows, whole), (off_rows, off_whole), (row_rows, _) in zip(
            QUERIES, on, off, row):
        assert rows == off_rows == row_rows, (state, query)
        assert rows, (state, query)  # some rows, or little is shown
        assert off_whole == 0, (state, query, "the switch restores the walk")
        if not one_table:
            assert whole == 0, (state, query, "several tables are merged")
    if one_table:
        assert sum(whole for _, whole in on) > 0, (state, "the whole decode ran")


@pytest.mark.parametrize("seed", [5, 29])
def test_whole_decode_answers_as_the_walk_and_the_row_road(tmp_path, monkeypatch, seed):
    uri = f"file://{tmp_path}?ns=g"
    rng = random.Random(seed)
    known, written = {}, set()
    client = write(uri, rng, range(NODES), NODES * 4, known, written, deletes=NODES // 20,
                   removals=NODES // 4)
    client.flush()
    del client
    check(uri, monkeypatch, "one table", True)
    client = write(uri, rng, range(NODES, NODES + 150), NODES, known, written,
                   deletes=NODES // 15, removals=NODES // 3)
    del client
    check(uri, monkeypatch, "memtable over one table", True)
    client = Client(uri)
    client.flush()
    del client
    check(uri, monkeypatch, "two tables", False)
    client = Client(uri)
    client.compact()
    del client
    check(uri, monkeypatch, "compacted", True)
