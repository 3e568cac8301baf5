"""Queries in two parts joined by WITH, and one-hop matches with conditions on either end, answer
the same with the planner's and executor's shortcuts as without them.

The shortcuts: a node that a WITH or a grouping carries on but the statement never returns is
bound with its identity and the properties read of it, not read whole (ZELKRA_GROUP_BY_ID=0
turns this off), and a one-hop match starts from whichever end its own conditions make cheaper
(ZELKRA_SELECTIVE_START=0 keeps the written start), and an expansion under a filter tests each
target once against the filter's conditions on the target alone before it builds rows
(ZELKRA_EXPAND_TARGET_SCREEN=0 builds every row first), and a WITH that only passes variables on
is dropped so that the MATCH before it and the one after plan as one chain (ZELKRA_FOLD_WITH=0
keeps it), and an aggregation over expansions from the rows of a WITH that stays (a DISTINCT, a
grouping) or of any other input runs the column pipeline over those rows' nodes
(ZELKRA_COLUMNAR_ROWS=0 runs the row Expand), as does a DISTINCT projection over them
(ZELKRA_COLUMNAR_ROWS_DISTINCT=0) and a count the row road would count row by row
(ZELKRA_COLUMNAR_ROWS_COUNTED=0), and a WITH DISTINCT of a node that one scan binds
once per node keeps every row without comparing them (ZELKRA_REDUNDANT_DISTINCT=0 compares
them), and a WHERE on counts after a WITH grouping one scan's nodes by the node is planned from
each count being 1 (ZELKRA_SINGLE_ROW_GROUPS=0 tests it per group), the MATCH after such a WITH
starting its pipeline from the scan (ZELKRA_CARRIED_GROUPS=0 from the grouping's rows). Each random query runs with all on and with all off, on a small random graph of User and Post nodes with FOLLOWS and LIKES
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
SWITCHES = ("ZELKRA_GROUP_BY_ID", "ZELKRA_SELECTIVE_START", "ZELKRA_EXPAND_TARGET_SCREEN",
            "ZELKRA_FOLD_WITH", "ZELKRA_COLUMNAR_ROWS", "ZELKRA_REDUNDANT_DISTINCT",
            "ZELKRA_SINGLE_ROW_GROUPS", "ZELKRA_CARRIED_GROUPS", "ZELKRA_COLUMNAR_ROWS_DISTINCT",
            "ZELKRA_COLUMNAR_ROWS_COUNTED")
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


def pass_through_query(d):
    """MATCH ... WITH <variables> [WHERE ...] MATCH ... RETURN, the WITH mostly passing variables
    on: relationships named or not (anonymous ones on both sides of the WITH), a relationship of
    the first part carried and met again by the second, WHERE after WITH, carried scalars and
    renames (not dropped), ORDER BY / LIMIT in the WITH, WITH DISTINCT, OPTIONAL MATCH after
    it."""
    r = d.rng
    named = r.random() < 0.5
    first_hops = r.choice([0, 1, 1, 2])
    nodes = {"a": "User"}
    rels = []
    if first_hops == 0:
        first = "MATCH (a:User)"
    elif first_hops == 1:
        rel, far = hop(r, "User")
        if named:
            rel = rel.replace("[", "[r1")
            rels.append("r1")
        first = f"MATCH (a:User){rel}(b:{far})"
        nodes["b"] = far
    else:
        r1, r2 = ("r1", "r2") if named else ("", "")
        rels += [r1, r2] if named else []
        first = f"MATCH (a:User)-[{r1}:FOLLOWS]-(b:User)-[{r2}:FOLLOWS]-(x)"
        nodes["b"] = nodes["x"] = "User"
    if r.random() < 0.5:
        var = r.choice(sorted(nodes))
        first += f" WHERE {d.condition(var, nodes[var])}"
    names = sorted(nodes)
    kept = r.sample(names, r.randrange(1, len(names) + 1))
    carried_rels = [x for x in rels if r.random() < 0.4]
    form = r.randrange(10)
    scalar = None
    if form == 0:
        with_text = "WITH *"
        kept, carried_rels = names, rels
    elif form == 1:
        scalar = "s"
        with_text = f"WITH {', '.join(kept + carried_rels)}, {kept[0]}.score AS s"
    elif form == 2:
        scalar = "k"
        with_text = f"WITH {', '.join(kept + carried_rels)}, 7 AS k"
    elif form == 3 and len(kept) == 1:
        with_text = f"WITH {kept[0]} ORDER BY {kept[0]}.id LIMIT {r.randrange(1, 20)}"
        carried_rels = []
    elif form in (4, 5):
        # distinct already after the scan alone; after a hop a node may repeat
        with_text = f"WITH DISTINCT {', '.join(kept + carried_rels)}"
    else:
        with_text = f"WITH {', '.join(kept + carried_rels)}"
    if r.random() < 0.4:
        var = r.choice(kept)
        cond = d.condition(var, nodes[var])
        if scalar == "s" and r.random() < 0.5:
            cond = f"s > {r.randrange(100)}"
        elif len(kept) > 1 and r.random() < 0.3:
            cond = f"{kept[0]}.id <> {kept[1]}.id"
        with_text += f" WHERE {cond}"
    v = r.choice(kept)
    rel, far = hop(r, nodes[v])
    name = "r3" if r.random() < 0.5 else ""
    rel = rel.replace("[", "[" + name)
    optional = "OPTIONAL " if r.random() < 0.15 else ""
    if nodes[v] == "User" and r.random() < 0.3:
        second = f"{optional}MATCH ({v}){rel}(c:{far})-[:FOLLOWS|LIKES]-(e)"
    else:
        second = f"{optional}MATCH ({v}){rel}(c:{far})"
    if r.random() < 0.4:
        second += f" WHERE {d.condition('c', far)}"
    returns = [
        "RETURN count(*) AS n",
        f"RETURN {v}.id AS x, count(c) AS n ORDER BY x",
        "RETURN DISTINCT c.id AS y",
        f"RETURN {v}.id AS x2, c.id AS y",
        f"RETURN {v}, c",
        f"RETURN count(DISTINCT c) AS n, max({v}.id) AS m, sum(c.id) AS t",
    ]
    if scalar:
        returns.append(f"RETURN {scalar}, count(*) AS n")
    if name and carried_rels:
        # the second part may follow the relationship the first one carried
        returns.append(f"RETURN count(*) AS n, sum(CASE WHEN {carried_rels[0]} = r3 THEN 1 "
                       "ELSE 0 END) AS same")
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


MAKERS = {"with_fed": with_fed_query, "one_hop": one_hop_query,
          "pass_through": pass_through_query}


@pytest.mark.parametrize("kind", sorted(MAKERS))
def test_shortcuts_answer_as_the_plain_road(graph, kind, monkeypatch):
    client, values = graph
    draw = Drawer(random.Random(f"{kind}-7"), values)
    make = MAKERS[kind]
    differing = []
    answered = 0
    for _ in range(QUERIES_PER_GRAPH * (2 if kind == "pass_through" else 1)):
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


def test_a_with_passing_variables_on_joins_the_two_matches(graph, monkeypatch):
    """The plain WITH leaves the plan: the expansion after it runs right over the scan before
    it; a WITH that computes a value stays."""
    client, _ = graph
    query = "EXPLAIN MATCH (a:User) WHERE a.age > 30 WITH a MATCH (a)-[:FOLLOWS]->(b) RETURN count(b)"

    def plan(text):
        return "\n".join(str(list(row.values())[0]) for row in client.cypher(text).rows())

    monkeypatch.delenv("ZELKRA_FOLD_WITH", raising=False)
    assert "Project [a=a]" not in plan(query)
    assert "Project [a=a, s=a.score]" in plan(query.replace("WITH a", "WITH a, a.score AS s"))
    monkeypatch.setenv("ZELKRA_FOLD_WITH", "0")
    assert "Project [a=a]" in plan(query + " ")


def test_a_with_distinct_of_a_scanned_node_compares_no_rows(graph, monkeypatch):
    """WITH DISTINCT of the node a scan binds (under its filters only) keeps every row: the
    DISTINCT leaves the plan, and the plain WITH left with it. After a hop, where a node may
    come twice, and with the pass off, the DISTINCT stays."""
    client, _ = graph

    def plan(text):
        return "\n".join(str(list(row.values())[0]) for row in client.cypher(text).rows())

    scanned = ("EXPLAIN MATCH (a:User) WHERE a.age > 30 WITH DISTINCT a "
               "MATCH (a)-[:FOLLOWS]->(b) RETURN count(b)")
    every = "EXPLAIN MATCH (a) WITH DISTINCT a, a.age AS g MATCH (a)-->(b) RETURN g, count(b)"
    hopped = ("EXPLAIN MATCH (x:User)-[:FOLLOWS]->(a:User) WITH DISTINCT a "
              "MATCH (a)-[:FOLLOWS]->(b) RETURN count(b)")
    monkeypatch.delenv("ZELKRA_REDUNDANT_DISTINCT", raising=False)
    assert "ProjectDistinct" not in plan(scanned)
    assert "Project [a=a]" not in plan(scanned)
    assert "ProjectDistinct" not in plan(every)
    assert "ProjectDistinct" in plan(hopped)
    monkeypatch.setenv("ZELKRA_REDUNDANT_DISTINCT", "0")
    assert "ProjectDistinct" in plan(scanned + " ")


def test_expansions_from_a_with_run_over_its_rows_as_a_batch(tmp_path, monkeypatch):
    """Aggregations over expansions from a WITH's DISTINCT or grouping take the column pipeline
    fed by the WITH's rows when it is on, and never when it is off: the comparisons above are
    between distinct roads."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = Client(f"file://{tmp_path}?ns=g")
    values = build(client, 11)
    del client
    draw = Drawer(random.Random("rows-3"), values)
    queries = [q for q in (with_fed_query(draw) for _ in range(80))
               if " count(" in q.rsplit(" RETURN ", 1)[-1] and "WITH a MATCH" not in q]
    event = "Columnar.rows_answer"

    def taken(query):
        try:
            [(_, counts)] = probe.cypher_profile_events(f"file://{tmp_path}?ns=g",
                                                        [("cypher", query)], [event])
        except RuntimeError:  # an error both roads give (as the test above shows)
            return None
        return counts[event]

    monkeypatch.delenv("ZELKRA_COLUMNAR_ROWS", raising=False)
    answered = [n for n in map(taken, queries) if n is not None]
    assert sum(n >= 1 for n in answered) > len(answered) // 3, answered
    monkeypatch.setenv("ZELKRA_COLUMNAR_ROWS", "0")
    assert all(taken(query) in (None, 0) for query in queries)
