"""Equality and unique lookups over flushed tables keep the index pages, headers and postings
they read (and the node records they then read by id) in the client's index page cache, which
outlives each snapshot. A long-lived client that writes and reads through several flushes, moved
keys, deletes, a memtable and a reopen answers every probe, read once and again from the cache,
like a model of the writes and like a client of a namespace given the same writes whose cache
budget (ZELKRA_PROPERTY_SIDECAR_CACHE_BUDGET_MIB) is 0."""

import random

import pytest

from zelkra import Client

BUDGET = "ZELKRA_PROPERTY_SIDECAR_CACHE_BUDGET_MIB"

QUERIES = {
    "L": "MATCH (n:L {k: $v}) RETURN n.i AS i",
    "U": "MATCH (n:U {u: $v}) RETURN n.i AS i",
}


@pytest.fixture
def probe():
    return pytest.importorskip("zelkra._conversion_probe")


class Model:
    """Nodes of L (indexed k: long keys, a few of them hot, so that postings run from one id to
    hundreds and the index has several levels) and of U (unique u), with their current keys.
    Writes are gathered as steps, run later on each client."""

    def __init__(self, rng):
        self.rng = rng
        self.keys = {"L": {}, "U": {}}  # label -> serial -> key
        self.serial, self.spent = 0, []
        self.steps = []

    def write(self, query, params):
        self.steps.append(("cypher", query, params))

    def key(self, label):
        if label == "U":
            self.serial += 1
            return f"u-{self.serial:07d}-" + "y" * self.rng.randrange(40)
        if self.rng.random() < 0.2:
            return f"hot-{self.rng.randrange(4)}"
        return f"key-{self.rng.randrange(4000):06d}-" + "x" * self.rng.randrange(30)

    def create(self, n):
        for label, prop in (("L", "k"), ("U", "u")):
            rows = []
            for _ in range(n):
                self.serial += 1
                self.keys[label][self.serial] = self.key(label)
                rows.append({"i": self.serial, "v": self.keys[label][self.serial]})
            self.write(f"UNWIND $rows AS r CREATE (:{label} {{i: r.i, {prop}: r.v}})",
                       {"rows": rows})

    def churn(self, moves, deletes):
        """Moves keys, then deletes nodes, of each label: one statement for each (the probes
        come after both, so only their end state is read)."""
        for label, prop in (("L", "k"), ("U", "u")):
            keys = self.keys[label]
            rows = []
            for i in self.rng.sample(sorted(keys), moves):
                self.spent.append(keys[i])
                keys[i] = self.key(label)
                rows.append({"i": i, "v": keys[i]})
            self.write(f"UNWIND $rows AS r MATCH (n:{label} {{i: r.i}}) SET n.{prop} = r.v",
                       {"rows": rows})
            gone = self.rng.sample(sorted(keys), deletes)
            for i in gone:
                self.spent.append(keys.pop(i))
            self.write(f"UNWIND $ids AS i MATCH (n:{label} {{i: i}}) DETACH DELETE n",
                       {"ids": gone})

    def probes(self, n):
        """(label, key, expected ids): live keys, keys moved away or deleted, keys never
        written; each probe is asked twice, to fill the cache and to be served from it."""
        out = []
        for _ in range(n):
            label = self.rng.choice(["L", "U"])
            pool = self.rng.choice([list(self.keys[label].values()), self.spent, ["absent"]])
            key = self.rng.choice(pool) if pool else "absent"
            want = sorted(i for i, k in self.keys[label].items() if k == key)
            for _ in range(2):
                self.steps.append(("cypher", QUERIES[label], {"v": key}))
                out.append((len(self.steps) - 1, label, key, want))
        return out


def ids(result):
    return sorted(row["i"] for row in result.rows())


def test_cached_lookups_equal_uncached_ones_and_the_model(tmp_path, monkeypatch, probe):
    uris = {name: f"file://{tmp_path}?ns={name}" for name in ("cached", "uncached")}
    model = Model(random.Random(11))
    model.write("CREATE INDEX FOR (n:L) ON (n.k)", {})
    model.write("CREATE CONSTRAINT FOR (n:U) REQUIRE n.u IS UNIQUE", {})
    # Sessions of steps: the cached client lives through each session (a reopen between them).
    sessions, checks = [], []
    for step in ("flush", "flush", "flush", "memtable", "reopen"):
        if step == "reopen":
            sessions.append((model.steps, checks))
            model.steps, checks = [], []
        model.create(1000)
        model.churn(60, 30)
        if step == "flush":
            model.steps.append(("flush",))
        checks += [(step, *c) for c in model.probes(150)]
    sessions.append((model.steps, checks))

    monkeypatch.setenv(BUDGET, "0")
    uncached = Client(uris["uncached"])
    monkeypatch.delenv(BUDGET)
    for steps, checks in sessions:
        plain = []
        for step in steps:
            if step[0] == "flush":
                uncached.flush()
                plain.append(None)
            else:
                plain.append(uncached.cypher(step[1], step[2]))
        capacity, by_step = probe.index_page_cache_by_step(uris["cached"], steps)
        assert capacity > 0
        for step, at, label, key, want in checks:
            assert ids(plain[at]) == want, (step, label, key, "uncached")
            assert ids(by_step[at][0]) == want, (step, label, key)
        weight, entries = by_step[-1][1], by_step[-1][2]
        assert 0 < weight <= capacity and entries > 0


def test_a_budget_of_zero_keeps_no_index_pages(tmp_path, monkeypatch, probe):
    uri = f"file://{tmp_path}?ns=g"
    writer = Client(uri)
    writer.cypher("CREATE INDEX FOR (n:L) ON (n.k)")
    writer.cypher("UNWIND range(1, 500) AS i CREATE (:L {i: i, k: 'k' + toString(i % 50)})")
    writer.flush()
    monkeypatch.setenv(BUDGET, "0")
    steps = [("cypher", QUERIES["L"], {"v": f"k{j}"}) for j in range(60)]
    capacity, by_step = probe.index_page_cache_by_step(uri, steps)
    for j, (result, weight, entries) in enumerate(by_step):
        assert ids(result) == [i for i in range(1, 501) if i % 50 == j]
        assert (weight, entries) == (0, 0)
    assert capacity == 0
