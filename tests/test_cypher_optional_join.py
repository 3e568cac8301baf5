"""An OPTIONAL MATCH with a WHERE, or of more than one hop, runs its pattern once over the
distinct bindings of the outer names it reads and joins the matches back to the outer rows
(rows without a match get nulls); ZELKRA_OPTIONAL_JOIN=0 keeps the correlated form, which runs
the pattern for each outer row. Random OPTIONAL shapes on small random graphs answer the same on
both roads: bound and unbound ends, WHERE on the optional side reading both sides, nulls and
missing properties, self-loops and parallel relationships, several matches per row, outer rows
repeating one binding, relationships named in both parts, one OPTIONAL MATCH after another,
and errors raised inside the optional part.

An OPTIONAL MATCH of one hop (with or without a WHERE) runs over the distinct sources of its
input, its targets read in batches and its WHERE tested before any row is built;
ZELKRA_OPTIONAL_HOP=0 keeps the row road for it. The random shapes answer the same with that road
on, with it off, and with both switches off, also over a memtable that changes flushed tables.

Under an aggregation or a DISTINCT projection, a last OPTIONAL MATCH is a step of the columnar
pipeline, or, of several hops, its last steps (a source without a match through every hop, the
uniqueness test and the WHERE keeps one match whose optional nodes are all null);
ZELKRA_COLUMNAR_OPTIONAL=0 declines it. Random groupings over the optional variables (count(*)
counting the null row, count(c) skipping it, c's and d's properties null, the WHERE deciding the
match) answer the same on every road."""

import random
import uuid

import pytest

from environment_settings import set_switches
from zelkra import Client

EVENT = "OptionalMatch.outer_join"
HOP_EVENT = "OptionalMatch.batched_hop"
EVERY_EVENT = "OptionalMatch.batched_hop.every_node"


def node_key(i):
    return str(uuid.UUID(int=i))


def build(root, seed, flushed):
    """A random graph: in the memtable, flushed, or flushed and then changed in the memtable
    (`flushed == "overlay"`: nodes relabelled or updated, nodes and edges removed, edges added)."""
    rng = random.Random(seed)
    uri = f"file://{root}?ns=g"
    client = Client(uri)
    for i in range(1, 31):
        labels = rng.choice([["User"], ["User"], ["Post"], ["User", "Post"]])
        props = {"i": i, "k": rng.choice([0, 1, 2, 3, None]),
                 "s": rng.choice(["om", "rome", "x", None]),
                 "f": rng.choice([0.0, -0.0, 1.5, None])}
        client.upsert_node_with_labels(labels, node_key(i),
                                       {k: v for k, v in props.items() if v is not None})
    for _ in range(70):
        a = rng.randrange(1, 31)
        b = a if rng.random() < 0.1 else rng.randrange(1, 31)  # some self-loops
        props = {"w": rng.choice([1, 2, 5])} if rng.random() < 0.8 else {}
        client.upsert_edge(rng.choice(["FOLLOWS", "LIKES"]), node_key(a), node_key(b), props)
        if rng.random() < 0.1:  # parallel relationships: the other type, or the other way
            client.upsert_edge(rng.choice(["FOLLOWS", "LIKES"]), node_key(b), node_key(a), props)
    client.commit()
    if flushed:
        client.flush()
        del client
        client = Client(uri)
    if flushed == "overlay":
        for _ in range(8):
            i = rng.randrange(1, 31)
            labels = rng.choice([["User"], ["Post"], ["User", "Post"]])
            client.upsert_node_with_labels(labels, node_key(i), {"i": i, "k": rng.choice([1, 9])})
        for _ in range(3):
            client.tombstone_node(rng.choice(["User", "Post"]), node_key(rng.randrange(1, 31)))
        for _ in range(10):
            a, b = rng.randrange(1, 31), rng.randrange(1, 31)
            client.upsert_edge(rng.choice(["FOLLOWS", "LIKES"]), node_key(a), node_key(b),
                               {"w": rng.choice([1, 5])})
        client.commit()
    return client


MANDATORY = [
    "MATCH (a:User)",
    "MATCH (a)",
    "MATCH (a)-[r1:FOLLOWS]->(b)",
    "MATCH (a)<-[r1]-(b:User)",
    "MATCH (a:User)-[r1]-(b)",
    "MATCH (a)-[r1:LIKES]-(b) WHERE a.k IS NOT NULL",
    "MATCH (a:User) WITH a, a.k AS x, a.f AS y",
    "MATCH (a)-[r1]->(b) WITH a, b, r1, a.s AS x, b.f AS y",
    "MATCH (a)-[r1]-(b) WITH a, b.f AS y, b.s AS x",
]
HOP = ["-[{r}]->", "<-[{r}]-", "-[{r}]-", "-[{r}:FOLLOWS]->", "-[{r}:LIKES]-",
       "<-[{r}:FOLLOWS|LIKES]-"]
FAR = ["(c)", "(c:User)", "(c:Post)"]


def optional_part(rng, has_b, has_x):
    """An OPTIONAL MATCH clause from a bound node, and the names it binds."""
    start = rng.choice(["a", "b"] if has_b else ["a"])
    first = rng.choice(HOP).format(r="r2")
    shape = rng.random()
    if shape < 0.45:
        pattern, names = f"({start}){first}{rng.choice(FAR)}", ["c"]
    elif shape < 0.65:
        second = rng.choice(HOP).format(r="r3")
        pattern, names = f"({start}){first}{rng.choice(FAR)}{second}(d)", ["c", "d"]
    elif shape < 0.75 and has_b:
        other = "b" if start == "a" else "a"
        pattern, names = f"({start}){first}({other})", []  # both ends bound
    elif shape < 0.85:
        pattern, names = f"{rng.choice(FAR)}{first}({start})", ["c"]  # written from the far end
    else:
        second = rng.choice(HOP).format(r="r3")
        pattern, names = f"({start}){first}(c), (c){second}(d:User)", ["c", "d"]
    where = []
    far = names[0] if names else start
    choices = [f"{far}.k > a.k", f"{far}.s CONTAINS 'om'", f"{far}.k IS NULL",
               "r2.w = 5", f"coalesce(r2.w, 0) <= coalesce({far}.k, 3)", f"{far}.i <> a.i",
               f"{far} <> a", f"{far}.f = 0.0"]
    if has_b:
        choices += ["r2 <> r1", f"{far}.k = b.k", "r2.w = r1.w"]
    if has_x:
        choices += [f"{far}.k = x", f"{far}.s = x", f"{far}.f = y", "toString(y) = '-0'"]
    if "d" in names:
        choices += ["d.k < c.k", "d.i = a.i"]
    for _ in range(rng.choice([0, 1, 1, 2])):
        where.append(rng.choice(choices))
    if rng.random() < 0.05:
        where.append(f"{far}.s + 1 > 0")  # fails where the far node has text
    text = f"OPTIONAL MATCH {pattern}"
    if where:
        text += " WHERE " + rng.choice([" AND ", " OR "]).join(where)
    return text, names


