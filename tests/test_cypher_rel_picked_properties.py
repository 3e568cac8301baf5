"""The named properties of the relationships a hop reaches, read in batches from edge table rows,
are read out of each row's overflow text in place in its page, in one pass where it is an object
of plain integers (ZELKRA_EDGE_PROPERTY_PICK). Conditions on one to three properties of a hop's
relationship, those properties grouped on, counted and returned, answer as with the switch off
and as on the row road (ZELKRA_COLUMNAR=0), errors too, over relationships holding one to four
properties of every kind (integers small, negative and of 19 digits, floats, texts with escapes,
booleans, bytes, vectors, lists, maps, dates and datetimes, keys with escapes or beyond ASCII),
most of them plain integers: a first table loaded from Parquet, then tables of edges written one
by one with rewrites, removed properties and deletes among them, and more of each in the
memtable."""

import datetime
import random
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from environment_settings import set_switches
from road_answers import answer_under
from zelkra import Client

EVENT = "EdgeReader.picked_properties"
SWITCHES = ("ZELKRA_EDGE_PROPERTY_PICK", "ZELKRA_COLUMNAR")
NODES = 40
# Property names as Cypher writes them; `a` and `t` are also declared columns of the first table.
NAMES = ["a", "t", "x", "y", "`k\u00e9`", '`q"k`']
CONDITIONS = [
    "{r}.{p} <> 5", "{r}.{p} IS NULL", "{r}.{p} IS NOT NULL", "{r}.{p} > 2.5",
    "{r}.{p} STARTS WITH 's'", "{r}.{p} = true", "{r}.{p} IN [1, 's1', 2.5, null]",
    "NOT {r}.{p} = 3", "{r}.{p} < 'm' OR {r}.{p} >= 4",
]


def key(i):
    return str(uuid.UUID(int=i + 1))


def value(rng):
    """A property value of any kind a relationship holds, half of them small integers; None
    removes the property."""
    if rng.random() < 0.5:
        return rng.choice([1 + rng.randrange(5), -rng.randrange(3), 10**17 + rng.randrange(3)])
    return rng.choice([
        None, 1 + rng.randrange(5), -rng.randrange(3), 10**18 + rng.randrange(9), 2.5, -0.0,
        1e300, "s1", 'a"b\\c', "\u00e9t\u00e9", "", True, False, b"\x00\x01", [1.0, 2.0],
        [1, "a", None], {"m": 1, "n": [2]}, datetime.date(2021, 3, 4),
        datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc),
    ])


