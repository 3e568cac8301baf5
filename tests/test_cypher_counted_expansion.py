"""An aggregate over the last hop of a MATCH (or over a hop and the hop that closes a cycle back
to a bound node) that reads none of the hops' new names counts each input row's matches from
sorted partner lists instead of building a row per match. Each query of the table is checked
against its plain form, which names the far node in the aggregate (count(b) where the query
says count(*): the same number, since the node is never Null) and so builds every row through
the Expand operator. The graphs are random: nodes of labels P, Q or both, R and S edges in both
directions with self-loops, pairs joined by both types, edges whose far node was never written
or was deleted without its edges; part flushed, part in the memtable over it, then flushed and
reopened."""

import random
import uuid

import pytest

from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

ONE_HOP = "CountedExpansion.one_hop"
COUNTED_HOP = "Columnar.counted_hop"
CLOSING_HOP = "CountedExpansion.closing_hop"

# (name, query, plain form, road, ordered): the plain form names every relationship and counts
# a list of their types (never Null), so that its Expands read each relationship node by node.
QUERIES = [
    ("in-degree", "MATCH (p)<-[:R]-() RETURN p.i AS i, count(*) AS d",
     "MATCH (p)<-[r:R]-() RETURN p.i AS i, count([type(r)]) AS d", ONE_HOP, False),
    ("top in-degree", "MATCH (p:P)<-[:R]-() RETURN elementId(p) AS id, count(*) AS d "
     "ORDER BY d DESC, id LIMIT 7",
     "MATCH (p:P)<-[r:R]-() RETURN elementId(p) AS id, count([type(r)]) AS d "
     "ORDER BY d DESC, id LIMIT 7", ONE_HOP, True),
    ("undirected, two types, far label", "MATCH (a:P)-[:R|S]-(b:Q) RETURN a.i AS a, count(*) AS c",
     "MATCH (a:P)-[r:R|S]-(b:Q) RETURN a.i AS a, count([type(r)]) AS c", ONE_HOP, False),
    ("any type, global", "MATCH (a)-->(b) RETURN count(*) AS c, sum(a.i) AS s, max(a.i) AS m, "
     "count(DISTINCT a.i) AS d",
     "MATCH (a)-[r]->(b) RETURN count([type(r)]) AS c, sum(a.i) AS s, max(a.i) AS m, "
     "count(DISTINCT a.i) AS d", ONE_HOP, False),
    ("after a hop", "MATCH (a:Q)-[:S]->(b)-[:R]->(c:P) RETURN b.i AS b, count(*) AS n",
     "MATCH (a:Q)-[r1:S]->(b)-[r2:R]->(c:P) RETURN b.i AS b, count([type(r1), type(r2)]) AS n",
     ONE_HOP, False),
    # One MATCH matches no relationship twice: the counts leave out the hop back along the
    # relationship a row came by (and a self-loop walked twice).
    ("two hops of one type", "MATCH (a:Q)-[:R]->(b)-[:R]->(c) RETURN b.i AS b, count(*) AS n",
     "MATCH (a:Q)-[r1:R]->(b)-[r2:R]->(c) RETURN b.i AS b, count([type(r1), type(r2)]) AS n",
     ONE_HOP, False),
    ("friends of friends", "MATCH (a:P)-[:R|S]-(b)-[:R]-(c:P) RETURN a.i AS a, count(*) AS n",
     "MATCH (a:P)-[r1:R|S]-(b)-[r2:R]-(c:P) RETURN a.i AS a, count([type(r1), type(r2)]) AS n",
     ONE_HOP, False),
    ("no match at all", "MATCH (a:P)-[:T]-(b) RETURN count(*) AS c",
     "MATCH (a:P)-[r:T]-(b) RETURN count([type(r)]) AS c", ONE_HOP, False),
    ("triangles", "MATCH (a)-[:R]->(b)-[:R]->(c)-[:R]->(a) RETURN count(*) AS n",
     "MATCH (a)-[r1:R]->(b)-[r2:R]->(c)-[r3:R]->(a) "
     "RETURN count([type(r1), type(r2), type(r3)]) AS n", CLOSING_HOP, False),
    ("triangles per node", "MATCH (a:P)-[:R]->(b)<-[:S]-(c:Q)-[:R]->(a) "
     "RETURN a.i AS a, count(*) AS n",
     "MATCH (a:P)-[r1:R]->(b)<-[r2:S]-(c:Q)-[r3:R]->(a) "
     "RETURN a.i AS a, count([type(r1), type(r2), type(r3)]) AS n", CLOSING_HOP, False),
    ("closing against the arrow", "MATCH (a)-[:S]->(b)-[:R]->(c)<-[:S]-(a) "
     "RETURN b.i AS b, count(*) AS n",
     "MATCH (a)-[r1:S]->(b)-[r2:R]->(c)<-[r3:S]-(a) "
     "RETURN b.i AS b, count([type(r1), type(r2), type(r3)]) AS n", CLOSING_HOP, False),
    ("two-cycles", "MATCH (a)-[:R]->(b)-[:R]->(a) RETURN count(*) AS n",
     "MATCH (a)-[r1:R]->(b)-[r2:R]->(a) RETURN count([type(r1), type(r2)]) AS n",
     CLOSING_HOP, False),
    ("rows through a bulk hop", "MATCH (a:P)-[:R]->(b) RETURN a.i AS a, b.i AS b",
     "MATCH (a:P)-[r:R]->(b) WHERE type(r) = 'R' RETURN a.i AS a, b.i AS b", None, False),
]

