"""Far nodes a columnar hop gathers by column are kept as rows of values in the gathered
properties' order (ZELKRA_FAR_GATHER_COLUMNS, event "Columnar.far_gather_columns"): the hop's
target masks, grouping keys, aggregate arguments and DISTINCT items read a property by its place,
and a node value is built only where a match needs the node itself (returned, collected, its
labels, keys or properties read, compared whole). The answers, rows, order and errors, are those
of the far nodes built as node values when read (the switch at `0`) and of the row road
(ZELKRA_COLUMNAR=0).

The graphs are those of test_cypher_far_gather_row_groups (about 700 nodes of User, Post,
User:Post or no label whose properties mix ints, floats and texts in one property, some missing,
some stored null; FOLLOWS and LIKES relationships), in each of its states: one flushed table, two
tables of disjoint ranges with deletes, overlapping tables with rewrites and relabels, flushed
under memtable rewrites, relabels and deletes (some relationships left dangling), and such writes
staged without a commit."""

import pytest

from road_answers import answer_under
from test_cypher_far_gather_row_groups import STATES, build

ROADS = {
    "columnar": {},
    "columnar, far node values": {"ZELKRA_FAR_GATHER_COLUMNS": "0"},
    "row": {"ZELKRA_COLUMNAR": "0"},
}
ENV_NAMES = ("ZELKRA_FAR_GATHER_COLUMNS", "ZELKRA_COLUMNAR")

# (name, query, ordered)
QUERIES = [
    ("filtered, aggregated", "MATCH (a:Post)<-[:LIKES]-(b) WHERE a.i >= 100 AND b.k > 2 "
     "RETURN max(b.i) AS m, count(a.s) AS c, min(b.r) AS r, sum(b.f) AS f", False),
    ("distinct far property, unlabelled", "MATCH (a)-[:FOLLOWS]->(b) WHERE a.i < 400 AND "
     "b.s < 'y' RETURN DISTINCT b.k AS k", False),
    ("grouped by far properties of mixed kinds", "MATCH (a:User)-[:LIKES]-(b:Post) "
     "RETURN b.r AS r, b.s AS s, count(*) AS c, avg(b.i) AS i", False),
    ("far nulls and missing", "MATCH (a:User)-[:FOLLOWS]->(b) WHERE b.f IS NULL OR b.r = 3 "
     "RETURN b.i AS i, b.f AS f, b.r AS r, b.nope AS n", False),
    ("far of two labels", "MATCH (a)-[]->(b:User:Post) WHERE b.k <> 1 "
     "RETURN count(DISTINCT b.s) AS s, collect(b.k) AS k", False),
    ("the far node itself", "MATCH (a:Post)-[:LIKES|FOLLOWS]-(b) WHERE b.k < 3 "
     "RETURN b AS b, a.i AS a", False),
    ("labels, keys and properties of far nodes", "MATCH (a:User)-[:FOLLOWS]->(b) WHERE b.k = 4 "
     "RETURN labels(b) AS l, keys(b) AS k, properties(b) AS p, count(*) AS c", False),
    ("grouped by the far node", "MATCH (a:User)<-[:LIKES]-(b) RETURN b AS b, count(*) AS c", False),
    ("distinct far nodes and properties", "MATCH (a)-[:LIKES]->(b:Post) WHERE a.k > 3 "
     "RETURN DISTINCT b AS b, b.s AS s", False),
    ("top by far property", "MATCH (a:User)-[:FOLLOWS|LIKES]->(b) WHERE b.s <> 'x' "
     "RETURN a.i AS a, b.i AS b, b.f AS f ORDER BY b.f DESC, a, b LIMIT 9", True),
    ("two hops, both far sides read", "MATCH (a:Post)<-[:LIKES]-(x)-[:FOLLOWS]->(b) "
     "WHERE x.k > 2 AND b.s STARTS WITH 'l' RETURN x.k AS k, b.s AS s, count(*) AS c", False),
    ("far expression", "MATCH (a:User)-[:FOLLOWS]-(b) WHERE b.i % 5 = 1 "
     "RETURN b.i + b.k AS x, count(*) AS c", False),
    ("optional far", "MATCH (a:Post) WHERE a.i < 300 OPTIONAL MATCH (a)-[:FOLLOWS]->(b:User) "
     "WHERE b.k > 1 RETURN a.i AS a, b.s AS s, b.i AS b", False),
    ("far property error", "MATCH (a:User)-[:LIKES]->(b) RETURN sum(b.s) AS s", False),
]


@pytest.fixture(scope="module")
def clients(tmp_path_factory):
    built = {}

    def get(state):
        if state not in built:
            root = tmp_path_factory.mktemp("farcolumns")
            built[state] = build(root, 11, state)
        return built[state]

    return get


@pytest.mark.parametrize("state", STATES)
def test_gathered_far_columns_answer_as_node_values(clients, state, monkeypatch):
    client = clients(state)
    differing = []
    for name, query, ordered in QUERIES:
        # each road twice: the second run meets what the first kept
        answers = {road: [answer_under(client, query, ordered, monkeypatch, ENV_NAMES, env)
                          for _ in range(2)]
                   for road, env in ROADS.items()}
        expected = answers["row"][0]
        assert expected, (name, expected)
        for road, got in answers.items():
            for run, rows in enumerate(got):
                if rows != expected:
                    differing.append((name, road, run, str(rows)[:300], str(expected)[:300]))
    assert not differing, differing[:2]


def test_far_gathers_keep_columns(tmp_path, monkeypatch):
    """The comparison above compares the kept rows of values with node values: a far gather keeps
    them, and with the switch off never."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = build(tmp_path, 11, "two tables")
    del client  # the probe opens the store itself
    uri = f"file://{tmp_path}?ns=g"
    event = "Columnar.far_gather_columns"

    def kept(query):
        [(_, found)] = probe.cypher_profile_events(uri, [("cypher", query)], [event])
        return found[event]

    for name in ENV_NAMES:
        monkeypatch.delenv(name, raising=False)
    assert kept(QUERIES[0][1]) == 1
    assert kept(QUERIES[1][1]) == 1
    monkeypatch.setenv("ZELKRA_FAR_GATHER_COLUMNS", "0")
    assert kept(QUERIES[0][1]) == 0
