"""Queries in two parts joined by WITH, and one-hop matches with conditions on either end, answer
the same with the planner's and executor's shortcuts as without them.

The shortcuts: a node that a WITH or a grouping carries on but the statement never returns is
bound with its identity and the properties read of it, not read whole (ZELKRA_GROUP_BY_ID=0
turns this off), and a one-hop match starts from whichever end its own conditions make cheaper
(ZELKRA_SELECTIVE_START=0 keeps the written start), and an expansion under a filter tests each
target once against the filter's conditions on the target alone before it builds rows
(ZELKRA_EXPAND_TARGET_SCREEN=0 builds every row first). Each random query runs with both on and
with both off, on a small random graph of User and Post nodes with FOLLOWS and LIKES
relationships, part flushed (so that the planner has statistics) and part in the memtable with
rewrites and deletes over the flushed part. Answers compare as multisets, or in order where
ORDER BY orders the rows totally. Node values compare whole, so a node read only in part that
reached the answer would show.
"""

import json
import random
import uuid

import pytest

import cypher_shape_grammar as grammar
from zelkra import Client

USERS, POSTS = 70, 40
SWITCHES = ("ZELKRA_GROUP_BY_ID", "ZELKRA_SELECTIVE_START", "ZELKRA_EXPAND_TARGET_SCREEN")
QUERIES_PER_GRAPH = 60


def node_key(i):
    return str(uuid.UUID(int=i))


