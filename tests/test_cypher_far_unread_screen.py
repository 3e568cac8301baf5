"""A hop whose far node nothing reads but its labels (`(a:User)-[:FOLLOWS]-(b:User) ... RETURN
count(*)`) screens each piece of partners sorted by id, each distinct far node once, with no
verdict memo (ZELKRA_FAR_UNREAD_SCREEN). Random queries of that family (every direction, one
type, two or none, either end labelled or not, filters on the near node, count(*), count
DISTINCT, min and max, grouping by the near node or its property) answer the same with the
screen, with it off (the memo), on the row road (ZELKRA_COLUMNAR=0), and with the far node's
property read by a condition that always holds (the far side then bound and read).

The graphs: one compacted table; two flushed tables of random ids (their key ranges overlap)
with new nodes, rewrites, relabels (to the other label, to none, to both), DETACH DELETEs,
deletes that leave relationships dangling and relationship deletes unflushed over them; the
whole graph unflushed. Relationships also lead to nodes never written."""

import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import cypher_shape_grammar as grammar
from road_answers import shape_answer
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

EVENT = "Columnar.far_unread_screen"
SWITCHES = ("ZELKRA_FAR_UNREAD_SCREEN", "ZELKRA_COLUMNAR", "ZELKRA_FAR_UNREAD_LEAST")
# Pieces of every size are screened: the graphs' are small.
SCREEN = {"ZELKRA_FAR_UNREAD_LEAST": "0"}
ROADS = {"screen": SCREEN, "memo": {"ZELKRA_FAR_UNREAD_SCREEN": "0"},
         "row": {"ZELKRA_COLUMNAR": "0"}}
NODES = 1500
NEVER_WRITTEN = range(NODES, NODES + 30)
HOPS = ["-->", "<--", "--", "-[:FOLLOWS]-", "<-[:FOLLOWS]-", "-[:LIKES]->", "-[:FOLLOWS|LIKES]-"]
ENDS = ["", ":User", ":Post"]
NEAR = ["a.id >= {low} AND a.id < {high}", "a.age > 3", "a.age IS NULL", "a.id % 3 = 1"]
# Conditions on the far node that always hold: the same query with its far side read.
FAR_READS = ["(b.id IS NULL OR b.id IS NOT NULL)", "coalesce(b.age, 0) > -1",
             "size(keys(b)) >= 0"]
RETURNS = [
    ("RETURN count(*) AS n", False),
    ("RETURN count(*) AS a0, avg(a.id) AS a2, count(DISTINCT a.age) AS a1", False),
    ("RETURN a.age AS k, count(*) AS n ORDER BY k", True),
    ("WITH a, count(*) AS n RETURN a.id AS k, n ORDER BY k", True),
    ("RETURN count(DISTINCT a) AS n, sum(a.age) AS s", False),
    ("RETURN min(a.id) AS k, max(a.age) AS m", False),
    ("RETURN DISTINCT a.age AS k ORDER BY k", True),
]


def node_key(i):
    # random ids: two flushed tables' key ranges overlap
    return str(uuid.UUID(int=random.Random(i).getrandbits(128)))


def labels_of(i):
    return ["User"] if i % 5 < 3 else ["Post"] if i % 5 < 4 else []


def row_of(i, rng):
    row = {"id": i, "name": f"n{rng.randrange(50)}"}
    if rng.random() < 0.8:
        row["age"] = rng.randrange(10)
    return row


def write_edges(client, rng, ends, count, hubs):
    for _ in range(count):
        src = rng.choice(ends)
        draw = rng.random()
        dst = (rng.choice(NEVER_WRITTEN) if draw < 0.04 else
               rng.choice(hubs) if draw < 0.2 else rng.choice(ends))
        kind = "FOLLOWS" if rng.random() < 0.6 else "LIKES"
        client.upsert_edge(kind, node_key(src), node_key(dst), {"w": rng.randrange(5)})


