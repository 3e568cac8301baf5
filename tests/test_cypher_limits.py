"""The limits every Client.cypher/acypher call runs under: the row cap and the timeout of the
settings (read at each call), cancellation of acypher, Ctrl-C of a running cypher, and the
semi joins (EXISTS, pattern predicates) that stop at their first match."""

import asyncio
import itertools
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from zelkra import Client

_names = itertools.count()


def fresh_client():
    return Client(f"memory://limits{next(_names)}")


def column(result, name):
    return [row[name] for row in result.rows()]


def count(client, label):
    return client.cypher(f"MATCH (n:{label}) RETURN count(n) AS c").rows()[0]["c"]


# Loops that run for hours unless stopped: each step walks a list made once, so only the
# expression's own polling (not range()) can stop them.
ENDLESS_EXPRESSIONS = {
    "reduce": "reduce(a = 0, x IN r | a + reduce(b = 0, y IN r | b + y))",
    "comprehension": "size([x IN r | size([y IN r WHERE y = x | y])])",
    "quantifier": "any(x IN r WHERE any(y IN r WHERE y < 0))",
    "text": "size(reduce(s = '', x IN r | s + toString(x)))",
}


def endless_query(kind):
    return f"WITH range(1, 1000000) AS r RETURN {ENDLESS_EXPRESSIONS[kind]} AS v"


ROW_CAP_CASES = [
    # (setup params, query, error text or expected rows)
    ("UNWIND range(1, 5000) AS x RETURN count(x) AS c", {},
     "Cypher execution error: EvalError: range() of 5000 items exceeds the configured row cap "
     "of 1000; use a smaller range or batch the work at [7..21)"),
    ("UNWIND $xs AS x RETURN count(x) AS c", {"xs": list(range(5000))},
     "Cypher execution error: query exceeded the configured row cap of 1000"),
    # Exactly as many rows as the cap pass.
    ("UNWIND $xs AS x RETURN count(x) AS c", {"xs": list(range(1000))}, [{"c": 1000}]),
    ("MATCH (a:A), (b:B) RETURN count(*) AS c", {},
     "Cypher execution error: query exceeded the configured row cap of 1000"),
    ("MATCH (a:A) WHERE a.i < 25 MATCH (b:B) RETURN count(*) AS c", {},
     [{"c": 1000}]),
    ("RETURN [x IN range(1, 999) | x][-1] AS last", {}, [{"last": 999}]),
]


@pytest.mark.parametrize("query, params, expected", ROW_CAP_CASES)
def test_row_cap_setting_holds_every_operator(monkeypatch, query, params, expected):
    client = fresh_client()
    client.cypher("UNWIND range(0, 39) AS i CREATE (:A {i: i}), (:B {i: i})")
    monkeypatch.setenv("ZELKRA_QUERY_ROW_CAP", "1000")
    if isinstance(expected, str):
        with pytest.raises(RuntimeError) as info:
            client.cypher(query, params)
        assert str(info.value) == expected
    else:
        assert client.cypher(query, params).rows() == expected


def test_row_cap_fails_a_write_before_it_commits(monkeypatch):
    client = fresh_client()
    monkeypatch.setenv("ZELKRA_QUERY_ROW_CAP", "1000")
    with pytest.raises(RuntimeError, match="row cap of 1000"):
        client.cypher("UNWIND $xs AS x CREATE (:N {x: x})", {"xs": list(range(5000))})
    monkeypatch.delenv("ZELKRA_QUERY_ROW_CAP")
    assert count(client, "N") == 0
    client.cypher("UNWIND $xs AS x CREATE (:N {x: x})", {"xs": list(range(5000))})
    assert count(client, "N") == 5000


def test_default_row_cap_refuses_a_huge_range():
    client = fresh_client()
    with pytest.raises(RuntimeError) as info:
        client.cypher("UNWIND range(1, 20000000) AS x RETURN count(x)")
    assert str(info.value) == (
        "Cypher execution error: EvalError: range() of 20000000 items exceeds the configured row "
        "cap of 10000000; use a smaller range or batch the work at [7..25)")