def random_query(rng):
    mandatory = rng.choice(MANDATORY)
    has_b = "(b" in mandatory and ("WITH" not in mandatory or "WITH a, b" in mandatory)
    has_x = "AS x" in mandatory
    clauses = [mandatory]
    bound = ["a"] + (["b"] if has_b else [])
    clause, names = optional_part(rng, has_b, has_x)
    clauses.append(clause)
    bound += names
    if rng.random() < 0.25:
        # a second OPTIONAL MATCH; one from a node the first left null fails on both roads
        start = rng.choice(bound if rng.random() < 0.2 else bound[:2])
        where = rng.choice(["", " WHERE e.k >= a.k", " WHERE e <> a", f" WHERE e <> {bound[-1]}"])
        clauses.append(f"OPTIONAL MATCH ({start})-[r4]->(e){where}")
        bound.append("e")
    columns = [f"{n}.i AS {n}" for n in bound]
    if "c" in bound and rng.random() < 0.3:  # the optional relationship and target read further
        columns.append(rng.choice(["r2.w AS rw", "type(r2) AS rt", "labels(c) AS cl",
                                   "c.s AS cs", "c AS cn", "r2 AS rv", "c.f AS cf"]))
    form = rng.random()
    if form < 0.4:
        return " ".join(clauses) + " RETURN " + ", ".join(columns), False
    if form < 0.7:
        group = rng.choice(bound)
        return (" ".join(clauses) + f" RETURN {group}.k AS g, count(*) AS n, "
                f"count({bound[-1]}) AS m, collect({bound[-1]}.i) AS l"), False
    order = ", ".join(n for n in bound)
    return (" ".join(clauses) + " RETURN " + ", ".join(columns) +
            f" ORDER BY {order} LIMIT {rng.choice([1, 5, 40])}"), True


def answer(client, query, ordered, monkeypatch, optional_join, optional_hop=None,
           scan_minimum=None, columnar=None):
    """The rows (or error) with the outer join on or off, the batched hop on or off and the
    columnar pipeline's optional hop on or off (both off with the outer join unless given); a
    small `scan_minimum` lets a few targets be read by scans."""
    if optional_hop is None:
        optional_hop = optional_join
    if columnar is None:
        columnar = optional_join
    for name, on in [("ZELKRA_OPTIONAL_JOIN", optional_join), ("ZELKRA_OPTIONAL_HOP", optional_hop),
                     ("ZELKRA_COLUMNAR_OPTIONAL", columnar)]:
        if on:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, "0")
    if scan_minimum is None:
        monkeypatch.delenv("ZELKRA_EXPAND_TARGET_SCAN_MINIMUM", raising=False)
    else:
        monkeypatch.setenv("ZELKRA_EXPAND_TARGET_SCAN_MINIMUM", str(scan_minimum))
    try:
        rows = client.cypher(query).rows()
    except Exception as error:  # noqa: BLE001 (an error is the answer both roads must give)
        return f"{type(error).__name__}: {error}"
    # A collect's order follows the row order, which only ORDER BY fixes.
    rows = [tuple((k, repr(sorted(v, key=repr) if k == "l" else v)) for k, v in r.items())
            for r in rows]
    return rows if ordered else sorted(rows)


def random_grouped_query(rng):
    """An OPTIONAL MATCH under a grouping or a DISTINCT projection that reads its variables:
    count(*) and count of the optional target, its properties as keys and arguments, the node
    itself as a key, its relationship (which keeps the row road)."""
    mandatory = rng.choice(MANDATORY)
    has_b = "(b" in mandatory and ("WITH" not in mandatory or "WITH a, b" in mandatory)
    clause, names = optional_part(rng, has_b, "AS x" in mandatory)
    far = names[0] if names else "a"
    if len(names) > 1 and rng.random() < 0.5:
        far = names[-1]  # the far end of a part of two hops
    bound = ["a"] + (["b"] if has_b else []) + names
    key = rng.choice([f"{n}.k" for n in bound] + [f"{far}.s", f"{far}.k % 2", far, "a.s"])
    form = rng.random()
    if form < 0.45:
        ret = (f"RETURN {key} AS g, count(*) AS n, count({far}) AS m, sum({far}.k) AS s, "
               f"min({far}.s) AS lo, max({far}.f) AS hi, avg({far}.k) AS av")
    elif form < 0.65:
        ret = f"RETURN DISTINCT {rng.choice(bound)}.k AS k, {far}.s AS s"
    elif form < 0.8:
        ret = (f"RETURN count(*) AS n, count(DISTINCT {far}.k) AS d, "
               f"collect({far}.i) AS l, sum(a.i) AS t")
    elif form < 0.9:
        ret = f"RETURN {key} AS g, count({far}.k) AS m, collect(DISTINCT {far}.s) AS l"
    else:
        rel = "r2" if "r2" in clause else far
        ret = f"RETURN {key} AS g, count({rel}) AS m, count(*) AS n"
    return f"{mandatory} {clause} {ret}", False


@pytest.mark.parametrize("flushed", [False, True, "overlay"],
                         ids=["memtable", "flushed", "overlay"])
def test_outer_join_answers_as_the_correlated_form(tmp_path, flushed, monkeypatch):
    differing = []
    salt = {False: 0, True: 1, "overlay": 2}[flushed]
    for seed in range(3):
        client = build(tmp_path / f"g{seed}", seed, flushed)
        rng = random.Random(100 * seed + salt)
        grouped = random.Random(1000 + 100 * seed + salt)
        queries = [random_query(rng) for _ in range(60)]
        queries += [random_grouped_query(grouped) for _ in range(40)]
        for query, ordered in queries:
            want = answer(client, query, ordered, monkeypatch, False)
            for join, hop, scan, columnar in [(True, True, None, True), (True, False, None, True),
                                              (True, True, 1, True), (True, True, None, False),
                                              (False, False, None, True)]:
                got = answer(client, query, ordered, monkeypatch, join, hop, scan, columnar)
                if got != want:
                    differing.append(f"join={join} hop={hop} scan={scan} columnar={columnar} "
                                     f"{query}\n  got  {str(got)[:400]}\n  want {str(want)[:400]}")
    assert not differing, "\n".join(differing)


