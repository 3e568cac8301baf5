"""A pipeline start whose every read property is tested by its filter keeps the passing nodes'
cells in the one scan that tests them, instead of finding the passing ids first and scanning
again (ZELKRA_TESTED_CELLS_ONCE, profile event Columnar.tested_cells_once). Every answer equals
the answer with the switch off and on the row road (ZELKRA_COLUMNAR=0), on the start-filter
store: disjoint and overlapping flushed tables, a property of mixed kinds and a memtable."""

import random

import pytest

from environment_settings import environment
from test_cypher_start_filter import answer, build

probe = pytest.importorskip("zelkra._conversion_probe")

ONCE = "Columnar.tested_cells_once"


def queries(rng):
    out = []
    for _ in range(3):
        a, b = sorted(rng.sample(range(0, 2 * 3100), 2))
        wheres = [f"a.k > {a}", f"a.k >= {a} AND a.k < {b}", f"a.k IN [{a}, {b}, 't{a // 2}']",
                  f"a.k < {b} AND a.s >= 's{a // 2:05d}'", "a.s STARTS WITH 's00'",
                  "a.k IS NOT NULL", f"a.k = {2 * (a // 2)} OR a.s < 's{b // 2:05d}'"]
        for where in wheres:
            start = rng.choice(["(a:P)", "(a:Q)", "(a)"])
            out.append(f"MATCH {start}-[:T]->(b) WHERE {where} RETURN a.k AS k, count(*) AS n")
            out.append(f"MATCH {start}-[:T]->(b) WHERE {where} RETURN a.k AS k, a.s AS s, "
                       "b.x AS x")
    return out


@pytest.mark.parametrize("seed", [5, 29])
def test_tested_cells_once_answer_as_the_plain_roads(tmp_path, monkeypatch, seed):
    client, uri = build(tmp_path, monkeypatch, seed)
    rng = random.Random(seed * 7)
    for query in queries(rng):
        got = answer(client, query)
        assert got == answer(client, query, ZELKRA_TESTED_CELLS_ONCE="0"), query
        assert sorted(got, key=repr) == sorted(answer(client, query, ZELKRA_COLUMNAR="0"),
                                               key=repr), query
    del client
    query = "MATCH (a)-[:T]->(b) WHERE a.k >= 0 RETURN a.k AS k, count(*) AS n"
    for switch, taken in (("1", True), ("0", False)):
        with environment({"ZELKRA_TESTED_CELLS_ONCE": switch}):
            [(_, events)] = probe.cypher_profile_events(uri, [("cypher", query)], [ONCE])
        assert (events[ONCE] > 0) == taken
