"""A node that a WITH carries on, that the statement never returns and reads only by identity
(no property, no labels(), no label test, not whole), is bound by the hop that reaches it as a
stub: its existence is tested, its node is not read (ZELKRA_CARRIED_IDENTITY=0 reads it with its
labels, as any other carried node). Random queries of two and three parts, and WITH shapes of the
query grammar, answer the same with the switch on and off, on the columnar pipeline and on the
row road (ZELKRA_COLUMNAR=0), over graphs flushed in several tables with rewrites, relabels,
deletes and dangling relationships in the memtable over them. The carried node is read in every
way that must keep it whole or labelled, beside the ways that need its identity alone."""

import random

import pytest

import cypher_shape_grammar as grammar
from road_answers import rows_or_error
from test_cypher_columnar_differential import STATES, build, node_text
from test_cypher_with_fed_differential import build as build_grammar_graph
from zelkra import Client

SWITCH = "ZELKRA_CARRIED_IDENTITY"
LABELS = [None, "User", "Post"]
TYPES = ["", ":FOLLOWS", ":LIKES", ":FOLLOWS|LIKES"]
# (switch, columnar): the roads compared with the default one
ROADS = (("0", "1"), ("1", "0"), ("0", "0"))


def arrow(rng, rel=""):
    return rng.choice(["-[{}]->", "<-[{}]-", "-[{}]-"]).format(rel + rng.choice(TYPES))


# The WITH after the first part, and the node names it passes on.
WITHS = [
    ("WITH DISTINCT b, a", ["a", "b"]), ("WITH b, a", ["a", "b"]),
    ("WITH DISTINCT a, b", ["a", "b"]), ("WITH a, b, count(*) AS cnt", ["a", "b"]),
    ("WITH b, a, count(*) AS cnt WHERE cnt >= 1", ["a", "b"]),
    ("WITH DISTINCT b, a WHERE a.k <> 3", ["a", "b"]),
    ("WITH DISTINCT b, a SKIP 1 LIMIT 40", ["a", "b"]),
]

# What the later parts read of the carried `b`: by identity alone, or in a way that needs more.
B_READS = [
    "count(DISTINCT b) AS nb", "count(b) AS nb", "count(id(b)) AS nb", "min(id(b)) AS nb",
    "collect(labels(b)) AS nb", "count(b.k) AS nb", "collect(DISTINCT b.i) AS nb",
    "count(*) AS nb",
]


def random_query(rng):
    rel = rng.choice(["", "r1"])
    where = rng.sample(["a.k > 1", "r1.k <> 2" if rel else "a.i > 0", "a.v IS NOT NULL"],
                       rng.randrange(3))
    first = (f"MATCH {node_text('a', rng.choice(LABELS))}{arrow(rng, rel)}"
             f"{node_text('b', rng.choice(LABELS))}"
             + (f" WHERE {' AND '.join(where)}" if where else ""))
    carried, _ = rng.choice(WITHS)
    optional = "OPTIONAL " if rng.random() < 0.2 else ""
    source = rng.choice(["a", "a", "b"])
    pattern = f"({source}){arrow(rng)}{node_text('c', rng.choice(LABELS))}"
    if rng.random() < 0.25:
        # the match closes back on the carried b, tested for a label or not
        pattern += arrow(rng) + rng.choice(["(b)", "(b:User)", "(b:Post)"])
    filters = rng.sample(["c.k > 0", "c.s STARTS WITH 'x'", "b:User", "NOT b:Post",
                          "c.i <> a.i", "id(b) <> id(c)"], rng.randrange(3))
    second = f"{optional}MATCH {pattern}" + (f" WHERE {' AND '.join(filters)}" if filters else "")
    if not optional and rng.random() < 0.3:
        # a third part from the second's nodes, the carried b still passed on
        third = rng.choice(["WITH DISTINCT c, b, a", "WITH c, b, a", "WITH DISTINCT b, c, a"])
        second += f" {third} MATCH (c){arrow(rng)}(d)"
    b_read = rng.choice(B_READS)
    ends = [
        f"RETURN {b_read}",
        f"RETURN a.k AS k, {b_read} ORDER BY k",
        "RETURN count(DISTINCT a.s) AS n",
        "RETURN DISTINCT a.k AS k, c.k AS m ORDER BY k, m LIMIT 3",
        "RETURN DISTINCT b AS n",
        "RETURN DISTINCT labels(b) AS l, a.i AS i",
        "RETURN count(*) AS n",
        "RETURN DISTINCT id(b) AS i ORDER BY i LIMIT 4",
    ]
    return f"{first} {carried} {second} {rng.choice(ends)}"


def grammar_shapes(count):
    """Shapes of the query grammar with a WITH between their parts."""
    rng = random.Random(77)
    found = []
    while len(found) < count:
        shape = grammar.random_shape(rng, {"User": 70, "Post": 40, "degree": 4.0})
        if any(isinstance(c, str) for c in shape.clauses):
            found.append(shape)
    return found


