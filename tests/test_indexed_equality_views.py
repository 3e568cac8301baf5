"""Indexed equality through Client.cypher over flushed tables, statement after statement: the
statements of one committed view share what the first of them opened (index readers, pinned
objects), and every change of view (a commit, a flush, a compaction, a reopen, a schema change)
is seen by the next statement. Random data, a non-unique index and a unique constraint, checked
against a model of the writes."""

import random
import uuid

import pytest

from zelkra import Client

BY_EMAIL = "MATCH (p:Person {email: $v}) RETURN id(p) AS id"
BY_HANDLE = "MATCH (a:Account {handle: $v}) RETURN id(a) AS id"


def node(i):
    return str(uuid.UUID(int=random.Random(i).getrandbits(128), version=4))


class Model:
    """The writes' expected state: each label's live nodes and their indexed value."""

    def __init__(self):
        self.people = {}  # id -> email
        self.accounts = {}  # id -> handle

    def ids_of(self, query, value):
        held = self.people if query == BY_EMAIL else self.accounts
        return sorted(n for n, v in held.items() if v == value)


def answers(client, query, values):
    return {v: sorted(r["id"] for r in client.cypher(query, {"v": v}).rows()) for v in values}


def check(client, model, rng, emails, handles):
    """Each value asked twice over the same view (the second statement runs on what the first
    opened), in a shuffled order, against the model."""
    for query, values in ((BY_EMAIL, emails), (BY_HANDLE, handles)):
        asked = list(values)
        for _ in range(2):
            rng.shuffle(asked)
            got = answers(client, query, asked)
            want = {v: model.ids_of(query, v) for v in asked}
            assert got == want


class Writer:
    def __init__(self, client, model, rng):
        self.client, self.model, self.rng = client, model, rng
        self.people = [node(i) for i in range(600)]
        self.accounts = [node(10_000 + i) for i in range(300)]
        self.fresh = 0

    def people_batch(self, count):
        for _ in range(count):
            n = self.rng.choice(self.people)
            if n in self.model.people and self.rng.random() < 0.15:
                self.client.tombstone_node("Person", n)
                del self.model.people[n]
                continue
            email = f"e{self.rng.randrange(60)}@x"
            self.client.upsert_node("Person", n, {"email": email, "n": self.rng.randrange(99)})
            self.model.people[n] = email
        self.client.commit()

    def accounts_batch(self, count):
        # Handles are unique: a handle moves to another account only after it was freed, in an
        # earlier commit.
        for _ in range(count):
            a = self.rng.choice(self.accounts)
            if a in self.model.accounts and self.rng.random() < 0.15:
                self.client.tombstone_node("Account", a)
                del self.model.accounts[a]
            else:
                self.fresh += 1
                handle = f"h{self.fresh}"
                self.client.upsert_node("Account", a, {"handle": handle})
                self.model.accounts[a] = handle
            self.client.commit()
        # A freed handle taken by another account: the key moves between nodes.
        free = sorted(set(f"h{i}" for i in range(1, self.fresh + 1)) -
                      set(self.model.accounts.values()))
        if free:
            a = self.rng.choice(self.accounts)
            handle = self.rng.choice(free)
            self.client.upsert_node("Account", a, {"handle": handle})
            self.model.accounts[a] = handle
            self.client.commit()


@pytest.mark.parametrize("seed", [1, 2])
def test_statements_over_changing_views_agree_with_the_model(tmp_path, seed):
    uri = f"file://{tmp_path}?ns=g"
    rng = random.Random(seed)
    client = Client(uri)
    model = Model()
    client.cypher("CREATE INDEX FOR (p:Person) ON (p.email)")
    client.cypher("CREATE CONSTRAINT FOR (a:Account) REQUIRE a.handle IS UNIQUE")
    writer = Writer(client, model, rng)
    writer.people_batch(400)
    writer.accounts_batch(60)
    client.flush()
    emails = [f"e{i}@x" for i in range(62)]  # two that no node holds

    steps = ["write", "flush", "write", "flush", "compact", "reopen", "write", "flush",
             "compact", "write", "reopen"]
    for step in steps:
        handles = [f"h{i}" for i in range(0, writer.fresh + 2)]
        check(client, model, rng, emails, handles)
        if step == "write":
            # Stays in the memtable over the flushed tables until the next flush.
            writer.people_batch(80)
            writer.accounts_batch(10)
        elif step == "flush":
            client.flush()
        elif step == "compact":
            client.compact()
        else:
            del client
            client = Client(uri)
            writer.client = client
    check(client, model, rng, emails, [f"h{i}" for i in range(0, writer.fresh + 2)])
    # A fresh client reads the same state without anything carried over.
    del client
    assert answers(Client(uri), BY_EMAIL, emails) == {e: model.ids_of(BY_EMAIL, e) for e in emails}


