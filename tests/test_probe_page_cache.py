"""Point probes of a hop into the side-cars of the stored tables keep the side-car pages they read
in the index page cache and read the pages it lacks exactly: the edge-point side-car of a
forward edge table, for the properties of relationships looked up by their endpoints
(ZELKRA_EDGE_POINT_PAGE_CACHE), and the label index of a node table, for the labels of a few far
nodes (ZELKRA_MEMBERSHIP_PAGE_CACHE). The first query after opening, the same query again and
each switch off must all answer as a model of the graph, on random graphs of several flushes
whose edge tables overlap (edges written again with other properties, edges deleted) and whose
node tables are disjoint or overlap (posts written again), with unflushed writes on top."""

import random
import uuid

import pytest

from environment_settings import environment
from zelkra import Client

USERS, POSTS = 6000, 90


def uid(kind, i):
    return str(uuid.UUID(int=random.Random(f"{kind}{i}").getrandbits(128), version=4))


def build(root, seed, overlap):
    """Users and posts in one flushed table, then rounds of LIKES edges from a few hundred users
    (new, written again, deleted), each round flushed but the last; with `overlap` a round also
    writes posts again, so its node table overlaps the first. Returns the store's uri and the
    model: (user k, post k) -> the edge's properties."""
    rng = random.Random(seed)
    uri = f"file://{root}?ns=g"
    client = Client(uri)
    for i in range(USERS):
        client.upsert_node("User", uid("u", i), {"k": i})
    for i in range(POSTS):
        client.upsert_node("Post", uid("p", i), {"k": i})
    client.commit()
    client.flush()
    likers = rng.sample(range(USERS), 300)
    edges = {}
    for flush in (True, True, True, False):
        if overlap and flush:
            for i in rng.sample(range(POSTS), 5):
                client.upsert_node("Post", uid("p", i), {"k": i})
        for _ in range(30 if flush else 10):
            if edges and rng.random() < 0.3:
                pair = rng.choice(sorted(edges))
                client.tombstone_edge("LIKES", uid("u", pair[0]), uid("p", pair[1]))
                del edges[pair]
        for _ in range(400 if flush else 40):
            pair = (rng.choice(likers), rng.randrange(POSTS))
            props = {"stars": rng.randrange(1, 6)}
            if rng.random() < 0.4:
                props["note"] = rng.choice(["ok", "great", "", "ünï"])
            client.upsert_edge("LIKES", uid("u", pair[0]), uid("p", pair[1]), props)
            edges[pair] = props
        client.commit()
        if flush:
            client.flush()
    del client
    return uri, edges


# (query, the model's answer for (low, high)): each hops from the posts whose k lies in
# [low, high) to the users who like them (the last undirected), the first two reading the
# relationships' properties.
QUERIES = [
    ("MATCH (a:Post)<-[r:LIKES]-(b:User) WHERE a.k >= {lo} AND a.k < {hi} AND r.stars >= 3 "
     "RETURN a.k, b.k, r.stars",
     lambda edges, lo, hi: [[p, u, e["stars"]] for (u, p), e in edges.items()
                            if lo <= p < hi and e["stars"] >= 3]),
    ("MATCH (a:Post)<-[r:LIKES]-(b) WHERE a.k >= {lo} AND a.k < {hi} "
     "RETURN a.k, count(*), sum(r.stars), count(r.note)",
     lambda edges, lo, hi: [
         [p, sum(1 for (_, q) in edges if q == p),
          sum(e["stars"] for (_, q), e in edges.items() if q == p),
          sum(1 for (_, q), e in edges.items() if q == p and "note" in e)]
         for p in {q for (_, q) in edges if lo <= q < hi}]),
    ("MATCH (a:Post)<-[:LIKES]-(b:User) WHERE a.k >= {lo} AND a.k < {hi} RETURN b.k, count(*)",
     lambda edges, lo, hi: [
         [u, sum(1 for (v, q) in edges if v == u and lo <= q < hi)]
         for u in {v for (v, q) in edges if lo <= q < hi}]),
    ("MATCH (a:Post)--(b:User) WHERE a.k >= {lo} AND a.k < {hi} RETURN count(*)",
     lambda edges, lo, hi: [[sum(1 for (_, q) in edges if lo <= q < hi)]]),
]

# switch: (its profile event, the query of QUERIES that takes its road on a post or two, the
# settings that lead the query to the probes: a hop reads its relationships' properties through
# its nodes' rows unless ZELKRA_REL_END_READS is 0, and only then probes the edge points)
SWITCHES = {"ZELKRA_EDGE_POINT_PAGE_CACHE": ("EdgePointSidecar.page_cache", 1,
                                             {"ZELKRA_REL_END_READS": "0"}),
            "ZELKRA_MEMBERSHIP_PAGE_CACHE": ("LabelIndexReader.membership_page_cache", 3, {})}


def answer(client, query):
    return sorted((list(r.values()) for r in client.cypher(query).rows()), key=repr)


@pytest.mark.parametrize("overlap", [False, True], ids=["disjoint", "overlapping"])
@pytest.mark.parametrize("seed", [4, 29])
def test_cold_warm_and_plain_probes_answer_as_the_model(tmp_path, seed, overlap):
    uri, edges = build(tmp_path, seed, overlap)
    rng = random.Random(seed + 1)
    settings = [{}] + [dict(road, **{name: value}) for name, (_, _, road) in SWITCHES.items()
                       for value in ("1", "0")]
    for text, model in QUERIES:
        lo = rng.randrange(POSTS - 3)
        hi = lo + rng.randrange(1, 3)
        query = text.format(lo=lo, hi=hi)
        want = sorted(model(edges, lo, hi), key=repr)
        for setting in settings:
            with environment(setting):
                client = Client(uri)  # the first query after opening, then again
                assert answer(client, query) == want, (setting, query)
                assert answer(client, query) == want, (setting, query)
                del client


@pytest.mark.parametrize("switch", sorted(SWITCHES))
def test_probes_take_the_index_page_cache_only_when_switched_on(tmp_path, switch):
    probe = pytest.importorskip("zelkra._conversion_probe")
    uri, edges = build(tmp_path, 11, overlap=False)
    event, query, road = SWITCHES[switch]
    text, model = QUERIES[query]
    steps = [("cypher", text.format(lo=41, hi=42))] * 2
    want = sorted(model(edges, 41, 42), key=repr)
    counts = {}
    for value in ("1", "0"):
        with environment(dict(road, **{switch: value})):
            results = probe.cypher_profile_events(uri, steps, [event])
        counts[value] = [events[event] for _, events in results]
        for result, _ in results:
            assert sorted((list(r.values()) for r in result.rows()), key=repr) == want
    assert counts["0"] == [0, 0] and counts["1"][0] > 0, counts
