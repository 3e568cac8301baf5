"""Client.cypher and acypher end to end, the QueryResult they return, and the Cypher parameter
conversions."""

import asyncio
import datetime as dt
import itertools
import os
import random
import subprocess
import sys
import threading
import uuid

import pyarrow as pa
import pytest

import zelkra
from zelkra import Client, QueryResult

_names = itertools.count()


def fresh_client():
    return Client(f"memory://cypher{next(_names)}")


# Long enough (about a second) that calls made meanwhile run beside it (reads) or queue behind
# it (SLOW_WRITE, which holds the writer mutex).
# Each row formats a text, so the cost stays per row however the filter is evaluated.
SLOW_ROWS = "UNWIND range(1, 6000000) AS x WITH x WHERE toString(x) ENDS WITH '7' "
SLOW_QUERY = SLOW_ROWS + "RETURN count(*) AS c"
SLOW_WRITE = SLOW_ROWS + "WITH count(*) AS c CREATE (:Slow) RETURN c"
SLOW_COUNT = 600000


def test_create_then_match_round_trip():
    client = fresh_client()
    created = client.cypher("CREATE (:P {x:1})")
    assert (created.columns, created.rows(), len(created)) == ([], [], 0)
    result = client.cypher("MATCH (n:P) RETURN n.x AS x, n")
    assert isinstance(result, QueryResult)
    assert repr(result) == 'QueryResult(rows=1, columns=["x", "n"])'
    assert result.columns == ["x", "n"]
    (row,) = result.rows()
    node = row["n"]
    assert row["x"] == 1
    assert list(node) == ["_kind", "id", "label", "labels", "properties"]
    assert (node["_kind"], node["label"], node["labels"], node["properties"]) == (
        "node", "P", ["P"], {"x": 1})
    assert uuid.UUID(node["id"]).version == 7
    assert result.first() == row
    assert result.to_arrow().column("x").to_pylist() == [1]


def test_writes_are_durable_when_cypher_returns(tmp_path):
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    client.cypher("CREATE (:P {name: 'a'})-[:K]->(:P {name: 'b'})")
    del client
    reopened = Client(uri)
    rows = reopened.cypher("MATCH (a:P)-[:K]->(b:P) RETURN a.name AS a, b.name AS b").rows()
    assert rows == [{"a": "a", "b": "b"}]


def test_reads_see_committed_data_only_and_writes_commit_the_batch():
    client = fresh_client()
    staged = str(uuid.uuid4())
    client.upsert_node("P", staged, {"x": 1})
    assert client.cypher("MATCH (n:P) RETURN n.x AS x").rows() == []
    client.cypher("CREATE (:Q)")
    assert client.cypher("MATCH (n:P) RETURN n.x AS x").rows() == [{"x": 1}]


def test_failed_write_discards_the_staged_batch():
    client = fresh_client()
    client.upsert_node("P", str(uuid.uuid4()), {"x": 1})
    with pytest.raises(RuntimeError) as info:
        client.cypher("CREATE (:R {v: 1 / 0})")
    assert str(info.value).startswith("Cypher execution error: EvalError: integer division by zero")
    assert client.commit() is None
    assert client.cypher("MATCH (n) RETURN count(n) AS c").rows() == [{"c": 0}]


@pytest.mark.parametrize(
    "query, error, message",
    [
        ("MATCH (n RETURN n", ValueError, "Cypher parse error [UnexpectedToken]: expected `)`"),
        ("MATCH (n) RETURN m", ValueError,
         "Cypher lower error: BindingNotFound: binding `m` is not in scope at [17..18)"),
        ("RETURN 1 / 0 AS x", RuntimeError,
         "Cypher execution error: EvalError: integer division by zero at [7..12)"),
        ("CREATE INDEX FOR (p:P) ON (p.a, p.a)", RuntimeError, "zelkra storage error: "),
    ],
)
def test_failures_are_the_same_from_cypher_and_acypher(query, error, message):
    client = fresh_client()
    with pytest.raises(error) as sync_info:
        client.cypher(query)
    assert str(sync_info.value).startswith(message)

    async def run():
        return await client.acypher(query)

    with pytest.raises(error) as async_info:
        asyncio.run(run())
    assert str(async_info.value) == str(sync_info.value)


