"""A query over every node read through each label's columns asks each label's scan for the nodes
whose least label is that label (ZELKRA_OWNED_LABEL_SCANS), reading ids and labels only where the
answer needs them; a row group whose label-id statistics prove one label for every row takes that
label set for each row without reading its label lists (ZELKRA_SOLE_LABEL_GROUPS). Every answer
equals the one with both switches off, the row executor's (ZELKRA_COLUMNAR=0 with the column
roads of every label off) and a brute-force answer computed here from the nodes written.

The graphs: nodes of one label; blocks of one label each (whole row groups of one label) with
mixed runs of several labels between them; and labels drawn per node. Tables are written in
small row groups, then left flushed, rewritten and relabelled into an overlapping table,
relabelled and deleted (DETACH DELETE) in the memtable, or given nodes without a label."""

import random
import uuid
from collections import Counter

import pytest

from environment_settings import environment

probe = pytest.importorskip("zelkra._conversion_probe")

from zelkra import Client  # noqa: E402

OWNED = "LabelColumnScan.owned_labels"
EVERY = "LabelColumnScan.every_label"
SOLE = "NodeTableScan.sole_label_set"
EVENTS = [OWNED, EVERY, SOLE]
SWITCHES = ("ZELKRA_OWNED_LABEL_SCANS", "ZELKRA_SOLE_LABEL_GROUPS")
ROADS = {
    "on": {},
    "off": dict.fromkeys(SWITCHES, "0"),
    "owned only": {"ZELKRA_SOLE_LABEL_GROUPS": "0"},
    "sole only": {"ZELKRA_OWNED_LABEL_SCANS": "0"},
    "row": {"ZELKRA_COLUMNAR": "0", "ZELKRA_EVERY_LABEL_GROUPING": "0",
            "ZELKRA_EVERY_LABEL_TOP_N": "0", "ZELKRA_COLUMN_SCAN_DISTINCT": "0"},
}
ENV_NAMES = sorted({name for road in ROADS.values() for name in road})
WRITE_ENV = {"ZELKRA_NODE_SST_ROW_GROUP_ROWS": "64"}
NODES = 900
LAYOUTS = ("one label", "blocks", "drawn")
STATES = ("flushed", "overlapping", "memtable", "unlabelled")


def node_key(i):
    return str(uuid.UUID(int=i + 1))


