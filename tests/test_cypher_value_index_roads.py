"""Lookups by value of every scalar kind take their index over flushed tables: a reader that
answers them fetches no node table whole (the object cache sees no read), while a scan of the
same label does. Indexes and unique constraints are declared on an empty label, so their
declared type is a guess. Batches of values (UNWIND ... MATCH) are answered by one probe of the
side-cars, and give the rows of the same queries on a namespace without any index."""

import datetime
import random

import pytest

from zelkra import Client

UTC = datetime.timezone.utc
DAY = datetime.date(2024, 1, 1)
NOON = datetime.datetime(2024, 1, 1, 12, 0, tzinfo=UTC)

# kind -> the value of node i
KINDS = {
    "int": lambda i: i,
    "float": lambda i: i + 0.5,
    "bool": lambda i: i % 2 == 0,
    "date": lambda i: DAY + datetime.timedelta(days=i),
    "instant": lambda i: NOON + datetime.timedelta(seconds=i),
    "text": lambda i: f"t{i}",
}
DECLARATIONS = {
    "unique": "CREATE CONSTRAINT FOR (n:L) REQUIRE n.k IS UNIQUE",
    "index": "CREATE INDEX FOR (n:L) ON (n.k)",
}
FLUSHED, LIVE = 40, 10  # nodes 0..39 in a table, 40..49 in the memtable


def whole_object_reads(client):
    hits, misses, inserts, _ = client.cache_stats()
    return hits + misses + inserts


def ids_of(result, column="i"):
    return sorted(row[column] for row in result.rows())


def expected_ids(kind, value):
    return [i for i in range(FLUSHED + LIVE) if KINDS[kind](i) == value
            and type(KINDS[kind](i)) is type(value)]


# Two booleans cannot be unique over fifty nodes.
CASES = [(k, d) for k in sorted(KINDS) for d in sorted(DECLARATIONS) if (k, d) != ("bool", "unique")]


@pytest.mark.parametrize("kind,declaration", CASES)
def test_lookups_of_every_kind_read_no_table_whole(tmp_path, kind, declaration):
    uri = f"file://{tmp_path}?ns=g"
    writer = Client(uri)
    writer.cypher(DECLARATIONS[declaration])
    value = KINDS[kind]
    rows = [{"i": i, "k": value(i)} for i in range(FLUSHED + LIVE)]
    writer.cypher("UNWIND $rows AS r CREATE (:L {i: r.i, k: r.k})", {"rows": rows[:FLUSHED]})
    writer.flush()
    writer.cypher("UNWIND $rows AS r CREATE (:L {i: r.i, k: r.k})", {"rows": rows[FLUSHED:]})

    # A reopened client: the table, and the memtable replayed on top of it.
    reader = Client(uri, cache_bytes=1 << 26)
    probes = [value(3), value(FLUSHED + 2)]
    for probe in probes:
        got = reader.cypher("MATCH (n:L {k: $v}) RETURN n.i AS i", {"v": probe})
        assert ids_of(got) == expected_ids(kind, probe), probe
        got = reader.cypher("MATCH (n:L) WHERE n.k = $v RETURN n.i AS i", {"v": probe})
        assert ids_of(got) == expected_ids(kind, probe), probe
    batch = [{"k": value(i)} for i in (7, 1, FLUSHED + 5, 7, 1000)]
    got = reader.cypher("UNWIND $rows AS r MATCH (n:L {k: r.k}) RETURN n.i AS i", {"rows": batch})
    want = sorted(i for r in batch for i in expected_ids(kind, r["k"]))
    assert ids_of(got) == want
    assert whole_object_reads(reader) == 0, "an index lookup fetched a node table whole"

    # The scan reads the table through the same cache, so the counter above is live.
    assert len(reader.cypher("MATCH (n:L) RETURN n.i AS i").rows()) == FLUSHED + LIVE
    assert whole_object_reads(reader) > 0


