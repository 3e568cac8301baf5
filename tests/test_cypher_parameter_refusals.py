"""A Cypher parameter that has no faithful Cypher value is refused before the statement runs:
an int beyond 64 bits would otherwise become a rounded float. Each case runs in a child
process; the statement writes nothing, and the rows committed before it still read back."""

import textwrap

import pytest

from child_process_runs import run_child
from zelkra import Client

CHILD = textwrap.dedent("""
    import json, sys
    import numpy
    from zelkra import Client
    case = json.loads(sys.argv[1])
    client = Client(case["uri"])
    value = eval(case["value"], {"numpy": numpy})
    out = {"error": None}
    try:
        out["rows"] = client.cypher(case["query"], {"x": value}).rows()
    except Exception as e:
        out["error"] = [type(e).__name__, str(e)]
    out["committed"] = client.cypher("MATCH (p:P) RETURN p.n AS n ORDER BY n").rows()
    print(json.dumps(out))
""")

REFUSED = "unsupported Python value for Cypher parameter: {} outside the 64-bit integer range"
WRITE = "CREATE (p:P {n: $x}) RETURN p.n AS n"

# (the parameter as Python source, the statement, the ValueError's text or the rows returned).
CASES = [
    ("2**70", WRITE, ("ValueError", REFUSED.format("int"))),
    ("-(2**63) - 1", WRITE, ("ValueError", REFUSED.format("int"))),
    ("2**63", "RETURN $x AS n", ("ValueError", REFUSED.format("int"))),
    ("[1, {'k': 10**30}]", "RETURN $x AS n", ("ValueError", REFUSED.format("int"))),
    ("numpy.uint64(2**64 - 1)", WRITE, ("ValueError", REFUSED.format("uint64"))),
    # The 64-bit bounds themselves, and floats however large, are taken.
    ("2**63 - 1", "RETURN $x AS n", [{"n": 2**63 - 1}]),
    ("-(2**63)", "RETURN $x AS n", [{"n": -(2**63)}]),
    ("1.5e300", "RETURN $x AS n", [{"n": 1.5e300}]),
    ("numpy.int64(-5)", "RETURN $x AS n", [{"n": -5}]),
]


@pytest.mark.parametrize("value, query, expected", CASES)
def test_parameter_without_a_cypher_value_is_refused(tmp_path, value, query, expected):
    uri = f"file://{tmp_path}?ns=params"
    client = Client(uri)
    client.cypher("CREATE (:P {n: 1}), (:P {n: 2})")
    del client
    out = run_child(CHILD, {"uri": uri, "value": value, "query": query})
    if isinstance(expected, tuple):
        assert out["error"] == list(expected)
    else:
        assert out["error"] is None and out["rows"] == expected
    assert out["committed"] == [{"n": 1}, {"n": 2}]
