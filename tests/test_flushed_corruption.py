"""Damage to a flushed object never turns into a different answer.

One namespace on file:// is written, flushed and kept as the pristine copy. Then, for every kind
of object the flush wrote (node table, node bloom filter, each side-car, edge tables, manifest
objects), single bits are flipped and the object is truncated, one damage at a time, each on a
fresh copy of the namespace opened by a new client. Every read (lookups, label scan, out
edges, Cypher counts and property lookups through the unique, equality and composite indexes)
must then answer exactly as it did before the damage, or raise an error; no read may give a
wrong answer.

The number of flips and truncations per kind is ZELKRA_CORRUPTION_FLIPS and
ZELKRA_CORRUPTION_TRUNCATIONS (a small sweep by default); ZELKRA_CORRUPTION_REPORT=1 prints the
figures per kind."""

import os
import random
import re
import shutil
import uuid
from collections import Counter
from pathlib import Path

import pytest

from zelkra import Client

NAMESPACE = "sweep"
NODES = 3000
CITIES = 23
FLIPS = int(os.environ.get("ZELKRA_CORRUPTION_FLIPS", "6"))
TRUNCATIONS = int(os.environ.get("ZELKRA_CORRUPTION_TRUNCATIONS", "2"))

# Object kinds by the end of their file name (first match wins).
KINDS = [
    ("node table", re.compile(r"-nodes\.parquet$")),
    ("node bloom", re.compile(r"-nodes-?\.bloom$")),
    ("unique side-car", re.compile(r"\.idx_.*\.(pidx|bin)$")),
    ("equality side-car", re.compile(r"\.eqidx_.*\.(pidx|bin)$")),
    ("composite side-car", re.compile(r"\.eqtix_.*\.pidx$")),
    ("label index", re.compile(r"\.labelidx\.pidx$")),
    ("node locator", re.compile(r"\.nloc2$")),
    ("node property pages", re.compile(r"\.npp$")),
    ("edge point side-car", re.compile(r"\.epidx$")),
    ("forward edge table", re.compile(r"-fwd-.*\.csr$")),
    ("inverse edge table", re.compile(r"-inv-.*\.csr$")),
    ("manifest body", re.compile(r"manifest/v[0-9a-f]{16}\.json$")),
    ("manifest pointer", re.compile(r"manifest/pointer/p[0-9a-f]{16}\.json$")),
    ("manifest hint", re.compile(r"manifest/current\.json$")),
]


def kind_of(relative):
    for kind, pattern in KINDS:
        if pattern.search(relative):
            return kind
    return None


def node_id(i):
    return str(uuid.UUID(int=random.Random(i).getrandbits(128)))


def write_graph(client):
    client.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE")
    client.cypher("CREATE INDEX FOR (p:Person) ON (p.city)")
    client.cypher("CREATE INDEX FOR (p:Person) ON (p.city, p.zip)")
    rng = random.Random(5)
    for i in range(NODES):
        labels = ["Person"] if i % 4 else ["Person", "Staff"]
        client.upsert_node_with_labels(
            labels,
            node_id(i),
            {
                "email": f"p{i}@example.org",
                "city": f"c{i % CITIES}",
                "zip": i % 5,
                "n": i,
                # Random text keeps the table past the size that gets a bloom filter.
                "bio": "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(90)),
            },
        )
    for i in range(0, NODES, 2):
        client.upsert_edge("KNOWS", node_id(i), node_id((i * 7 + 1) % NODES), {"w": i % 13})
    client.commit()
    assert client.flush() is None


SAMPLE = list(range(0, NODES, 97)) + [NODES - 1]
MISSING = str(uuid.UUID(int=12345))