def random_ordered_query(rng):
    """Rows of an OPTIONAL MATCH of one hop under ORDER BY ... LIMIT, sorted by the optional
    node's properties, whose null rows sort and print as the row road's."""
    mandatory = rng.choice(["MATCH (a:User)", "MATCH (a)", "MATCH (a)-[r1:FOLLOWS]->(b)",
                            "MATCH (x:Post)<-[:LIKES]-(a)"])
    where = rng.choice(["", " WHERE c.k > 1", " WHERE c.s STARTS WITH 'r'", " WHERE r2.w = 5"])
    ret = rng.choice(["a.i AS a, c.i AS c", "a.i AS a, c.k AS k, c.f AS f", "c.s AS s, a.i AS a",
                      "a.i AS a, c AS cn"])
    order = rng.choice(["c.k", "c.k DESC, a.i", "a.i, c.i DESC", "c.f, a.i, c.i", "c.s DESC, a.i"])
    return (f"{mandatory} OPTIONAL MATCH (a){rng.choice(HOP).format(r='r2')}{rng.choice(FAR)}"
            f"{where} RETURN {ret} ORDER BY {order} LIMIT {rng.choice([1, 3, 7, 50])}")


@pytest.mark.parametrize("flushed", [False, "overlay"], ids=["memtable", "overlay"])
def test_ordered_optional_rows_answer_as_the_row_road(tmp_path, flushed, monkeypatch):
    """The columnar pipeline keeps the best rows of an ORDER BY ... LIMIT itself, but leaves an
    OPTIONAL hop's null rows to the row road: every switch gives the same rows in the same order."""
    differing = []
    for seed in range(2):
        client = build(tmp_path / f"g{seed}", seed, flushed)
        rng = random.Random(500 + seed)
        for _ in range(40):
            query = random_ordered_query(rng)
            answers = []
            for name in [None, "ZELKRA_COLUMNAR_TOP_N", "ZELKRA_COLUMNAR"]:
                monkeypatch.delenv("ZELKRA_COLUMNAR_TOP_N", raising=False)
                monkeypatch.delenv("ZELKRA_COLUMNAR", raising=False)
                if name:
                    monkeypatch.setenv(name, "0")
                answers.append(answer(client, query, True, monkeypatch, True))
            if answers[1:] != answers[:1] * 2:
                differing.append(f"{query}\n  " + "\n  ".join(str(a)[:300] for a in answers))
    assert not differing, "\n".join(differing)



def random_part_query(rng):
    """An OPTIONAL MATCH of two hops whose relationships its WHERE and the output read, under
    ORDER BY ... LIMIT or a grouping: the relationships are Null where the part found no match."""
    mandatory = rng.choice(["MATCH (a:User)", "MATCH (a)", "MATCH (a)-[r1:FOLLOWS]->(b)"])
    part = (f"OPTIONAL MATCH (a){rng.choice(HOP).format(r='r2')}{rng.choice(FAR)}"
            f"{rng.choice(HOP).format(r='r3').replace('c', 'd')}(d)")
    where = rng.choice(["", " WHERE r3.w = 5", " WHERE r2.w < r3.w", " WHERE r3.w <> 2 AND d.k > 0",
                        " WHERE (r2.w = 1 OR r3.w IS NULL)", " WHERE c.k >= a.k AND r3.w > 1"])
    if rng.random() < 0.5:
        ret = rng.choice(["r3.w AS g, count(*) AS n, count(d) AS m",
                          "r2.w AS g, r3.w AS h, count(r3) AS n, max(d.i) AS hi",
                          "d.k AS g, count(r2) AS n, min(r3.w) AS lo"])
        return f"{mandatory} {part}{where} RETURN {ret}", False
    ret = rng.choice(["a.i AS a, r3.w AS w, d.i AS d", "r2.w AS v, r3.w AS w, a.i AS a, d.i AS d",
                      "a.i AS a, c.i AS c, r3.w AS w, d.s AS s"])
    order = rng.choice(["w DESC, a, d", "a, w, d DESC", "w, a DESC, d"])
    if "v," in ret:
        order = "v, " + order
    if "d.s" in ret:
        order = order.replace("d DESC", "s").replace(", d", ", s, c")
    return (f"{mandatory} {part}{where} RETURN {ret} ORDER BY {order} "
            f"LIMIT {rng.choice([1, 4, 9, 60])}"), True


@pytest.mark.parametrize("flushed", [False, "overlay"], ids=["memtable", "overlay"])
def test_optional_part_relationships_answer_as_the_row_road(tmp_path, flushed, monkeypatch):
    """The relationships of an OPTIONAL MATCH of two hops, bound by the columnar pipeline from
    the edges its matches followed (Null without a match), give the row road's rows."""
    differing = []
    for seed in range(2):
        client = build(tmp_path / f"g{seed}", 20 + seed, flushed)
        rng = random.Random(700 + seed)
        for _ in range(40):
            query, ordered = random_part_query(rng)
            answers = []
            for name in [None, "ZELKRA_COLUMNAR_OPTIONAL_RELS", "ZELKRA_COLUMNAR"]:
                for other in ("ZELKRA_COLUMNAR_OPTIONAL_RELS", "ZELKRA_COLUMNAR"):
                    monkeypatch.delenv(other, raising=False)
                if name:
                    monkeypatch.setenv(name, "0")
                answers.append(answer(client, query, ordered, monkeypatch, True))
            if answers[1:] != answers[:1] * 2:
                differing.append(f"{query}\n  " + "\n  ".join(str(a)[:300] for a in answers))
    assert not differing, "\n".join(differing)

# (query, whether the outer join runs, whether the batched hop runs): a LIMIT without ORDER BY
# keeps the correlated form, which stops at the limit, and the row Expand; an OPTIONAL MATCH of one
# plain hop is an optional Expand, which the batched hop runs without the outer join.
ROADS = [
    ("MATCH (a)-[r1]->(b) OPTIONAL MATCH (a)-[r2:LIKES]-(c) WHERE c.k <= 2 AND r2.w = 5 "
     "RETURN c.i AS c, b.i AS b ORDER BY b, c LIMIT 3", True, True),
    ("MATCH (a:User) OPTIONAL MATCH (a)-->(c)-->(d) RETURN a.i AS a, d.i AS d", True, False),
    ("MATCH (a:User) WITH a, a.k AS x OPTIONAL MATCH (a)--(c) WHERE c.k = x "
     "RETURN x, count(c) AS n", True, True),
    ("MATCH (a:User) OPTIONAL MATCH (a)--(c) WHERE c.k > a.k RETURN a.i AS a LIMIT 3", False,
     False),
    ("MATCH (a:User) OPTIONAL MATCH (a)-->(c) RETURN a.i AS a, c.i AS c", False, True),
    ("MATCH (a:User) OPTIONAL MATCH (a)-[r]-(c:Post) RETURN a.i AS a, r.w AS w LIMIT 3", False,
     False),
]


