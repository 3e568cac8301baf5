"""An aggregation or a DISTINCT projection over a labelled node scan and one to three
single-hop expansions, with filters between them, is answered by the columnar pipeline (node
ids in batches, far nodes read once each) and answers exactly as the row road does
(ZELKRA_COLUMNAR=0): the same rows in the same order, the same errors.

The graphs are small and random: User, Post and User:Post nodes whose properties mix 1, 1.0,
'1', 0.0, 2^63-1, unicode text, missing properties and a stored null (NaN cannot be stored),
and FOLLOWS and LIKES relationships (self-loops and relationships left dangling by deletes
among them) whose properties mix the same kinds, missing and stored nulls, parallel
relationships of both types and both directions carrying different values, some rewritten. Each is left in one state: all in the memtable; flushed twice over overlapping
random ids and reopened; flushed with rewrites, relabels and deletes in the memtable over it;
or that, compacted. The queries are drawn at random: directions, type lists, target labels,
filters on every bound node and named relationship, grouping by properties and by whole nodes,
count, sum, avg, min, max and DISTINCT counts of node and relationship properties, DISTINCT
rows of properties and whole nodes. Under
ZELKRA_COLUMNAR=force a shape the pipeline declines fails, so every query that reaches it is
shown to be taken (the counted expansion and the DISTINCT expand step, faster where they
apply, come first)."""

import random
import uuid

import pytest

from environment_settings import set_switches
from road_answers import rows_or_error
from zelkra import Client

STATES = ("memtable", "flushed", "mixed", "compacted")
QUERIES_PER_STATE = 70
MIXED = [1, 1.0, "1", 0.0, 2**63 - 1, "é", 2.5, -3, None]
LABELS = [None, "User", "Post"]
TYPES = ["", ":FOLLOWS", ":LIKES", ":FOLLOWS|LIKES"]


def node_key(i):
    return str(uuid.UUID(int=i))


def properties(i, rng):
    props = {"i": i, "k": rng.randrange(6), "v": rng.choice(MIXED),
             "n": rng.choice([1, 2.0, 2**62, -0.0, None, 7]),
             "s": rng.choice(["x", "xy", "é", "", None]),
             # a boolean, and floats with both zeros (drawn from the id, not the stream)
             "t": [True, False, None][i % 3], "f": [0.0, -0.0, 1.5, 1e300, -2.25][i % 5]}
    if i % 13 == 5:
        props["v"] = None  # written as a stored null
        return props
    return {k: v for k, v in props.items() if v is not None}


def write_nodes(client, rng, ids):
    for i in ids:
        labels = rng.choice([["User"], ["User"], ["Post"], ["Post"], ["User", "Post"]])
        client.upsert_node_with_labels(labels, node_key(i), properties(i, rng))


def edge_properties(rng):
    props = {"w": rng.choice(MIXED), "k": rng.randrange(4), "s": rng.choice(["x", "é", "", None])}
    # both zeros, 1 and 1.0, the top integer
    props["f"] = rng.choice([0.0, -0.0, 1, 1.0, 2**63 - 1, None])
    if rng.random() < 0.1:
        props["w"] = None  # written as a stored null
        return props
    return {k: v for k, v in props.items() if v is not None}


def write_edges(client, rng, nodes, count):
    for _ in range(count):
        a = rng.choice(nodes)
        b = a if rng.random() < 0.05 else rng.choice(nodes)
        edge_type = rng.choice(["FOLLOWS", "LIKES"])
        # drawn apart from `rng`, so that the graph's shape stays as it was drawn; a rewrite of
        # one relationship draws other values
        WRITES[0] += 1
        props = edge_properties(random.Random(f"{a} {b} {edge_type} {WRITES[0]}"))
        client.upsert_edge(edge_type, node_key(a), node_key(b), props)


WRITES = [0]  # relationship writes of the graph being built


def build(root, seed, state):
    rng = random.Random(seed)
    WRITES[0] = 0
    uri = f"file://{root}?ns=g"
    client = Client(uri)
    # random ids, so that the two flushed tables' key ranges overlap
    nodes = rng.sample(range(1, 10_000), 70)
    write_nodes(client, rng, nodes[:35])
    write_edges(client, rng, nodes[:35], 110)
    client.commit()
    if state != "memtable":
        client.flush()
    write_nodes(client, rng, nodes[35:])
    write_edges(client, rng, nodes, 140)
    client.commit()
    if state != "memtable":
        client.flush()
    if state in ("mixed", "compacted"):
        write_nodes(client, rng, nodes[::4])  # rewrites and relabels
        write_edges(client, rng, nodes, 25)
        for i in nodes[3::9]:
            client.cypher(f"MATCH (n {{i: {i}}}) DETACH DELETE n")
        for i in nodes[7::11]:
            client.tombstone_node("User", node_key(i))  # its relationships stay, dangling
        client.commit()
    if state == "compacted":
        client.flush()
        client.compact()
    if state == "flushed":
        del client
        client = Client(uri)
    return client


def node_text(var, label):
    return f"({var}:{label})" if label else f"({var})"


def random_query(rng):
    """One aggregation over a scan and one to three hops, with random filters."""
    hops = rng.randint(1, 3)
    names = ["a", "b", "c", "d"][: hops + 1]
    labels = [rng.choice(LABELS[1:])] + [rng.choice(LABELS) for _ in range(hops)]
    pattern = node_text("a", labels[0])
    for h in range(hops):
        rel = f"[{rng.choice(TYPES)}]"
        arrow = rng.choice(["-{}->", "<-{}-", "-{}-"]).format(rel)
        pattern += arrow + node_text(names[h + 1], labels[h + 1])
    filters = []
    for _ in range(rng.randrange(3)):
        x, y = rng.choice(names), rng.choice(names)
        filters.append(rng.choice([
            f"{x}.k > 2", f"{x}.v = 1", f"{x}.v IN [1, '1', 2.5]", f"{x}.s STARTS WITH 'x'",
            f"{x}.v IS NULL", f"{x}.n < 100", f"{x}.k = {y}.k", f"{x}.v <> 'é'",
            f"{x}.k + {y}.k >= 5"]))
    keys = []
    for _ in range(rng.randrange(3)):
        x = rng.choice(names)
        keys.append(rng.choice([f"{x}.v", f"{x}.k", f"{x}.s", x, f"{x}.k % 2"]))
    keys = list(dict.fromkeys(keys))
    aggregates = []
    for _ in range(rng.randint(1, 3)):
        x = rng.choice(names)
        aggregates.append(rng.choice([
            "count(*)", f"count({x}.v)", f"count({x})", f"count(DISTINCT {x}.v)",
            f"sum({x}.k)", f"sum({x}.n)", f"avg({x}.n)", f"min({x}.v)", f"max({x}.v)",
            f"max({x}.n)", f"sum(DISTINCT {x}.k)"]))
    # a node is grouped under its own name: `RETURN b, count(*)`
    items = [f"{k} AS {k if k in names else f'g{i}'}" for i, k in enumerate(keys)]
    where = f" WHERE {' AND '.join(filters)}" if filters else ""
    if keys and rng.random() < 0.3:
        return f"MATCH {pattern}{where} RETURN DISTINCT {', '.join(items)}"
    items += [f"{a} AS r{i}" for i, a in enumerate(aggregates)]
    return f"MATCH {pattern}{where} RETURN {', '.join(items)}"


def random_rel_query(rng):
    """One aggregation or DISTINCT projection over one to three hops whose relationships are
    named and read: filters on their properties, grouped by them, aggregated over them."""
    hops = rng.randint(1, 3)
    names = ["a", "b", "c", "d"][: hops + 1]
    rels = [f"r{h + 1}" for h in range(hops)]
    pattern = node_text("a", rng.choice(LABELS[1:]))
    for h in range(hops):
        rel = f"[{rels[h]}{rng.choice(TYPES)}]"
        arrow = rng.choice(["-{}->", "<-{}-", "-{}-"]).format(rel)
        pattern += arrow + node_text(names[h + 1], rng.choice(LABELS))
    filters = []
    for _ in range(rng.randrange(3)):
        r, x = rng.choice(rels), rng.choice(names)
        filters.append(rng.choice([
            f"{r}.k > 1", f"{r}.w = 1", f"{r}.w IN [1, '1', 2.5]", f"{r}.s STARTS WITH 'x'",
            f"{r}.w IS NULL", f"{r}.w IS NOT NULL", f"{r}.k = {x}.k", f"{r}.w <> 'é'",
            f"{r}.k + {x}.k >= 4", f"{r}.s CONTAINS ''", f"{r}.k < 2 OR {x}.k > 3",
            f"{x}.k > 2", f"id({r}) <> ''"]))
    where = f" WHERE {' AND '.join(filters)}" if filters else ""
    if rng.random() < 0.15:
        # DISTINCT rows of nodes' properties under relationship filters
        return f"MATCH {pattern}{where} RETURN DISTINCT a.k AS k, {names[-1]}.v AS v"
    keys = []
    for _ in range(rng.randrange(3)):
        r, x = rng.choice(rels), rng.choice(names)
        keys.append(rng.choice([f"{r}.w", f"{r}.k", f"{r}.s", f"{x}.k", f"id({r})"]))
    keys = list(dict.fromkeys(keys))
    items = [f"{k} AS g{i}" for i, k in enumerate(keys)]
    for i in range(rng.randint(1, 3)):
        r, x = rng.choice(rels), rng.choice(names)
        call = rng.choice([
            "count(*)", f"count({r}.w)", f"count({r})", f"count(DISTINCT {r}.w)", f"sum({r}.k)",
            f"avg({r}.k)", f"min({r}.w)", f"max({r}.w)", f"collect({r}.s)", f"sum({x}.k)",
            f"max({x}.v)"])
        items.append(f"{call} AS r{i}")
    return f"MATCH {pattern}{where} RETURN {', '.join(items)}"