@pytest.mark.parametrize("name, value", [
    ("ZELKRA_QUERY_ROW_CAP", "many"),
    ("ZELKRA_QUERY_ROW_CAP", "0"),
    ("ZELKRA_QUERY_TIMEOUT_MS", "-5"),
])
def test_malformed_limit_setting_fails_the_call_and_loses_nothing(monkeypatch, name, value):
    client = fresh_client()
    client.cypher("CREATE (:Kept)")
    monkeypatch.setenv(name, value)
    for query in ("MATCH (n) RETURN count(n) AS c", "CREATE (:Lost)"):
        with pytest.raises(RuntimeError) as info:
            client.cypher(query)
        assert str(info.value).startswith("Cypher execution error: storage: ")
        assert name in str(info.value)
    monkeypatch.delenv(name)
    assert (count(client, "Kept"), count(client, "Lost")) == (1, 0)


TIMEOUT_CASES = [
    endless_query("reduce"),
    endless_query("comprehension"),
    # An operator-level loop: every row of a long UNWIND.
    "UNWIND range(1, 9000000) AS x WITH x WHERE x % 7 = 0 UNWIND range(1, 100) AS y "
    "RETURN count(*) AS c",
]


@pytest.mark.parametrize("query", TIMEOUT_CASES)
def test_timeout_setting_stops_a_slow_read(monkeypatch, query):
    client = fresh_client()
    monkeypatch.setenv("ZELKRA_QUERY_TIMEOUT_MS", "100")
    with pytest.raises(RuntimeError) as info:
        client.cypher(query)
    assert str(info.value) == "Cypher execution error: query exceeded the configured timeout"
    assert client.cypher("RETURN 1 AS x").rows() == [{"x": 1}]


def test_timeout_setting_discards_a_slow_write(monkeypatch):
    client = fresh_client()
    monkeypatch.setenv("ZELKRA_QUERY_TIMEOUT_MS", "100")
    with pytest.raises(RuntimeError, match="configured timeout"):
        client.cypher("WITH range(1, 1000000) AS r UNWIND range(1, 3) AS i "
                      f"CREATE (:T {{v: {ENDLESS_EXPRESSIONS['reduce']}}})")
    monkeypatch.delenv("ZELKRA_QUERY_TIMEOUT_MS")
    assert count(client, "T") == 0


@pytest.mark.parametrize("kind", sorted(ENDLESS_EXPRESSIONS))
def test_cancelled_acypher_stops_inside_an_expression(kind):
    client = fresh_client()

    async def run():
        future = client.acypher(endless_query(kind))
        await asyncio.sleep(0.3)
        future.cancel()
        return future

    future = asyncio.run(run())
    assert future.cancelled()
    start = time.monotonic()
    # A later call does not wait for the cancelled expression.
    assert client.cypher("RETURN 1 AS x").rows() == [{"x": 1}]
    assert time.monotonic() - start < 5


INTERRUPTED_CHILD = textwrap.dedent("""
    import asyncio, sys, threading, time
    from zelkra import Client

    mode, endless = sys.argv[1], sys.argv[2]
    client = Client("memory://interrupted")
    holder = None
    if mode == "blocked":
        # Another write holds the writer mutex: the interrupted call is still waiting for it.
        state, ready = {}, threading.Event()

        async def hold():
            state["loop"] = asyncio.get_running_loop()
            state["future"] = client.acypher("CREATE (:H) WITH 1 AS one " + endless)
            ready.set()
            try:
                await state["future"]
            except asyncio.CancelledError:
                pass

        holder = threading.Thread(target=lambda: asyncio.run(hold()))
        holder.start()
        ready.wait()
        time.sleep(0.2)
    query = {
        "read": endless,
        "write": "CREATE (:T) WITH 1 AS one " + endless,
        "blocked": "CREATE (:T)",
    }[mode]
    print("ready", flush=True)
    try:
        client.cypher(query)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    if holder is not None:
        state["loop"].call_soon_threadsafe(state["future"].cancel)
        holder.join()
    print(client.cypher("MATCH (n:T) RETURN count(n) AS c").rows()[0]["c"], flush=True)
""")