def test_acypher_equals_cypher_and_commits_before_it_resolves():
    client = fresh_client()

    async def run():
        await client.acypher("CREATE (:P {name: 'a', n: 1}), (:P {name: 'b', n: 2})")
        return await client.acypher("MATCH (p:P) RETURN p.name AS name, p.n AS n ORDER BY name")

    result = asyncio.run(run())
    expected = client.cypher("MATCH (p:P) RETURN p.name AS name, p.n AS n ORDER BY name")
    assert (result.columns, result.rows()) == (expected.columns, expected.rows())
    assert result.rows() == [{"name": "a", "n": 1}, {"name": "b", "n": 2}]


def test_acypher_needs_a_running_loop():
    client = fresh_client()
    with pytest.raises(RuntimeError, match="no running event loop"):
        client.acypher("CREATE (:P)")
    assert client.cypher("MATCH (n) RETURN count(n) AS c").rows() == [{"c": 0}]


def run_in_thread(call):
    """Starts `call` on a thread; the returned function joins it and returns its outcome."""
    outcome = {}

    def body():
        try:
            outcome["value"] = call()
        except BaseException as e:  # noqa: BLE001 - handed to the test thread
            outcome["error"] = e

    thread = threading.Thread(target=body, daemon=True)
    thread.start()

    def join():
        thread.join(timeout=60)
        assert not thread.is_alive(), "the call did not finish"
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]

    return join


def test_cancelled_waiting_acypher_leaves_the_queue():
    client = fresh_client()
    slow = run_in_thread(lambda: client.cypher(SLOW_WRITE).rows())

    async def run():
        await asyncio.sleep(0.2)  # the slow write holds the writer mutex
        future = client.acypher("CREATE (:Cancelled)")
        await asyncio.sleep(0.1)  # the job waits for the mutex
        future.cancel()
        # A call queued behind the cancelled job gets the mutex once the slow write ends.
        behind = run_in_thread(lambda: client.cypher("CREATE (:Behind) RETURN 2 AS x").rows())
        await asyncio.sleep(0)
        return future, behind

    future, behind = asyncio.run(run())
    assert future.cancelled()
    assert slow() == [{"c": SLOW_COUNT}]
    assert behind() == [{"x": 2}]
    assert client.cypher("MATCH (n:Cancelled) RETURN count(n) AS c").rows() == [{"c": 0}]


def test_cancelled_running_acypher_releases_the_session():
    client = fresh_client()

    async def run():
        future = client.acypher(SLOW_WRITE)
        await asyncio.sleep(0.2)
        future.cancel()
        return future

    future = asyncio.run(run())
    assert future.cancelled()
    # A write needs the writer mutex, which the cancelled write gave back.
    assert client.cypher("CREATE (:After) RETURN 1 AS x").rows() == [{"x": 1}]


def test_sync_cypher_from_another_thread_completes_while_acypher_runs():
    client = fresh_client()

    async def run():
        future = client.acypher(SLOW_WRITE)
        await asyncio.sleep(0.1)
        other = run_in_thread(lambda: client.cypher("CREATE (:Other) RETURN 1 AS x").rows())
        result = await future
        return result, other

    result, other = asyncio.run(run())
    assert result.rows() == [{"c": SLOW_COUNT}]
    assert other() == [{"x": 1}]


def test_many_acypher_calls_complete_in_order_of_their_writes():
    client = fresh_client()

    async def run():
        return await asyncio.gather(
            *(client.acypher("CREATE (:N {i: $i})", {"i": i}) for i in range(20)))

    asyncio.run(run())
    assert client.cypher("MATCH (n:N) RETURN count(n) AS c").rows() == [{"c": 20}]


# ---- arguments and parameters ----


def test_params_omitted_none_empty_and_keywords_alike():
    client = fresh_client()
    results = [
        client.cypher("RETURN 1 AS x"),
        client.cypher("RETURN 1 AS x", None),
        client.cypher("RETURN 1 AS x", {}),
        client.cypher(query="RETURN 1 AS x", params=None),
    ]
    assert {repr(r.rows()) for r in results} == {"[{'x': 1}]"}


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError, "Client.cypher() missing 1 required positional argument: 'query'"),
        ((7,), {}, TypeError, "argument 'query': 'int' object cannot be converted to 'PyString'"),
        (("RETURN 1", [1]), {}, TypeError,
         "argument 'params': 'list' object cannot be converted to 'PyDict'"),
        (("RETURN 1",), {"parameters": {}}, TypeError,
         "Client.cypher() got an unexpected keyword argument 'parameters'"),
        (("RETURN 1", {"a": (1, 2)}), {}, ValueError,
         "unsupported Python value for Cypher parameter: tuple"),
        (("RETURN 1", {"a": [1, [2, {3}]]}), {}, ValueError,
         "unsupported Python value for Cypher parameter: set"),
        (("RETURN 1", {1: 2}), {}, TypeError, "'int' object cannot be converted to 'PyString'"),
        (("RETURN 1", {"a": {"k": bytearray(b"x")}}), {}, ValueError,
         "unsupported Python value for Cypher parameter: bytearray"),
    ],
)
def test_argument_errors(args, kwargs, error, message):
    client = fresh_client()
    with pytest.raises(error) as info:
        client.cypher(*args, **kwargs)
    assert str(info.value) == message