QUERIES = [random_query(random.Random(seed)) for seed in range(QUERIES_PER_STATE)]
QUERIES += [random_rel_query(random.Random(1000 + seed)) for seed in range(QUERIES_PER_STATE)]
# Shapes the generator may miss, kept as written.
QUERIES += [
    # one relationship may not serve two hops of one MATCH
    "MATCH (a:User)-[:FOLLOWS]-(b)-[:FOLLOWS]-(c) RETURN count(*) AS n",
    "MATCH (a:User)-[]->(b)<-[]-(c)-[]-(d) RETURN a.k AS k, count(*) AS n",
    # sum over integers near the top raises, as the row road does
    "MATCH (a:Post)-[:LIKES]->(b) RETURN sum(b.n) AS s, count(*) AS c",
    "MATCH (a:User)-->(b:User) RETURN b, count(*) AS n, min(a.v) AS lo, max(a.v) AS hi",
    # DISTINCT keeps the first of each row, 1 and 1.0 apart
    "MATCH (a:Post)-[]-(b)-[]-(c) RETURN DISTINCT c.v AS v, a.k AS k",
    "MATCH (a:User)<-[:FOLLOWS]-(b) RETURN DISTINCT b",
    # a scan alone: its matches are projected without a tally, repeats dropped by value (1 and
    # 1.0 apart, both zeros together, nulls together), in scan order
    "MATCH (a:Post) RETURN DISTINCT a.v AS v, a.n AS n",
    "MATCH (a:User) WHERE a.k > 1 RETURN DISTINCT a.f AS f, a.t AS t, a.s AS s",
    "MATCH (a) RETURN DISTINCT a.v AS v",
    "MATCH (a:Post) RETURN DISTINCT a.k + 1 AS k, a.s AS s",
    # nodes passed on under a LIMIT are read whole only for the rows returned
    "MATCH (a:Post)<--(b) WITH b, sum(a.k) AS s ORDER BY s DESC, b.i LIMIT 4 RETURN b, s",
    "MATCH (a:User)-->(b)-->(c:Post) WITH DISTINCT b ORDER BY b.i LIMIT 3 RETURN b",
    # parameters in the scan's predicates: resolved once, or tested per node where the scan
    # cannot hold them (a list compared), or missing (the error of the row road)
    "MATCH (a:User)-->(b) WHERE a.k > $lo RETURN b.v AS v, count(*) AS n",
    "MATCH (a:Post)<--(b) WHERE a.v IN $values OR a.s STARTS WITH $prefix RETURN count(*) AS n",
    "MATCH (a:User)-[]-(b) WHERE a.v = $list RETURN count(*) AS n",
    "MATCH (a:User)-->(b) WHERE a.k > $absent RETURN count(*) AS n",
]
# Relationship properties kept as written.
QUERIES += [
    # each direction of an undirected hop once; a self-loop once
    "MATCH (a:User)-[r:FOLLOWS]-(b) RETURN r.w AS w, r.k AS k, count(*) AS n",
    "MATCH (a)-[r]-(b) WHERE r.k >= 2 RETURN a.i AS a, b.i AS b, sum(r.k) AS s, count(*) AS n",
    # one relationship may not serve two named hops; parallel ones may
    "MATCH (a:User)-[r1]-(b)-[r2]-(c) WHERE r1.w = r2.w RETURN count(*) AS n, min(r2.k) AS lo",
    # parallel relationships (both types, both directions) between one pair, each its own
    "MATCH (a:Post)-[r]-(b) RETURN a.i AS a, b.i AS b, collect(r.k) AS ks, collect(id(r)) AS ids",
    "MATCH (a:User)-[r:LIKES]->(b) RETURN collect(r.w) AS ws, count(DISTINCT r) AS n",
    # a parameter against a relationship property
    "MATCH (a:User)-[r]->(b) WHERE r.k > $lo RETURN b.k AS k, count(*) AS n",
    # the slow shapes: a relationship filter under grouping, and text filters on a far side
    "MATCH (a:Post)<-[r1:LIKES]-(b) WHERE r1.k = 2 RETURN a.s AS k0, b.i AS k1, avg(a.n) AS a0, "
    "sum(b.i) AS a1 ORDER BY k0 DESC, k1 ASC LIMIT 10",
    "MATCH (a)<-[:LIKES]-(b) WHERE b.s IS NOT NULL AND b.s CONTAINS 'x' AND b.s CONTAINS 'y' "
    "RETURN b.i AS k0, a.i AS k1, avg(a.k) AS a0, count(*) AS a1 ORDER BY a1, k0, k1 LIMIT 10",
]
# Conditions on relationship properties, tested on the edges' property cells: every comparison
# with the constant on either side, 1 and 1.0, 0.0 and -0.0, missing and stored nulls, a range,
# parameters (one a list, one missing), two relationships in one filter, and other terms that
# can fail (an error the row road raises on a row the relationship condition drops).
REL_FILTERS = [
    "MATCH (a:User)-[r]->(b) WHERE r.f = 0 RETURN b.i AS b, count(*) AS n, collect(r.f) AS fs",
    "MATCH (a)-[r:LIKES]-(b:Post) WHERE 1 = r.w RETURN a.i AS a, count(*) AS n",
    "MATCH (a:Post)<-[r]-(b) WHERE r.w >= 1.0 AND r.w < 3 RETURN count(*) AS n, sum(b.k) AS s",
    "MATCH (a:User)-[r]-(b) WHERE r.w <> '1' AND r.s IS NOT NULL RETURN b.k AS k, count(*) AS n",
    "MATCH (a:User)-[r]-(b) WHERE 2 > r.k AND r.f <= 1 AND a.k >= 1 RETURN r.k AS k, count(*) AS n",
    "MATCH (a:Post)-[r]-(b) WHERE r.f = 9223372036854775807 OR r.f IS NULL RETURN count(*) AS n",
    "MATCH (a:User)-[r:FOLLOWS]-(b) WHERE r.f > -1 RETURN a.i AS a, b.i AS b, count(*) AS n",
    "MATCH (a:User)-[r1]->(b)-[r2]->(c) WHERE r1.k < r2.k AND r2.f <= 1 AND r1.w IS NULL "
    "RETURN count(*) AS n, min(c.k) AS lo",
    "MATCH (a:User)-[r1]-(b)-[r2:LIKES]-(c:Post) WHERE r2.k >= 2 RETURN b.k AS k, count(*) AS n",
    "MATCH (a:User)-[r]->(b) WHERE r.k = 1 AND b.s * 2 > 0 RETURN count(*) AS n",
    "MATCH (a:User)-[r]->(b) WHERE r.k <> 1 AND r.s + 1 > 0 RETURN count(*) AS n",
    "MATCH (a:User)-[r]->(b) WHERE r.k = 1 AND b.k / 1 >= 0 RETURN count(*) AS n",
    "MATCH (a:User)-[r]->(b) WHERE r.k > $lo AND r.w <= $lo RETURN b.k AS k, count(*) AS n",
    "MATCH (a:User)-[r]->(b) WHERE r.w = $list RETURN count(*) AS n",
    "MATCH (a:User)-[r]->(b) WHERE r.k = $absent RETURN count(*) AS n",
    "MATCH (a:Post)<-[r:LIKES]-(b) WHERE r.k = 2 RETURN DISTINCT a.k AS k, b.v AS v",
]
QUERIES += REL_FILTERS
# Relationships the pipeline leaves to the row road (read whole, passed on, or keys of DISTINCT
# rows): the answer is the row road's.
DECLINED = [
    "MATCH (a:User)-[r:LIKES]->(b) RETURN r, count(*) AS n",
    "MATCH (a:Post)-[r1]->(b)<-[r2]-(a) RETURN type(r1) AS t, count(*) AS n",
    "MATCH (a:User)-[r]-(b) RETURN DISTINCT r.w AS w, r.k AS k",
    "MATCH (a)-[r]->(b) WHERE properties(r) = {} RETURN count(*) AS n",
]


def random_chain(rng):
    """A chain of 0 to 2 hops from `a`: the hop count, the node names and the pattern text."""
    hops = rng.randint(0, 2)
    names = ["a", "b", "c"][: hops + 1]
    pattern = node_text("a", rng.choice(LABELS))
    for h in range(hops):
        arrow = rng.choice(["-{}->", "<-{}-", "-{}-"]).format(f"[{rng.choice(TYPES)}]")
        pattern += arrow + node_text(names[h + 1], rng.choice(LABELS))
    return hops, names, pattern