QUERIES = [random_query(random.Random(seed)) for seed in range(80)]


def answer(client, query, monkeypatch, switch="1", columnar="1"):
    monkeypatch.setenv(SWITCH, switch)
    monkeypatch.setenv("ZELKRA_COLUMNAR", columnar)
    # a plan is cached by its text
    rows = rows_or_error(client, query + " " * (switch == "0") + "  " * (columnar == "0"))
    ordered = "ORDER BY" in query and "LIMIT" in query
    return rows if ordered or isinstance(rows, str) else sorted(rows)


@pytest.fixture(scope="module")
def clients(tmp_path_factory):
    built = {}

    def get(state):
        if state not in built:
            built[state] = build(tmp_path_factory.mktemp(f"identity{state}"), 31, state)
        return built[state]

    return get


@pytest.mark.parametrize("state", STATES)
def test_carried_identity_answers_as_the_node_reads(clients, state, monkeypatch):
    client = clients(state)
    differing, rows = [], 0
    for query in QUERIES:
        got = answer(client, query, monkeypatch)
        rows += not isinstance(got, str) and len(got) > 0
        for switch, columnar in ROADS:
            want = answer(client, query, monkeypatch, switch, columnar)
            if got != want:
                differing.append(f"{query} [{switch}{columnar}]: {str(got)[:300]}\n"
                                 f"  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)
    assert rows > len(QUERIES) // 2


def test_grammar_with_shapes_answer_as_the_node_reads(tmp_path, monkeypatch):
    client = Client(f"file://{tmp_path}?ns=g")
    build_grammar_graph(client, 12)
    differing = []
    for shape in grammar_shapes(40):
        query = shape.render("zelkra")
        monkeypatch.setenv(SWITCH, "1")
        monkeypatch.setenv("ZELKRA_COLUMNAR", "1")
        got = grammar.normal_rows([list(r.values()) for r in client.cypher(query).rows()],
                                  shape.ordered)
        for switch, columnar in ROADS:
            monkeypatch.setenv(SWITCH, switch)
            monkeypatch.setenv("ZELKRA_COLUMNAR", columnar)
            text = query + " " * (switch == "0") + "  " * (columnar == "0")
            want = grammar.normal_rows([list(r.values()) for r in client.cypher(text).rows()],
                                       shape.ordered)
            if got != want:
                differing.append(f"{query} [{switch}{columnar}]: {str(got)[:300]}\n"
                                 f"  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)


STUB, GATHER = "Expand.carried_identity", "Columnar.far_gather"

# (query, whether the carried b is bound by identity alone)
BINDINGS = [
    ("MATCH (a:User)-->(b) WITH DISTINCT b, a MATCH (a)-->(c) RETURN count(DISTINCT a.k) AS n",
     True),
    ("MATCH (a:User)-[:FOLLOWS]->(b) WITH b, count(*) AS cnt MATCH (b)-->(c) "
     "RETURN count(*) AS n", True),
    ("MATCH (a:User)-->(b) WITH DISTINCT b, a MATCH (a)-->(c)-->(b) RETURN count(*) AS n", True),
    # b read by a property, by its labels, tested for a label, or returned
    ("MATCH (a:User)-->(b) WITH DISTINCT b, a MATCH (a)-->(c) RETURN count(DISTINCT b.k) AS n",
     False),
    ("MATCH (a:User)-->(b) WITH DISTINCT b, a MATCH (a)-->(c) RETURN collect(labels(b)) AS n",
     False),
    ("MATCH (a:User)-->(b) WITH DISTINCT b, a MATCH (a)-->(c)-->(b:User) RETURN count(*) AS n",
     False),
    ("MATCH (a:User)-->(b) WITH DISTINCT b, a MATCH (a)-->(c) RETURN DISTINCT b AS n", False),
]


def test_carried_identity_binds_stubs(tmp_path, monkeypatch):
    """Where the carried node is read by identity alone its hop binds a stub and gathers no node
    (on the pipeline); anywhere else, or with the switch off, it reads the node."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    build(tmp_path, 5, "mixed")
    uri = f"file://{tmp_path}?ns=g"
    for query, identity in BINDINGS:
        for switch in ("1", "0"):
            monkeypatch.setenv(SWITCH, switch)
            [(result, found)] = probe.cypher_profile_events(uri, [("cypher", query)],
                                                            [STUB, GATHER])
            assert len(result.rows()) > 0, query
            stubbed = identity and switch == "1"
            assert (found[STUB] >= 1) == stubbed, (query, switch)
            if query == BINDINGS[0][0]:
                # the pipeline's first hop gathers b unless b is a stub (c is one either way)
                assert (found[GATHER] == 0) == stubbed, (query, switch)