def build(root, seed, state):
    rng = random.Random(seed)
    uri = f"file://{root}?ns=g"
    client = Client(uri)
    nodes = list(range(NODES))
    rng.shuffle(nodes)
    first, later = nodes[: NODES * 2 // 3], nodes[NODES * 2 // 3:]
    hubs = first[:12]
    for i in first:
        client.upsert_node_with_labels(labels_of(i), node_key(i), row_of(i, rng))
    write_edges(client, rng, first, 3000, hubs)
    client.commit()
    if state != "memtable":
        client.flush()
    for i in later:
        client.upsert_node_with_labels(labels_of(i), node_key(i), row_of(i, rng))
    write_edges(client, rng, nodes, 2000, hubs)
    client.commit()
    if state == "compacted":
        client.flush()
        client.compact()
        return client, uri
    if state == "overlapping":
        client.flush()
    # Unflushed over what is written: relabels, rewrites, new relationships and deletes.
    for i in nodes[::13]:
        client.upsert_node_with_labels(rng.choice([["User"], ["Post"], [], ["User", "Post"]]),
                                       node_key(i), row_of(i, rng))
    write_edges(client, rng, nodes, 300, hubs)
    for i in nodes[5::37]:
        client.cypher(f"MATCH (n {{id: {i}}}) DETACH DELETE n")
    for i in nodes[9::53]:
        for label in labels_of(i) or [""]:
            client.tombstone_node(label, node_key(i))  # its relationships stay, dangling
    for i in nodes[2::97]:
        for row in client.cypher(f"MATCH (a {{id: {i}}})-[:FOLLOWS]->(b) RETURN b.id AS b").rows():
            if row["b"] is not None:
                client.tombstone_edge("FOLLOWS", node_key(i), node_key(row["b"]))
    client.commit()
    return client, uri


def query(rng, far_read=None):
    near = rng.choice(NEAR)
    low = rng.randrange(NODES)
    terms = [near.format(low=low, high=low + rng.randrange(5, NODES))]
    if rng.random() < 0.3:
        terms.append(rng.choice(NEAR[1:]))
    match = f"MATCH (a{rng.choice(ENDS)}){rng.choice(HOPS)}(b{rng.choice(ENDS)})"
    ret, ordered = rng.choice(RETURNS)
    return match, terms, ret, ordered


def text_of(match, terms, ret, far_read=None):
    terms = terms + ([far_read] if far_read else [])
    return f"{match} WHERE {' AND '.join(terms)} {ret}"


QUERIES = [query(random.Random(i)) for i in range(50)]


@pytest.fixture(scope="module", params=["compacted", "overlapping", "memtable"])
def store(request, tmp_path_factory):
    seed = {"compacted": 3, "overlapping": 4, "memtable": 5}[request.param]
    return build(tmp_path_factory.mktemp(f"unread{request.param}"), seed, request.param)


def test_unread_far_screens_answer_as_the_other_roads(store, monkeypatch):
    client, _ = store
    differing, answered = [], 0
    for n, (match, terms, ret, ordered) in enumerate(QUERIES):
        text = text_of(match, terms, ret)
        want = shape_answer(client, text, ordered, monkeypatch, SWITCHES, ROADS["row"])
        answered += not isinstance(want, str) and len(want) > 0
        got = {road: shape_answer(client, text, ordered, monkeypatch, SWITCHES, ROADS[road])
               for road in ("screen", "memo")}
        read = text_of(match, terms, ret, FAR_READS[n % len(FAR_READS)])
        got["far read"] = shape_answer(client, read, ordered, monkeypatch, SWITCHES, SCREEN)
        for road, rows in got.items():
            if isinstance(rows, str) or isinstance(want, str) or not grammar.same_rows(rows, want):
                differing.append(f"{text} / {road}: {str(rows)[:300]}\n  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)
    assert answered > 40


def screened(uri, monkeypatch, settings, texts):
    """Per query: the pieces the screen took and their distinct partners."""
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    return [totals[EVENT] for _, totals in
            probe.cypher_profile_totals(uri, [("cypher", t) for t in texts], [EVENT])]


@pytest.mark.parametrize("road,taken", [("screen", True), ("memo", False)])
def test_unread_far_screens_are_taken(store, monkeypatch, road, taken):
    """The comparison above is between distinct roads: most of its queries take the screen,
    none with the switch off, nor with the far node read."""
    client, uri = store
    del client
    texts = [text_of(m, t, r) for m, t, r, _ in QUERIES]
    used = sum(1 for calls, _ in screened(uri, monkeypatch, ROADS[road], texts) if calls > 0)
    assert used >= 30 if taken else used == 0
    read = [text_of(m, t, r, FAR_READS[0]) for m, t, r, _ in QUERIES]
    assert all(calls == 0 for calls, _ in screened(uri, monkeypatch, ROADS[road], read))


def load(client, tmp_path, users, edges):
    """`users` User nodes (id i) and the (type, src, dst) relationships `edges`, bulk loaded."""
    def key(i):
        return uuid.UUID(int=(i * 0x9E3779B97F4A7C15 % 2**64) << 64 | i).bytes

    ids = pa.array([key(i) for i in range(users)], pa.binary(16))
    pq.write_table(pa.table({"node_id": ids, "id": pa.array(range(users), pa.int64())}),
                   tmp_path / "nodes.parquet")
    client.load_parquet_nodes("User", str(tmp_path / "nodes.parquet"))
    for kind in sorted({k for k, _, _ in edges}):
        ends = [(s, d) for k, s, d in edges if k == kind]
        table = pa.table({"src": pa.array([key(s) for s, _ in ends], pa.binary(16)),
                          "dst": pa.array([key(d) for _, d in ends], pa.binary(16))})
        pq.write_table(table, tmp_path / f"{kind}.parquet")
        client.load_parquet_edges(kind, str(tmp_path / f"{kind}.parquet"))
    client.commit()
    client.flush()


def test_pieces_that_repeat_their_partners_go_back_to_the_memo(tmp_path, monkeypatch):
    """Over several pieces of partners: where they seldom repeat (16 each from 2000 sources among
    150k far nodes), every piece is screened; where every partner is one of 40 far nodes, the
    first piece's repeats send the later pieces to the memo. Both answer as the memo."""
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    rng = random.Random(8)
    users, sources = 150_000, 2000
    edges = []
    for i in range(sources):
        edges += [("FOLLOWS", i, j) for j in rng.sample(range(sources, users), 16)]
        edges += [("LIKES", i, j) for j in rng.sample(range(users - 40, users), 16)]
    load(client, tmp_path, users, edges)
    for hop, pieces in [("-[:FOLLOWS]->", "every"), ("-[:LIKES]->", "first")]:
        text = f"MATCH (a:User){hop}(b:User) WHERE a.id < {sources} RETURN count(*) AS n"
        want = shape_answer(client, text, False, monkeypatch, SWITCHES, ROADS["memo"])
        assert want == [(sources * 16,)], hop
        assert shape_answer(client, text, False, monkeypatch, SWITCHES, {}) == want, hop
        [(calls, distinct)] = screened(uri, monkeypatch, {}, [text])
        if pieces == "every":
            assert calls >= 2 and distinct > sources * 16 * 0.8, (hop, calls, distinct)
        else:
            assert calls == 1 and distinct == 40, (hop, calls, distinct)