def test_method_signatures():
    assert Client.cypher.__text_signature__ == "($self, query, params=None)"
    assert Client.acypher.__text_signature__ == "($self, query, params=None)"
    assert QueryResult.to_arrow.__text_signature__ == "($self)"
    assert QueryResult.__module__ == "zelkra"
    assert zelkra.QueryResult is QueryResult
    with pytest.raises(TypeError, match="^No constructor defined for QueryResult$"):
        QueryResult()


UTC = dt.timezone.utc


@pytest.mark.parametrize(
    "value, back",
    [
        (None, None),
        (True, True),
        (7, 7),
        (7.5, 7.5),
        ("x", "x"),
        (b"\x00\xff", b"\x00\xff"),
        ([1, [2, "x"], {"k": None}], [1, [2, "x"], {"k": None}]),
        ({"b": 1, "a": [0.5]}, {"a": [0.5], "b": 1}),
        (dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC), dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC)),
        (dt.datetime(2024, 1, 2, 3, 4, 5, 6), dt.date(2024, 1, 2)),
        (dt.datetime(2024, 1, 2, 23, 0, tzinfo=dt.timezone(dt.timedelta(hours=2))), dt.date(2024, 1, 2)),
        (dt.date(1969, 12, 31), dt.date(1969, 12, 31)),
    ],
)
def test_parameters_round_trip(value, back):
    result = fresh_client().cypher("RETURN $p AS p", {"p": value}).first()["p"]
    assert result == back and type(result) is type(back)


@pytest.mark.parametrize(
    "value, text",
    [
        (dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC), "2024-01-02T03:04:05.000006Z"),
        (dt.datetime(2024, 1, 2, 3, 4, 5, 6), "2024-01-02"),
        (dt.date(1970, 1, 1), "1970-01-01"),
    ],
)
def test_date_parameters_are_values_of_their_kind(value, text):
    row = fresh_client().cypher("RETURN toString($p) AS t", {"p": value}).first()
    assert row == {"t": text}


def test_deeply_nested_parameter_is_a_recursion_error():
    nested = []
    for _ in range(100_000):
        nested = [nested]
    with pytest.raises(RecursionError):
        fresh_client().cypher("RETURN 1 AS x", {"p": nested})


# ---- QueryResult ----


def test_empty_result():
    result = fresh_client().cypher("MATCH (n:Nothing) CREATE (n)-[:K]->(:M)")
    assert (result.columns, result.rows(), result.first(), len(result)) == ([], [], None, 0)
    assert repr(result) == "QueryResult(rows=0, columns=[])"
    table = result.to_arrow()
    assert (table.num_columns, table.num_rows) == (0, 0)


def test_column_without_rows():
    result = fresh_client().cypher("MATCH (n:Nothing) RETURN n")
    assert (result.columns, result.rows()) == (["n"], [])
    table = result.to_arrow()
    assert table.column_names == ["n"] and table.num_rows == 0
    assert table.schema.field("n").type == pa.array([]).type


def test_repr_escapes_column_names():
    result = fresh_client().cypher('RETURN 1 AS `a"b\\c`, 2 AS `x\ny`')
    assert repr(result) == 'QueryResult(rows=1, columns=["a\\"b\\\\c", "x\\ny"])'


def test_mixed_column_raises_pyarrows_own_error():
    result = fresh_client().cypher("UNWIND [1, 'x'] AS v RETURN v")
    with pytest.raises(pa.ArrowException):
        result.to_arrow()
    assert result.rows() == [{"v": 1}, {"v": "x"}]