def random_grouped_query(rng):
    """A grouping over typed keys of every kind (and mixed kinds) with the aggregates the
    group kernel holds, often under ORDER BY ... LIMIT on keys and aggregates."""
    hops, names, pattern = random_chain(rng)
    filters = [rng.choice([f"{x}.k > 1", f"{x}.v IS NULL OR {x}.s >= 'x'", f"{x}.t",
                           f"{x}.f < 2"]) for x in rng.sample(names, rng.randrange(2))]
    keys = list(dict.fromkeys(
        rng.choice([f"{x}.{p}" for p in "kvsntf"] + [x, f"{x}.k * 2", f"toString({x}.k)"])
        for x in rng.choices(names, k=rng.randint(1, 3))))
    aggregates = [rng.choice([
        "count(*)", f"count({x}.t)", f"count(DISTINCT {x}.f)", f"sum({x}.k)", f"sum({x}.f)",
        f"avg({x}.f)", f"avg(DISTINCT {x}.n)", f"min({x}.s)", f"max({x}.v)", f"min({x}.f)",
        f"max({x}.t)", f"collect({x}.k)", f"collect(DISTINCT {x}.v)", f"sum(DISTINCT {x}.f)"])
        for x in rng.choices(names, k=rng.randint(1, 3))]
    items = [f"{k} AS {k if k in names else f'g{i}'}" for i, k in enumerate(keys)]
    items += [f"{a} AS r{i}" for i, a in enumerate(aggregates)]
    where = f" WHERE {' AND '.join(f'({f})' for f in filters)}" if filters else ""
    query = f"MATCH {pattern}{where} RETURN {', '.join(items)}"
    if rng.random() < 0.6:
        # ties broken by more keys, or left to the order the groups come in
        sortable = [a for a in items if "collect" not in a and a.split(" AS ")[0] not in names]
        order = [f"{item.split(' AS ')[1]} {rng.choice(['ASC', 'DESC'])}"
                 for item in rng.sample(sortable, min(len(sortable), rng.randint(1, 3)))]
        if order:
            query += f" ORDER BY {', '.join(order)} LIMIT {rng.choice([1, 3, 10])}"
    return query


QUERIES += [random_grouped_query(random.Random(1000 + seed)) for seed in range(40)]
# Grouped shapes, kept as written.
GROUPED = [
    # the grouped scan of every node, typed keys, ordered on aggregates and keys
    "MATCH (a) WHERE a.v IS NULL OR a.s >= 'x' RETURN a.s AS k0, a.v AS k1, max(a.i) AS a0,"
    " avg(a.i) AS a1, count(*) AS a2 ORDER BY a1 ASC, a2 ASC, k0 DESC, k1 DESC LIMIT 10",
    # 1, 1.0 and '1' apart, 0.0 with -0.0, booleans, a missing property with a stored null
    "MATCH (a)-[]-(b) RETURN b.v AS v, b.f AS f, b.t AS t, count(*) AS n, sum(a.k) AS s",
    "MATCH (a:User)-->(b) RETURN a.t AS t, collect(b.k) AS ks, collect(DISTINCT b.v) AS vs,"
    " min(b.v) AS lo, max(b.v) AS hi, min(b.f) AS flo",
    # float sums in match order, DISTINCT float sums, avg of mixed numbers
    "MATCH (a)-[]->(b) RETURN a.k AS k, sum(b.f) AS s, sum(DISTINCT b.f) AS ds,"
    " avg(b.n) AS m, count(DISTINCT b.n) AS dn",
    # ties under LIMIT: the groups' own order decides
    "MATCH (a:Post)-[]-(b) RETURN b.k AS k, count(*) AS n, max(a.f) AS m ORDER BY n DESC LIMIT 2",
    "MATCH (a:User)-->(b)-->(c) RETURN c.s AS s, b, count(DISTINCT a) AS n, min(a.k) AS lo"
    " ORDER BY n LIMIT 3",
    # counts tallied over expansions keep each group's first value (0.0 or -0.0)
    "MATCH (a)-[]-(b) RETURN b.f AS f, count(*) AS n, count(DISTINCT a.k) AS d",
    "MATCH (a:User)-->(b)<--(c) RETURN c.f AS f, b.t AS t, count(c) AS n",
    # an integer sum past 64 bits in one group, a sum of text, a key that fails to evaluate
    "MATCH (a:User)-[]-(b) RETURN a.k AS k, sum(b.n) AS s",
    "MATCH (a:User)-->(b) RETURN a.k AS k, sum(b.v) AS s",
    "MATCH (a:User)-->(b) RETURN b.s * 2 AS x, count(*) AS n",
    "MATCH (a:Post)<--(b) RETURN a.k AS k, avg(b.s) AS m",
]
QUERIES += GROUPED
QUERIES += [
    # every node, read from each label's columns (a node of two labels once), tested against
    # the scan's predicates, parameters resolved or (a list compared, one missing) not
    "MATCH (a) WHERE a.k > $lo RETURN a.v AS v, count(*) AS n, sum(a.f) AS s, collect(a.i) AS i",
    "MATCH (a) WHERE a.v IN $values OR a.s STARTS WITH $prefix RETURN a.t AS t, avg(a.f) AS f",
    "MATCH (a) WHERE a.v = $list RETURN a.k AS k, max(a.v) AS v",
    "MATCH (a) WHERE a.k > $absent RETURN a.k AS k, max(a.v) AS v",
]
PARAMS = {"lo": 2, "values": [1, "1", 2.5], "prefix": "x", "list": [1]}


@pytest.fixture(scope="module")
def clients(tmp_path_factory):
    built = {}

    def get(state):
        if state not in built:
            built[state] = build(tmp_path_factory.mktemp(f"columnar{state}"), 3, state)
        return built[state]

    return get


# (ZELKRA_COLUMNAR, ZELKRA_EXPAND_TARGET_SCAN_MINIMUM, ZELKRA_EXPAND_TARGET_GATHER,
# ZELKRA_COLUMNAR_REL_MASKS): the third reads far nodes by one label scan from the first batch
# of them, the fourth as node values rather than gathered columns, the last tests relationship
# conditions on relationship values rather than on property cells
MODES = [("1", None, None, None), ("force", None, None, None), ("1", "0", None, None),
         ("1", "0", "0", None), ("force", None, None, "0")]


