"""A procedure call with a bad option is the caller's mistake: ValueError naming the option and
what it accepts, whether the option is of the wrong kind, outside the range where the algorithm
means something, or a key the procedure does not know. Each call runs in a child process (a
damping or a tolerance that slipped through could run for ever or crash), and every row
committed before it still reads back afterwards, there and in a later process."""

import textwrap
import uuid

import pytest

from child_process_runs import run_child
from zelkra import Client

DIM = 4
NAMES = [f"doc{i}" for i in range(6)]


def node_id(i):
    return str(uuid.UUID(int=i + 1))


CHILD = textwrap.dedent("""
    import json, sys
    from zelkra import Client
    case = json.loads(sys.argv[1])
    client = Client(case["uri"])
    out = {"error": None}
    try:
        out["rows"] = len(client.cypher(case["query"], case["params"]).rows())
    except Exception as e:
        out["error"] = [type(e).__name__, str(e)]
    rows = client.cypher("MATCH (d:Doc) RETURN d.name AS name, d.e AS e").rows()
    out["committed"] = sorted([r["name"], r["e"]] for r in rows)
    print(json.dumps(out))
""")

PREFIX = "Cypher procedure error: "
PROJECTION = "labels, edge_types, direction"
SOURCE = node_id(0)

# (query, the ValueError's text after its prefix; None: the call runs and returns rows).
CASES = [
    ("CALL algo.pagerank({damping: 0.5, max_iterations: 20, tolerance: 0})", None),
    ("CALL search.hybrid({label: 'Doc', query_text: 'word', text_property: 'body', rrf_k: 1})",
     None),
    # Numbers outside the range where the algorithm means something.
    ("CALL algo.pagerank({damping: 1.5})", "algo.pagerank `damping` must be in [0, 1), got 1.5"),
    ("CALL algo.pagerank({damping: -0.1})",
     "algo.pagerank `damping` must be in [0, 1), got -0.1"),
    ("CALL algo.pagerank({damping: 0.0 / 0.0})",
     "algo.pagerank `damping` must be in [0, 1), got NaN"),
    ("CALL algo.pagerank({damping: 1.0 / 0.0})",
     "algo.pagerank `damping` must be in [0, 1), got inf"),
    ("CALL algo.pagerank({tolerance: -1e-9})",
     "algo.pagerank `tolerance` must be finite and >= 0, got -1e-09"),
    ("CALL algo.louvain({tolerance: 0.0 / 0.0})",
     "algo.louvain `tolerance` must be finite and >= 0, got NaN"),
    ("CALL algo.fastRP({normalization_strength: -1.0 / 0.0})",
     "algo.fastRP `normalization_strength` must be finite, got -inf"),
    ("CALL algo.label_propagation({max_iterations: 1000001})",
     "algo.label_propagation `max_iterations` must be at most 1000000"),
    ("CALL search.hybrid({label: 'Doc', query_text: 'word', text_property: 'body', "
     "rrf_k: 1.0 / 0.0})", "search.hybrid `rrf_k` must be finite and > 0, got inf"),
    ("CALL search.hybrid({label: 'Doc', query_text: 'word', text_property: 'body', "
     "alpha: $a})", "search.hybrid `alpha` must be in [0, 1], got NaN"),
    # A key the procedure does not know, whichever procedure it is.
    ("CALL algo.pagerank({dampnig: 0.5})",
     "algo.pagerank does not recognise the option `dampnig`; allowed options: damping, "
     f"max_iterations, tolerance, {PROJECTION}"),
    ("CALL algo.louvain({max_level: 2})",
     "algo.louvain does not recognise the option `max_level`; allowed options: max_levels, "
     f"max_iterations, tolerance, {PROJECTION}"),
    ("CALL algo.label_propagation({iterations: 2})",
     "algo.label_propagation does not recognise the option `iterations`; allowed options: "
     f"max_iterations, {PROJECTION}"),
    ("CALL algo.fastRP({dimensions: 8})",
     "algo.fastRP does not recognise the option `dimensions`; allowed options: dimension, "
     f"normalization_strength, seed, iterations, iteration_weights, {PROJECTION}"),
    (f"CALL algo.shortest_path({{source: '{SOURCE}', weigthed: true}})",
     "algo.shortest_path does not recognise the option `weigthed`; allowed options: source, "
     f"weighted, {PROJECTION}"),
    ("CALL algo.betweenness({label: ['Doc']})",
     f"algo.betweenness does not recognise the option `label`; allowed options: {PROJECTION}"),
    ("CALL algo.wcc({edge_type: ['R']})",
     f"algo.wcc does not recognise the option `edge_type`; allowed options: {PROJECTION}"),
    ("CALL search.bm25({label: 'Doc', query: 'word', text_property: 'body', top_k: 2})",
     "search.bm25 does not recognise the option `top_k`; allowed options: label, query, "
     "text_property, text_properties, k, filter"),
    ("CALL search.vector({label: 'Doc', property: 'e', query: [1, 0, 0, 0], top: 2})",
     "search.vector does not recognise the option `top`; allowed options: label, property, "
     "query, k, ef, metric, filter"),
    ("CALL db.index.vector.queryNodes('e_cos', 2, [1, 0, 0, 0], {ef: 8, k: 2})",
     "db.index.vector.queryNodes does not recognise the option `k`; allowed options: ef, "
     "filter"),
    # Kinds, names and columns are the caller's mistakes too.
    ("CALL algo.pagerank({max_iterations: 2.5})",
     "algo.pagerank `max_iterations` must be a non-negative integer"),
    ("CALL algo.pagerank_v2()",
     "unknown procedure `algo.pagerank_v2` (supported: algo.wcc, algo.scc, algo.pagerank, "
     "algo.degree, algo.triangle_count, algo.label_propagation, algo.louvain, "
     "algo.betweenness, algo.shortest_path, algo.fastRP)"),
    ("CALL algo.pagerank() YIELD rank",
     "procedure `algo.pagerank` has no output column `rank` (available: node_id, score)"),
]