def labels_for(layout, i, rng):
    if layout == "one label":
        return {"P"}
    if layout == "blocks":
        block = i // 128
        if block % 3 == 2:  # a mixed run: several labels, a lesser label owning some
            return set(rng.choice([["B"], ["A", "B"], ["B", "C"], ["C"], ["A", "C", "B"]]))
        return {["A", "B", "C"][block % 3 + (block // 3) % 2]}
    return set(rng.choice([["A"], ["B"], ["C"], ["A", "B"], ["B", "C"], ["A", "C"], ["C"]]))


def props_for(i, rng):
    props = {"i": i, "v": rng.randrange(100), "f": rng.randrange(-40, 40) / 4}
    g = rng.choice(["x", "y", "z", 3, None])
    if g is not None:
        props["g"] = g
    return props


class Graph:
    """The nodes written, as the store should hold them: id -> (labels, properties)."""

    def __init__(self, uri):
        self.client = Client(uri)
        self.nodes = {}

    def upsert(self, i, labels, props):
        self.client.upsert_node_with_labels(sorted(labels), node_key(i), props)
        self.nodes[i] = (set(labels), dict(props))

    def relabel(self, i, add, remove):
        self.client.cypher(f"MATCH (n {{i: {i}}}) SET n:{add} REMOVE n:{remove}")
        labels, props = self.nodes[i]
        self.nodes[i] = ((labels | {add}) - {remove}, props)

    def detach_delete(self, i):
        self.client.cypher(f"MATCH (n {{i: {i}}}) DETACH DELETE n")
        del self.nodes[i]


def build(root, layout, state):
    rng = random.Random(LAYOUTS.index(layout) * 10 + STATES.index(state))
    uri = f"file://{root}?ns=owned"
    with environment(WRITE_ENV):
        graph = Graph(uri)
        for i in range(NODES):
            graph.upsert(i, labels_for(layout, i, rng), props_for(i, rng))
        for _ in range(300):
            a, b = rng.randrange(NODES), rng.randrange(NODES)
            graph.client.upsert_edge("K", node_key(a), node_key(b), {})
        graph.client.commit()
        graph.client.flush()
        if state == "overlapping":
            # rewrites with other labels and new nodes among the flushed ids' range
            for i in range(0, NODES, 7):
                graph.upsert(i, labels_for("drawn", i, rng), props_for(i, rng))
            for i in range(NODES, NODES + 40):
                graph.upsert(i, {"A", "C"}, props_for(i, rng))
            graph.client.commit()
            graph.client.flush()
        if state == "memtable":
            for i in range(3, NODES, 37):
                graph.relabel(i, "A", "B")
            for i in range(5, NODES, 41):
                graph.relabel(i, "Z", "C")
            for i in range(11, NODES, 53):
                graph.detach_delete(i)
            graph.client.commit()
        if state == "unlabelled":
            for i in range(NODES, NODES + 5):
                graph.upsert(i, set(), props_for(i, rng))
            graph.client.commit()
        nodes = graph.nodes
        del graph
    return uri, nodes


def grouped(nodes, key, aggregate):
    groups = {}
    for i, (labels, props) in nodes.items():
        groups.setdefault(key(i, labels, props), []).append((i, labels, props))
    return sorted(((k, aggregate(members)) for k, members in groups.items()), key=repr)


# (name, query, ordered, brute force over the nodes, whether each label's columns answer: True,
# False, or None where another road may answer first)
QUERIES = [
    ("grouped count", "MATCH (n) RETURN n.g AS g, count(*) AS c", False,
     lambda ns: [(repr(g), repr(c)) for g, c in
                 grouped(ns, lambda i, l, p: p.get("g"), len)] if ns else [], True),
    ("totals", "MATCH (n) RETURN count(*) AS c, sum(n.v) AS s, min(n.v) AS lo, max(n.v) AS hi",
     False, lambda ns: [(repr(len(ns)), repr(sum(p["v"] for _, p in ns.values())),
                         repr(min(p["v"] for _, p in ns.values())),
                         repr(max(p["v"] for _, p in ns.values())))], True),
    # quarters add exactly in any order: the sum is the row road's whatever order merges them
    ("float sums by group", "MATCH (n) RETURN n.g AS g, sum(n.f) AS s, count(n.g) AS c", False,
     lambda ns: [(repr(g), repr(s), repr(c)) for g, (s, c) in grouped(
         ns, lambda i, l, p: p.get("g"),
         lambda m: (sum(p["f"] for _, _, p in m), sum(1 for _, _, p in m if "g" in p)))], True),
    ("filtered", "MATCH (n) WHERE n.v >= 50 RETURN n.g AS g, count(*) AS c, min(n.i) AS m",
     False, lambda ns: [(repr(g), repr(c), repr(m)) for g, (c, m) in grouped(
         {i: n for i, n in ns.items() if n[1]["v"] >= 50}, lambda i, l, p: p.get("g"),
         lambda m: (len(m), min(i for i, _, _ in m)))], None),
    ("top by value", "MATCH (n) RETURN n.i AS i, n.v AS v ORDER BY n.v DESC, n.i LIMIT 7", True,
     lambda ns: [(repr(i), repr(p["v"])) for i, (_, p) in
                 sorted(ns.items(), key=lambda kv: (-kv[1][1]["v"], kv[0]))[:7]], None),
    ("distinct", "MATCH (n) RETURN DISTINCT n.g AS g", False,
     lambda ns: sorted({(repr(p.get("g")),) for _, p in ns.values()}), True),
    ("labels grouped", "MATCH (n) RETURN labels(n) AS l, count(*) AS c", False,
     lambda ns: [(repr(list(l)), repr(c)) for l, c in
                 grouped(ns, lambda i, l, p: tuple(sorted(l)), len)], False),
    ("labels and values", "MATCH (n) WHERE n.v < 10 RETURN labels(n) AS l, n.i AS i", False,
     lambda ns: sorted((repr(sorted(l)), repr(i)) for i, (l, p) in ns.items() if p["v"] < 10),
     False),
    ("ids", "MATCH (n) WHERE n.v > 90 RETURN id(n) AS id, n.g AS g", False,
     lambda ns: sorted((repr(node_key(i)), repr(p.get("g"))) for i, (_, p) in ns.items()
                       if p["v"] > 90), False),
    ("id counted", "MATCH (n) RETURN count(id(n)) AS c, count(DISTINCT n.g) AS d", False,
     lambda ns: [(repr(len(ns)), repr(len({p["g"] for _, p in ns.values() if "g" in p})))],
     False),
]


@pytest.fixture(scope="module")
def graphs(tmp_path_factory):
    built = {}

    def get(layout, state):
        if (layout, state) not in built:
            built[layout, state] = build(tmp_path_factory.mktemp("owned"), layout, state)
        return built[layout, state]

    return get


def run_roads(uri, query, ordered):
    """The rows (reprs, sorted unless ordered) and events of the query on every road, all in one
    process, so that the roads after the first meet what the earlier ones kept."""
    steps = []
    for road in ROADS.values():
        steps += [("setenv", name, road.get(name)) for name in ENV_NAMES]
        steps.append(("cypher", query))
    results = [r for r in probe.cypher_profile_events(uri, steps, EVENTS) if r[0] is not None]
    out = {}
    for name, (result, events) in zip(ROADS, results):
        rows = [tuple(repr(v) for v in row.values()) for row in result.rows()]
        out[name] = (rows if ordered else sorted(rows), events)
    for name in ENV_NAMES:
        probe.cypher_profile_events(uri, [("setenv", name, None)], [])
    return out


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_every_node_answers_match_every_road_and_brute_force(graphs, layout, state):
    uri, nodes = graphs(layout, state)
    for name, query, ordered, brute, by_labels in QUERIES:
        answers = run_roads(uri, query, ordered)
        want = brute(nodes)
        if name in ("labels grouped", "labels and values"):
            # the store's order of a node's labels is its own: compared as sets here
            normal = [tuple([repr(sorted(eval(r[0])))] + list(r[1:])) for r in answers["on"][0]]
            assert sorted(normal) == sorted(want), (layout, state, name)
        else:
            assert answers["on"][0] == want, (layout, state, name)
        for road, (rows, _) in answers.items():
            assert rows == answers["on"][0], (layout, state, name, road)
        events = {road: e for road, (_, e) in answers.items()}
        if by_labels and state != "unlabelled":
            assert events["on"][EVERY] == 1 and events["on"][OWNED] == 1, (name, events)
            assert events["sole only"][EVERY] == 1 and events["sole only"][OWNED] == 0
        assert events["on"][OWNED] == events["on"][EVERY], (name, events)
        assert events["off"][OWNED] == 0 and events["row"][EVERY] == 0, (name, events)
        if state == "unlabelled":
            assert events["on"][OWNED] == 0, (name, events)  # in no label's scan: declined
        assert events["off"][SOLE] == 0 and events["owned only"][SOLE] == 0


@pytest.mark.parametrize("layout", LAYOUTS)
def test_sole_label_groups_are_read_where_statistics_prove_one_label(graphs, layout):
    """Whole row groups of one label take its set (and are counted); groups of drawn labels are
    never proven. Label scans over them answer the same either way, kept fixed columns read
    again by the other road, a gather of far nodes and a filtered label scan among them."""
    uri, nodes = graphs(layout, "flushed")
    queries = [
        ("MATCH (n) RETURN n.g AS g, count(*) AS c", False),
        ("MATCH (n:B) RETURN labels(n) AS l, sum(n.v) AS s", False),
        ("MATCH (n:C) WHERE n.v > 70 RETURN n.i AS i, labels(n) AS l", False),
        ("MATCH (a)-[:K]->(b) RETURN labels(b) AS l, count(*) AS c", False),
        ("MATCH (n:A) RETURN n.i AS i, labels(n) AS l ORDER BY n.v DESC, n.i LIMIT 9", True),
    ]
    for query, ordered in queries:
        steps = []
        for value in ("1", "0", "1", "0"):
            steps += [("setenv", "ZELKRA_SOLE_LABEL_GROUPS", value), ("cypher", query)]
        results = [r for r in probe.cypher_profile_events(uri, steps, EVENTS) if r[0] is not None]
        rows = [[tuple(repr(v) for v in row.values()) for row in r.rows()] for r, _ in results]
        if not ordered:
            rows = [sorted(r) for r in rows]
        assert all(r == rows[0] for r in rows), query
        sole = [e[SOLE] for _, e in results]
        assert sole[1] == 0 and sole[3] == 0, query
        if layout == "drawn":
            assert sole == [0, 0, 0, 0], query
        elif query.startswith("MATCH (n) "):
            assert sole[0] > 0 and sole[2] > 0, query
    probe.cypher_profile_events(uri, [("setenv", "ZELKRA_SOLE_LABEL_GROUPS", None)], [])
    # the labels the store names for every node, on the road with proven groups
    [(result, _)] = probe.cypher_profile_events(
        uri, [("cypher", "MATCH (n) RETURN n.i AS i, labels(n) AS l")], [])
    got = {row["i"]: set(row["l"]) for row in result.rows()}
    assert got == {i: labels for i, (labels, _) in nodes.items()}