CHANGES = {
    "commit in the memtable": lambda c, n: (c.upsert_node("Person", n, {"email": "b@x"}),
                                            c.commit()),
    "commit then flush": lambda c, n: (c.upsert_node("Person", n, {"email": "b@x"}), c.commit(),
                                       c.flush()),
    "delete then flush": lambda c, n: (c.tombstone_node("Person", n), c.commit(), c.flush()),
    "flush then compact": lambda c, n: (c.upsert_node("Person", n, {"email": "b@x"}), c.commit(),
                                        c.flush(), c.compact()),
    "Cypher SET": lambda c, n: c.cypher("MATCH (p:Person {email: 'a@x'}) SET p.email = 'b@x'"),
}


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_change_between_two_identical_statements_is_seen(tmp_path, change):
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    client.cypher("CREATE INDEX FOR (p:Person) ON (p.email)")
    people = [node(i) for i in range(50)]
    for i, n in enumerate(people):
        client.upsert_node("Person", n, {"email": "a@x" if i == 7 else f"p{i}@x"})
    client.commit()
    client.flush()
    # A second flushed table, so that a compaction has something to merge.
    client.upsert_node("Person", people[8], {"email": "p8@x", "age": 1})
    client.commit()
    client.flush()

    query = "MATCH (p:Person {email: $v}) RETURN id(p) AS id"
    for _ in range(2):
        assert client.cypher(query, {"v": "a@x"}).rows() == [{"id": people[7]}]
        assert client.cypher(query, {"v": "b@x"}).rows() == []
    CHANGES[change](client, people[7])
    moved = [] if change.startswith("delete") else [{"id": people[7]}]
    assert client.cypher(query, {"v": "a@x"}).rows() == []
    assert client.cypher(query, {"v": "b@x"}).rows() == moved


HEADS = "Snapshot::fetch_object_range.head"


@pytest.fixture
def probe():
    return pytest.importorskip("zelkra._conversion_probe")


def flushed_people(tmp_path, count, distinct):
    """A namespace of `count` Person nodes, node i with email p{i % distinct}@x under an
    index, flushed; its uri and the node ids."""
    uri = f"file://{tmp_path}?ns=g"
    client = Client(uri)
    client.cypher("CREATE INDEX FOR (p:Person) ON (p.email)")
    people = [node(i) for i in range(count)]
    for i, n in enumerate(people):
        client.upsert_node("Person", n, {"email": f"p{i % distinct}@x"})
    client.commit()
    client.flush()
    return uri, people


def asked(probe, counting, value, event):
    """The rows of the email equality for `value` and how many calls `event` gained by it."""
    before = probe.profile_calls(event)
    rows = counting.cypher(BY_EMAIL, {"v": value}).rows()
    return rows, probe.profile_calls(event) - before


def test_statements_of_one_view_bind_each_object_once(tmp_path, probe):
    uri, people = flushed_people(tmp_path, 300, 300)
    counting = probe.CountingClient(uri)

    def ask(i):
        """The statement's answer and how many objects it bound with a metadata request."""
        return asked(probe, counting, f"p{i}@x", HEADS)

    def first_and_later(label):
        rows, first = ask(0)
        assert rows == [{"id": people[0]}] and first >= 1, label
        for i in (5, 123, 0, 299):
            rows, later = ask(i)
            assert (rows, later) == ([{"id": people[i]}], 0), (label, i)

    first_and_later("reopened")
    # Each change of the manifest starts afresh: its first statement binds the objects again.
    counting.cypher("CREATE (:Other {x: 1})")
    first_and_later("after a commit")
    counting.flush()
    first_and_later("after a flush")
    counting.reopen()
    first_and_later("reopened again")


def test_a_value_asked_again_takes_the_posting_its_first_descent_kept(tmp_path, probe):
    """The postings an index descent found, and the values it did not find, are kept with the
    client's index pages: asking a value again descends no more, and a new manifest version
    (another index object) descends afresh; answers follow the writes throughout."""
    uri, people = flushed_people(tmp_path, 400, 200)
    counting = probe.CountingClient(uri)

    def ask(value):
        rows, kept = asked(probe, counting, value, "EqualityIndexReader::visit.kept_posting")
        return sorted(r["id"] for r in rows), kept

    holders = {f"p{i}@x": sorted([people[i], people[i + 200]]) for i in range(200)}
    for value in ("p7@x", "p150@x", "nobody@x"):
        assert ask(value) == (holders.get(value, []), 0), value
        assert ask(value) == (holders.get(value, []), 1), value
    # A flush of a new write adds a table: the old table's side-car answers from what it kept,
    # the new one's is descended once, then kept too.
    counting.cypher("MATCH (p:Person {email: 'p7@x'}) SET p.email = 'moved@x'")
    counting.flush()
    first, again = ask("p7@x"), ask("p7@x")
    assert first[0] == again[0] == []
    assert again[1] == first[1] + 1
    assert ask("moved@x")[0] == holders["p7@x"]
