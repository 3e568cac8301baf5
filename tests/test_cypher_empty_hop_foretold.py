"""A plain hop that takes no passing partners reads the distinct values its types' edges hold of
the property its conditions read once its matches foretold from its first sources are a fair
share of its types' edges (ZELKRA_EMPTY_HOP_VALUES), and ends the pipeline when none passes
(event Columnar.empty_hop_foretold); a table's values are read page by page from that property's
own streams (ZELKRA_EDGE_VALUES_PAGES, event EdgeReader.property_values_pages). Chains anchored
on few to all users, with a condition on their first, middle or last hop that no, some or all
edges pass, over relationship properties of every kind flushed in three tables with rewrites and
deletes and with updates in the memtable, answer as with either switch off and as the row road."""

import random
import uuid

import pytest

from road_answers import shape_answer
from zelkra import Client

FORETOLD = "Columnar.empty_hop_foretold"
PAGES = "EdgeReader.property_values_pages"
USERS, POSTS = 300, 120
SWITCHES = ("ZELKRA_EMPTY_HOP_VALUES", "ZELKRA_EDGE_VALUES_PAGES", "ZELKRA_COLUMNAR")
ROADS = {"switches on": {}, "values off": {"ZELKRA_EMPTY_HOP_VALUES": "0"},
         "whole tables": {"ZELKRA_EDGE_VALUES_PAGES": "0"}}
# Stored values are years 2000..2024, floats, texts, booleans, lists or missing; a rewrite in the
# memtable adds 2031. The first line passes no stored edge, the second some, the third all.
CONDITIONS = [
    "{r}.since < 1990", "{r}.since > 2040", "{r}.since IN [77, 'zz']", "{r}.since = 'nope'",
    "{r}.since STARTS WITH 'q'", "{r}.since < 1000 OR {r}.since > 5000",
    "{r}.since < 2010", "{r}.since = 's3'", "{r}.since IS NULL", "{r}.since <> 2005",
    "{r}.since IS NOT NULL OR {r}.since IS NULL", "{r}.since = 2031",
]
# Chains of three hops; {n} bounds the anchor, {c1}..{c3} are the hops' conditions.
CHAINS = [
    "MATCH (a:User)-[r1:FOLLOWS]->(b)-[r2:FOLLOWS]->(c)-[r3:LIKES]->(d) WHERE a.id < {n} "
    "AND {c1} AND {c2} AND {c3} RETURN count(*) AS n, min(d.id) AS m, count(DISTINCT c.id) AS k",
    "MATCH (a:User)<-[r1:FOLLOWS]-(b)-[r2:FOLLOWS]->(c:User)<-[r3:FOLLOWS]-(d:User) WHERE "
    "a.id < {n} AND (d.age > 30 OR c.id % 2 = 0) AND {c1} AND {c2} AND {c3} "
    "RETURN avg(a.id) AS a0, min(c.id) AS a1, count(DISTINCT d.id) AS a2",
    "MATCH (a:User)-[r1:FOLLOWS]-(b:User)-[r2:FOLLOWS]->(c)-[r3:FOLLOWS]->(d) WHERE a.id < {n} "
    "AND {c1} AND {c2} AND {c3} RETURN b.id AS b, count(*) AS n ORDER BY b LIMIT 5",
]


def key(i):
    return str(uuid.UUID(int=i + 1))


def since(rng):
    roll = rng.random()
    if roll < 0.6:
        return 2000 + rng.randrange(25)
    if roll < 0.7:
        return None
    if roll < 0.8:
        return 2000.5 + rng.randrange(10)
    if roll < 0.88:
        return f"s{rng.randrange(5)}"
    if roll < 0.94:
        return rng.random() < 0.5
    return [2000 + rng.randrange(3)]


def write_edges(client, rng, count):
    for _ in range(count):
        src = rng.randrange(USERS)
        if rng.random() < 0.65:
            kind, dst = "FOLLOWS", rng.randrange(USERS)
            if dst == src:
                continue
        else:
            kind, dst = "LIKES", USERS + rng.randrange(POSTS)
        value = since(rng)
        client.upsert_edge(kind, key(src), key(dst), {} if value is None else {"since": value})


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    root = tmp_path_factory.mktemp("foretold") / "graph"
    rng = random.Random(5)
    client = Client(f"file://{root}?ns=g")
    for i in range(USERS):
        client.upsert_node("User", key(i), {"id": i, "age": 18 + i % 50})
    for i in range(POSTS):
        client.upsert_node("Post", key(USERS + i), {"id": USERS + i})
    for _ in range(3):
        write_edges(client, rng, 800)
        client.commit()
        client.flush()
    client.cypher("MATCH ()-[r:FOLLOWS]->() WITH r SKIP 7 LIMIT 1 SET r.since = 2031")
    client.cypher("MATCH ()-[r:LIKES]->() WITH r SKIP 3 LIMIT 20 DELETE r")
    client.cypher("MATCH (a:User)-[r:FOLLOWS]->() WHERE a.id % 9 = 2 DELETE r")
    write_edges(client, rng, 60)
    client.commit()
    return root, client