def test_outer_join_runs_where_it_applies(tmp_path, monkeypatch):
    probe = pytest.importorskip("zelkra._conversion_probe")
    # The row road's own: the columnar pipeline answers an optional hop under ORDER BY ... LIMIT.
    monkeypatch.setenv("ZELKRA_COLUMNAR_OPTIONAL", "0")
    client = build(tmp_path, 7, True)
    del client  # the store stays; the probe opens its own client
    uri = f"file://{tmp_path}?ns=g"
    steps = [("cypher", query) for query, _, _ in ROADS]
    settings = [("", True, True), ("ZELKRA_OPTIONAL_JOIN", False, True),
                ("ZELKRA_OPTIONAL_HOP", True, False)]
    for name, join_on, hop_on in settings:
        monkeypatch.delenv("ZELKRA_OPTIONAL_JOIN", raising=False)
        monkeypatch.delenv("ZELKRA_OPTIONAL_HOP", raising=False)
        if name:
            monkeypatch.setenv(name, "0")
        out = probe.cypher_profile_events(uri, steps, [EVENT, HOP_EVENT])
        for (query, joined, hop), (result, events) in zip(ROADS, out):
            assert len(result.rows()) > 0, query
            # The batched hop of an outer join runs only with the outer join on.
            hop_runs = hop and hop_on and (join_on or not joined)
            assert events[EVENT] == (1 if joined and join_on else 0), (query, name)
            assert events[HOP_EVENT] == (1 if hop_runs else 0), (query, name)