def write(client, rng, count):
    """Relationships written one by one with one to four properties, some rewritten, some of
    their properties removed, some deleted."""
    for _ in range(count):
        src, dst = rng.randrange(NODES), rng.randrange(NODES)
        match = "MATCH (a:U {id: $s}), (b:U {id: $d}) MERGE (a)-[r:R]->(b) "
        sets = ", ".join(f"r.{name} = $v{n}" for n, name in
                         enumerate(rng.sample(NAMES, rng.randint(1, 4))))
        params = {"s": src, "d": dst, **{f"v{n}": value(rng) for n in range(4)}}
        client.cypher(match + "SET " + sets, params)
    for _ in range(count // 8):
        src = rng.randrange(NODES)
        client.cypher(f"MATCH (a:U {{id: {src}}})-[r:R]->() REMOVE r.{rng.choice(NAMES)}")
        client.cypher(f"MATCH (a:U {{id: {rng.randrange(NODES)}}})-[r:R]->() WITH r LIMIT 1 "
                      "DELETE r")
    client.commit()


def build(root, seed):
    rng = random.Random(seed)
    root.mkdir()
    client = Client(f"file://{root}/store?ns=g")
    for i in range(NODES):
        client.upsert_node("U", key(i), {"id": i})
    client.commit()
    pairs = sorted({(rng.randrange(NODES), rng.randrange(NODES)) for _ in range(120)})
    pq.write_table(pa.table({
        "src": pa.array([uuid.UUID(key(s)).bytes for s, _ in pairs], pa.binary(16)),
        "dst": pa.array([uuid.UUID(key(d)).bytes for _, d in pairs], pa.binary(16)),
        "a": pa.array([None if rng.random() < 0.2 else rng.randrange(6) for _ in pairs],
                      pa.int64()),
        "t": pa.array([rng.choice([None, "s1", "s2", "z"]) for _ in pairs], pa.string()),
    }), root / "R.parquet")
    client.load_parquet_edges("R", str(root / "R.parquet"))
    client.flush()
    for _ in range(2):
        write(client, rng, 80)
        client.flush()
    write(client, rng, 40)
    return client


def queries(rng, count):
    """Aggregations over one or two hops from a range of nodes (the batched reads' road) whose
    relationship conditions, groups and counts read one to three properties."""
    out = []
    for _ in range(count):
        names = rng.sample(NAMES, rng.randint(1, 3))
        where = " AND ".join(rng.choice(CONDITIONS).format(r="r", p=p) for p in names[:2])
        values = ", ".join(f"r.{p} AS v{n}" for n, p in enumerate(names))
        lo = rng.randrange(NODES)
        start = f"a.id >= {lo} AND a.id < {lo + rng.choice([4, 12, 30])}"
        arrow = rng.choice(["-[r:R]->", "<-[r:R]-", "-[r:R]-"])
        match = f"MATCH (a:U){arrow}(b) WHERE {start} AND "
        out.append(rng.choice([
            f"{match}{where} RETURN {values}, count(*) AS n",
            f"{match}{where} RETURN a.id AS a, count(DISTINCT r.{names[-1]}) AS d, count(*) AS n",
            f"MATCH (a:U){arrow}(b)-[s:R]->(c) WHERE {start} AND {where} AND s.x <> 1 "
            f"RETURN s.t AS t, count(*) AS n",
            f"{match}{where} RETURN DISTINCT b.id AS b, {values}",
            # An error where the property holds no number.
            f"{match}{where} RETURN a.id AS a, sum(r.{names[0]}) AS s",
        ]))
    # More names than most statements read, and the whole text of each edge.
    out.append("MATCH (a:U)-[r:R]->(b) WHERE a.id < 20 AND r.x IS NOT NULL "
               "RETURN r.a AS a, r.t AS t, r.x AS x, r.y AS y, r.`k\u00e9` AS k, count(*) AS n")
    out.append("MATCH (a:U)-[r:R]->(b) WHERE a.id < 20 RETURN r AS r, count(*) AS n")
    return out


@pytest.mark.parametrize("seed", [5, 17])
def test_picked_relationship_properties_answer_as_the_whole_map(tmp_path, monkeypatch, seed):
    probe = pytest.importorskip("zelkra._conversion_probe")
    client = build(tmp_path / "graph", seed)
    steps = queries(random.Random(seed * 7), 40)
    differing = []
    answered = []
    for query in steps:
        got = answer_under(client, query, False, monkeypatch, SWITCHES, {})
        if not isinstance(got, str):
            answered.append(query)
        for env in ({"ZELKRA_EDGE_PROPERTY_PICK": "0"}, {"ZELKRA_COLUMNAR": "0"}):
            want = answer_under(client, query, False, monkeypatch, SWITCHES, env)
            if got != want:
                differing.append(f"{env}: {query}\n  got {str(got)[:300]}\n  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)
    assert len(answered) < len(steps), "no statement failed"
    # The hops read their relationships' properties by the pick, and not with the switch off.
    del client
    uri = f"file://{tmp_path / 'graph' / 'store'}?ns=g"
    for switch in ("1", "0"):
        set_switches(monkeypatch, {**dict.fromkeys(SWITCHES), "ZELKRA_EDGE_PROPERTY_PICK": switch})
        found = probe.cypher_profile_events(uri, [("cypher", q) for q in answered], [EVENT])
        reached = sum(events[EVENT] for _, events in found)
        assert (reached > 0) == (switch == "1"), (switch, reached)