def queries(rng):
    out = []
    for chain in CHAINS:
        for n in (1, 12, 40, USERS):
            for hop in (1, 2, 3):
                conds = {f"c{h}": "true" for h in (1, 2, 3)}
                conds[f"c{hop}"] = rng.choice(CONDITIONS).format(r=f"r{hop}")
                if rng.random() < 0.3:  # a second hop with a condition that some edges pass
                    other = rng.choice([h for h in (1, 2, 3) if h != hop])
                    conds[f"c{other}"] = rng.choice(CONDITIONS[6:]).format(r=f"r{other}")
                out.append(chain.format(n=n, **conds))
    return out


def test_foretold_hops_answer_as_the_plain_roads(graph, monkeypatch):
    probe = pytest.importorskip("zelkra._conversion_probe")
    root, client = graph
    texts = queries(random.Random(3))
    differing = []
    for query in texts:
        ordered = "ORDER BY" in query
        want = shape_answer(client, query, ordered, monkeypatch, SWITCHES, {"ZELKRA_COLUMNAR": "0"})
        assert not isinstance(want, str), f"{query}\n{want}"
        for road, env in ROADS.items():
            got = shape_answer(client, query, ordered, monkeypatch, SWITCHES, env)
            if got != want:
                differing.append(f"{road}: {query}\n  got {str(got)[:200]}\n  want {want}")
    assert not differing, "\n".join(differing)
    # Each chain whose middle hop passes no edge, in a fresh process (values kept from an earlier
    # query end it before the scan): some are found empty from values read at their first
    # sources, page by page; none with the values off, none page by page with whole tables. The
    # scan's foretelling (ZELKRA_EMPTY_HOP_SCANNED) is off here: it would find most of them first.
    empty = [q for q in texts if any(c.format(r="r2") in q for c in CONDITIONS[:6])]
    uri = f"file://{root}?ns=g"
    for road, foretold, pages in (("switches on", True, True), ("values off", False, False),
                                  ("whole tables", True, False)):
        set_road(monkeypatch, {**ROADS[road], "ZELKRA_EMPTY_HOP_SCANNED": "0"})
        counts = [0, 0]
        for query in empty:
            (_, events), = probe.cypher_profile_events(uri, [("cypher", query)], [FORETOLD, PAGES])
            counts = [counts[0] + events[FORETOLD], counts[1] + events[PAGES]]
        assert (counts[0] > 0, counts[1] > 0) == (foretold, pages), (road, counts)


def set_road(monkeypatch, env):
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)


@pytest.mark.parametrize("scanned", [True, False])
def test_a_small_anchored_hop_reads_no_values(graph, monkeypatch, scanned):
    """From one or three users, the second hop meets a few dozen of the type's edges: the values
    are not read (and the hop expands to no match); from forty users they are, and end the
    pipeline: after the scan (ZELKRA_EMPTY_HOP_SCANNED), or else at the hop's first sources."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    root, _ = graph
    query = ("MATCH (a:User)-[r1:FOLLOWS]->(b)-[r2:FOLLOWS]->(c)-[r3:LIKES]->(d) WHERE a.id < {n} "
             "AND r2.since > 2040 RETURN count(*) AS n, min(d.id) AS m")
    set_road(monkeypatch, {} if scanned else {"ZELKRA_EMPTY_HOP_SCANNED": "0"})
    event = "Columnar.empty_hop_scanned" if scanned else FORETOLD
    for n, read in ((1, False), (3, False), (40, True)):
        (result, events), = probe.cypher_profile_events(
            f"file://{root}?ns=g", [("cypher", query.format(n=n))], [event, PAGES])
        assert [tuple(r.values()) for r in result.rows()] == [(0, None)]
        assert (events[event] > 0, events[PAGES] > 0) == (read, read), (n, events)