def test_an_integer_key_meets_its_float_in_every_road(tmp_path):
    uri = f"file://{tmp_path}?ns=g"
    writer = Client(uri)
    writer.cypher("CREATE INDEX FOR (n:L) ON (n.k)")
    writer.cypher("UNWIND $rows AS r CREATE (:L {i: r.i, k: r.k})",
                  {"rows": [{"i": 1, "k": 1}, {"i": 2, "k": 2.0}, {"i": 3, "k": "1"}]})
    writer.flush()
    writer.cypher("UNWIND $rows AS r CREATE (:L {i: r.i, k: r.k})",
                  {"rows": [{"i": 4, "k": 1.0}, {"i": 5, "k": 2}, {"i": 6, "k": True}]})
    reader = Client(uri, cache_bytes=1 << 26)
    got = reader.cypher(
        "UNWIND $rows AS r MATCH (n:L {k: r.k}) RETURN r.k AS k, n.i AS i",
        {"rows": [{"k": 1}, {"k": 2.0}, {"k": 2}, {"k": "1"}, {"k": True}, {"k": None},
                  {"k": float("nan")}]})
    pairs = sorted((repr(row["k"]), row["i"]) for row in got.rows())
    assert pairs == sorted([("1", 1), ("1", 4), ("2.0", 2), ("2.0", 5), ("2", 2), ("2", 5),
                            ("'1'", 3), ("True", 6)])
    assert whole_object_reads(reader) == 0


def test_a_composite_tuple_of_mixed_kinds_reads_no_table_whole(tmp_path):
    uri = f"file://{tmp_path}?ns=g"
    writer = Client(uri)
    writer.cypher("CREATE INDEX FOR (n:L) ON (n.k, n.j)")
    rows = [{"i": i, "k": [i, f"t{i}", DAY][i % 3], "j": [i % 2 == 0, NOON, i + 0.5][i % 3]}
            for i in range(30)]
    writer.cypher("UNWIND $rows AS r CREATE (:L {i: r.i, k: r.k, j: r.j})", {"rows": rows[:20]})
    writer.flush()
    writer.cypher("UNWIND $rows AS r CREATE (:L {i: r.i, k: r.k, j: r.j})", {"rows": rows[20:]})
    reader = Client(uri, cache_bytes=1 << 26)
    for row in (rows[4], rows[5], rows[27], rows[3]):
        got = reader.cypher("MATCH (n:L {k: $k, j: $j}) RETURN n.i AS i",
                            {"k": row["k"], "j": row["j"]})
        want = [r["i"] for r in rows if (r["k"], r["j"]) == (row["k"], row["j"])
                and type(r["k"]) is type(row["k"])]
        assert ids_of(got) == sorted(want), row
    assert whole_object_reads(reader) == 0


# ---- differential: indexed against unindexed, on random data ----

POOL = [0, 1, 2, 3, 1.0, 2.5, -0.0, True, False, "1", "a", "",
        DAY, DAY + datetime.timedelta(days=1), NOON, NOON + datetime.timedelta(hours=1), None]


def rows_of(client, query, params):
    return sorted(repr(sorted(row.items())) for row in client.cypher(query, params).rows())


@pytest.mark.parametrize("seed", [1, 2])
def test_batched_lookups_equal_the_unindexed_ones(tmp_path, seed):
    rng = random.Random(seed)
    uris = {name: f"file://{tmp_path}?ns={name}" for name in ("indexed", "plain")}
    clients = {name: Client(uri) for name, uri in uris.items()}
    clients["indexed"].cypher("CREATE INDEX FOR (n:L) ON (n.k)")
    clients["indexed"].cypher("CREATE INDEX FOR (n:L) ON (n.k, n.j)")
    clients["indexed"].cypher("CREATE CONSTRAINT FOR (n:U) REQUIRE n.u IS UNIQUE")
    queries = [
        "UNWIND $rows AS r MATCH (n:L {k: r.k}) RETURN r.k AS k, n.i AS i",
        "UNWIND $rows AS r MATCH (n:L) WHERE n.k = r.k RETURN r.k AS k, n.i AS i",
        "UNWIND $rows AS r MATCH (n:L {k: r.k, j: r.j}) RETURN r.k AS k, n.i AS i",
        "UNWIND $rows AS r MATCH (n:U {u: r.k}) RETURN r.k AS k, n.i AS i",
    ]
    serial = 0
    for step in ("flush", "flush", "memtable", "reopen"):
        rows, unique = [], []
        for _ in range(50):
            serial += 1
            rows.append({"i": serial, "k": rng.choice(POOL), "j": rng.choice(POOL[:8])})
            u = rng.choice([serial, float(serial) + 0.5, f"u{serial}", DAY +
                            datetime.timedelta(days=serial)])
            unique.append({"i": serial, "u": u})
        for name, client in clients.items():
            client.cypher("UNWIND $rows AS r CREATE (:L {i: r.i, k: r.k, j: r.j})", {"rows": rows})
            client.cypher("UNWIND $rows AS r CREATE (:U {i: r.i, u: r.u})", {"rows": unique})
            if step == "flush":
                client.flush()
            if step == "reopen":
                clients[name] = Client(uris[name])
        for _ in range(4):
            probes = [{"k": rng.choice(POOL + [u["u"] for u in unique]), "j": rng.choice(POOL)}
                      for _ in range(rng.randrange(1, 30))]
            for query in queries:
                want = rows_of(clients["plain"], query, {"rows": probes})
                assert rows_of(clients["indexed"], query, {"rows": probes}) == want, (step, query)