def test_unlabelled_targets_of_many_nodes_are_read_by_one_scan(tmp_path, monkeypatch):
    """An unlabelled optional target read through its properties, wanted for at least the scan
    minimum and 1/8 of all nodes, comes from one column scan of every label; with a node without
    a label that road declines (its nodes are in no label's columns) and lookups answer."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    uri = f"file://{tmp_path}?ns=g"
    query = ("MATCH (a) OPTIONAL MATCH (a)--(c) WHERE c.k >= 1 "
             "RETURN a.i AS a, c.i AS c, c.s AS s ORDER BY a, c, s")

    def every_node_reads(minimum):
        monkeypatch.setenv("ZELKRA_EXPAND_TARGET_SCAN_MINIMUM", minimum)
        monkeypatch.delenv("ZELKRA_OPTIONAL_HOP", raising=False)
        monkeypatch.delenv("ZELKRA_OPTIONAL_JOIN", raising=False)
        [(_, events)] = probe.cypher_profile_events(uri, [("cypher", query)],
                                                    [HOP_EVENT, EVERY_EVENT])
        assert events[HOP_EVENT] == 1
        return events[EVERY_EVENT]

    client = build(tmp_path, 11, True)
    want = answer(client, query, True, monkeypatch, False)
    assert answer(client, query, True, monkeypatch, True, True, 1) == want
    del client
    assert every_node_reads("1") == 1
    assert every_node_reads("100000") == 0

    client = Client(uri)
    client.upsert_node_with_labels([], node_key(5), {"i": 5, "k": 2, "s": "om"})
    client.commit()
    want_unlabelled = answer(client, query, True, monkeypatch, False)
    assert want_unlabelled != want
    assert answer(client, query, True, monkeypatch, True, True, 1) == want_unlabelled
    del client
    assert every_node_reads("1") == 0


HOP_STEP = "Columnar.optional_hop"
PART_STEPS = "Columnar.optional_steps"

# (query, the pipeline's event when it runs the optional part, or None): the last OPTIONAL MATCH
# under a grouping or a DISTINCT projection, with or without a WHERE, over a scan or the rows of a
# WITH; of one hop a step (its relationship read as Null where it found no match), of two hops
# (with their uniqueness test and WHERE) the last steps, their relationships read as Null where
# the part found no match too.
COLUMNAR_ROADS = [
    ("MATCH (a:User) OPTIONAL MATCH (a)-[r2]->(c) WHERE r2.w = 5 AND c.k >= a.k "
     "RETURN a.k AS g, count(*) AS n, count(c) AS m, sum(c.k) AS s", HOP_STEP),
    ("MATCH (a)-[r1]->(b) OPTIONAL MATCH (b)-->(c:User) RETURN DISTINCT c.k AS k, b.s AS s",
     HOP_STEP),
    ("MATCH (a:User) OPTIONAL MATCH (a)<-[:LIKES]-(c) RETURN c.s AS g, count(*) AS n", HOP_STEP),
    # the chain fed by the rows of a WITH that groups
    ("MATCH (a) WITH a, count(*) AS z MATCH (a)-->(b) OPTIONAL MATCH (a)-[r2]-(c) "
     "WHERE r2.w = 5 RETURN b.k AS g, count(*) AS n, count(c) AS m, min(c.i) AS lo", HOP_STEP),
    ("MATCH (a:User) OPTIONAL MATCH (a)-[r2]->(c) RETURN a.k AS g, count(r2) AS n", HOP_STEP),
    ("MATCH (a:User) OPTIONAL MATCH (a)-->(c)-->(d) RETURN a.k AS g, count(d) AS n", PART_STEPS),
    ("MATCH (a)-[r1]->(b) OPTIONAL MATCH (b)-[r2]-(c:User)-[r3:LIKES]->(d) WHERE d.k > a.k "
     "RETURN c.k AS g, count(*) AS n, count(d) AS m, max(d.s) AS hi", PART_STEPS),
    ("MATCH (a:User) OPTIONAL MATCH (a)--(c)-[r3]-(d) WHERE r3.w = 5 RETURN DISTINCT d.k AS k",
     PART_STEPS),
    ("MATCH (a:User) OPTIONAL MATCH (a)-->(c)-[r3]->(d) RETURN a.k AS g, count(r3) AS n",
     PART_STEPS),
] + [(query, PART_STEPS) for query in (
    "MATCH (a:User) OPTIONAL MATCH (a)-->(c)-[r3]->(d) RETURN r3.w AS w, count(*) AS n",
    "MATCH (a:User) OPTIONAL MATCH (a)-[:LIKES]-(c)-[r3]-(d) WHERE r3.w <> 5 "
    "RETURN d.k AS k, d.s AS s, a.i AS i ORDER BY k DESC, s, i LIMIT 7",
    "MATCH (a) OPTIONAL MATCH (a)-[r2]-(c:User)-[r3:LIKES]-(d) WHERE r2.w < r3.w "
    "RETURN r3.w AS w, r2.w AS v, a.i AS i ORDER BY w DESC, v, i LIMIT 9")]
# Read by the row road with ZELKRA_COLUMNAR_OPTIONAL_RELS=0: the relationships of a part of two
# hops that the output binds.
PART_RELS = [query for query, _ in COLUMNAR_ROADS[-4:]]


def test_optional_hop_runs_in_the_columnar_pipeline(tmp_path, monkeypatch):
    probe = pytest.importorskip("zelkra._conversion_probe")
    build(tmp_path, 5, True)
    uri = f"file://{tmp_path}?ns=g"
    steps = [("cypher", query) for query, _ in COLUMNAR_ROADS]
    answers = {}
    for on in (True, False):
        if on:
            monkeypatch.delenv("ZELKRA_COLUMNAR_OPTIONAL", raising=False)
        else:
            monkeypatch.setenv("ZELKRA_COLUMNAR_OPTIONAL", "0")
        out = probe.cypher_profile_events(uri, steps, [HOP_STEP, PART_STEPS])
        for (query, runs), (result, events) in zip(COLUMNAR_ROADS, out):
            for event in (HOP_STEP, PART_STEPS):
                assert events[event] == (1 if runs == event and on else 0), (query, on, event)
            answers.setdefault(query, []).append(sorted(map(repr, result.rows())))
    for query, (on, off) in answers.items():
        assert on == off and any("None" in row for row in on), query


def test_optional_part_relationships_bound_by_the_row_road_with_the_switch_off(tmp_path,
                                                                                monkeypatch):
    probe = pytest.importorskip("zelkra._conversion_probe")
    build(tmp_path, 6, True)
    uri = f"file://{tmp_path}?ns=g"
    steps = [("cypher", query) for query in PART_RELS]
    answers = []
    for off in (False, True):
        if off:
            monkeypatch.setenv("ZELKRA_COLUMNAR_OPTIONAL_RELS", "0")
        out = probe.cypher_profile_events(uri, steps, [PART_STEPS])
        assert [events[PART_STEPS] for _, events in out] == [0 if off else 1] * len(PART_RELS)
        answers.append([sorted(map(repr, result.rows())) for result, _ in out])
    assert answers[0] == answers[1]


KEPT_EVENT = "Columnar.far_kept"


def build_layers(root, seed):
    """A graph over two flushed tables (the second rewrites and relabels nodes of the first) with
    relabels, deletes, nodes of two labels and new relationships in the memtable over them."""
    client = build(root, seed, "overlay")
    client.flush()
    rng = random.Random(seed + 50)
    for i in rng.sample(range(1, 31), 6):
        labels = rng.choice([["User"], ["Post"], ["User", "Post"]])
        client.upsert_node_with_labels(labels, node_key(i), {"i": i, "k": rng.choice([0, 2, 7]),
                                                             "s": rng.choice(["rome", "x"])})
    for _ in range(2):
        client.tombstone_node(rng.choice(["User", "Post"]), node_key(rng.randrange(1, 31)))
    for _ in range(12):
        a, b = rng.randrange(1, 31), rng.randrange(1, 31)
        client.upsert_edge(rng.choice(["FOLLOWS", "LIKES"]), node_key(a), node_key(b),
                           {"w": rng.choice([1, 5])})
    client.commit()
    return client


@pytest.mark.parametrize("layers", ["flushed", "layers"])
def test_far_nodes_kept_whole_answer_as_node_values(tmp_path, layers, monkeypatch):
    """Far nodes of the pipeline's hops that it reads whole (a small scan minimum makes every
    optional target's label, or every label, be read whole) are kept as flat cells and built
    into node values when met (ZELKRA_FAR_KEPT_NODES=0: built up front): random groupings over
    optional parts of one and two hops answer as with the switch off and as the row road, and a
    repeat on the same client answers as the first run."""
    differing = []
    for seed in range(2):
        root = tmp_path / f"g{seed}"
        client = build(root, seed, True) if layers == "flushed" else build_layers(root, seed)
        rng = random.Random(4000 + seed)
        for _ in range(50):
            query, _ = random_grouped_query(rng)
            answers = []
            # kept (cold, then warm), built up front, the row road
            for kept, columnar in [(True, True), (True, True), (False, True), (True, False)]:
                if kept:
                    monkeypatch.delenv("ZELKRA_FAR_KEPT_NODES", raising=False)
                else:
                    monkeypatch.setenv("ZELKRA_FAR_KEPT_NODES", "0")
                answers.append(answer(client, query, False, monkeypatch, True, True, 1, columnar))
            if answers[1:] != answers[:1] * 3:
                differing.append(f"{query}\n  " + "\n  ".join(str(a)[:300] for a in answers))
        del client
    assert not differing, "\n".join(differing)


def test_far_nodes_of_a_hop_are_kept_whole(tmp_path, monkeypatch):
    """The kept road runs for a labelled and an unlabelled far node read whole, and not with
    its switch off."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    build_layers(tmp_path, 3)
    uri = f"file://{tmp_path}?ns=g"
    monkeypatch.setenv("ZELKRA_EXPAND_TARGET_SCAN_MINIMUM", "1")
    queries = ["MATCH (a:User) OPTIONAL MATCH (a)-->(c:User)-->(d:Post) WHERE d.k > 0 "
               "RETURN c.s AS s, count(d) AS n, max(d.i) AS m",
               "MATCH (a) OPTIONAL MATCH (a)--(c)-[r3]-(d) RETURN DISTINCT d.k AS k, d.s AS s"]
    steps = [("cypher", query) for query in queries]
    answers = []
    for on in (True, False):
        if on:
            monkeypatch.delenv("ZELKRA_FAR_KEPT_NODES", raising=False)
        else:
            monkeypatch.setenv("ZELKRA_FAR_KEPT_NODES", "0")
        out = probe.cypher_profile_events(uri, steps, [KEPT_EVENT, PART_STEPS])
        for query, (result, events) in zip(queries, out):
            assert events[PART_STEPS] == 1, query
            assert (events[KEPT_EVENT] > 0) == on, (query, on, events)
        answers.append([sorted(map(repr, result.rows())) for result, _ in out])
    assert answers[0] == answers[1]


def build_mixed(root, seed, flushed):
    """build()'s graph with nodes of no label joined to the others, in the memtable over it."""
    client = build(root, seed, flushed)
    rng = random.Random(seed + 70)
    for i in range(31, 35):
        client.upsert_node_with_labels([], node_key(i), {"i": i, "k": rng.choice([1, 2, None]) or 0,
                                                         "s": rng.choice(["om", "rome"])})
    for _ in range(10):
        a, b = rng.randrange(1, 35), rng.randrange(31, 35)
        a, b = (a, b) if rng.random() < 0.5 else (b, a)
        client.upsert_edge(rng.choice(["FOLLOWS", "LIKES"]), node_key(a), node_key(b),
                           {"w": rng.choice([1, 2, 5])})
    client.commit()
    return client


