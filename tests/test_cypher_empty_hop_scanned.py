"""After the scan and before any hop expands, a plain or counted hop's matches are foretold from
the nodes scanned times each hop's mean degree; a hop foretold to meet a fair share of its types'
edges reads their values and ends the pipeline where none passes (ZELKRA_EMPTY_HOP_SCANNED, event
Columnar.empty_hop_scanned), and a counted hop ends it too. Counted and plain chains of one to
three hops anchored on few to all users, with conditions that no, some or all edges pass on any
hop, over relationship properties of every kind in three flushed tables with rewrites, deletes
and memtable updates, answer as with the switch off, with the values off, and as the row road."""

import random

import pytest

from road_answers import shape_answer
from test_cypher_empty_hop_foretold import CONDITIONS, key, set_road, write_edges
from zelkra import Client

SCANNED = "Columnar.empty_hop_scanned"
EMPTY = "Columnar.empty_hop"
PAGES = "EdgeReader.property_values_pages"
USERS, POSTS = 300, 120
SWITCHES = ("ZELKRA_EMPTY_HOP_SCANNED", "ZELKRA_EMPTY_HOP_VALUES", "ZELKRA_COLUMNAR")
ROADS = {"switches on": {}, "scanned off": {"ZELKRA_EMPTY_HOP_SCANNED": "0"},
         "values off": {"ZELKRA_EMPTY_HOP_VALUES": "0"}}
# {n} bounds the anchor, {c1}..{c3} are the hops' conditions; the last hop of the first four is
# counted (nothing reads its target or relationship but its conditions).
CHAINS = [
    "MATCH (a:User)-[r1:FOLLOWS]->(b) WHERE a.id < {n} AND {c1} RETURN count(*) AS n",
    "MATCH (a:User)-[r1:LIKES]-(b) WHERE a.id < {n} AND {c1} RETURN count(DISTINCT a.id) AS n",
    "MATCH (a:User)-[r1:FOLLOWS]->(b:User)-[r2:FOLLOWS]->(c) WHERE a.id < {n} AND {c1} AND {c2} "
    "RETURN count(*) AS n, min(b.id) AS m",
    "MATCH (a)<-[r1:FOLLOWS]-(b)-[r2:FOLLOWS|LIKES]->(c)-[r3:LIKES]->(d) WHERE a.id < {n} "
    "AND {c1} AND {c2} AND {c3} RETURN b.id % 3 AS g, count(*) AS n ORDER BY g",
    "MATCH (a:User)<-[r1:FOLLOWS]-(b)-[r2:FOLLOWS]->(c:User)<-[r3:FOLLOWS]-(d:User) WHERE "
    "a.id < {n} AND (d.age > 30 OR c.id % 2 = 0) AND {c1} AND {c2} AND {c3} "
    "RETURN avg(a.id) AS a0, min(c.id) AS a1, count(DISTINCT d.id) AS a2",
    "MATCH (a:User)<-[r1:FOLLOWS]-(b)-[r2:FOLLOWS]->(c:User)<-[r3:FOLLOWS]-(d:User) WHERE "
    "a.id < {n} AND (d.age > 30 OR c.id IN [3, 5, 8]) AND {c1} AND {c2} AND {c3} "
    "RETURN avg(a.id) AS a0, min(c.id) AS a1, count(DISTINCT d.id) AS a2",
]


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    root = tmp_path_factory.mktemp("scanned") / "graph"
    rng = random.Random(11)
    client = Client(f"file://{root}?ns=g")
    for i in range(USERS):
        client.upsert_node("User", key(i), {"id": i, "age": 18 + i % 50})
    for i in range(POSTS):
        client.upsert_node("Post", key(USERS + i), {"id": USERS + i})
    for _ in range(3):
        write_edges(client, rng, 800)
        client.commit()
        client.flush()
    client.cypher("MATCH ()-[r:FOLLOWS]->() WITH r SKIP 5 LIMIT 1 SET r.since = 2031")
    client.cypher("MATCH ()-[r:LIKES]->() WITH r SKIP 2 LIMIT 20 DELETE r")
    client.cypher("MATCH (a:User)-[r:FOLLOWS]->() WHERE a.id % 7 = 3 DELETE r")
    write_edges(client, rng, 60)
    client.commit()
    return root, client