def plain_table(result):
    """The table as pyarrow infers it from the Python rows."""
    rows = result.rows()
    arrays = [pa.array([row[c] for row in rows]) for c in result.columns]
    return pa.Table.from_arrays(arrays, list(result.columns))


def random_column(rng):
    kind = rng.choice(["int", "float", "bool", "str", "none", "mixed", "list", "date"])
    size = 40
    values = {
        "int": lambda: rng.randint(-2**63, 2**63 - 1),
        "float": lambda: rng.choice([rng.uniform(-1e9, 1e9), float("inf"), -0.0]),
        "bool": lambda: rng.random() < 0.5,
        "str": lambda: "".join(rng.choice("ab\u00e9\u4e2d") for _ in range(rng.randint(0, 5))),
        "none": lambda: None,
        "mixed": lambda: rng.choice([1, 2.5]),
        "list": lambda: [rng.randint(0, 9) for _ in range(rng.randint(0, 3))],
        "date": lambda: dt.date(2000, 1, 1) + dt.timedelta(days=rng.randint(0, 9999)),
    }[kind]
    null_share = rng.choice([0.0, 0.3, 1.0])
    return [None if rng.random() < null_share else values() for _ in range(size)]


def test_to_arrow_equals_pyarrows_inference_on_random_columns():
    rng = random.Random(55)
    client = fresh_client()
    for _ in range(40):
        width = rng.randint(1, 4)
        columns = [random_column(rng) for _ in range(width)]
        rows = [{f"c{i}": col[r] for i, col in enumerate(columns)} for r in range(len(columns[0]))]
        items = ", ".join(f"r.c{i} AS c{i}" for i in range(width))
        result = client.cypher(f"UNWIND $rows AS r RETURN {items}", {"rows": rows})
        expected = plain_table(result)
        assert result.to_arrow().equals(expected), columns


def test_nodes_become_struct_columns():
    client = fresh_client()
    client.cypher("CREATE (:P {x: 1})")
    table = client.cypher("MATCH (n:P) RETURN n").to_arrow()
    assert pa.types.is_struct(table.schema.field("n").type)
    assert table.column("n").to_pylist()[0]["_kind"] == "node"


def test_to_pandas_and_polars():
    pd = pytest.importorskip("pandas")
    result = fresh_client().cypher("UNWIND [1, 2] AS x RETURN x, toString(x) AS s")
    frame = result.to_pandas()
    assert isinstance(frame, pd.DataFrame)
    assert frame.to_dict("list") == {"x": [1, 2], "s": ["1", "2"]}
    pl = pytest.importorskip("polars")
    polars_frame = result.to_polars()
    assert isinstance(polars_frame, pl.DataFrame)
    assert polars_frame.to_dict(as_series=False) == {"x": [1, 2], "s": ["1", "2"]}


def test_result_outlives_its_client():
    client = fresh_client()
    result = client.cypher("UNWIND [1, 2] AS x RETURN x")
    del client
    assert result.rows() == [{"x": 1}, {"x": 2}]


def test_rows_lacking_a_column_give_none():
    probe = pytest.importorskip("zelkra._conversion_probe")
    result = probe.query_result_of(["n", "m"], [{"n": 1, "m": "a"}, {"n": 2}, {"x": 5}])
    assert repr(result) == 'QueryResult(rows=3, columns=["n", "m"])'
    assert result.rows() == [{"n": 1, "m": "a"}, {"n": 2, "m": None}, {"n": None, "m": None}]
    assert result.first() == {"n": 1, "m": "a"}
    assert result.to_arrow().to_pydict() == {"n": [1, 2, None], "m": ["a", None, None]}
    empty = probe.query_result_of([], [])
    assert (empty.columns, empty.rows(), empty.first(), len(empty)) == ([], [], None, 0)



def test_interpreter_exits_cleanly_right_after_acypher():
    # The bridge thread that delivered the result may still be inside Python (handing the lock
    # back and forth) while the interpreter begins to exit; the exit must wait for it rather
    # than unwind the thread out of the module (which aborts the process).
    script = ("import asyncio, zelkra\n"
              "c = zelkra.Client('memory://exit')\n"
              "async def main():\n"
              "    await c.acypher('RETURN 1 AS x')\n"
              "asyncio.run(main())\n")
    flags = ["-S"] if sys.flags.no_site else []
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for _ in range(12):
        done = subprocess.run([sys.executable, *flags, "-c", script], env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