# The WHERE of an optional hop from a whole label or every node: conditions on the far node's and
# the relationship's properties (tested on their cells), other conditions that cannot fail (tested
# on a bound row after them), and one that can (the WHERE is then tested whole).
START_WHERE = ["c.k > 1", "c.k IS NULL", "r2.w < 5", "NOT (c.f = 0.0)", "c.s IN ['om', 'x']",
               "(c.k = 1 OR r2.w = 2)", "c.i <> 3 XOR a.k = 2", "c.s STARTS WITH 'r'",
               "c.k >= a.k", "c.s + 1 > 0", "c.s ENDS WITH 'e'", "NOT (c.s CONTAINS 'o')",
               "c.k STARTS WITH '1'", "(c.k < 2 OR c.s ENDS WITH 'm')", "r2.w CONTAINS '5'",
               "c.k >= 1 AND c.k < 3"]
START_RETURNS = [
    ("RETURN a.i AS a, c.i AS c, c.k AS k ORDER BY k DESC, a LIMIT 7", True),
    ("RETURN c.s AS s, a.i AS a ORDER BY s DESC LIMIT 3", True),  # ties: the rows' order
    ("RETURN a.k AS ak, c.f AS f ORDER BY ak, f LIMIT 10", True),
    ("RETURN c.k AS g, count(*) AS n, count(c) AS m, sum(c.i) AS s, min(c.s) AS lo", False),
    ("RETURN DISTINCT c.s AS s, a.k AS k", False),
    ("RETURN a.i AS a, r2.w AS w, c.i AS c ORDER BY w, a, c LIMIT 6", True),
    ("RETURN a.k AS g, count(r2) AS n, max(r2.w) AS w", False),
]


def random_started_query(rng):
    """An OPTIONAL MATCH of one hop (or two) from a whole label or every node, with a WHERE of
    one or two conditions, under an ORDER BY ... LIMIT, a grouping or a DISTINCT projection."""
    start = rng.choice(["MATCH (a:User)", "MATCH (a:Post)", "MATCH (a)",
                        "MATCH (a:User) WHERE a.k IS NOT NULL"])
    hop = rng.choice(["-[r2]->", "<-[r2:LIKES]-", "-[r2:FOLLOWS]-", "-[r2:FOLLOWS|LIKES]->"])
    where = " AND ".join(rng.sample(START_WHERE, rng.choice([1, 1, 2])))
    ret, ordered = rng.choice(START_RETURNS)
    # a part of two hops: its WHERE and the rows read its first hop
    further = rng.choice(["", "", "", "-[r3]->(d)", "<-[r3:FOLLOWS]-(d:User)"])
    return f"{start} OPTIONAL MATCH (a){hop}{rng.choice(FAR)}{further} WHERE {where} {ret}", ordered


@pytest.mark.parametrize("flushed", [False, True, "overlay"],
                         ids=["memtable", "flushed", "overlay"])
def test_optional_hop_from_a_scan_answers_as_the_row_road(tmp_path, flushed, monkeypatch):
    """An OPTIONAL MATCH from a whole label or every node in the columnar pipeline (under a TopN
    too), its WHERE tested on cells where it can be: the same rows (in the same order under ORDER
    BY) as the row road (ZELKRA_COLUMNAR_OPTIONAL=0), as the WHERE tested on bound rows
    (ZELKRA_COLUMNAR_REL_MASKS=0) and as its conditions on the far node alone tested on every
    match instead of once per far node (ZELKRA_OPTIONAL_TARGET_MASKS=0), those also from far
    nodes kept whole (a scan minimum of 1), over multi-label, unlabelled and deleted nodes and
    nulls."""
    differing = []
    salt = {False: 0, True: 1, "overlay": 2}[flushed]
    for seed in range(2):
        client = build_mixed(tmp_path / f"g{seed}", seed, flushed)
        rng = random.Random(7000 + 10 * seed + salt)
        for _ in range(40):
            query, ordered = random_started_query(rng)
            answers = []
            for columnar, masks, once, minimum in [
                    (True, True, True, None), (False, True, True, None),
                    (True, False, True, None), (True, True, False, None), (True, True, True, 1)]:
                for name, on in [("ZELKRA_COLUMNAR_REL_MASKS", masks),
                                 ("ZELKRA_OPTIONAL_TARGET_MASKS", once)]:
                    if on:
                        monkeypatch.delenv(name, raising=False)
                    else:
                        monkeypatch.setenv(name, "0")
                answers.append(answer(client, query, ordered, monkeypatch, True, True, minimum,
                                      columnar))
            if answers[1:] != answers[:1] * 4:
                differing.append(f"{query}\n  " + "\n  ".join(str(a)[:300] for a in answers))
        del client
    assert not differing, "\n".join(differing)


# (query, its events): the pipeline keeps the best rows of an optional hop itself, and tests the
# conditions of its WHERE on the far node's and the relationship's cells.
TOP_ROADS = [
    ("MATCH (a:User) OPTIONAL MATCH (a)-[r2]->(c) WHERE c.k > 1 AND r2.w < 5 "
     "RETURN a.i AS a, c.k AS k ORDER BY k DESC, a LIMIT 5", ["Columnar.top_n", "Columnar.rel_mask"]),
    ("MATCH (a) OPTIONAL MATCH (a)<-[:LIKES]-(c:User) RETURN c.s AS s, a.i AS a "
     "ORDER BY s, a LIMIT 4", ["Columnar.top_n"]),
    ("MATCH (a:Post) OPTIONAL MATCH (a)--(c) WHERE c.s = 'om' OR c.k IS NULL "
     "RETURN c.s AS g, count(*) AS n", ["Columnar.answer", "Columnar.rel_mask"]),
]


def test_optional_hop_from_a_scan_runs_in_the_pipeline(tmp_path, monkeypatch):
    probe = pytest.importorskip("zelkra._conversion_probe")
    build_mixed(tmp_path, 9, True)
    uri = f"file://{tmp_path}?ns=g"
    steps = [("cypher", query) for query, _ in TOP_ROADS]
    names = ["Columnar.top_n", "Columnar.answer", "Columnar.rel_mask", HOP_STEP]
    answers = []
    for on in (True, False):
        if on:
            monkeypatch.delenv("ZELKRA_COLUMNAR_OPTIONAL", raising=False)
        else:
            monkeypatch.setenv("ZELKRA_COLUMNAR_OPTIONAL", "0")
        out = probe.cypher_profile_events(uri, steps, names)
        for (query, wanted), (result, events) in zip(TOP_ROADS, out):
            for name in wanted + [HOP_STEP]:
                assert events[name] == (1 if on else 0), (query, on, name)
        answers.append([list(map(repr, result.rows())) for result, _ in out])
    assert answers[0] == answers[1]
    assert any("None" in row for rows in answers[0] for row in rows)


