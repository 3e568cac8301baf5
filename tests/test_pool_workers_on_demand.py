"""The process-wide CPU and I/O pools start a worker only when a task is queued while no started
worker is free; ZELKRA_POOL_WORKERS_ON_DEMAND=0 starts all of them (one per usable core, and 64)
on first use. A pool short of a worker would leave a task that others wait for unrun.

Random queries (scans, filters, hops, grouping, ordering) over flushed tables with unflushed
writes on top answer the same through Client.cypher with the switch on and off, in fresh
processes (the first queries after opening, which start the pools); the event counts the
workers started, all of them with the switch off and fewer with it on."""

import json
import os
import random
import subprocess
import sys
import uuid

import pytest

from zelkra import Client

pytest.importorskip("zelkra._conversion_probe")

STARTED = "ThreadPool.worker_start"
CITIES = ["oslo", "rome", "lima", "", "ÿ€😀", None]

QUERIES = [
    "MATCH (a:User) WHERE a.age < 30 RETURN id(a) AS a, a.city AS c, a.score AS s",
    "MATCH (a:User)-[r:LIKES]->(b:Post) WHERE a.age >= 40 RETURN id(a) AS a, id(b) AS b, "
    "r.stars AS s",
    "MATCH (a:User)-[:FOLLOWS]-(b:User)-[:LIKES]->(c) RETURN b.city AS k, count(*) AS n, "
    "sum(c.likes) AS l",
    "MATCH (a) WHERE a.city STARTS WITH 'o' OR a.likes > 50 RETURN count(*) AS n, max(a.score) AS m",
    "MATCH (a:User)<-[:FOLLOWS]-(b) RETURN id(a) AS a, count(b) AS n ORDER BY n DESC, a LIMIT 20",
    "MATCH (a:Post) OPTIONAL MATCH (a)<-[r:LIKES]-(b:User) WHERE b.score > 0 "
    "RETURN a.likes AS l, count(r) AS n",
]


def key(i):
    return str(uuid.UUID(int=i * 7919 + 3))


def write_round(client, rng, users, posts, count):
    for _ in range(count):
        kind = rng.random()
        if kind < 0.3:
            props = {"age": rng.randrange(18, 70), "city": rng.choice(CITIES),
                     "score": rng.choice([rng.uniform(-5, 5), 2, None])}
            client.upsert_node("User", key(rng.choice(users)),
                               {k: v for k, v in props.items() if v is not None})
        elif kind < 0.4:
            client.upsert_node("Post", key(rng.choice(posts)), {"likes": rng.randrange(100)})
        elif kind < 0.7:
            client.upsert_edge("FOLLOWS", key(rng.choice(users)), key(rng.choice(users)),
                               {"since": rng.randrange(2000, 2025)})
        elif kind < 0.97:
            client.upsert_edge("LIKES", key(rng.choice(users)), key(rng.choice(posts)),
                               {"stars": rng.randrange(1, 6)})
        else:
            client.tombstone_node("User", key(rng.choice(users)))
    client.commit()


# A fresh process: its first queries start the pools. The probe module holds a copy of the
# library with a profile registry of its own: it opens the client and runs Client.cypher's
# binding itself, so that the event counts the workers its pools start.
FRESH = """
import json, sys
from zelkra import _conversion_probe as probe
uri, queries, event = json.loads(sys.argv[1])
out = probe.cypher_profile_events(uri, [("cypher", q) for q in queries], [event])
rows = [sorted(repr(sorted(r.items())) for r in result.rows()) for result, _ in out]
print(json.dumps([rows, sum(events[event] for _, events in out)]))
"""


def answers(uri, on_demand):
    env = dict(os.environ, ZELKRA_POOL_WORKERS_ON_DEMAND="1" if on_demand else "0")
    done = subprocess.run([sys.executable, "-c", FRESH, json.dumps([uri, QUERIES, STARTED])],
                          env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


@pytest.mark.parametrize("seed", [1, 2])
def test_queries_answer_the_same_with_workers_started_on_demand_or_all_at_once(tmp_path, seed):
    rng = random.Random(seed)
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    users, posts = list(range(0, 400)), list(range(400, 600))
    for _ in range(3):
        write_round(client, rng, users, posts, rng.randrange(1500, 2500))
        client.flush()
    write_round(client, rng, users, posts, 300)  # left unflushed
    del client
    on, on_started = answers(uri, True)
    off, off_started = answers(uri, False)
    for query, a, b in zip(QUERIES, on, off):
        assert a == b, query
    assert any(len(a) > 50 for a in on)
    # Off: every worker of the pools the queries used; on: only those the queries kept busy.
    assert off_started >= 64
    assert 0 < on_started < off_started
