"""The first queries of a freshly opened client decode node tables and property pages and keep
what they decoded (fixed columns, typed cells, picked rows); later queries answer from what was
kept. Both must answer as a brute-force model of the graph, on random graphs whose tables
overlap (overwrites, deletions, a second label in the same tables), before and after
compaction, with unflushed writes on top, and whichever query comes first after opening."""

import random
import uuid

import pytest

from zelkra import Client


def node_id(i):
    return str(uuid.UUID(int=random.Random(i).getrandbits(128), version=4))


CITIES = ["Oslo", "Rome", "Lima", None]


def user_props(rng):
    props = {"n": rng.randrange(-50, 50), "age": rng.randrange(18, 40),
             "score": round(rng.uniform(-5, 5), 3), "city": rng.choice(CITIES)}
    if rng.random() < 0.15:
        del props["age"]  # a missing property reads as null
    if rng.random() < 0.1:
        props["score"] = rng.randrange(-3, 3)  # an integer among the floats
    return {k: v for k, v in props.items() if v is not None}


class Model:
    def __init__(self):
        self.nodes = {}  # id -> (label, props)
        self.edges = {}  # (src, dst) -> stars
        self.deleted = set()

    def users(self):
        return {k: p for k, (label, p) in self.nodes.items() if label == "User"}


def write_round(client, model, rng, ids, edges_too):
    for _ in range(400):
        k = rng.randrange(len(ids))
        i, label = ids[k], "User" if k % 5 else "Post"
        if i in model.deleted:
            continue  # its stored edges would come back with it
        if rng.random() < 0.08 and i in model.nodes:
            client.tombstone_node(label, i)
            model.nodes.pop(i)
            model.deleted.add(i)
            model.edges = {k: v for k, v in model.edges.items() if i not in k}
            continue
        props = user_props(rng) if label == "User" else {"likes": rng.randrange(100)}
        client.upsert_node(label, i, props)
        model.nodes[i] = (label, props)
    if edges_too:
        users = sorted(model.users())
        posts = sorted(k for k, (label, _) in model.nodes.items() if label == "Post")
        for _ in range(300):
            a, b = rng.choice(users), rng.choice(posts)
            stars = rng.randrange(1, 6)
            client.upsert_edge("LIKES", a, b, {"stars": stars})
            model.edges[(a, b)] = stars
    client.commit()


def build(root, seed, compact):
    rng = random.Random(seed)
    ids = [node_id(seed * 10_000 + i) for i in range(900)]
    model = Model()
    uri = f"file://{root}?ns=g"
    client = Client(uri)
    for r in range(3):
        write_round(client, model, rng, ids, edges_too=r > 0)
        client.flush()
    if compact:
        client.compact()
    write_round(client, model, rng, ids, edges_too=False)  # left unflushed, in the WAL
    del client
    return uri, model


def num(v):
    return None if v is None else float(v)


def by_key(rows):
    return sorted(rows, key=repr)


def expected(model, probe):
    users = model.users()
    if probe == "filter":
        return by_key([[u, num(p.get("score"))] for u, p in users.items()
                       if p.get("age") is not None and p["age"] < 25 and p["n"] > -20])
    if probe == "top":
        keyed = [(p.get("age") is None, p.get("age", 0), p["n"], u, p.get("city"))
                 for u, p in users.items()]
        return [[age_null_value(k), k[2], k[4]] for k in sorted(keyed)[:7]]
    if probe == "group":
        groups = {}
        for p in users.values():
            groups.setdefault(p.get("city"), []).append(p["n"])
        return by_key([[c, len(v), sum(v)] for c, v in groups.items()])
    if probe == "expand":
        return by_key([[a, b, s] for (a, b), s in model.edges.items()
                       if users[a]["n"] % 3 == 0])
    raise AssertionError(probe)


def age_null_value(key):
    return None if key[0] else key[1]


QUERIES = {
    "filter": "MATCH (a:User) WHERE a.age < 25 AND a.n > -20 RETURN id(a), a.score",
    "top": "MATCH (a:User) RETURN a.age, a.n, a.city ORDER BY a.age, a.n, id(a) LIMIT 7",
    "group": "MATCH (a:User) RETURN a.city, count(*), sum(a.n)",
    "expand": "MATCH (a:User)-[r:LIKES]->(b:Post) WHERE a.n % 3 = 0 RETURN id(a), id(b), r.stars",
}


def answer(client, probe):
    rows = [list(r.values()) for r in client.cypher(QUERIES[probe]).rows()]
    if probe == "filter":
        rows = [[u, num(s)] for u, s in rows]
    return rows if probe == "top" else by_key(rows)


@pytest.mark.parametrize("compact", [False, True], ids=["overlapping", "compacted"])
@pytest.mark.parametrize("seed", [3, 17])
def test_cold_and_kept_reads_answer_as_the_model(tmp_path, seed, compact):
    uri, model = build(tmp_path, seed, compact)
    probes = list(QUERIES)
    for first in probes:
        # A fresh client per order: each query in turn is the first after opening, and the
        # others then read what it kept.
        client = Client(uri)
        order = [first] + [p for p in probes if p != first]
        for probe in order + order:
            assert answer(client, probe) == expected(model, probe), (first, probe)
        del client


KEPT_CELLS = "NodeTableScan.kept_cells"


def test_second_scan_answers_from_the_kept_cells(tmp_path):
    probe = pytest.importorskip("zelkra._conversion_probe")
    uri, model = build(tmp_path, 5, compact=True)
    steps = [("cypher", QUERIES["group"])] * 2
    (first, cold), (second, warm) = probe.cypher_profile_events(uri, steps, [KEPT_CELLS])
    assert cold[KEPT_CELLS] == 0 and warm[KEPT_CELLS] > 0
    for result in (first, second):
        rows = by_key([list(r.values()) for r in result.rows()])
        assert rows == expected(model, "group")


@pytest.mark.parametrize("texts", [
    ["", "a", None, "ünï €", "x" * 3000, None, ""],  # empty, multi-byte, long, nulls between
    [None, None, "b", None],                            # nulls first and last
    [None, None, None],                                 # no text at all
], ids=["mixed", "edges", "all-null"])
def test_kept_text_cells_answer_as_decoded(tmp_path, texts):
    probe = pytest.importorskip("zelkra._conversion_probe")
    uri = f"file://{tmp_path}/db?ns=t"
    writer = Client(uri)
    rng = random.Random(len(texts))
    model = {}
    for i in range(300):
        text = texts[i % len(texts)] if rng.random() < 0.9 else rng.choice(texts)
        props = {"n": i} if text is None else {"n": i, "t": text}
        writer.upsert_node("User", node_id(i), props)
        model[i] = text
    writer.commit()
    writer.flush()
    del writer
    query = "MATCH (a:User) RETURN a.t, count(*), sum(a.n)"
    steps = [("cypher", query)] * 2
    (first, cold), (second, warm) = probe.cypher_profile_events(uri, steps, [KEPT_CELLS])
    assert cold[KEPT_CELLS] == 0 and warm[KEPT_CELLS] > 0
    groups = {}
    for n, t in model.items():
        groups.setdefault(t, []).append(n)
    want = by_key([t, len(v), sum(v)] for t, v in groups.items())
    for result in (first, second):
        assert by_key(list(r.values()) for r in result.rows()) == want