def build(client, seed):
    """A random graph; returns the values each property takes, for literals that match."""
    rng = random.Random(seed)
    rows = [("User", grammar.user_row(i, rng)) for i in range(USERS)]
    rows += [("Post", grammar.post_row(i, rng)) for i in range(USERS, USERS + POSTS)]
    values = {}

    def write_node(label, props):
        for key, value in props.items():
            if value is not None:
                values.setdefault((label, key), []).append(value)
        client.upsert_node(label, node_key(props["id"]),
                           {k: v for k, v in props.items() if v is not None})

    def write_edges(count):
        for _ in range(count):
            src = rng.randrange(USERS)
            if rng.random() < 0.6:
                # a few users are followed by many
                dst = rng.randrange(0, USERS, 9) if rng.random() < 0.4 else rng.randrange(USERS)
                if dst != src:
                    client.upsert_edge("FOLLOWS", node_key(src), node_key(dst),
                                       {"since": 2000 + rng.randrange(25)})
            else:
                client.upsert_edge("LIKES", node_key(src), node_key(USERS + rng.randrange(POSTS)),
                                   {"stars": 1 + rng.randrange(5)})

    for label, props in rows[: len(rows) * 2 // 3]:
        write_node(label, props)
    write_edges(260)
    client.commit()
    client.flush()
    for label, props in rows[len(rows) * 2 // 3:]:
        write_node(label, props)
    write_edges(140)
    for label, props in rows[::13]:
        write_node(label, (grammar.user_row if label == "User" else grammar.post_row)(
            props["id"], rng))
    for i in range(5, USERS, 17):
        client.cypher(f"MATCH (n:User {{id: {i}}}) DETACH DELETE n")
    client.commit()
    return values


class Drawer:
    def __init__(self, rng, values):
        self.rng = rng
        self.values = values

    def literal(self, label, key):
        value = self.rng.choice(self.values[(label, key)])
        return json.dumps(value) if isinstance(value, str) else repr(value)

    def condition(self, var, label):
        """A condition on one node: equalities (under NOT too), ranges, text, IS NULL, OR."""
        r = self.rng
        props = [k for k in grammar.KINDS[label] if k != "id"]
        key = r.choice(props)
        form = r.randrange(7)
        if form == 0:
            return f"{var}.{key} = {self.literal(label, key)}"
        if form == 1:
            return f"NOT ({var}.{key} <> {self.literal(label, key)})"
        if form == 2:
            op = r.choice(["<", ">=", "<>"])
            return f"{var}.{key} {op} {self.literal(label, key)}"
        if form == 3:
            return f"{var}.{key} IS {r.choice(['', 'NOT '])}NULL"
        if form == 4:
            return (f"({var}.{key} = {self.literal(label, key)} OR "
                    f"{var}.{key} = {self.literal(label, key)})")
        if form == 5 and grammar.KINDS[label][key] == "str":
            word = r.choice(grammar.WORDS)[:2]
            return f"{var}.{key} {r.choice(['CONTAINS', 'STARTS WITH'])} '{word}'"
        return f"{var}.id < {r.randrange(USERS + POSTS)}"


# (relationship text walking from a User, the far label) for a hop from a User, and the hop
# back from a Post
USER_HOPS = [("-[:FOLLOWS]->", "User"), ("<-[:FOLLOWS]-", "User"), ("-[:FOLLOWS]-", "User"),
             ("-[:LIKES]->", "Post")]
POST_HOPS = [("<-[:LIKES]-", "User")]


def hop(rng, label):
    return rng.choice(USER_HOPS if label == "User" else POST_HOPS)


def one_hop_query(d):
    """A one-hop match with conditions on either end, the far end often the selective one."""
    r = d.rng
    start = r.choice(["User", "Post"])
    rel, far = hop(r, start)
    terms = [d.condition("b", far)]
    if r.random() < 0.5:
        terms.append(d.condition("a", start))
    if r.random() < 0.3:
        terms.append("a.id <> b.id")
    where = " AND ".join(terms)
    ret = r.choice(["RETURN a, b",
                    "RETURN a.id AS x, b.id AS y ORDER BY x, y",
                    "RETURN count(*) AS n, count(DISTINCT a) AS m",
                    f"RETURN b.id AS y, count(a) AS n ORDER BY n DESC, y LIMIT {r.randrange(1, 6)}"])
    return f"MATCH (a:{start}){rel}(b:{far}) WHERE {where} {ret}"


def with_fed_query(d):
    """MATCH ... WITH ... MATCH ... RETURN: node, property and mixed keys, DISTINCT, conditions
    on aggregates, ORDER BY / LIMIT after WITH."""
    r = d.rng
    start = r.choice(["User", "Post", None])
    a_label = start or "User"
    first = f"MATCH (a{':' + start if start else ''})"
    if start is None:
        first += f" WHERE a.{r.choice(['score', 'id'])} <> {d.literal('User', 'score')}"
    elif r.random() < 0.6:
        rel, far = hop(r, a_label)
        first = f"MATCH (a:{start}){rel}(b:{far})"
        if r.random() < 0.7:
            first += f" WHERE {d.condition('b', far)}"
    elif r.random() < 0.5:
        first += f" WHERE {d.condition('a', a_label)}"
    has_b = "(b:" in first
    key_forms = ["a", "DISTINCT a", "a, count(*) AS cnt", "a, a.name AS k, count(*) AS cnt"]
    if has_b:
        key_forms += ["a, count(b) AS cnt", "a, b, count(*) AS cnt", "a, collect(b.id) AS ids",
                      "a, count(DISTINCT b.score) AS cnt", "b, min(a.id) AS lo",
                      "DISTINCT b"]
    keys = r.choice(key_forms)
    carried = "b" if keys in ("b, min(a.id) AS lo", "DISTINCT b") else "a"
    carried_label = (first.split("(b:")[1].split(")")[0] if carried == "b" else a_label)
    with_text = f"WITH {keys}"
    if r.random() < 0.3:
        order = "cnt DESC, " if "cnt" in keys else ""
        with_text += f" ORDER BY {order}{carried}.id LIMIT {r.randrange(1, 15)}"
    if "cnt" in keys and r.random() < 0.5:
        with_text += f" WHERE cnt >= {r.randrange(1, 3)}"
    if start is None:
        # the carried node may be a Post or a User
        rel, far = r.choice([("-[:FOLLOWS]-", "User"), ("-[:LIKES]-", None)])
    else:
        rel, far = hop(r, carried_label)
    second = f"MATCH ({carried}){rel}(c{':' + far if far else ''})"
    if r.random() < 0.6:
        second += f" WHERE {d.condition('c', far or 'Post')}"
    returns = [
        f"RETURN count(*) AS n, max(c.id) AS m, count(DISTINCT {carried}.name) AS d",
        f"RETURN {carried}.id AS x, count(c) AS n ORDER BY x",
        "RETURN DISTINCT c.id AS y",
        f"RETURN {carried}, c.id AS y",
        f"RETURN {carried}.id AS x, properties({carried}) AS p, count(c) AS n ORDER BY x",
        f"RETURN c, count(*) AS n",
        f"RETURN DISTINCT {carried}.id AS x, c.id AS y ORDER BY x DESC, y DESC LIMIT 3",
    ]
    if "cnt" in keys:
        returns.append(f"RETURN {carried}.id AS x, cnt, count(*) AS n ORDER BY x LIMIT 7")
    if "ids" in keys:
        returns.append(f"RETURN {carried}.id AS x, size(ids) AS s, count(*) AS n ORDER BY x")
    return f"{first} {with_text} {second} {r.choice(returns)}"


def normal(rows, ordered):
    out = [json.dumps(list(row.values()), sort_keys=True, default=str) for row in rows]
    return out if ordered else sorted(out)


def totally_ordered(query):
    """ORDER BY names every returned column: the answer compares in order."""
    if " ORDER BY " not in query.rsplit(" RETURN ", 1)[-1]:
        return False
    ret = query.rsplit(" RETURN ", 1)[-1]
    return ret.startswith(("a.id AS x, b.id AS y", "DISTINCT", "b.id AS y, count(a) AS n",
                           "a.id AS x, count", "b.id AS x, count", "a.id AS x, cnt",
                           "b.id AS x, cnt", "a.id AS x, size", "b.id AS x, size",
                           "a.id AS x, properties", "b.id AS x, properties"))


def answer(client, query, monkeypatch, on):
    for name in SWITCHES:
        if on:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, "0")
    # Plans are cached by their text: the plain road's text differs by a trailing blank.
    text = query if on else query + " "
    try:
        return normal(client.cypher(text).rows(), totally_ordered(query))
    except Exception as error:  # noqa: BLE001 (an error is an answer, compared as such)
        return f"{type(error).__name__}: {error}"


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    root = tmp_path_factory.mktemp("withfed")
    client = Client(f"file://{root}?ns=g")
    return client, build(client, 5)


@pytest.mark.parametrize("kind", ["with_fed", "one_hop"])
def test_shortcuts_answer_as_the_plain_road(graph, kind, monkeypatch):
    client, values = graph
    draw = Drawer(random.Random(f"{kind}-7"), values)
    make = with_fed_query if kind == "with_fed" else one_hop_query
    differing = []
    answered = 0
    for _ in range(QUERIES_PER_GRAPH):
        query = make(draw)
        want = answer(client, query, monkeypatch, on=False)
        got = answer(client, query, monkeypatch, on=True)
        if got != want:
            differing.append(f"{query}\n  want {str(want)[:400]}\n  got  {str(got)[:400]}")
        if not isinstance(want, str) and want:
            answered += 1
    assert not differing, "\n".join(differing)
    # most queries find rows, so the comparisons are not of empty answers
    assert answered >= QUERIES_PER_GRAPH // 2
