"""The chunked MERGE and SET through `Client.cypher`: 10,000 rows with repeated keys leave one
node per distinct key, and the stored state equals what the per-row path stores (the same
statement with RETURN, which never takes a chunked path)."""

import itertools
import random

import pytest

from zelkra import Client

_names = itertools.count()
_PER_ROW_MISSING = "Merge is not supported in write queries yet"
_MERGE = ("UNWIND $rows AS r MERGE (n:L {k: r.k}) ON CREATE SET n.c = r.v "
          "SET n.v = r.v, n.t = coalesce(n.t, 0) + 1")


def client_with_nodes(existing, flushed):
    client = Client(f"memory://batchedmerge{next(_names)}")
    client.cypher("CREATE CONSTRAINT FOR (n:L) REQUIRE n.k IS UNIQUE")
    client.cypher("UNWIND range(0, $n - 1) AS i CREATE (:L {k: 'k' + toString(i), v: -i})",
                  {"n": existing})
    if flushed:
        client.flush()
    return client


def rows(count, keys, seed):
    rng = random.Random(seed)
    return [{"k": f"k{rng.randrange(keys)}", "v": i} for i in range(count)]


def stored(client):
    return client.cypher(
        "MATCH (n:L) RETURN n.k AS k, n.v AS v, n.c AS c, n.t AS t ORDER BY k").rows()


def run_per_row(client, statement, params):
    try:
        client.cypher(statement + " RETURN count(*) AS c", params)
    except RuntimeError as e:
        if _PER_ROW_MISSING in str(e):
            pytest.skip("no per-row MERGE in this build")
        raise


@pytest.mark.parametrize("flushed", [False, True])
def test_ten_thousand_rows_leave_one_node_per_key_as_the_per_row_path_does(flushed):
    params = {"rows": rows(10_000, 3_000, seed=58)}
    distinct = {row["k"] for row in params["rows"]} | {f"k{i}" for i in range(500)}
    batched = client_with_nodes(500, flushed)
    batched.cypher(_MERGE, params)
    state = stored(batched)
    assert len(state) == len(distinct)
    assert batched.cypher("MATCH (n:L) RETURN count(n) AS c").rows() == [{"c": len(distinct)}]
    per_row = client_with_nodes(500, flushed)
    run_per_row(per_row, _MERGE, params)
    assert state == stored(per_row)


def test_chunked_set_stores_what_the_per_row_set_stores():
    statement = "UNWIND $rows AS r MATCH (n:L {k: r.k}) SET n.v = r.v, n.t = coalesce(n.t, 0) + 1"
    params = {"rows": rows(10_000, 800, seed=5858)}
    batched = client_with_nodes(500, True)
    batched.cypher(statement, params)
    per_row = client_with_nodes(500, True)
    per_row.cypher(statement + " RETURN count(*) AS c", params)
    assert stored(batched) == stored(per_row)