TARGET_MASKS = "Columnar.optional_target_masks"
PASSING_SET = "Columnar.optional_passing_set"
# (query, whether the hop tests conditions on its far node alone once per far node, whether the
# far nodes are then kept whole under a scan minimum of 1; without a label only from the scan of
# every node that tests their cells first, "screen" (ZELKRA_FAR_SCREEN), as some nodes have none
# and the labels' scans do not see them; "part": so kept for the part's conditions on its last
# node, which the optional hop's switch leaves alone): ranges, text matches and Null tests on the
# far node, beside a condition on the relationship; not a condition that reads the source too,
# nor a part of two hops.
TARGET_MASK_ROADS = [
    ("MATCH (a) OPTIONAL MATCH (a)-[:FOLLOWS|LIKES]->(c) WHERE c.k >= 1 AND c.k < 3 "
     "RETURN c.i AS g, sum(a.i) AS n ORDER BY g DESC LIMIT 4", True, "screen"),
    ("MATCH (a) OPTIONAL MATCH (a)--(c:Post) WHERE c.k >= 1 AND c.k < 3 "
     "RETURN c.i AS g, sum(a.i) AS n ORDER BY g DESC LIMIT 4", True, True),
    ("MATCH (a:Post) OPTIONAL MATCH (a)-[r2:LIKES]-(c) WHERE c.k < 2 AND r2.w = 5 "
     "RETURN c.s AS s ORDER BY s LIMIT 20", True, "screen"),
    ("MATCH (a:User) OPTIONAL MATCH (a)<-[r2]-(c:User) WHERE c.s ENDS WITH 'e' OR c.k IS NULL "
     "RETURN DISTINCT c.s AS s, c.k AS k", True, True),
    ("MATCH (a:User) OPTIONAL MATCH (a)-->(c) WHERE c.k >= a.k RETURN c.k AS g, count(*) AS n",
     False, False),
    ("MATCH (a:User) OPTIONAL MATCH (a)-->(c)-->(d) WHERE d.k > 1 RETURN d.k AS g, count(*) AS n",
     False, "part"),
]