def default_interrupts():
    """Gives the child SIGINT's default action: a shell starts a background job with SIGINT
    ignored, and Python then installs no KeyboardInterrupt handler, as in a program run that way."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def interrupt_child(*args):
    """Runs `python -c *args` without the query limit settings, sends SIGINT half a second after
    it prints "ready", and returns its output after that, its standard error and its exit code."""
    child = subprocess.Popen(
        [sys.executable, "-c", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={k: v for k, v in os.environ.items() if not k.startswith("ZELKRA_QUERY_")},
        preexec_fn=default_interrupts)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    return out, err, child.returncode


@pytest.mark.parametrize("mode", ["read", "write", "blocked"])
def test_ctrl_c_stops_a_running_cypher_call(mode):
    # Uninterrupted, the query runs for hours.
    out, err, code = interrupt_child(INTERRUPTED_CHILD, mode, endless_query("reduce"))
    assert (out, code) == ("interrupted\n0\n", 0), err


def test_uncaught_ctrl_c_ends_the_program_with_keyboard_interrupt():
    script = ("from zelkra import Client\nprint('ready', flush=True)\n"
              f"Client('memory://x').cypher({endless_query('comprehension')!r})\n")
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, preexec_fn=default_interrupts)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode != 0
    assert err.rstrip().endswith("KeyboardInterrupt"), err


def fan_out_graph(client):
    """Every K node has 30 out-edges (to the other K nodes); a Root reaches either K, leaves
    without edges, or a short chain."""
    client.cypher("UNWIND range(0, 30) AS i CREATE (:K {i: i})")
    client.cypher("MATCH (a:K), (b:K) WHERE a.i <> b.i CREATE (a)-[:E]->(b)")
    client.cypher("CREATE (r:Root {name: 'fan'}) WITH r MATCH (k:K) CREATE (r)-[:E]->(k)")
    client.cypher("CREATE (r:Root {name: 'leaves'}) WITH r UNWIND range(1, 30) AS i "
                  "CREATE (r)-[:E]->(:Leaf)")
    client.cypher("CREATE (:Root {name: 'chain'})-[:E]->(:C)-[:E]->(:C)-[:E]->(:C)")
    client.cypher("CREATE (:Root {name: 'alone'})")


def walks_of_length(client, depth):
    """The Root names with a walk of `depth` edges, from the edge list (the oracle)."""
    rows = client.cypher("MATCH (a)-[:E]->(b) RETURN a._id AS a, b._id AS b").rows()
    out = {}
    for row in rows:
        out.setdefault(row["a"], []).append(row["b"])
    reach = {node: True for node in column(client.cypher("MATCH (n) RETURN n._id AS n"), "n")}
    for _ in range(depth):
        reach = {node: any(reach[b] for b in out.get(node, [])) for node in reach}
    roots = client.cypher("MATCH (r:Root) RETURN r._id AS id, r.name AS name").rows()
    return sorted(row["name"] for row in roots if reach[row["id"]])


def nested_exists(depth, form):
    variables = ["r"] + [f"v{i}" for i in range(1, depth + 1)]
    text = ""
    for level in reversed(range(depth)):
        a, b = variables[level], variables[level + 1]
        if form == "pattern" and level == depth - 1:
            inner = f"({a})-[:E]->()"
        else:
            where = f" WHERE {text}" if text else ""
            inner = f"EXISTS {{ MATCH ({a})-[:E]->({b}){where} }}"
        text = inner
    return text


@pytest.mark.parametrize("factorize", [False, True])
@pytest.mark.parametrize("form", ["exists", "pattern"])
@pytest.mark.parametrize("depth", [2, 5])
def test_nested_exists_stops_at_the_first_match(monkeypatch, factorize, form, depth):
    client = fresh_client()
    fan_out_graph(client)
    if factorize:
        monkeypatch.setenv("ZELKRA_FACTORIZE", "1")
    expected = walks_of_length(client, depth)
    # A generous bound: running every subplan to its end takes minutes at depth 5.
    monkeypatch.setenv("ZELKRA_QUERY_TIMEOUT_MS", "30000")
    names = column(client.cypher(
        f"MATCH (r:Root) WHERE {nested_exists(depth, form)} RETURN r.name AS name ORDER BY name"
    ), "name")
    assert names == expected
    others = column(client.cypher(
        f"MATCH (r:Root) WHERE NOT {nested_exists(depth, form)} RETURN r.name AS name "
        "ORDER BY name"), "name")
    assert sorted(others + names) == ["alone", "chain", "fan", "leaves"]
    if depth == 2:
        plain = column(client.cypher("MATCH (r:Root)-[:E]->()-[:E]->() "
                                     "RETURN DISTINCT r.name AS name ORDER BY name"), "name")
        assert names == plain