PARTNER_TABLE = "CountedExpansion.partner_table"
# (seed, nodes): in a small graph a hop reads partners node by node, in a larger one (over 1024
# input rows, more rows than edges / 64) every node's partners of a type in one pass.
GRAPHS = [(5, 120), (71, 120), (13, 1800)]


def node_id(i):
    return str(uuid.UUID(int=(7 << 64) + i))


def write_nodes(client, rng, ids):
    labels = {}
    for i in ids:
        kind = rng.choice([["P"], ["P"], ["Q"], ["P", "Q"]])
        client.upsert_node_with_labels(kind, node_id(i), {"i": i})
        labels[i] = kind
    return labels


def write_edges(client, rng, sources, targets, count):
    """Random R and S edges: hubs among the targets, self-loops, both types on a pair and both
    directions of one, and targets that are not nodes."""
    hubs = targets[:: max(1, len(targets) // 6)]
    for _ in range(count):
        src = rng.choice(sources)
        roll = rng.random()
        if roll < 0.05:
            dst = src
        elif roll < 0.1:
            dst = 10_000 + rng.randrange(5)  # never a node: the edge dangles
        elif roll < 0.4:
            dst = rng.choice(hubs)
        else:
            dst = rng.choice(targets)
        kind = rng.choice(["R", "R", "S"])
        client.upsert_edge(kind, node_id(src), node_id(dst), {"w": rng.randrange(9)})
        if rng.random() < 0.2:
            client.upsert_edge("S" if kind == "R" else "R", node_id(src), node_id(dst), {})
        if rng.random() < 0.2:
            client.upsert_edge(kind, node_id(dst), node_id(src), {})
    client.commit()


def build(uri, seed, size, flush_first=True):
    """The first nodes and edges flushed (unless not `flush_first`); then, in the memtable, more
    of both, some edges removed and some nodes deleted without their edges (which then
    dangle)."""
    rng = random.Random(seed)
    client = Client(uri)
    old = list(range(size * 2 // 3))
    labels = write_nodes(client, rng, old)
    client.commit()
    write_edges(client, rng, old, old, size * 4)
    if flush_first:
        client.flush()
    new = list(range(len(old), size))
    labels.update(write_nodes(client, rng, new))
    client.commit()
    write_edges(client, rng, old + new, old + new, size * 2)
    for i in rng.sample(old + new, size // 10):
        client.tombstone_node(labels[i][0], node_id(i))
    for _ in range(size // 2):
        client.tombstone_edge(rng.choice(["R", "S"]), node_id(rng.choice(old + new)),
                              node_id(rng.choice(old + new)))
    client.commit()
    return client


def answer(rows, ordered):
    rows = [tuple(sorted(row.items())) for row in rows]
    return rows if ordered else sorted(rows, key=repr)


def check(uri, state, tables, flush_first=False, want=None):
    """Runs every query in a client of its own (the profile registry is the probe module's),
    after a flush when asked, and compares each with its plain form: run beside it, or, given
    `want`, the plain forms' answers already taken on the same graph in another state."""
    steps = [("flush",)] if flush_first else []
    for _, query, plain, _, _ in QUERIES:
        steps += [("cypher", query)] if want else [("cypher", query), ("cypher", plain)]
    out = probe.cypher_profile_events(uri, steps, [ONE_HOP, CLOSING_HOP, PARTNER_TABLE])
    out = out[1:] if flush_first else out
    per_query = 1 if want else 2
    table_reads = 0
    answers = {}
    for i, (name, _, _, road, ordered) in enumerate(QUERIES):
        fast, fast_events = out[per_query * i]
        if want:
            expected = want[name]
        else:
            slow, slow_events = out[per_query * i + 1]
            if road:
                assert slow_events[road] == 0, (state, name, "the plain form built its rows")
            expected = answer(slow.rows(), ordered)
        if road:
            assert fast_events[road] == 1, (state, name, "the counted road ran")
        answers[name] = answer(fast.rows(), ordered)
        assert answers[name] == expected, (state, name)
        if road == ONE_HOP:
            table_reads += fast_events[PARTNER_TABLE]
    # A whole cycle from a scan always reads tables; a hop from rows only when they are many.
    assert (table_reads > 0) == tables, state
    return answers


@pytest.mark.parametrize("seed, size", GRAPHS)
def test_counted_hops_give_the_rows_of_the_built_ones(tmp_path, seed, size, monkeypatch):
    # The columnar pipeline counts the last of several hops from a scan ahead of this road
    # (test_cypher_counted_hop.py); switched off, every query here reaches this road.
    monkeypatch.setenv("ZELKRA_COLUMNAR_COUNTED_HOP", "0")
    uri = f"file://{tmp_path}?ns=g"
    client = build(uri, seed, size)
    del client
    tables = size > 1024
    answers = check(uri, "memtable over tables", tables)
    # Some answers must be non-trivial, or the comparison shows little.
    assert answers["triangles"] != [(("n", 0),)] and answers["in-degree"]
    # The graph is the same after the flush and the reopen: the plain forms' answers above are
    # what the counted road must give there too.
    check(uri, "flushed", tables, flush_first=True, want=answers)
    check(uri, "reopened", tables, want=answers)


def test_a_dangling_edge_counts_nothing(tmp_path):
    client = Client(f"file://{tmp_path}?ns=g")
    a, b, gone, never = (node_id(i) for i in range(4))
    for n in (a, b, gone):
        client.upsert_node("P", n, {})
    for dst in (b, gone, never, a):
        client.upsert_edge("R", a, dst, {})
    client.upsert_edge("R", b, a, {})
    client.commit()
    client.tombstone_node("P", gone)
    client.commit()
    cases = [
        ("MATCH (x:P)-[:R]->() RETURN count(*) AS n", [{"n": 3}]),  # a->b, a->a, b->a
        ("MATCH (x)<-[:R]-() RETURN elementId(x) AS x, count(*) AS n ORDER BY x",
         sorted([{"x": a, "n": 2}, {"x": b, "n": 1}], key=lambda r: r["x"])),
        # a-b, b-a; around the self-loop a-a one relationship would be matched twice
        ("MATCH (x)-[:R]->(y)-[:R]->(x) RETURN count(*) AS n", [{"n": 2}]),
    ]
    for flushed in (False, True):
        for query, expected in cases:
            assert client.cypher(query).rows() == expected, (flushed, query)
        client.flush()


@pytest.mark.parametrize("query, plain", [
    ("MATCH (a:P)-[:R]->(b) RETURN count(*) AS n", "MATCH (a:P)-[:R]->(b) RETURN count(b) AS n"),
    ("MATCH (a)-[:R]->(b)-[:R]->(c)-[:R]->(a) RETURN count(*) AS n",
     "MATCH (a)-[:R]->(b)-[:R]->(c)-[:R]->(a) RETURN count(c) AS n"),
])
def test_the_counted_rows_are_held_to_the_row_cap(tmp_path, monkeypatch, query, plain):
    client = Client(f"file://{tmp_path}?ns=g")
    ids = [node_id(i) for i in range(12)]
    for n in ids:
        client.upsert_node("P", n, {})
    for s in ids:
        for d in ids:
            client.upsert_edge("R", s, d, {})
    client.commit()
    monkeypatch.setenv("ZELKRA_QUERY_ROW_CAP", "100")
    errors = []
    for text in (query, plain):
        with pytest.raises(Exception) as failure:
            client.cypher(text)
        errors.append((type(failure.value), str(failure.value)))
    assert errors[0] == errors[1]


TOP_N = "CountedExpansion.top_n"

# (name, pattern, ordering): a TopN over the in- or out-degree of the nodes of a label, answered
# from per-node counts. Each runs as written and in a plain form that names the relationship and
# counts a list of its type, which builds every row; the rows must come out the same and in the
# same order, ties included (the row road keeps the groups' order, ascending id, among them).
TOP_QUERIES = [
    ("count then id", "(p:P)<-[{r}:R]-()", "ORDER BY d DESC, id LIMIT 7"),
    ("ties by the groups' order", "(p:P)<-[{r}:R]-()", "ORDER BY d DESC LIMIT 9"),
    ("fewest, id descending, skip", "(p:P)<-[{r}:R]-()", "ORDER BY d, id DESC SKIP 4 LIMIT 6"),
    ("by identity only", "(p:P)-[{r}:S]->()", "ORDER BY id DESC LIMIT 5"),
    ("undirected, two types, far label", "(p:P)-[{r}:R|S]-(:Q)", "ORDER BY e DESC, d LIMIT 8"),
    ("any type out", "(p:P)-[{r}]->()", "ORDER BY d DESC, id LIMIT 10"),
    ("far end of the scan's label", "(p:P)<-[{r}:R]-(:P)", "ORDER BY d DESC LIMIT 6"),
    ("more than the groups", "(p:P)<-[{r}:S]-(:Q)", "ORDER BY d DESC, id LIMIT 100000"),
]


def top_query(pattern, ordering, plain):
    count = "count([type(r)])" if plain else "count(*)"
    return (f"MATCH {pattern.format(r='r' if plain else '')} RETURN elementId(p) AS id, "
            f"{count} AS d, {count} AS e {ordering}")


def check_top(uri, state, flush_first=False):
    steps = [("flush",)] if flush_first else []
    for _, pattern, ordering in TOP_QUERIES:
        steps += [("cypher", top_query(pattern, ordering, False)),
                  ("cypher", top_query(pattern, ordering, True))]
    out = probe.cypher_profile_events(uri, steps, [TOP_N])
    out = out[1:] if flush_first else out
    answers = {}
    for i, (name, _, _) in enumerate(TOP_QUERIES):
        (fast, fast_events), (slow, slow_events) = out[2 * i], out[2 * i + 1]
        assert fast_events[TOP_N] == 1, (state, name, "the counts answered")
        assert slow_events[TOP_N] == 0, (state, name, "the plain form built its rows")
        assert fast.rows() == slow.rows(), (state, name)
        answers[name] = fast.rows()
    return answers


# (seed, flush_first): the memtable over a table of each type and direction, or the memtable
# alone and then one table holding the deletes of edges too.
@pytest.mark.parametrize("seed, flush_first", [(13, True), (29, False)])
def test_top_nodes_by_counted_hops_give_the_rows_of_the_built_ones(tmp_path, monkeypatch, seed,
                                                                   flush_first):
    uri = f"file://{tmp_path}?ns=g"
    client = build(uri, seed, 1800, flush_first)
    del client
    answers = check_top(uri, "memtable over tables")
    # Ties at the cut, or the order among equal counts is not shown.
    counts = [row["d"] for row in answers["ties by the groups' order"]]
    assert len(counts) == 9 and len(set(counts)) < 9
    # The factorised executor takes the same answer as its TopN's input.
    monkeypatch.setenv("ZELKRA_FACTORIZE", "1")
    assert check_top(uri, "memtable over tables, factorised") == answers
    monkeypatch.delenv("ZELKRA_FACTORIZE")
    assert check_top(uri, "flushed", flush_first=True) == answers
    assert check_top(uri, "reopened") == answers


def test_a_small_scan_leaves_the_top_to_the_counted_hop(tmp_path):
    """Below 1024 scanned nodes whole partner tables do not pay: the hop reads node by node,
    counted by the columnar pipeline (tried before the row road's counted hop)."""
    uri = f"file://{tmp_path}?ns=g"
    client = build(uri, 5, 120)
    del client
    query = top_query(*TOP_QUERIES[0][1:], False)
    [(result, events)] = probe.cypher_profile_events(uri, [("cypher", query)],
                                                     [TOP_N, ONE_HOP, COUNTED_HOP])
    assert events == {TOP_N: 0, ONE_HOP: 0, COUNTED_HOP: 1} and result.rows()


@pytest.mark.parametrize("cap", [1000, 2500])
def test_the_top_of_counted_hops_is_held_to_the_row_cap(tmp_path, monkeypatch, cap):
    """1100 scanned nodes and about 3300 edges: a cap below the scan fails at the scan, one
    between them at the hop, as the built rows fail."""
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    ids = [node_id(i) for i in range(1100)]
    for n in ids:
        client.upsert_node("P", n, {})
    for i, s in enumerate(ids):
        for step in (1, 2, 3):
            client.upsert_edge("R", s, ids[(i * step + 7) % len(ids)], {})
    client.commit()
    client.flush()
    del client
    texts = [top_query("(p:P)<-[{r}:R]-()", "ORDER BY d DESC, id LIMIT 3", plain)
             for plain in (False, True)]
    monkeypatch.setenv("ZELKRA_QUERY_ROW_CAP", str(cap))
    client = Client(uri)
    errors = []
    for text in texts:
        with pytest.raises(Exception) as failure:
            client.cypher(text)
        errors.append((type(failure.value), str(failure.value)))
    assert errors[0] == errors[1]
    monkeypatch.delenv("ZELKRA_QUERY_ROW_CAP")
    [(fast, events), (slow, _)] = probe.cypher_profile_events(
        uri, [("cypher", text) for text in texts], [TOP_N])
    assert events[TOP_N] == 1 and fast.rows() == slow.rows()
