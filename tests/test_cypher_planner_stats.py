"""Planner statistics are built once per published manifest version and shared by the queries a
client plans against it; a commit, flush or catalog change publishes a new version, which the
next query builds anew. Plans and answers are those of statistics built for every statement."""

import random
import uuid

import pytest

probe = pytest.importorskip("zelkra._conversion_probe")

COUNT = "MATCH (p:P) RETURN count(p) AS c"
LOOKUP = "MATCH (p:P) WHERE p.k = 3 RETURN p.k AS k, p.g AS g"
PLAN = "EXPLAIN VERBOSE MATCH (p:P), (q:P) WHERE p.g = q.g AND p.k = 3 RETURN p.k, q.k"


def run(steps):
    return probe.cypher_planner_stats_builds(f"memory://stats-{uuid.uuid4().hex}", steps)


def rows(result):
    return result.rows() if hasattr(result, "rows") else result


def test_statistics_are_built_once_per_manifest_version():
    steps = [
        ("cypher", "CREATE INDEX FOR (p:P) ON (p.k)"),  # a catalog change plans nothing
        ("cypher", "UNWIND range(1, 30) AS i CREATE (:P {k: i, g: i % 3})"),  # plans, commits
        ("cypher", COUNT), ("cypher", LOOKUP), ("cypher", "RETURN 1 AS x"), ("cypher", PLAN),
        ("cypher", COUNT),
        ("flush",),
        ("cypher", PLAN), ("cypher", LOOKUP), ("cypher", COUNT),
        ("cypher", "MATCH (p:P {k: 3}) SET p.g = 7"),  # plans on the flushed version, commits
        ("cypher", LOOKUP), ("cypher", "RETURN 1 AS x"),
    ]
    out = run(steps)
    assert [builds for _, builds in out] == [0, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4]
    assert rows(out[2][0]) == rows(out[6][0]) == rows(out[10][0]) == [{"c": 30}]
    assert rows(out[3][0]) == rows(out[9][0]) == [{"k": 3, "g": 0}]
    assert rows(out[12][0]) == [{"k": 3, "g": 7}]
    # Unflushed rows are not in the statistics: the estimates of the plan change with the flush,
    # so a plan made from the previous version's statistics would show.
    assert rows(out[5][0]) != rows(out[8][0])


def test_cached_statistics_plan_and_answer_as_fresh_ones_on_random_data():
    rng = random.Random(69)
    reads = [COUNT, LOOKUP, PLAN, "EXPLAIN VERBOSE MATCH (p:P {k: 5}) RETURN p.g",
             "MATCH (p:P)-[:R]->(q:P) WHERE p.g = 1 RETURN p.k AS a, q.k AS b ORDER BY a, b",
             "EXPLAIN VERBOSE MATCH (p:P)-[:R]->(q:Q) RETURN count(*)"]
    steps = [("cypher", "CREATE INDEX FOR (p:P) ON (p.k)")]
    for _ in range(40):
        choice = rng.random()
        if choice < 0.3:
            k, j = rng.randrange(20), rng.randrange(20)
            label = rng.choice(["P", "Q"])
            steps.append(("cypher", f"MERGE (a:P {{k: {k}}}) SET a.g = {rng.randrange(3)} "
                                    f"MERGE (b:{label} {{k: {j}}}) MERGE (a)-[:R]->(b)"))
        elif choice < 0.4:
            steps.append(("flush",))
        elif choice < 0.45:
            steps.append(("cypher", f"MATCH (p:P {{k: {rng.randrange(20)}}}) DETACH DELETE p"))
        else:
            query = rng.choice(reads)
            steps += [("cypher", query), ("fresh", query)]
    out = run(steps)
    compared = 0
    for index, (step, (result, _)) in enumerate(zip(steps, out)):
        if step[0] == "fresh":
            assert rows(out[index - 1][0]) == rows(result), steps[index]
            compared += 1
    assert compared > 10
    assert out[-1][1] > 1