def answer(client, query, monkeypatch, mode, scan_minimum=None, gather=None, masks=None):
    monkeypatch.setenv("ZELKRA_COLUMNAR", mode)
    # A grouping over every node is read from every label's columns ahead of the pipeline: with
    # the pipeline on, that road is off, so that the pipeline answers and meets the other roads.
    if mode == "0":
        monkeypatch.delenv("ZELKRA_EVERY_LABEL_GROUPING", raising=False)
    else:
        monkeypatch.setenv("ZELKRA_EVERY_LABEL_GROUPING", "0")
    for name, value in (("ZELKRA_EXPAND_TARGET_SCAN_MINIMUM", scan_minimum),
                        ("ZELKRA_EXPAND_TARGET_GATHER", gather),
                        ("ZELKRA_COLUMNAR_REL_MASKS", masks)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    return rows_or_error(client, query, PARAMS)


@pytest.mark.parametrize("state", STATES)
def test_columnar_pipeline_answers_as_the_row_road(clients, state, monkeypatch):
    client = clients(state)
    differing = []
    answered = 0
    for query in QUERIES:
        want = answer(client, query, monkeypatch, "0")
        answered += not isinstance(want, str)
        for mode, scan_minimum, gather, masks in MODES:
            got = answer(client, query, monkeypatch, mode, scan_minimum, gather, masks)
            if got != want:
                differing.append(f"{query} / {mode} {scan_minimum} {gather} {masks}: "
                                 f"{str(got)[:300]}\n"
                                 f"  want {str(want)[:300]}")
    for query in DECLINED:
        want = answer(client, query, monkeypatch, "0")
        got = answer(client, query, monkeypatch, "1")
        if got != want:
            differing.append(f"{query}: {str(got)[:300]}\n  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)
    # most queries give rows, not an error both roads share
    assert answered > len(QUERIES) * 2 // 3


def test_columnar_pipeline_is_taken(tmp_path, monkeypatch):
    """Most queries above take the pipeline when it is on, and none when it is off: the
    comparison above is between distinct roads."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    del_client = build(tmp_path, 4, "mixed")
    del del_client
    uri = f"file://{tmp_path}?ns=g"

    def taken():
        """Each query's calls of the pipeline, all in one client of the probe module; None for
        a query that fails (an error both roads give, as the test above shows), which a client
        of the namespace finds first, since a failing step ends the probe's run."""
        client = Client(uri)
        failing = set()
        for query in QUERIES:
            try:
                client.cypher(query)
            except Exception:  # noqa: BLE001 - which queries fail is all that is wanted here
                failing.add(query)
        del client
        steps = [("cypher", query) for query in QUERIES if query not in failing]
        counts = iter(probe.cypher_profile_events(uri, steps, ["Columnar.answer"]))
        return [None if query in failing else next(counts)[1]["Columnar.answer"]
                for query in QUERIES]

    answered = [n for n in taken() if n is not None]
    assert len(answered) > len(QUERIES) // 2
    # the rest take the counted expansion or the DISTINCT expand step, which come first
    assert sum(n >= 1 for n in answered) > len(answered) // 2, answered
    monkeypatch.setenv("ZELKRA_COLUMNAR", "0")
    assert all(n in (None, 0) for n in taken())



def test_relationship_conditions_are_tested_on_cells(tmp_path, monkeypatch):
    """The relationship conditions above are tested on the edges' property cells, except
    where another term of the filter can fail; with ZELKRA_COLUMNAR_REL_MASKS=0, never."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    del_client = build(tmp_path, 4, "mixed")
    del del_client
    uri = f"file://{tmp_path}?ns=g"

    def masked(queries):
        """Each query's tests on cells, all in one client of the probe module."""
        out = probe.cypher_profile_events(uri, [("cypher", q, PARAMS) for q in queries],
                                          ["Columnar.rel_mask"])
        return [found["Columnar.rel_mask"] for _, found in out]

    # terms that can fail (arithmetic; a missing parameter) keep the filter whole
    whole = REL_FILTERS[9:12] + [REL_FILTERS[14]]
    answered = [q for q in REL_FILTERS if q not in whole]
    assert [n >= 1 for n in masked(answered)] == [True] * len(answered)
    assert masked([REL_FILTERS[11]]) == [0]
    monkeypatch.setenv("ZELKRA_COLUMNAR_REL_MASKS", "0")
    assert masked(answered) == [0] * len(answered)


def test_far_nodes_without_a_label_read_at_once(tmp_path, monkeypatch):
    """Far nodes without a label whose properties are read, foretold to be many of the graph's
    nodes, are read from every label's columns once (the comparison above shows the answers
    are the row road's); a label scan minimum above their number keeps them batched."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    del_client = build(tmp_path, 4, "mixed")
    del del_client
    uri = f"file://{tmp_path}?ns=g"
    query = "MATCH (a:User)-[]-(b) RETURN b.k AS k, count(*) AS n, max(b.v) AS v"

    def read_at_once():
        [(_, found)] = probe.cypher_profile_events(uri, [("cypher", query)],
                                                   ["Columnar.far_every_node"])
        return found["Columnar.far_every_node"]

    # a fold of the hop that gives up reads them again without it (test_cypher_far_group_fold)
    monkeypatch.setenv("ZELKRA_FAR_GROUP_FOLD", "0")
    monkeypatch.setenv("ZELKRA_EXPAND_TARGET_SCAN_MINIMUM", "0")
    assert read_at_once() == 1
    monkeypatch.setenv("ZELKRA_EXPAND_TARGET_SCAN_MINIMUM", "100000")
    assert read_at_once() == 0


def test_group_kernel_holds_the_grouped_shapes(tmp_path, monkeypatch):
    """The grouped shapes above are aggregated by the group kernel, not fed to the row
    aggregation as rows (where that raises, the kernel hands the query back, and the
    comparison above shows the error is the row road's); with the pipeline off, never."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    del_client = build(tmp_path, 4, "mixed")
    del del_client
    uri = f"file://{tmp_path}?ns=g"

    def held(query, event="Columnar.group_kernel"):
        [(_, found)] = probe.cypher_profile_events(uri, [("cypher", query)], [event])
        return found[event]

    # the first one, a grouping over every node, is otherwise read from each label's columns;
    # those grouped by the far node's properties are otherwise folded (test_cypher_far_group_fold)
    monkeypatch.setenv("ZELKRA_EVERY_LABEL_GROUPING", "0")
    monkeypatch.setenv("ZELKRA_FAR_GROUP_FOLD", "0")
    assert [held(q) for q in GROUPED[:8]] == [1] * 8
    # a filtered scan of every node reads the passing nodes by one more scan of every node; with
    # that off, each label's columns (the graph has no node without a label)
    assert held(GROUPED[0], "Columnar.every_node_scan") == 1
    monkeypatch.setenv("ZELKRA_EVERY_NODE_CELLS_FIRST", "0")
    assert held(GROUPED[0], "Columnar.every_label_scan") == 1
    monkeypatch.delenv("ZELKRA_EVERY_NODE_CELLS_FIRST")
    # far nodes whose properties are read come as gathered columns, once per batch of them
    far = "MATCH (a:User)-[]-(b:Post) RETURN b.k AS k, max(b.f) AS f, count(*) AS n"
    assert held(far, "Columnar.far_gather") >= 1
    monkeypatch.setenv("ZELKRA_EXPAND_TARGET_GATHER", "0")
    assert held(far, "Columnar.far_gather") == 0
    monkeypatch.setenv("ZELKRA_COLUMNAR", "0")
    assert [held(q) for q in GROUPED[:8]] == [0] * 8


def test_scan_of_every_node_keeps_nodes_without_a_label(tmp_path, monkeypatch):
    """A node without a label is in no label's columns: a scan of every node then reads the
    records, and the pipeline still counts it."""
    client = build(tmp_path, 5, "mixed")
    client.upsert_node_with_labels([], node_key(20_000), {"i": 20_000, "k": 9, "v": "none"})
    client.upsert_node_with_labels([], node_key(20_001), {"i": 20_001, "k": 9})
    client.commit()
    for query in ["MATCH (a) RETURN a.k AS k, count(*) AS n, collect(a.v) AS v",
                  "MATCH (a) WHERE a.k > 4 RETURN a.v AS v, max(a.i) AS i",
                  "MATCH (a)-[]-(b) RETURN a.k AS k, count(*) AS n"]:
        answers = {mode: answer(client, query, monkeypatch, mode) for mode in ("0", "1")}
        assert answers["0"] == answers["1"], query
    probe = pytest.importorskip("zelkra._conversion_probe")
    [(_, found)] = probe.cypher_profile_events(
        f"file://{tmp_path}?ns=g", [("cypher", "MATCH (a) RETURN count(a.k) AS n")],
        ["Columnar.every_label_scan"])
    assert found["Columnar.every_label_scan"] == 0
    assert ("9", "2", "['none']") in answer(client, "MATCH (a) RETURN a.k AS k, count(*) AS n,"
                                            " collect(a.v) AS v", monkeypatch, "1")


FAR_UNLABELLED = [
    "MATCH (a:User)-[]-(b) RETURN b.k AS k, count(*) AS n, max(b.v) AS v",
    "MATCH (a:Post)<-[:LIKES]-(b) WHERE b.s STARTS WITH 'x' RETURN b.i AS i, b.t AS t",
    "MATCH (a:User)-[:FOLLOWS]->(b) WHERE b.k > 2 OR b.v IS NULL "
    "RETURN DISTINCT b.s AS s, b.n AS n",
    "MATCH (a)-[]->(b) RETURN b AS b, count(*) AS n",
    "MATCH (a:User)-[]-(b)-[]-(c) WHERE c.k = b.k RETURN c.v AS v, sum(b.k) AS s",
]


@pytest.mark.parametrize("state", ["memtable", "flushed", "compacted"])
def test_far_nodes_without_a_label_gathered_by_every_label(tmp_path, state, monkeypatch):
    """Far nodes without a label, among them nodes without any label, nodes relabelled to none
    or to several labels over flushed tables, and deleted ones: gathered by the scans of every
    label (nodes without a label make the read of every node decline) with the row road's
    answers; with that road off (ZELKRA_GATHER_EVERY_LABEL=0) or the gather off they are looked
    up, and the event never shows."""
    client = build(tmp_path, 6, state)
    rng = random.Random(6)
    # new nodes without a label, joined to labelled ones; flushed nodes relabelled
    for i in range(20_000, 20_012):
        client.upsert_node_with_labels([], node_key(i), properties(i, rng))
    listed = client.cypher("MATCH (n) RETURN n.i AS i ORDER BY i").rows()
    known = [r["i"] for r in listed if r["i"] < 20_000]
    for i in known[::5]:
        client.upsert_node_with_labels([], node_key(i), properties(i, rng))
    for i in known[1::5]:
        client.upsert_node_with_labels(["User", "Post"], node_key(i), properties(i, rng))
    write_edges(client, rng, known + list(range(20_000, 20_012)), 60)
    for i in known[2::7]:
        client.cypher(f"MATCH (n {{i: {i}}}) DETACH DELETE n")
    client.commit()
    differing = []
    for query in FAR_UNLABELLED:
        want = answer(client, query, monkeypatch, "0")
        assert not isinstance(want, str), want
        for mode, scan_minimum, gather, every in [
                ("1", None, None, None), ("1", "0", None, None), ("1", "0", "0", None),
                ("1", "0", None, "0"), ("force", "0", None, None)]:
            if every is None:
                monkeypatch.delenv("ZELKRA_GATHER_EVERY_LABEL", raising=False)
            else:
                monkeypatch.setenv("ZELKRA_GATHER_EVERY_LABEL", every)
            got = answer(client, query, monkeypatch, mode, scan_minimum, gather)
            if got != want:
                differing.append(f"{query} / {mode} {scan_minimum} {gather} {every}: "
                                 f"{str(got)[:300]}\n"
                                 f"  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)
    del client
    probe = pytest.importorskip("zelkra._conversion_probe")
    uri = f"file://{tmp_path}?ns=g"

    def gathered(query):
        [(_, found)] = probe.cypher_profile_events(uri, [("cypher", query)],
                                                   ["Gather.every_label_scan"])
        return found["Gather.every_label_scan"]

    monkeypatch.setenv("ZELKRA_EXPAND_TARGET_SCAN_MINIMUM", "0")
    assert gathered(FAR_UNLABELLED[0]) >= 1
    for switch in ("ZELKRA_GATHER_EVERY_LABEL", "ZELKRA_EXPAND_TARGET_GATHER"):
        monkeypatch.setenv(switch, "0")
        assert gathered(FAR_UNLABELLED[0]) == 0, switch


# The ORDER BY ... LIMIT over a grouping builds the rows of the kept groups only
# (ZELKRA_GROUP_TOP_N=0 builds them all and sorts), and count(v) of a variable every row binds
# is counted as count(*) (ZELKRA_COUNT_BOUND=0 keeps count(v)). Both answer as the plain road.
TOP_SWITCHES = ("ZELKRA_COLUMNAR", "ZELKRA_GROUP_TOP_N", "ZELKRA_COUNT_BOUND")
# (name, switches set to 0, text suffix): plans are cached by their text, so every setting of
# the planner's switch runs its own text
TOP_MODES = [("plain", TOP_SWITCHES, " "), ("on", (), ""),
             ("rows", ("ZELKRA_COLUMNAR",), "  "), ("no rewrite", ("ZELKRA_COUNT_BOUND",), "   ")]


def random_top_query(rng):
    """A grouping under ORDER BY ... [SKIP] LIMIT: sort items on keys and aggregates of every
    kind (ties, nulls, 1 and 1.0, mixed kinds), limits of 0, 1, a few and more than the
    groups; count of bound, optional and WITH-carried variables."""
    hops, names, pattern = random_chain(rng)
    optional = ""
    if rng.random() < 0.25:
        optional = f" OPTIONAL MATCH (a)-[{rng.choice(TYPES)}]->(o)"
        names = names + ["o"]
    where = f" WHERE {rng.choice(names[:hops + 1])}.k > 1" if rng.random() < 0.3 else ""
    keys = list(dict.fromkeys(
        rng.choice([f"{x}.{p}" for p in "kvsntf"] + [x, f"{x}.k % 2"])
        for x in rng.choices(names, k=rng.randint(1, 2))))
    aggregates = [rng.choice([
        "count(*)", f"count({x})", f"count({x})", f"count({x}.v)", f"count(DISTINCT {x})",
        f"sum({x}.k)", f"avg({x}.f)", f"min({x}.s)", f"max({x}.v)", f"max({x}.k)",
        f"min({x}.n)", f"collect({x}.k)"])
        for x in rng.choices(names, k=rng.randint(1, 3))]
    outputs = [k if k in names else f"g{i}" for i, k in enumerate(keys)]
    outputs += [f"r{i}" for i in range(len(aggregates))]
    items = [f"{k} AS {out}" for k, out in zip(keys, outputs)]
    items += [f"{a} AS r{i}" for i, a in enumerate(aggregates)]
    order = ", ".join(f"{out} {rng.choice(['ASC', 'DESC'])}"
                      for out in rng.sample(outputs, rng.randint(1, min(3, len(outputs)))))
    skip = f" SKIP {rng.choice([1, 2])}" if rng.random() < 0.2 else ""
    cut = f"ORDER BY {order}{skip} LIMIT {rng.choice([0, 1, 1, 3, 5, 200])}"
    if rng.random() < 0.3:
        # a grouping carried on by WITH, the kept rows read further
        shown = ", ".join(f"{out}.i AS {out}" if out in names else out for out in outputs)
        return f"MATCH {pattern}{where}{optional} WITH {', '.join(items)} {cut} RETURN {shown}"
    return f"MATCH {pattern}{where}{optional} RETURN {', '.join(items)} {cut}"


TOP_QUERIES = [random_top_query(random.Random(3000 + seed)) for seed in range(60)]
TOP_QUERIES += [
    # count of a variable a WITH carries from an OPTIONAL MATCH, or computes: not count(*)
    "MATCH (a:User) OPTIONAL MATCH (a)-->(b) WITH a, b RETURN a.k AS k, count(b) AS n"
    " ORDER BY n DESC, k LIMIT 3",
    "MATCH (a:User) WITH a, CASE WHEN a.k > 2 THEN a END AS x RETURN a.v AS v, count(x) AS n,"
    " count(a) AS m ORDER BY n, v LIMIT 4",
    "MATCH (a:User)-[r]->(b) WITH b AS x, r RETURN x.k AS k, count(x) AS n, count(r) AS m"
    " ORDER BY n DESC LIMIT 2",
    # ties under every sort item: the groups' own order (their key texts) decides
    "MATCH (a)-[]-(b) RETURN b.v AS v, count(*) AS n ORDER BY n DESC LIMIT 4",
    "MATCH (a:User)<-[:FOLLOWS]-(f) WITH a, count(f) AS d ORDER BY d DESC LIMIT 5"
    " RETURN a.i AS i, d",
    "MATCH (a:Post)<--(f) RETURN a, count(f) AS d ORDER BY d, a LIMIT 3",
    # a float key next to big integers, NaN from the data: left to the full sort
    "MATCH (a) RETURN a.n AS n, count(*) AS c ORDER BY n DESC LIMIT 3",
    "MATCH (a) RETURN a.v AS v, max(a.f) AS f ORDER BY v, f LIMIT 4",
]


def top_answer(client, query, monkeypatch, off, suffix):
    set_switches(monkeypatch, {name: "0" if name in off else None for name in TOP_SWITCHES})
    return rows_or_error(client, query + suffix)


def compare_roads(queries, roads, answer):
    """Each query answered on every road of `roads` (a name, then what `answer` takes after the
    query) against the first road's answer: the differences as text, and how many of the first
    road's answers hold rows."""
    differing, rows = [], 0
    for query in queries:
        want = answer(query, *roads[0][1:])
        rows += not isinstance(want, str) and len(want) > 0
        for name, *road in roads[1:]:
            got = answer(query, *road)
            if got != want:
                differing.append(f"{query} / {name}: {str(got)[:300]}\n  want {str(want)[:300]}")
    return differing, rows


@pytest.mark.parametrize("state", STATES)
def test_grouped_top_n_and_bound_counts_answer_as_the_plain_road(clients, state, monkeypatch):
    client = clients(state)
    differing, rows = compare_roads(
        TOP_QUERIES, TOP_MODES, lambda q, *mode: top_answer(client, q, monkeypatch, *mode))
    assert not differing, "\n".join(differing)
    assert rows > len(TOP_QUERIES) // 2


def test_grouped_top_n_and_bound_counts_are_taken(tmp_path, monkeypatch):
    """The kept groups are chosen before their rows are built, by the group kernel and by the
    row aggregation; a bound count is counted per source by the pipeline, and by the counted
    expansion under the pipeline switched off; with the switches off, none of that happens, so
    the comparison above is between distinct roads."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    del_client = build(tmp_path, 4, "mixed")
    del del_client
    uri = f"file://{tmp_path}?ns=g"

    def events(query, *names):
        [(_, found)] = probe.cypher_profile_events(uri, [("cypher", query)], list(names))
        return [found[name] for name in names]

    kernel = "MATCH (a)-[]-(b) RETURN b.k AS k, count(*) AS n, max(a.f) AS m ORDER BY n DESC LIMIT 2"
    counted = ("MATCH (a:User)<-[:FOLLOWS]-(f) WITH a, count(f) AS d ORDER BY d DESC LIMIT 3"
               " RETURN a.i AS i, d")
    # grouped by the far node's property, the kernel's shape is otherwise folded
    monkeypatch.setenv("ZELKRA_FAR_GROUP_FOLD", "0")
    assert events(kernel, "Columnar.group_top_n") == [1]
    assert events(counted, "Columnar.counted_hop", "CountedExpansion.one_hop") == [1, 0]
    # the row aggregation under the pipeline switched off
    monkeypatch.setenv("ZELKRA_COLUMNAR", "0")
    # the counted expansion aggregates rows, and keeps the best groups' only
    assert events(counted, "CountedExpansion.one_hop", "Aggregate.top_n") == [1, 1]
    assert events(kernel, "Columnar.group_top_n", "Aggregate.top_n") == [0, 1]
    monkeypatch.setenv("ZELKRA_GROUP_TOP_N", "0")
    assert events(kernel, "Columnar.group_top_n", "Aggregate.top_n") == [0, 0]
    monkeypatch.setenv("ZELKRA_COUNT_BOUND", "0")
    assert events(counted, "CountedExpansion.one_hop", "Aggregate.top_n") == [0, 0]


def test_best_nodes_by_count_of_a_bound_variable(tmp_path, monkeypatch):
    """Over a label large enough for whole partner tables, the best nodes by the count of a
    bound partner are counted per node and only the kept nodes read whole, grouped by the node
    itself; ties (many nodes share a count) and the node's own place in the sort follow the
    plain road."""
    rng = random.Random(11)
    client = Client(f"file://{tmp_path}?ns=g")
    users = list(range(1, 1301))
    for i in users:
        client.upsert_node_with_labels(["User"], node_key(i), {"i": i, "k": i % 4})
    for _ in range(2500):
        a, b = rng.choice(users), rng.choice(users[:400])
        client.upsert_edge(rng.choice(["FOLLOWS", "LIKES"]), node_key(a), node_key(b), {})
    client.commit()
    client.flush()
    queries = [
        "MATCH (u:User)<-[:FOLLOWS]-(f) WITH u, count(f) AS d ORDER BY d DESC LIMIT 10"
        " RETURN u.i AS i, u.k AS k, d",
        "MATCH (u:User)<-[:FOLLOWS]-(f) WITH u, count(f) AS d ORDER BY d, u SKIP 3 LIMIT 7"
        " RETURN u, d",
        "MATCH (u:User)-[r]-(f:User) RETURN u, count(r) AS d, count(*) AS e ORDER BY d DESC"
        " LIMIT 4",
        "MATCH (u:User)<-[:LIKES]-(f) RETURN u, count(f) AS d ORDER BY u, d LIMIT 1",
    ]
    for query in queries:
        want = top_answer(client, query, monkeypatch, TOP_SWITCHES, " ")
        assert len(want) > 0, query
        assert top_answer(client, query, monkeypatch, (), "") == want, query
    del client
    probe = pytest.importorskip("zelkra._conversion_probe")
    monkeypatch.delenv("ZELKRA_COUNT_BOUND", raising=False)
    found = probe.cypher_profile_events(f"file://{tmp_path}?ns=g",
                                        [("cypher", q) for q in queries],
                                        ["CountedExpansion.top_n"])
    assert [events["CountedExpansion.top_n"] for _, events in found] == [1, 1, 1, 1]


# ORDER BY ... [SKIP] LIMIT over matches without aggregation: the pipeline offers each match's
# sort values to the row TopN's heap in the row road's order and builds the kept rows only
# (ZELKRA_COLUMNAR_TOP_N=0 leaves the TopN to the row road with the rest of the pipeline on).
ORDER_MODES = [("plain", {"ZELKRA_COLUMNAR": "0"}), ("on", {}),
               ("top off", {"ZELKRA_COLUMNAR_TOP_N": "0"}),
               ("far scan", {"ZELKRA_EXPAND_TARGET_SCAN_MINIMUM": "0"}),
               ("far values", {"ZELKRA_EXPAND_TARGET_SCAN_MINIMUM": "0",
                               "ZELKRA_EXPAND_TARGET_GATHER": "0"}),
               ("far nodes built", {"ZELKRA_EXPAND_TARGET_SCAN_MINIMUM": "0",
                                    "ZELKRA_COLUMNAR_TOP_FAR_CELLS": "0"})]
ORDER_SWITCHES = ("ZELKRA_COLUMNAR", "ZELKRA_COLUMNAR_TOP_N", "ZELKRA_EXPAND_TARGET_SCAN_MINIMUM",
                  "ZELKRA_EXPAND_TARGET_GATHER", "ZELKRA_COLUMNAR_TOP_FAR_CELLS")


def random_ordered_query(rng):
    """A scan and zero to three hops under ORDER BY ... [SKIP] LIMIT without aggregation: sort
    items on near and far nodes' properties of every kind (ties, nulls, 1 and 1.0, mixed kinds),
    on named relationships' properties and on expressions (some failing); returned properties,
    whole nodes and relationship properties; limits of 0, 1, a few and more than the matches."""
    hops = rng.randint(0, 3)
    names = ["a", "b", "c", "d"][: hops + 1]
    rels = []
    pattern = node_text("a", rng.choice(LABELS))
    for h in range(hops):
        rel = f"r{h + 1}" if rng.random() < 0.5 else ""
        if rel:
            rels.append(rel)
        arrow = rng.choice(["-{}->", "<-{}-", "-{}-"]).format(f"[{rel}{rng.choice(TYPES)}]")
        pattern += arrow + node_text(names[h + 1], rng.choice(LABELS))
    filters = []
    for _ in range(rng.randrange(3)):
        x = rng.choice(names)
        choices = [f"{x}.k > 1", f"{x}.v IS NOT NULL", f"{x}.s STARTS WITH 'x'", f"{x}.n < 100"]
        if rels:
            r = rng.choice(rels)
            choices += [f"{r}.k >= 1", f"{r}.w IS NULL OR {r}.k = {x}.k"]
        filters.append(rng.choice(choices))
    values = [f"{x}.{p}" for x in names for p in "ikvsntf"] + [f"{r}.{p}" for r in rels
                                                               for p in "wkfs"]
    sorts = list(dict.fromkeys(rng.choice(values + [f"{rng.choice(names)}.k * 2",
                                                    f"toString({rng.choice(names)}.v)",
                                                    f"{rng.choice(names)}.s * 2"])
                               for _ in range(rng.randint(1, 3))))
    order = ", ".join(f"{s} {rng.choice(['ASC', 'DESC', ''])}".strip() for s in sorts)
    shown = list(dict.fromkeys(rng.choice(values + names) for _ in range(rng.randint(1, 3))))
    items = ", ".join(f"{v} AS o{i}" for i, v in enumerate(shown))
    where = f" WHERE {' AND '.join(filters)}" if filters else ""
    skip = f" SKIP {rng.choice([1, 3])}" if rng.random() < 0.25 else ""
    cut = f"ORDER BY {order}{skip} LIMIT {rng.choice([0, 1, 3, 3, 10, 40, 5000])}"
    if rng.random() < 0.25:
        # the kept matches carried on by WITH and read further
        carried = ", ".join(names + rels)
        return f"MATCH {pattern}{where} WITH {carried} {cut} RETURN {items}"
    return f"MATCH {pattern}{where} RETURN {items} {cut}"


ORDERED_QUERIES = [random_ordered_query(random.Random(5000 + seed)) for seed in range(80)]
ORDERED_QUERIES += [
    # ties everywhere: the order the matches come in decides
    "MATCH (a:User)-[]-(b) RETURN a.i AS a, b.i AS b ORDER BY b.k LIMIT 12",
    "MATCH (a:User)-[r1:FOLLOWS]->(b)-[:LIKES]->(p:Post) WHERE r1.k > 0 RETURN a.i AS a,"
    " b.s AS b, p.f AS f ORDER BY p.f DESC, a.i LIMIT 10",
    # mixed kinds, 1 and 1.0, nulls first descending, a NaN from arithmetic
    "MATCH (a)-[r]->(b) RETURN a.v AS v, r.w AS w ORDER BY r.w, a.v DESC LIMIT 15",
    "MATCH (a:Post)<-[r]-(b) RETURN b.i AS b, r.f AS f ORDER BY r.f / 0.0, b.i LIMIT 8",
    # whole nodes returned, read whole for the kept rows only
    "MATCH (a:User)-->(b:Post) RETURN a, b ORDER BY b.i DESC, a.i SKIP 2 LIMIT 5",
    "MATCH (a)-[r:LIKES]-(b) RETURN *, r.w AS w ORDER BY a.i, b.i LIMIT 4",
    # a relationship returned whole, or its type: the row road
    "MATCH (a:User)-[r]->(b) RETURN r ORDER BY r.k, a.i, b.i LIMIT 3",
    "MATCH (a:User)-[r]->(b) RETURN type(r) AS t, a.i AS i ORDER BY r.k, a.i, b.i LIMIT 3",
    # a sort item that fails on some match
    "MATCH (a:User)-->(b) RETURN b.i AS i ORDER BY b.s * 2 LIMIT 3",
    "MATCH (a:User)-->(b) RETURN b.i AS i ORDER BY b.i LIMIT $n",
]


def ordered_answer(client, query, monkeypatch, settings):
    for name in ORDER_SWITCHES:
        if name in settings:
            monkeypatch.setenv(name, settings[name])
        else:
            monkeypatch.delenv(name, raising=False)
    return rows_or_error(client, query, {"n": 4})


@pytest.mark.parametrize("state", STATES)
def test_ordered_matches_answer_as_the_row_road(clients, state, monkeypatch):
    client = clients(state)
    differing = []
    rows = 0
    for query in ORDERED_QUERIES:
        want = ordered_answer(client, query, monkeypatch, ORDER_MODES[0][1])
        rows += not isinstance(want, str) and len(want) > 0
        for name, settings in ORDER_MODES[1:]:
            got = ordered_answer(client, query, monkeypatch, settings)
            if got != want:
                differing.append(f"{query} / {name}: {str(got)[:300]}\n  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)
    assert rows > len(ORDERED_QUERIES) // 2


def test_ordered_matches_are_kept_by_the_pipeline(tmp_path, monkeypatch):
    """Most ordered queries above end in the pipeline's TopN; with ZELKRA_COLUMNAR_TOP_N=0 or
    the pipeline off none does, so the comparison above is between distinct roads."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    del_client = build(tmp_path, 4, "mixed")
    del del_client
    uri = f"file://{tmp_path}?ns=g"

    def taken(query):
        try:
            [(_, found)] = probe.cypher_profile_events(uri, [("cypher", query, {"n": 4})],
                                                       ["Columnar.top_n"])
        except RuntimeError:  # an error both roads give (as the test above shows)
            return None
        return found["Columnar.top_n"]

    answered = [n for n in map(taken, ORDERED_QUERIES) if n is not None]
    assert sum(n == 1 for n in answered) > len(ORDERED_QUERIES) // 2, answered
    # the target query of the bench shapes, a relationship property filtered
    assert taken(ORDERED_QUERIES[81]) == 1
    for name in ("ZELKRA_COLUMNAR_TOP_N", "ZELKRA_COLUMNAR"):
        monkeypatch.setenv(name, "0")
        assert all(taken(query) in (None, 0) for query in ORDERED_QUERIES)
        monkeypatch.delenv(name)


# Label screens of far nodes: the hops' targets checked against each table's live nodes of the
# label, read whole from the table's label index once and kept (ZELKRA_LABEL_MEMBERS=0: by
# descents of the index per batch when the memtable holds no node, else by whole lookups).
SCREEN_STATES = ("runs", "runs+memtable")
SCREEN_LABELS = ["User", "Post", "User:Post"]
SCREEN_EVENTS = ["Snapshot::label_members.read", "Snapshot::label_members.kept",
                 "Snapshot::label_members.overlay"]


def build_runs(root, seed, state, per_run=40, edges=130):
    """Nodes flushed in three runs of `per_run` ascending ids (tables of disjoint key ranges),
    `edges` relationships written with each; with "runs+memtable", then relabels, rewrites,
    deletes, tombstones and new nodes in the memtable over them, some of each on the far side of
    the hops."""
    rng = random.Random(seed)
    WRITES[0] = 0
    uri = f"file://{root}?ns=g"
    client = Client(uri)
    nodes = list(range(1, 3 * per_run + 1))
    for run in (nodes[:per_run], nodes[per_run:2 * per_run], nodes[2 * per_run:]):
        write_nodes(client, rng, run)
        write_edges(client, rng, nodes, edges)
        client.commit()
        client.flush()
    if state == "runs+memtable":
        write_nodes(client, rng, rng.sample(nodes, 25))  # rewrites and relabels
        write_nodes(client, rng, range(121, 131))  # new nodes, outside every table's range
        write_edges(client, rng, nodes + list(range(121, 131)), 40)
        for i in rng.sample(nodes, 6):
            client.cypher(f"MATCH (n {{i: {i}}}) DETACH DELETE n")
        for i in rng.sample(nodes, 6):
            client.tombstone_node("User", node_key(i))  # its relationships stay, dangling
        client.commit()
    else:
        del client
        client = Client(uri)
    return client, uri


def random_screen_query(rng):
    """Two or three hops whose labelled middle and far nodes are screened by label (nothing
    reads them) or read, under a count, a DISTINCT count or a grouping."""
    hops = rng.randint(2, 3)
    names = ["a", "b", "c", "d"][: hops + 1]
    labels = [rng.choice(SCREEN_LABELS)] + [rng.choice([None] + SCREEN_LABELS)
                                            for _ in range(hops)]
    pattern = node_text("a", labels[0])
    for h in range(hops):
        arrow = rng.choice(["-{}->", "<-{}-", "-{}-"]).format(f"[{rng.choice(TYPES)}]")
        pattern += arrow + node_text(names[h + 1], labels[h + 1])
    where = rng.choice(["", " WHERE a.i < 60", " WHERE a.k > 1", f" WHERE {names[-1]}.k > 2"])
    far = names[-1]
    returned = rng.choice([
        "count(*) AS n", f"count(DISTINCT {far}) AS n", f"{far}.k AS k, count(*) AS n",
        f"a.k AS k, count(DISTINCT {far}) AS n", f"count(DISTINCT {names[1]}) AS n"])
    return f"MATCH {pattern}{where} RETURN {returned}"


SCREEN_QUERIES = [random_screen_query(random.Random(3000 + seed)) for seed in range(40)]
SCREEN_QUERIES += [
    "MATCH (a:User)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c:User) WHERE a.i < 60 RETURN count(*) AS n",
    "MATCH (a:User)-[]-(b:Post)-[]-(c:User:Post) RETURN count(DISTINCT c) AS n",
    "MATCH (a:Post)-->(b)-->(c)-->(d:User) RETURN count(*) AS n",
]


@pytest.mark.parametrize("state", SCREEN_STATES)
def test_label_screens_answer_as_the_plain_screens(tmp_path, state, monkeypatch):
    """Random two- and three-hop shapes over tables of disjoint runs, with and without a
    memtable over them, answer as with ZELKRA_LABEL_MEMBERS=0 and as the row road; the screen
    reads the labels' members from the index, keeps them for the next query, and looks up only
    the nodes the memtable holds."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client, uri = build_runs(tmp_path, 5, state)
    differing = []
    for query in SCREEN_QUERIES:
        monkeypatch.setenv("ZELKRA_LABEL_MEMBERS", "0")
        want = answer(client, query, monkeypatch, "1")
        assert want == answer(client, query, monkeypatch, "0"), query
        monkeypatch.delenv("ZELKRA_LABEL_MEMBERS")
        for mode in ("1", "0"):
            got = answer(client, query, monkeypatch, mode)
            if got != want:
                differing.append(f"{query} / {mode}: {str(got)[:300]}\n  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)
    del client
    monkeypatch.delenv("ZELKRA_COLUMNAR", raising=False)
    steps = [("cypher", query) for query in SCREEN_QUERIES]
    found = [events for _, events in probe.cypher_profile_events(uri, steps, SCREEN_EVENTS)]
    read, kept, overlay = ([events[name] for events in found] for name in SCREEN_EVENTS)
    assert sum(read) > 0 and sum(kept) > 0, (read, kept)
    assert (sum(overlay) > 0) == (state == "runs+memtable"), overlay
    monkeypatch.setenv("ZELKRA_LABEL_MEMBERS", "0")
    found = [events for _, events in probe.cypher_profile_events(uri, steps, SCREEN_EVENTS)]
    assert all(n == 0 for events in found for n in events.values()), found


def test_label_screens_over_many_index_leaves_answer_as_the_plain_screens(tmp_path, monkeypatch):
    """Tables whose labels' members span many leaves of their label indexes (read in runs of
    leaves): the screens answer as with ZELKRA_LABEL_MEMBERS=0 (descents per batch of ids), for a
    first query after opening and again with the members kept."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client, uri = build_runs(tmp_path, 11, "runs", per_run=1500, edges=2500)
    queries = SCREEN_QUERIES[:12] + SCREEN_QUERIES[-3:]
    monkeypatch.setenv("ZELKRA_LABEL_MEMBERS", "0")
    want = [answer(client, query, monkeypatch, "1") for query in queries]
    monkeypatch.delenv("ZELKRA_LABEL_MEMBERS")
    del client
    for repeat in range(2):
        client = Client(uri)
        got = [answer(client, query, monkeypatch, "1") for query in queries]
        assert got == want, repeat
        del client
    monkeypatch.delenv("ZELKRA_COLUMNAR", raising=False)
    steps = [("cypher", query) for query in queries]
    found = [events for _, events in probe.cypher_profile_events(uri, steps, SCREEN_EVENTS)]
    assert sum(events["Snapshot::label_members.read"] for events in found) > 0, found


# The pipeline's scan start read as cells (ids and the read properties' cells from the labels'
# column scans, a node value built only where an expression needs the node whole): scans of one
# label and of every node, with pushed predicates that keep few nodes (looked up) or many
# (scanned), feeding a grouping, a DISTINCT projection, a TopN, a filter over the scanned node
# and an expansion. ZELKRA_COLUMNAR_SCAN_CELLS=0 builds node values as the record scan gives them.
SCAN_FILTERS = ["", "a.k > 0", "a.k > 2 AND a.k <> 4", "a.i < 3000", "a.i < $few",
                "a.v IS NULL OR a.s >= 'x'", "a.s STARTS WITH $prefix", "a.v IN [1, '1', 2.5]",
                "a.f < 2", "a.t"]
SCAN_ENDS = [
    "RETURN a.v AS v, avg(a.f) AS f, count(DISTINCT a.k) AS k, min(a.s) AS s, sum(a.k) AS t",
    "RETURN a.k AS k, collect(a.v) AS v, max(a.n) AS n, count(*) AS c",
    "RETURN avg(a.n) AS n, count(DISTINCT a.v) AS v, max(a.s) AS s",
    "RETURN DISTINCT a.s AS s, a.k AS k",
    "RETURN DISTINCT a.v AS v",
    "RETURN a.i AS i, a.v AS v ORDER BY a.k DESC, a.i LIMIT 5",
    "RETURN a.s AS s, a.k AS k ORDER BY s, k DESC LIMIT 7",
    "RETURN a AS a, count(*) AS n ORDER BY n DESC, a.i LIMIT 4",
    "RETURN a.k % 2 AS m, count(a.v) AS v, sum(a.i) AS i",
    "WITH a MATCH (a)-[:FOLLOWS]->(b) RETURN a.k AS k, b.s AS s, count(*) AS n",
    "MATCH (a)-[]-(b) WHERE a.k = b.k RETURN a.v AS v, count(*) AS n",
    "MATCH (a)<-[:LIKES]-(b) RETURN b.i AS i, a.s AS s ORDER BY i, s LIMIT 6",
]
SCAN_PARAMS = dict(PARAMS, few=600)


def scan_queries(seed, count):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        label = rng.choice(LABELS)
        where = rng.choice(SCAN_FILTERS)
        where = f" WHERE {where}" if where else ""
        out.append(f"MATCH {node_text('a', label)}{where} {rng.choice(SCAN_ENDS)}")
    return out


# "columns": the groupings, ORDER BY ... LIMIT and DISTINCT projections right over a scan are
# read from its columns ahead of the pipeline (column_scan_answers.h)
COLUMN_SCAN_ROADS = ("ZELKRA_EVERY_LABEL_GROUPING", "ZELKRA_EVERY_LABEL_TOP_N",
                     "ZELKRA_COLUMN_SCAN_DISTINCT")
SCAN_MODES = [("on", {}), ("force", {"ZELKRA_COLUMNAR": "force"}),
              ("values", {"ZELKRA_COLUMNAR_SCAN_CELLS": "0"}),
              ("columns", {name: "1" for name in COLUMN_SCAN_ROADS})]


def scan_answer(client, query, monkeypatch, settings):
    for name in ("ZELKRA_COLUMNAR", "ZELKRA_COLUMNAR_SCAN_CELLS"):
        monkeypatch.delenv(name, raising=False)
    # the groupings, top rows and DISTINCT rows over a scan then reach the pipeline
    for name in COLUMN_SCAN_ROADS:
        monkeypatch.setenv(name, "0")
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    return rows_or_error(client, query, SCAN_PARAMS)


def scan_graph(root, seed, state, unlabelled):
    client = build(root, seed, state)
    if unlabelled:
        # nodes without a label make the scan of every node decline: the record road answers
        for i in (20_000, 20_001):
            client.upsert_node_with_labels([], node_key(i), {"i": i, "k": 9, "v": "none"})
        client.commit()
    return client


@pytest.mark.parametrize("state,unlabelled", [("memtable", False), ("flushed", False),
                                              ("mixed", False), ("compacted", False),
                                              ("mixed", True)])
def test_scan_start_read_as_cells_answers_as_the_row_road(tmp_path, state, unlabelled,
                                                          monkeypatch):
    """Every query answers as the plain row road (ZELKRA_COLUMNAR=0): same rows, same order,
    same errors, with the cells on, forced, and off."""
    client = scan_graph(tmp_path, 6, state, unlabelled)
    differing = []
    for query in scan_queries(7 + len(state) + unlabelled, 45):
        want = scan_answer(client, query, monkeypatch, {"ZELKRA_COLUMNAR": "0"})
        for name, settings in SCAN_MODES:
            if name == "force" and isinstance(want, str):
                continue
            got = scan_answer(client, query, monkeypatch, settings)
            if got != want:
                differing.append(f"{query} / {name}: {str(got)[:300]}\n  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)


def test_scan_start_read_as_cells_is_taken(tmp_path, monkeypatch):
    """Over the same queries the scan start is read as cells, or its few passing nodes looked
    up; with ZELKRA_COLUMNAR_SCAN_CELLS=0 never; and where a node has no label, a scan of every
    node is still read so by one scan of every node, and never with ZELKRA_EVERY_NODE_SCAN=0."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    uri = f"file://{tmp_path}?ns=g"
    del_client = build(tmp_path, 6, "mixed")
    del del_client
    for name in COLUMN_SCAN_ROADS:
        monkeypatch.setenv(name, "0")
    client = Client(uri)
    # a failing step ends the probe's run: the queries that fail on both roads are left out
    few = [f"MATCH (a{label}) WHERE a.i < $few {end}" for label in (":User", ":Post")
           for end in SCAN_ENDS[-3:]]
    queries = [q for q in scan_queries(99, 40) + few
               if not isinstance(rows_or_error(client, q, SCAN_PARAMS), str)]
    del client
    events = ["Columnar.scan_cells", "Columnar.scan_lookups"]

    def taken():
        steps = [("cypher", query, SCAN_PARAMS) for query in queries]
        return [(found[events[0]], found[events[1]], query)
                for (_, found), query in zip(probe.cypher_profile_events(uri, steps, events),
                                             queries)]

    found = taken()
    assert sum(cells >= 1 for cells, _, _ in found) > len(queries) // 2, found
    assert any(looked >= 1 for _, looked, _ in found), found
    every = [cells + looked for cells, looked, query in found if query.startswith("MATCH (a) ")]
    assert every and all(every), found
    monkeypatch.setenv("ZELKRA_COLUMNAR_SCAN_CELLS", "0")
    assert all(cells == looked == 0 for cells, looked, _ in taken())
    monkeypatch.delenv("ZELKRA_COLUMNAR_SCAN_CELLS")
    client = Client(uri)
    client.upsert_node_with_labels([], node_key(20_000), {"i": 20_000, "k": 9})
    client.commit()
    del client
    # A node without a label: the scan of every node still reads cells (or looks up the few
    # that pass); reading each label's columns alone (ZELKRA_EVERY_NODE_SCAN=0), never.
    every = [(cells, looked) for cells, looked, query in taken() if query.startswith("MATCH (a) ")]
    assert all(cells + looked == 1 for cells, looked in every), every
    monkeypatch.setenv("ZELKRA_EVERY_NODE_SCAN", "0")
    assert all(cells == 0 for cells, _, query in taken() if query.startswith("MATCH (a) "))


# Conditions on a hop's far node alone (tested in the hop's target screen, once per far node),
# then parts after a WITH that carries the scanned node on, or the nodes a hop met (repeated).
FAR_CONDITIONS = ["{x}.k > 2", "{x}.v = 1", "{x}.v IS NULL", "{x}.s STARTS WITH 'x'",
                  "NOT ({x}.v <> 'é')", "({x}.n < 100 OR {x}.k = 3)", "{x}.f = 0.0",
                  "({x}.t = true XOR {x}.k > 3)", "{x}.v >= $lo"]
FAR_SHAPES = [
    "MATCH (a:User) WITH DISTINCT a MATCH (a)-[:FOLLOWS]-(b) WHERE {b} "
    "RETURN a.k AS k, count(*) AS n, min(a.v) AS m",
    "MATCH (a:Post) WITH a MATCH (a)<-[]-(b:User) WHERE {b} RETURN b.k AS k, count(*) AS n, "
    "sum(a.k) AS s",
    "MATCH (a:User) WHERE a.k > 1 WITH DISTINCT a MATCH (a)-->(b)-[:LIKES]-(c) WHERE {b} AND {c} "
    "RETURN count(*) AS n, count(DISTINCT c.v) AS d",
    "MATCH (x:User)-[:FOLLOWS]->(a) WITH DISTINCT a MATCH (a)--(b) WHERE {b} "
    "RETURN a.k AS k, count(*) AS n",
    "MATCH (x)-[:LIKES]-(a) WITH a MATCH (a)-[:FOLLOWS]->(b) WHERE {b} "
    "RETURN count(*) AS n, max(b.v) AS m",
    "MATCH (a:User) WITH a, count(*) AS cnt WHERE cnt >= 1 MATCH (a)-[]-(b) WHERE {b} "
    "RETURN a.k AS k, count(*) AS n, sum(cnt) AS s",
    # a term that can fail keeps the filter whole, its error raised on the same rows
    "MATCH (a:Post) WITH DISTINCT a MATCH (a)--(b) WHERE {b} AND a.v * b.k >= 3 "
    "RETURN a.k AS k, count(*) AS n",
    "MATCH (a:User) WITH DISTINCT a MATCH (a)-[:FOLLOWS]->(b)<-[:FOLLOWS]-(c) WHERE {b} "
    "RETURN DISTINCT b.s AS s, c.k AS k",
    "MATCH (a:User) WITH a MATCH (a)--(b) WHERE {b} RETURN a.i AS x, b.i AS y "
    "ORDER BY x, y LIMIT 7",
    "MATCH (a) WITH DISTINCT a MATCH (a)-[:LIKES]-(b) WHERE {b} RETURN a.k AS k, count(*) AS n",
]
FAR_QUERIES = [shape.format(b=FAR_CONDITIONS[i % len(FAR_CONDITIONS)].format(x="b"),
                            c=FAR_CONDITIONS[(i + 4) % len(FAR_CONDITIONS)].format(x="c"))
               for i, shape in enumerate(FAR_SHAPES * 3)]


def far_answer(client, query, monkeypatch, switches):
    for name in ("ZELKRA_COLUMNAR", "ZELKRA_HOP_TARGET_MASKS", "ZELKRA_EXPAND_TARGET_SCAN_MINIMUM"):
        if name in switches:
            monkeypatch.setenv(name, switches[name])
        else:
            monkeypatch.delenv(name, raising=False)
    return rows_or_error(client, query, PARAMS)


@pytest.mark.parametrize("state", STATES)
def test_far_node_conditions_in_the_screen_answer_as_the_plain_roads(clients, state, monkeypatch):
    """Parts after a WITH, whose far nodes' own conditions are tested in the hop's target screen,
    answer as with those conditions tested on every match, and as the row road; far nodes read
    batch by batch or by one label scan (scan minimum 0) alike."""
    client = clients(state)
    roads = [("row road", {"ZELKRA_COLUMNAR": "0"}),
             ("per match", {"ZELKRA_HOP_TARGET_MASKS": "0"}), ("screen", {}),
             ("screen, one scan", {"ZELKRA_EXPAND_TARGET_SCAN_MINIMUM": "0"})]

    def road(query, switches):
        return far_answer(client, query, monkeypatch, switches)

    differing, rows = compare_roads(FAR_QUERIES, roads, road)
    assert not differing, "\n".join(differing)
    assert rows > len(FAR_QUERIES) // 2


def test_far_node_conditions_are_tested_in_the_screen(tmp_path, monkeypatch):
    """The queries above test their far nodes' conditions in the target screen, and never with
    ZELKRA_HOP_TARGET_MASKS=0: the comparison above is between distinct roads."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    del_client = build(tmp_path, 4, "mixed")
    del del_client
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    queries = [q for q in FAR_QUERIES if not isinstance(rows_or_error(client, q, PARAMS), str)]
    del client

    def screened():
        steps = [("cypher", query, PARAMS) for query in queries]
        out = probe.cypher_profile_events(uri, steps, ["Columnar.hop_target_masks"])
        return [found["Columnar.hop_target_masks"] for _, found in out]

    monkeypatch.delenv("ZELKRA_HOP_TARGET_MASKS", raising=False)
    found = screened()
    assert sum(n >= 1 for n in found) > len(queries) // 2, list(zip(found, queries))
    monkeypatch.setenv("ZELKRA_HOP_TARGET_MASKS", "0")
    assert screened() == [0] * len(queries)



def test_far_sort_items_are_read_in_kept_cells(tmp_path, monkeypatch):
    """With the far nodes kept whole (the "far scan" mode above), the pipeline's TopN reads sort
    items of far nodes' properties in the kept cells, building no node value per match; with
    the far nodes read per batch (the default on this small graph), or with
    ZELKRA_COLUMNAR_TOP_FAR_CELLS=0 (the "far nodes built" mode), it reads them from the nodes.
    So the comparisons above reach the cell reads and the road beside them."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = build(tmp_path, 4, "mixed")
    del client
    uri = f"file://{tmp_path}?ns=g"
    steps = [("cypher", query, {"n": 4}) for query in ORDERED_QUERIES]
    events = ["Columnar.top_n_far_cells", "Columnar.far_kept"]

    def read_in_cells():
        found = []
        for query in steps:
            try:
                [(_, counts)] = probe.cypher_profile_events(uri, [query], events)
            except RuntimeError:  # an error every road gives (as the test above shows)
                continue
            found.append(counts["Columnar.top_n_far_cells"])
        return found

    monkeypatch.setenv("ZELKRA_EXPAND_TARGET_SCAN_MINIMUM", "0")
    kept = read_in_cells()
    assert sum(n > 0 for n in kept) >= 10, kept
    monkeypatch.setenv("ZELKRA_COLUMNAR_TOP_FAR_CELLS", "0")
    assert not any(read_in_cells())
    monkeypatch.delenv("ZELKRA_COLUMNAR_TOP_FAR_CELLS")
    monkeypatch.delenv("ZELKRA_EXPAND_TARGET_SCAN_MINIMUM")
    assert not any(read_in_cells())
