"""The planner's distinct-count estimates sum each sketch register's 2^-r from a table of powers
instead of calling ldexp per register (ZELKRA_HLL_POWER_TABLE=0 calls it). On flushed tables of
two labels with overwrites, deletes and unflushed writes on top, the first statement after
opening a client, the same statement warm, and EXPLAIN of each answer alike on both roads (the sketch tests
check the table's estimates against the ldexp sum itself)."""

import json
import os
import random
import subprocess
import sys
import uuid

import pytest

SWITCH = "ZELKRA_HLL_POWER_TABLE"

QUERIES = [
    "MATCH (u:User) WHERE u.city = 'oslo' RETURN u.age, count(*) ORDER BY u.age",
    "MATCH (u:User)-[:FOLLOWS]->(v:User) WHERE u.age = 30 AND v.city <> 'lima' "
    "RETURN v.name ORDER BY v.name LIMIT 20",
    "MATCH (u:User)-[:LIKES]->(p:Post) WHERE p.lang = 'fr' RETURN u.city, count(DISTINCT p.title)",
    "MATCH (p:Post)<-[:LIKES]-(u:User)-[:FOLLOWS]-(w:User) WHERE p.score > 90.0 "
    "RETURN w.city, avg(u.age) ORDER BY w.city",
]

# Runs in a child process, since the switch is read once per process: prints, per query, the
# cold answer (the first statement of a fresh client), the warm one and the EXPLAIN text.
CHILD = r"""
import json, sys
from zelkra import Client

uri, queries = sys.argv[1], json.loads(sys.argv[2])

def answer(client, q):
    try:
        return sorted((json.dumps(list(r.values()), default=str) for r in client.cypher(q).rows()))
    except Exception as e:
        return f"{type(e).__name__}: {e}"

out = []
for q in queries:
    client = Client(uri)
    cold = answer(client, q)
    out.append({"cold": cold, "warm": answer(client, q), "explain": answer(client, "EXPLAIN " + q)})
    del client
print(json.dumps({"answers": out}))
"""


def node_id(i):
    return str(uuid.UUID(int=random.Random(i).getrandbits(128), version=4))


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """Three flushed rounds of users, posts and edges (later rounds overwrite and delete), then
    unflushed writes on top."""
    from zelkra import Client
    root = tmp_path_factory.mktemp("hll")
    uri = f"file://{root}?ns=h"
    rng = random.Random(71)
    users = [node_id(i) for i in range(1500)]
    posts = [node_id(10**6 + i) for i in range(800)]
    cities = ["oslo", "lima", "doha", "suva", "riga"]
    client = Client(uri)
    for round_ in range(4):
        for u in rng.sample(users, 900 if round_ == 0 else 250):
            if round_ and rng.random() < 0.1:
                client.tombstone_node("User", u)
            else:
                client.upsert_node("User", u, {"name": f"n{rng.randrange(3000)}",
                                               "age": rng.randrange(18, 70),
                                               "city": rng.choice(cities)})
        for p in rng.sample(posts, 500 if round_ == 0 else 120):
            client.upsert_node("Post", p, {"title": f"t{rng.randrange(400)}",
                                           "lang": rng.choice(["fr", "es", "en"]),
                                           "score": round(rng.uniform(0, 100), 1)})
        for _ in range(3000 if round_ == 0 else 400):
            client.upsert_edge("FOLLOWS", rng.choice(users), rng.choice(users), {})
            client.upsert_edge("LIKES", rng.choice(users), rng.choice(posts), {})
        client.commit()
        if round_ < 3:
            client.flush()
    del client
    return uri


def run_child(uri, switch):
    env = {k: v for k, v in os.environ.items() if k != SWITCH}
    if switch is not None:
        env[SWITCH] = switch
    proc = subprocess.run([sys.executable, "-c", CHILD, uri, json.dumps(QUERIES)],
                          env=env, capture_output=True, text=True, timeout=200)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_estimates_by_the_table_plan_and_answer_as_ldexp(store):
    ldexp = run_child(store, "0")
    table = run_child(store, None)
    for q, a, b in zip(QUERIES, ldexp["answers"], table["answers"]):
        assert isinstance(a["cold"], list) and a["cold"], (q, a["cold"])
        assert a["cold"] == a["warm"], q
        assert isinstance(a["explain"], list) and a["explain"], (q, a["explain"])
        assert b == a, q
