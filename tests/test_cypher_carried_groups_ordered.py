"""A MATCH after a WITH that groups one scan's nodes by the node (`WITH a, count(*) AS cnt`),
returning rows under ORDER BY ... LIMIT or a DISTINCT projection, answers as the row road.

Such a WITH's groups are the scanned nodes, so the column pipeline of the TopN or of the
DISTINCT starts from the scan itself instead of the grouping's rows (ZELKRA_CARRIED_GROUPS=0
leaves the part after the WITH to the row road). Random queries of that class, over a small
random graph part flushed and part in the memtable with rewrites and deletes, answer the same
with the road on, off, and with the pipeline off; profile events show the road taken.
"""

import json
import random
import uuid

import pytest

import cypher_shape_grammar as grammar
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

USERS, POSTS = 80, 50
CARRIED = "Columnar.carried_groups"
TOP_N = "Columnar.top_n"
# (the road's name, the switches it sets)
ROADS = [("row", {"ZELKRA_COLUMNAR": "0"}), ("grouping's rows", {"ZELKRA_CARRIED_GROUPS": "0"}),
         ("carried", {})]
SWITCHES = ("ZELKRA_COLUMNAR", "ZELKRA_CARRIED_GROUPS")


def key(i):
    return str(uuid.UUID(int=i))


def build(uri, seed):
    rng = random.Random(seed)
    client = Client(uri)
    rows = [("User", grammar.user_row(i, rng)) for i in range(USERS)]
    rows += [("Post", grammar.post_row(i, rng)) for i in range(USERS, USERS + POSTS)]

    def write_node(label, props):
        client.upsert_node(label, key(props["id"]),
                           {k: v for k, v in props.items() if v is not None})

    def write_edges(count):
        for _ in range(count):
            src = rng.randrange(USERS)
            if rng.random() < 0.6:
                dst = rng.randrange(0, USERS, 7) if rng.random() < 0.4 else rng.randrange(USERS)
                if dst != src:
                    client.upsert_edge("FOLLOWS", key(src), key(dst), {"since": rng.randrange(9)})
            else:
                client.upsert_edge("LIKES", key(src), key(USERS + rng.randrange(POSTS)),
                                   {"stars": 1 + rng.randrange(5)})

    for label, props in rows[: len(rows) * 2 // 3]:
        write_node(label, props)
    write_edges(300)
    client.commit()
    client.flush()
    for label, props in rows[len(rows) * 2 // 3:]:
        write_node(label, props)
    write_edges(160)
    for label, props in rows[::11]:
        maker = grammar.user_row if label == "User" else grammar.post_row
        write_node(label, maker(props["id"], rng))
    for i in range(3, USERS, 19):
        client.cypher(f"MATCH (n:User {{id: {i}}}) DETACH DELETE n")
    client.commit()


# (the hop from a, the far node's label or None) and the far node's properties by label
HOPS = [("-[:FOLLOWS]->", "User"), ("<-[:FOLLOWS]-", "User"), ("-[:FOLLOWS|LIKES]->", None),
        ("-[:LIKES]->", "Post"), ("--", None)]


def far_columns(rng, label):
    props = [k for k in grammar.KINDS[label or "User"] if k != "id"]
    if label is None:
        props += [k for k in grammar.KINDS["Post"] if k != "id"]
    return rng.sample(sorted(set(props)), 2)


def draw_query(rng):
    """MATCH (a) [WHERE] WITH a, count(*) AS cnt [WHERE cnt >= 1] [OPTIONAL] MATCH (a)-hop-(b)
    RETURN far (and near) properties under ORDER BY of every column LIMIT k, or DISTINCT."""
    start = rng.choice(["", ":User", ":Post"])
    first = f"MATCH (a{start})"
    if rng.random() < 0.4:
        first += f" WHERE a.id {rng.choice(['<', '>='])} {rng.randrange(USERS + POSTS)}"
    keys = rng.choice(["a, count(*) AS cnt", "a, count(a) AS cnt", "a, count(DISTINCT a) AS cnt"])
    with_text = f"WITH {keys}" + (" WHERE cnt >= 1" if rng.random() < 0.5 else "")
    rel, far = rng.choice(HOPS)
    if start == ":Post":
        rel, far = rng.choice([("<-[:LIKES]-", "User"), ("--", "User")])
    second = f"{'OPTIONAL ' if rng.random() < 0.25 else ''}MATCH (a){rel}(b)"
    if rng.random() < 0.4:
        key = rng.choice(["id", "score"])
        second += f" WHERE b.{key} {rng.choice(['<', '>', 'IS NOT NULL AND b.id >'])} 40"
    x, y = far_columns(rng, far)
    cols = [f"b.{x}", f"b.{y}"] + (["a.id"] if rng.random() < 0.3 else [])
    items = ", ".join(f"{c} AS c{i}" for i, c in enumerate(cols))
    order = ", ".join(f"c{i} {rng.choice(['ASC', 'DESC'])}" for i in rng.sample(
        range(len(cols)), len(cols)))
    ret = rng.choice([f"RETURN {items} ORDER BY {order} LIMIT {rng.randrange(1, 30)}",
                      f"RETURN DISTINCT {items}",
                      f"RETURN DISTINCT {items} ORDER BY {order} LIMIT {rng.randrange(1, 9)}"])
    return f"{first} {with_text} {second} {ret}"


def run(uri, query, monkeypatch, switches):
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)
    for name, value in switches.items():
        monkeypatch.setenv(name, value)
    try:
        [(result, events)] = probe.cypher_profile_events(uri, [("cypher", query)],
                                                         [CARRIED, TOP_N])
    except Exception as error:  # noqa: BLE001 (an error is an answer to compare)
        return f"{type(error).__name__}: {error}", {}
    rows = [json.dumps(list(r.values()), default=str) for r in result.rows()]
    return rows, events


@pytest.mark.parametrize("seed", [3, 8])
def test_ordered_and_distinct_rows_after_carried_groups_answer_as_the_row_road(
        tmp_path, monkeypatch, seed):
    uri = f"file://{tmp_path}?ns=g"
    build(uri, seed)
    rng = random.Random(seed)
    differing, answered, carried, ordered_carried = [], 0, 0, 0
    for _ in range(40):
        query = draw_query(rng)
        want, _ = run(uri, query, monkeypatch, ROADS[0][1])
        answered += not isinstance(want, str) and len(want) > 0
        for name, switches in ROADS[1:]:
            got, events = run(uri, query, monkeypatch, switches)
            if got != want:
                differing.append(f"{query} / {name}:\n  got  {str(got)[:300]}\n"
                                 f"  want {str(want)[:300]}")
            if switches:
                assert events.get(CARRIED, 0) == 0, query
            elif events.get(CARRIED, 0) > 0:
                carried += 1
                ordered_carried += " ORDER BY " in query and events.get(TOP_N, 0) > 0
    assert not differing, "\n".join(differing)
    assert answered >= 25
    # the carried road takes the ordered shapes as well as the distinct ones
    assert carried >= 30 and ordered_carried >= 8, (carried, ordered_carried)