# ---- differential: the batched road over versions of nodes in several tables ----

BATCH = "UNWIND $rows AS r MATCH (n:L {k: r.k}) RETURN r.k AS k, n.i AS i"


class Versions:
    """Nodes of L written alike to an indexed and a plain namespace, with the current key of
    every live node kept in `keys` (serial -> key): keys move, are freed and taken again."""

    def __init__(self, rng, indexed, plain):
        self.rng, self.clients = rng, (indexed, plain)
        self.keys, self.serial, self.next_key, self.spent = {}, 0, 0, []

    def both(self, query, params):
        for client in self.clients:
            client.cypher(query, params)

    def fresh_key(self):
        # A key freed by a move or a delete is taken again now and then, so that a stale entry
        # of an older table names a node whose key is now another one's.
        taken = set(self.keys.values())
        free = [k for k in self.spent if k not in taken]
        if free and self.rng.random() < 0.5:
            return self.rng.choice(free)
        self.next_key += 1
        return self.next_key

    def create(self, n):
        rows = []
        for _ in range(n):
            self.serial += 1
            self.keys[self.serial] = self.fresh_key()
            rows.append({"i": self.serial, "k": self.keys[self.serial]})
        self.both("UNWIND $rows AS r CREATE (:L {i: r.i, k: r.k})", {"rows": rows})

    def churn(self, moves, deletes):
        """Moves keys, in statements of several moves each, then deletes nodes in one. A move
        that takes a key an earlier move of its statement freed starts the next statement: a
        unique key is checked row by row, so it must be free when its row runs."""
        batches, freed = [[]], set()
        for i in self.rng.sample(sorted(self.keys), moves):
            self.spent.append(self.keys[i])
            old = self.keys.pop(i)  # the node may take its own key again
            self.keys[i] = self.fresh_key()
            if self.keys[i] in freed:
                batches.append([])
                freed = set()
            batches[-1].append({"i": i, "k": self.keys[i]})
            freed.add(old)
        for rows in batches:
            self.both("UNWIND $rows AS r MATCH (n:L {i: r.i}) SET n.k = r.k", {"rows": rows})
        gone = self.rng.sample(sorted(self.keys), deletes)
        for i in gone:
            self.spent.append(self.keys.pop(i))
        self.both("UNWIND $ids AS i MATCH (n:L {i: i}) DETACH DELETE n", {"ids": gone})

    def probes(self, n):
        """Live keys (some as floats), keys no node holds any more, keys never written, nulls,
        each drawn with duplicates."""
        rng, live = self.rng, sorted(self.keys.values())
        pool = live + self.spent + [self.next_key + 1 + j for j in range(5)] + [None]
        out = []
        for _ in range(n):
            k = rng.choice(pool)
            if k is not None and rng.random() < 0.15:
                k = float(k)
            out.append({"k": k})
        return out + rng.sample(out, n // 4)

    def expected(self, probes):
        by_key = {}
        for i, k in self.keys.items():
            by_key.setdefault(k, []).append(i)
        return sorted(repr(sorted({"k": p["k"], "i": i}.items()))
                      for p in probes if p["k"] is not None for i in by_key.get(p["k"], []))


@pytest.mark.parametrize("declaration", sorted(DECLARATIONS))
@pytest.mark.parametrize("seed", [3, 4])
def test_batched_lookups_over_moved_and_deleted_keys_equal_an_oracle(tmp_path, declaration, seed):
    probe = pytest.importorskip("zelkra._conversion_probe")
    uris = {name: f"file://{tmp_path}?ns={name}" for name in ("indexed", "plain")}
    indexed, plain = probe.CountingClient(uris["indexed"]), Client(uris["plain"])
    indexed.cypher(DECLARATIONS[declaration])
    graph = Versions(random.Random(seed), indexed, plain)
    batched = "Snapshot::batch_lookup_nodes_by_property_values.index"
    # Tables that each hold versions of nodes of the others, then a memtable over them, then
    # the same namespace reopened.
    for step in ("flush", "flush", "flush", "memtable", "reopen"):
        graph.create(200)
        graph.churn(50, 20)
        if step == "flush":
            for client in graph.clients:
                client.flush()
        if step == "reopen":
            indexed.reopen()
        # Batches of up to several hundred keys: the lookup reads large ones in parts.
        for _ in range(3):
            probes = graph.probes(graph.rng.randrange(20, 900))
            before = probe.profile_calls(batched)
            got = rows_of(indexed, BATCH, {"rows": probes})
            assert probe.profile_calls(batched) > before, (step, "the batched road did not run")
            want = graph.expected(probes)
            assert got == want, step
            assert rows_of(plain, BATCH, {"rows": probes}) == want, (step, "plain road")


@pytest.mark.parametrize("query,value", [
    ("MATCH (n:L {k: $v}) RETURN n.i AS i", 7),
    ("MATCH (n:L) WHERE n.k = $v RETURN n.i AS i", 7.0),
    ("MATCH (n:L) WHERE n.t = $v RETURN n.i AS i", "t7"),
])
def test_an_index_declared_over_flushed_tables_reads_no_more_than_no_index(tmp_path, query, value):
    """An index declared after its label was flushed has no side-car in those tables (EXPLAIN
    names the scan fallback until a compaction pass builds them): the lookup's scan decodes
    only the properties the query reads, from the node property pages, as the plan without the
    index does, and not every property of every node."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    events = ["SnapshotGraphReads::nodes_by_properties.scan",
              "Snapshot::batch_lookup_nodes_by_property_multi.scan",
              "NodeTableScan.page_batch", "NodeTableScan.row_batch"]
    clients = {}
    for name in ("indexed", "plain"):
        client = probe.CountingClient(f"file://{tmp_path}?ns={name}")
        client.cypher("UNWIND range(0, 2999) AS i CREATE (:L {i: i, k: i % 100, "
                      "t: 't' + toString(i % 100), pad: 'a longer text that no lookup reads'})")
        client.flush()
        clients[name] = client
    clients["indexed"].cypher("CREATE INDEX FOR (n:L) ON (n.k)")
    clients["indexed"].cypher("CREATE INDEX FOR (n:L) ON (n.t)")
    plan = "\n".join(str(r) for r in clients["indexed"].cypher(
        "EXPLAIN " + query, {"v": value}).rows())
    assert "NodeByPropertyValue" in plan and "SCAN FALLBACK" in plan, plan
    ran, rows = {}, {}
    for name, client in clients.items():
        before = {e: probe.profile_calls(e) for e in events}
        rows[name] = sorted(r["i"] for r in client.cypher(query, {"v": value}).rows())
        ran[name] = {e: probe.profile_calls(e) - before[e] for e in events}
    assert rows["indexed"] == rows["plain"] == list(range(7, 3000, 100))
    assert ran["indexed"]["SnapshotGraphReads::nodes_by_properties.scan"] + \
        ran["indexed"]["Snapshot::batch_lookup_nodes_by_property_multi.scan"] == 1, ran
    # The same road as the plan without the index: the tables' property pages, batch for
    # batch, and no row of a table decoded whole.
    assert ran["plain"]["NodeTableScan.page_batch"] > 0, ran
    for event in ("NodeTableScan.page_batch", "NodeTableScan.row_batch"):
        assert ran["indexed"][event] == ran["plain"][event], (event, ran)
