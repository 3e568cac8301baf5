"""Short read statements run again on the calling thread: a statement whose last run was a
short read skips the hop to the call worker. The answers must not change with the road (each
run of a text is compared with a model of the data and with its first run, which took the
worker), writes and long runs keep the interruptible road, and Ctrl-C still stops a text that
was short before but runs long now."""

import os
import random
import signal
import textwrap
import uuid

import pytest
from test_cypher_limits import interrupt_child
from zelkra import Client

EMAIL_QUERY = "MATCH (p:Person {email: $e}) RETURN id(p) AS id, p.age AS age ORDER BY id"
AGE_QUERY = "MATCH (p:Person) WHERE p.age = $a RETURN count(p) AS c"
NAME_QUERY = "MATCH (p:Person) WHERE id(p) = $k RETURN p.name AS name"


def people(rng, count, emails):
    """Persons with random ids; emails repeat so that an equality finds several nodes."""
    return [{"id": str(uuid.UUID(int=rng.getrandbits(128))), "name": f"n{i}",
             "age": rng.randrange(20), "email": f"e{rng.randrange(emails)}@x"}
            for i in range(count)]


def answers(model, query, params):
    if query is EMAIL_QUERY:
        return sorted(({"id": p["id"], "age": p["age"]} for p in model.values()
                       if p["email"] == params["e"]), key=lambda r: r["id"])
    if query is AGE_QUERY:
        return [{"c": sum(1 for p in model.values() if p["age"] == params["a"])}]
    found = model.get(params["k"])
    return [{"name": found["name"]}] if found else []


def test_repeated_reads_answer_as_the_model_on_every_road(tmp_path):
    rng = random.Random(71)
    client = Client(f"file://{tmp_path}?ns=short")
    client.cypher("CREATE INDEX FOR (n:Person) ON (n.email)")
    model = {}
    for round_ in range(3):
        rows = people(rng, 300, 60)
        client.merge_nodes("Person", rows)
        client.commit()
        model.update({r["id"]: r for r in rows})
        if round_ < 2:
            client.flush()  # tables below, the last round in the memtable
        ids = list(model)
        cases = ([(EMAIL_QUERY, {"e": f"e{rng.randrange(70)}@x"}) for _ in range(40)]
                 + [(AGE_QUERY, {"a": rng.randrange(22)}) for _ in range(20)]
                 + [(NAME_QUERY, {"k": rng.choice(ids + ["00000000-0000-0000-0000-000000000000"])})
                    for _ in range(40)])
        rng.shuffle(cases)
        for query, params in cases:
            first = client.cypher(query, params).rows()
            assert first == answers(model, query, params), (query, params)
            for _ in range(3):
                assert client.cypher(query, params).rows() == first, (query, params)


def test_writes_between_short_reads_are_seen_at_once(tmp_path):
    client = Client(f"file://{tmp_path}?ns=short")
    count = "MATCH (n:T) RETURN count(n) AS c"
    for i in range(30):
        assert client.cypher(count).rows() == [{"c": i}]
        # The same write text again and again: a write never leaves the writer's road.
        client.cypher("CREATE (:T {i: $i})", {"i": i})
        client.commit()
    assert client.cypher("MATCH (n:T) RETURN max(n.i) AS m").rows() == [{"m": 29}]


SHORT_THEN_LONG_CHILD = textwrap.dedent("""
    import sys
    from zelkra import Client

    client = Client("memory://short-then-long")
    query = ("WITH range(1, $n) AS r "
             "RETURN reduce(a = 0, x IN r | a + reduce(b = 0, y IN r | b + y)) AS v")
    for _ in range(5):
        client.cypher(query, {"n": 3})  # short: the text now runs on the calling thread
    print("ready", flush=True)
    try:
        client.cypher(query, {"n": 1000000})  # runs for hours unless stopped
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print(client.cypher(query, {"n": 3}).rows()[0]["v"], flush=True)
""")


def test_ctrl_c_stops_a_text_that_ran_short_before():
    out, err, code = interrupt_child(SHORT_THEN_LONG_CHILD)
    assert (out, code) == ("interrupted\n18\n", 0), err


def main_thread_waits():
    """The voluntary context switches of the calling thread so far (it sleeps while another
    thread runs its job)."""
    with open("/proc/thread-self/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise AssertionError("no voluntary_ctxt_switches line")


@pytest.mark.skipif(not os.path.exists("/proc/thread-self/status"), reason="needs Linux /proc")
@pytest.mark.parametrize("sigint", ["default", "ignored"])
def test_short_reads_skip_the_worker_whatever_ctrl_c_does(tmp_path, sigint):
    # A process started in the background ignores SIGINT: nothing can stop its jobs, so the
    # short texts skip the worker there as well.
    client = Client(f"file://{tmp_path}?ns=short")
    client.merge_nodes("Person", people(random.Random(5), 50, 10))
    client.commit()
    query = "MATCH (p:Person {email: $e}) RETURN count(p) AS c"
    previous = signal.getsignal(signal.SIGINT)
    signal.signal(signal.SIGINT, signal.default_int_handler if sigint == "default" else
                  signal.SIG_IGN)
    try:
        first = [client.cypher(query, {"e": f"e{i % 10}@x"}).rows() for i in range(10)]
        before = main_thread_waits()
        again = [client.cypher(query, {"e": f"e{i % 10}@x"}).rows() for i in range(200)]
        waits = main_thread_waits() - before
    finally:
        signal.signal(signal.SIGINT, previous)
    assert again == first * 20
    assert sum(r[0]["c"] for r in first) == 50
    # A hop to the worker makes the calling thread wait once per statement.
    assert waits < 50, waits