def test_conditions_on_the_far_node_alone_are_tested_once_per_far_node(tmp_path, monkeypatch):
    """The road runs where the WHERE has conditions on the far node alone, not with its switch
    off, and answers as with it off; with far nodes kept whole (a scan minimum of 1) the nodes
    passing them are found in one pass over the kept cells, and partners looked up in them with
    their slots loaded ahead or not (ZELKRA_PASSING_SET_PREFETCH=0)."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    build_mixed(tmp_path, 4, "overlay")
    uri = f"file://{tmp_path}?ns=g"
    steps = [("cypher", query) for query, _, _ in TARGET_MASK_ROADS]
    answers = []
    for on, minimum, screen, ahead in [(True, None, True, True), (True, "1", True, True),
                                       (False, "1", True, True), (True, "1", False, True),
                                       (True, "1", True, False)]:
        off = {True: None, False: "0"}
        set_switches(monkeypatch, {"ZELKRA_FAR_SCREEN": off[screen],
                                   "ZELKRA_PASSING_SET_PREFETCH": off[ahead],
                                   "ZELKRA_OPTIONAL_TARGET_MASKS": off[on],
                                   "ZELKRA_EXPAND_TARGET_SCAN_MINIMUM": minimum})
        out = probe.cypher_profile_events(uri, steps, [TARGET_MASKS, PASSING_SET, HOP_STEP])
        for (query, runs, kept), (result, events) in zip(TARGET_MASK_ROADS, out):
            assert events[TARGET_MASKS] == (1 if runs and on else 0), (query, on)
            if kept == "part":
                kept, masked = screen, True
            else:
                kept, masked = (screen if kept == "screen" else kept), on
            assert (events[PASSING_SET] > 0) == (kept and masked and minimum == "1"), (query, on)
        answers.append([list(map(repr, result.rows())) for result, _ in out])
    assert answers[1:] == answers[:1] * 4
    assert all(any("None" in row for row in rows) for rows in answers[0][2:4])


MEMO_EVENT = "Columnar.far_source_memo"
# Groupings that read several properties of one far node many times over (every node or a whole
# label as the start, no selective WHERE): more properties of it than the memo holds, a far node
# both grouped by and aggregated over, both the optional hop and a plain one.
MEMO_QUERIES = [
    "MATCH (a:User) OPTIONAL MATCH (a)-[:FOLLOWS|LIKES]->(b) RETURN max(b.s) AS s, avg(b.k) AS k",
    "MATCH (a) OPTIONAL MATCH (a)-[:FOLLOWS]-(b) RETURN a.s AS g, count(a.i) AS n, "
    "count(b.f) AS f, max(b.i) AS i ORDER BY n ASC, f DESC, i DESC, g ASC LIMIT 4",
    "MATCH (a:Post) OPTIONAL MATCH (a)-[:LIKES]-(b) WHERE b.f >= 0.0 RETURN a.i AS g, "
    "max(b.i) AS i, count(b.f) AS n, count(DISTINCT b.f) AS d ORDER BY d DESC, g ASC LIMIT 5",
    "MATCH (a) OPTIONAL MATCH (a)<--(b:User) RETURN b.k AS g, min(b.s) AS s, sum(b.i) AS i, "
    "max(b.f) AS f, count(b.k) AS n",
    "MATCH (a:User)--(b) RETURN b.s AS g, b.k AS h, avg(b.f) AS f, count(*) AS n",
]


@pytest.mark.parametrize("layers", ["overlay", "layers"])
def test_far_source_memo_answers_as_node_values(tmp_path, layers, monkeypatch):
    """The group kernel reads a far node's properties from a memo of them filled when a match
    first meets the node (ZELKRA_FAR_SOURCE_MEMO=0: from the node's value each time): the
    queries above and random groupings over optional parts, on graphs with nodes of no label, of
    two labels, without any relationship, relabelled, deleted and rewritten in the memtable over
    one or two flushed tables, answer as with the memo off and as the row road, warm as cold."""
    differing = []
    for seed in range(2):
        root = tmp_path / f"g{seed}"
        client = (build_mixed(root, seed, "overlay") if layers == "overlay"
                  else build_layers(root, seed))
        rng = random.Random(5000 + seed)
        queries = MEMO_QUERIES + [random_grouped_query(rng)[0] for _ in range(30)]
        for query in queries:
            answers = []
            # memo (cold, then warm), memo off, the row road
            for memo, columnar in [(True, True), (True, True), (False, True), (True, False)]:
                if memo:
                    monkeypatch.delenv("ZELKRA_FAR_SOURCE_MEMO", raising=False)
                else:
                    monkeypatch.setenv("ZELKRA_FAR_SOURCE_MEMO", "0")
                if columnar:
                    monkeypatch.delenv("ZELKRA_COLUMNAR", raising=False)
                else:
                    monkeypatch.setenv("ZELKRA_COLUMNAR", "0")
                answers.append(answer(client, query, False, monkeypatch, True, True, 1, columnar))
            if answers[1:] != answers[:1] * 3:
                differing.append(f"{query}\n  " + "\n  ".join(str(a)[:300] for a in answers))
        del client
    monkeypatch.delenv("ZELKRA_COLUMNAR", raising=False)
    monkeypatch.delenv("ZELKRA_FAR_SOURCE_MEMO", raising=False)
    assert not differing, "\n".join(differing)


def test_far_source_memo_is_taken(tmp_path, monkeypatch):
    """Each query above reads its far node's properties through the memo, and none with its
    switch off."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    build_mixed(tmp_path, 2, "overlay")
    uri = f"file://{tmp_path}?ns=g"
    steps = [("cypher", query) for query in MEMO_QUERIES]
    # Far nodes a gather keeps as rows of values are read there, not through the memo.
    monkeypatch.setenv("ZELKRA_FAR_GATHER_COLUMNS", "0")
    answers = []
    for on in (True, False):
        if on:
            monkeypatch.delenv("ZELKRA_FAR_SOURCE_MEMO", raising=False)
        else:
            monkeypatch.setenv("ZELKRA_FAR_SOURCE_MEMO", "0")
        out = probe.cypher_profile_events(uri, steps, [MEMO_EVENT])
        for query, (_, events) in zip(MEMO_QUERIES, out):
            assert (events[MEMO_EVENT] > 0) == on, (query, on, events)
        answers.append([sorted(map(repr, result.rows())) for result, _ in out])
    assert answers[0] == answers[1]


# Optional hops whose far nodes come from a label kept whole (a scan minimum of 1), screened by
# their cells alone: the passing nodes' values are built only where a match reads them, through
# the memo of the aggregates (more properties than it holds, too), or as a node grouped by, after
# a WHERE on the far node or its relationship, or none.
# (query, whether the passing set is taken, whether the memo is)
LAZY_FAR_QUERIES = [
    ("MATCH (a:User) OPTIONAL MATCH (a)<-[:FOLLOWS|LIKES]-(c:User) WHERE c.k >= 1 "
     "RETURN c.s AS g, max(c.s) AS s, count(DISTINCT a.i) AS d, min(c.f) AS f, count(c.k) AS n",
     True, True),
    ("MATCH (a:User) OPTIONAL MATCH (a)--(c:Post) "
     "RETURN count(c.k) AS n, max(c.s) AS s, max(c.f) AS f, avg(c.i) AS i", False, True),
    ("MATCH (a:User) OPTIONAL MATCH (a)-[:LIKES]->(c:Post) WHERE c.s STARTS WITH 'r' RETURN "
     "max(c.i) AS i, min(c.s) AS s, sum(c.k) AS k, max(c.f) AS f, count(*) AS n", True, True),
    ("MATCH (a:Post) OPTIONAL MATCH (a)-[:LIKES]-(c:User) WHERE c.f IS NULL "
     "RETURN a.k AS g, collect(c.i) AS l, sum(c.k) AS s", True, True),
    ("MATCH (a:User) WHERE a.k < 2 OPTIONAL MATCH (a)<--(c:User) WHERE c.k >= 1 AND c.k < 3 "
     "RETURN c.k AS k, c.i AS i, count(*) AS n ORDER BY n DESC, k, i LIMIT 4", True, True),
    ("MATCH (a:User) OPTIONAL MATCH (a)-[r:LIKES]->(c:Post) WHERE c.s STARTS WITH 'r' AND "
     "r.w < 5 RETURN c AS g, count(*) AS n", False, False),
]


@pytest.mark.parametrize("flushed", [True, "overlay"], ids=["flushed", "overlay"])
def test_kept_far_nodes_read_when_met_answer_as_the_row_road(tmp_path, flushed, monkeypatch):
    """The queries above answer as the row road (ZELKRA_COLUMNAR=0), as with the memo off, as
    without far nodes kept whole and as with the kept nodes read in their cells
    (ZELKRA_KERNEL_FAR_CELLS), on random graphs; with them kept and read through the memo, the
    passing set or the memo is taken."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    differing = []
    for seed in range(3):
        root = tmp_path / f"g{seed}"
        client = build_mixed(root, 40 + seed, flushed)
        del client  # the store stays; the probe opens its own client
        uri = f"file://{root}?ns=g"
        steps = [("cypher", query) for query, _, _ in LAZY_FAR_QUERIES]
        answers = []
        for columnar, memo, minimum, cells in [(True, True, "1", False), (False, True, "1", True),
                                               (True, False, "1", False), (True, True, None, True),
                                               (True, True, "1", True)]:
            for name, on in [("ZELKRA_COLUMNAR", columnar), ("ZELKRA_FAR_SOURCE_MEMO", memo),
                             ("ZELKRA_KERNEL_FAR_CELLS", cells)]:
                if on:
                    monkeypatch.delenv(name, raising=False)
                else:
                    monkeypatch.setenv(name, "0")
            if minimum is None:
                monkeypatch.delenv("ZELKRA_EXPAND_TARGET_SCAN_MINIMUM", raising=False)
            else:
                monkeypatch.setenv("ZELKRA_EXPAND_TARGET_SCAN_MINIMUM", minimum)
            out = probe.cypher_profile_events(uri, steps, [PASSING_SET, MEMO_EVENT])
            if columnar and memo and minimum and not cells:
                for (query, passing, memoed), (_, events) in zip(LAZY_FAR_QUERIES, out):
                    assert (events[PASSING_SET] > 0) == passing, (query, events)
                    assert (events[MEMO_EVENT] > 0) == memoed, (query, events)
            answers.append([sorted(repr(sorted(row.items(), key=repr)) for row in result.rows())
                            for result, _ in out])
        for i, (query, _, _) in enumerate(LAZY_FAR_QUERIES):
            got = [a[i] for a in answers]
            if got[1:] != got[:1] * 4:
                differing.append(f"{query}\n  " + "\n  ".join(str(g)[:300] for g in got))
    assert not differing, "\n".join(differing)