def queries(rng):
    out = []
    for chain in CHAINS:
        hops = chain.count("{c")
        for n in (1, 30, USERS):
            for hop in range(1, hops + 1):
                conds = {f"c{h}": "true" for h in range(1, hops + 1)}
                conds[f"c{hop}"] = rng.choice(CONDITIONS).format(r=f"r{hop}")
                if hops > 1 and rng.random() < 0.3:  # another hop that some edges pass
                    other = rng.choice([h for h in range(1, hops + 1) if h != hop])
                    conds[f"c{other}"] = rng.choice(CONDITIONS[6:]).format(r=f"r{other}")
                out.append(chain.format(n=n, **conds))
    return out


def test_scanned_hops_answer_as_the_plain_roads(graph, monkeypatch):
    _, client = graph
    differing = []
    for query in queries(random.Random(7)):
        ordered = "ORDER BY" in query
        want = shape_answer(client, query, ordered, monkeypatch, SWITCHES, {"ZELKRA_COLUMNAR": "0"})
        assert not isinstance(want, str), f"{query}\n{want}"
        for road, env in ROADS.items():
            got = shape_answer(client, query, ordered, monkeypatch, SWITCHES, env)
            if got != want:
                differing.append(f"{road}: {query}\n  got {str(got)[:200]}\n  want {want}")
    assert not differing, "\n".join(differing)


# (chain, condition, anchor, whether the scan's foretelling ends it): a condition no stored edge
# passes on a counted hop, a plain first hop, and a plain middle or last hop after a fan-out;
# one user foretells too few matches of a single hop to read the values, and twelve too few of
# a first hop. A Filter holding a term that may raise (`c.id % 2`) tests all its terms on each
# row, none ahead of the others, so no hop is shown empty by its conditions.
CASES = [
    (CHAINS[0], "r1.since < 1990", USERS, True),
    (CHAINS[0], "r1.since < 1990", 1, False),
    (CHAINS[2], "r1.since STARTS WITH 'q'", USERS, True),
    (CHAINS[2], "r2.since > 2040", USERS, True),
    (CHAINS[5], "r3.since < 1000 OR r3.since > 5000", 12, True),
    (CHAINS[5], "r2.since > 2040", 12, True),
    (CHAINS[5], "r1.since > 2040", 12, False),
    (CHAINS[4], "r3.since < 1000 OR r3.since > 5000", 12, False),
]


@pytest.mark.parametrize("chain, condition, n, ends", CASES)
def test_the_scan_foretells_an_empty_hop(graph, monkeypatch, chain, condition, n, ends):
    """In a fresh process (no values kept): with the switch on the values are read after the
    scan and end the pipeline; with it off no hop ends on them after the scan, and a counted hop
    never ends the pipeline."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    root, client = graph
    conds = {f"c{h}": "true" for h in range(1, chain.count("{c") + 1)}
    conds[f"c{condition[1]}"] = f"({condition})"
    query = chain.format(n=n, **conds)
    set_road(monkeypatch, {"ZELKRA_COLUMNAR": "0"})
    want = [tuple(r.values()) for r in client.cypher(query).rows()]
    for on in (True, False):
        set_road(monkeypatch, {} if on else {"ZELKRA_EMPTY_HOP_SCANNED": "0"})
        (result, events), = probe.cypher_profile_events(
            f"file://{root}?ns=g", [("cypher", query)], [SCANNED, EMPTY, PAGES])
        assert [tuple(r.values()) for r in result.rows()] == want
        assert (events[SCANNED] > 0) == (on and ends), (on, events)
        if on and ends:
            assert events[PAGES] > 0, events
        if not on and chain == CHAINS[0]:
            assert events[EMPTY] == 0, events
