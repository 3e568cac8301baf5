"""IS NULL and IS NOT NULL over a column road's cells read only the cells' null marks
(ZELKRA_CELL_NULL_MARKS). Every answer equals the answer with the switch off and on the row road
(ZELKRA_COLUMNAR=0), alone, under AND, OR and NOT, with and without a label, over a property of
mixed kinds (integers, floats, texts, booleans, lists) that some nodes lack, in flushed tables and
in the memtable over them; the profile shows the road ran."""

import random
import uuid

import pytest

from environment_settings import environment
from zelkra import Client

probe = pytest.importorskip("zelkra._conversion_probe")

MARKS = "Columnar.null_marks"


def uid(i):
    return str(uuid.UUID(int=i + 1))


def value(rng, i):
    return rng.choice([None, None, i, i / 4, f"t{i}", i % 2 == 0, [i, i + 1]])


def put(client, rng, ids):
    for i in ids:
        props = {"v": value(rng, i), "w": i % 7}
        props = {k: v for k, v in props.items() if v is not None}
        client.upsert_node_with_labels(rng.choice([["P"], ["Q"], ["P", "Q"]]), uid(i), props)
    client.commit()


def build(tmp_path, seed):
    rng = random.Random(seed)
    uri = f"file://{tmp_path}/store?ns=g"
    client = Client(uri)
    put(client, rng, range(0, 700))
    client.flush()
    put(client, rng, range(700, 1400))
    client.flush()
    put(client, rng, rng.sample(range(0, 1600), 120))
    for i in rng.sample(range(0, 1400), 20):
        client.tombstone_node("P", uid(i))
    client.commit()
    return client, uri


QUERIES = [
    "MATCH {s} WHERE a.v IS NULL RETURN a.w AS w, count(*) AS n",
    "MATCH {s} WHERE a.v IS NOT NULL RETURN a.v AS v, a.w AS w",
    "MATCH {s} WHERE a.v IS NULL AND a.w > 2 RETURN count(*) AS n, min(a.w) AS w",
    "MATCH {s} WHERE a.v IS NOT NULL OR a.w = 3 RETURN count(*) AS n",
    "MATCH {s} WHERE NOT a.v IS NULL AND a.w < 5 RETURN a.v AS v",
    "MATCH {s} WHERE a.gone IS NULL RETURN count(*) AS n",
    "MATCH {s} WHERE a.gone IS NOT NULL RETURN count(*) AS n",
]


def answer(client, query, **env):
    with environment(env):
        return sorted((tuple(r.values()) for r in client.cypher(query).rows()), key=repr)


@pytest.mark.parametrize("seed", [2, 11])
def test_null_tests_answer_as_the_plain_roads(tmp_path, seed):
    client, _ = build(tmp_path, seed)
    for template in QUERIES:
        for start in ("(a)", "(a:P)", "(a:Q)"):
            query = template.format(s=start)
            got = answer(client, query)
            assert got == answer(client, query, ZELKRA_CELL_NULL_MARKS="0"), query
            assert got == answer(client, query, ZELKRA_COLUMNAR="0"), query


def test_null_tests_read_the_null_marks(tmp_path):
    client, uri = build(tmp_path, 5)
    del client
    steps = [("cypher", QUERIES[0].format(s="(a:P)")), ("cypher", QUERIES[1].format(s="(a)"))]
    for switch in ("1", "0"):
        with environment({"ZELKRA_CELL_NULL_MARKS": switch}):
            events = probe.cypher_profile_events(uri, steps, [MARKS])
        reached = [counts[MARKS] > 0 for _, counts in events]
        assert reached == [switch == "1"] * len(steps), (switch, events)