def read_calls():
    """(name, call) pairs; each call reads through one road of the client."""
    calls = []
    for i in SAMPLE:
        calls.append((f"lookup {i}", lambda c, i=i: c.lookup_node("Person", node_id(i))))
        calls.append((f"out_edges {i}", lambda c, i=i: sorted(map(repr, c.out_edges("KNOWS", node_id(i))))))
    calls.append(("lookup missing", lambda c: c.lookup_node("Person", MISSING)))
    # Sorted by id (a node table holds each id once): the nodes compare as they are.
    calls.append(("scan Person", lambda c: sorted(c.scan_label("Person"), key=lambda n: n["id"])))
    calls.append(("scan Staff ids", lambda c: sorted(n["id"] for n in c.scan_label("Staff"))))
    calls.append(("count", lambda c: c.cypher("MATCH (n:Person) RETURN count(n) AS c").rows()))
    calls.append(
        ("sum n", lambda c: c.cypher("MATCH (n:Person) RETURN sum(n.n) AS s").rows())
    )
    for i in SAMPLE[::3]:
        calls.append(
            (
                f"unique {i}",
                lambda c, i=i: c.cypher(
                    "MATCH (n:Person {email: $e}) RETURN n.n AS n", {"e": f"p{i}@example.org"}
                ).rows(),
            )
        )
    for city in (0, 7, 22):
        calls.append(
            (
                f"city {city}",
                lambda c, city=city: sorted(
                    r["n"]
                    for r in c.cypher(
                        "MATCH (n:Person) WHERE n.city = $c RETURN n.n AS n", {"c": f"c{city}"}
                    ).rows()
                ),
            )
        )
        calls.append(
            (
                f"city+zip {city}",
                lambda c, city=city: sorted(
                    r["n"]
                    for r in c.cypher(
                        "MATCH (n:Person) WHERE n.city = $c AND n.zip = $z RETURN n.n AS n",
                        {"c": f"c{city}", "z": city % 5},
                    ).rows()
                ),
            )
        )
    return calls


def answers(uri, calls):
    """Each read's answer, or the error it raised."""
    out = {}
    try:
        client = Client(uri)
    except Exception as e:  # noqa: BLE001 - an open that refuses is a clear error
        return {name: ("error", f"open: {e}") for name, _ in calls}
    for name, call in calls:
        try:
            out[name] = ("ok", call(client))
        except Exception as e:  # noqa: BLE001 - every read may refuse damaged data
            out[name] = ("error", f"{type(e).__name__}: {e}")
    return out


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    root = tmp_path_factory.mktemp("pristine")
    write_graph(Client(f"file://{root}?ns={NAMESPACE}"))
    return root


def flushed_objects(root):
    found = {}
    for path in sorted((root / NAMESPACE).rglob("*")):
        if path.is_file() and path.stat().st_size > 0:
            relative = path.relative_to(root / NAMESPACE).as_posix()
            kind = kind_of(relative)
            if kind is not None:
                found.setdefault(kind, []).append(relative)
    return found


def test_every_object_kind_is_present(pristine):
    kinds = flushed_objects(pristine)
    assert set(kinds) >= {name for name, _ in KINDS} - {"manifest hint"}, sorted(kinds)


def test_damage_gives_the_right_answer_or_an_error(pristine, tmp_path):
    calls = read_calls()
    expected = answers(f"file://{pristine}?ns={NAMESPACE}", calls)
    assert all(status == "ok" for status, _ in expected.values()), expected
    assert expected["count"][1] == [{"c": NODES}]

    rng = random.Random(int(os.environ.get("ZELKRA_CORRUPTION_SEED", "1")))
    figures = {}
    wrong = []
    for kind, objects in sorted(flushed_objects(pristine).items()):
        tally = Counter()
        damages = [("flip", None)] * FLIPS + [("truncate", None)] * TRUNCATIONS
        for step, (how, _) in enumerate(damages):
            relative = objects[step % len(objects)]
            copy = tmp_path / f"{len(wrong)}-{kind.replace(' ', '_')}-{step}"
            shutil.copytree(pristine, copy)
            target = copy / NAMESPACE / relative
            data = bytearray(target.read_bytes())
            if how == "flip":
                bit = rng.randrange(len(data) * 8)
                data[bit // 8] ^= 1 << (bit % 8)
                what = f"{relative} bit {bit}"
            else:
                keep = rng.randrange(len(data))
                del data[keep:]
                what = f"{relative} cut to {keep} bytes"
            target.write_bytes(bytes(data))
            got = answers(f"file://{copy}?ns={NAMESPACE}", calls)
            errors = right = 0
            for name, answer in got.items():
                if answer[0] == "error":
                    errors += 1
                elif answer == expected[name]:
                    right += 1
                else:
                    wrong.append((kind, what, name, answer[1], expected[name][1]))
            tally[how] += 1
            tally["reads answered right"] += right
            tally["reads refused"] += errors
            shutil.rmtree(copy)
        figures[kind] = tally
    if os.environ.get("ZELKRA_CORRUPTION_REPORT"):
        for kind, tally in figures.items():
            print(kind, dict(tally))
    assert not wrong, "\n".join(
        f"{kind}: {what}: {name} gave {str(got)[:200]} instead of {str(want)[:200]}"
        for kind, what, name, got, want in wrong[:20]
    )