@pytest.fixture(scope="module")
def namespace(tmp_path_factory):
    root = tmp_path_factory.mktemp("options")
    uri = f"file://{root}?ns=opts"
    client = Client(uri)
    client.cypher(f"CREATE VECTOR INDEX e_cos ON :Doc(e) METRIC cosine DIMENSION {DIM}")
    for i, name in enumerate(NAMES):
        client.upsert_node("Doc", node_id(i), {"name": name, "body": "word " * (i + 1),
                                               "e": [float(i + 1), 1.0, 0.0, 0.5]})
    client.merge_edges("R", [{"src": node_id(i), "dst": node_id((i + 1) % len(NAMES)),
                              "weight": 1.0} for i in range(len(NAMES))])
    client.commit()
    client.flush()
    committed = sorted([r["name"], r["e"]] for r in client.cypher(
        "MATCH (d:Doc) RETURN d.name AS name, d.e AS e").rows())
    assert len(committed) == len(NAMES)
    del client
    return uri, committed


@pytest.mark.parametrize("query, message", CASES)
def test_bad_option_is_refused_by_name_and_loses_nothing(namespace, query, message):
    uri, committed = namespace
    out = run_child(CHILD, {"uri": uri, "query": query, "params": {"a": float("nan")}})
    if message is None:
        assert out["error"] is None and out["rows"] > 0
    else:
        assert out["error"] == ["ValueError", PREFIX + message]
    assert out["committed"] == committed


def test_rows_read_back_after_the_refused_calls(namespace):
    uri, committed = namespace
    rows = Client(uri).cypher("MATCH (d:Doc) RETURN d.name AS name, d.e AS e").rows()
    assert sorted([r["name"], r["e"]] for r in rows) == committed
