"""Ranges of 16 KiB or more of a local store's tables and side-cars are served from a read-only
mapping of the file that the store keeps open (ZELKRA_LOCAL_MAPPED_READS=0 reads each into
memory of its own). Both roads answer alike, and raise the same errors, on graphs whose flushed
tables overlap with unflushed writes on top: in a cold client, a warm one, across a compaction
that deletes the mapped objects, and when table files are cut short or overwritten at the head,
the middle or the tail after the client opened them; a cut file never brings the process down.
The mapped road is taken (profile event PinnedObjectRangeSource.read_mapped)."""

import json
import os
import random
import subprocess
import sys
import uuid

import pytest

pytest.importorskip("zelkra._conversion_probe")

SWITCH = "ZELKRA_LOCAL_MAPPED_READS"
EVENT = "PinnedObjectRangeSource.read_mapped"

QUERIES = [
    "MATCH (n:User) RETURN id(n), n.name, n.age, n.bio",
    "MATCH (n:User) WHERE n.age < 30 RETURN n.age, count(*), sum(size(n.bio))",
    "MATCH (a:User)-[r:KNOWS]->(b:User) WHERE a.age % 4 = 0 RETURN id(a), id(b), r.w, b.name",
    "MATCH (a:User)<-[:KNOWS]-(b) RETURN id(a), count(b)",
    "MATCH (n:User) RETURN n.name ORDER BY n.bio DESC, id(n) LIMIT 9",
]

# Runs in a child process, since the switch is read once per process. Prints the answers (or
# error texts) of each round of queries, and the mapped reads that the probe's client took.
CHILD = r"""
import json, os, sys
from zelkra import Client
import zelkra._conversion_probe as probe

uri, root, queries, mode, damage, event = sys.argv[1:3] + json.loads(sys.argv[3])

def answers(client):
    out = []
    for q in queries:
        try:
            out.append(sorted((list(r.values()) for r in client.cypher(q).rows()), key=repr))
        except Exception as e:
            out.append(f"{type(e).__name__}: {e}".replace(root, "ROOT"))
    return out

def harm(path, kind, where):
    size = os.path.getsize(path)
    at = {"head": 0, "middle": size // 2, "tail": max(0, size - 5000)}[where]
    if kind == "cut":
        os.truncate(path, at)
    else:
        with open(path, "r+b") as f:
            f.seek(at)
            f.write(bytes(range(256)) * 16)

rounds = []
client = Client(uri)
if mode == "damaged after reads":
    rounds.append(answers(client))  # the tables are open and mapped
if mode.startswith("damaged"):
    for path in damage["files"]:
        harm(os.path.join(root, path), damage["kind"], damage["where"])
rounds.append(answers(client))
if mode == "warm":
    rounds.append(answers(client))
if mode == "compacted":
    client.compact()
    rounds.append(answers(client))
del client
try:
    rounds.append(answers(Client(uri)))
except Exception as e:
    rounds.append(f"{type(e).__name__}: {e}".replace(root, "ROOT"))
events = 0
if not mode.startswith("damaged"):
    out = probe.cypher_profile_events(uri, [("cypher", q) for q in queries], [event])
    events = sum(e[event] for _, e in out)
print(json.dumps({"rounds": rounds, "events": events}))
"""


def node_id(i):
    return str(uuid.UUID(int=random.Random(i).getrandbits(128), version=4))


def build(root, seed):
    """Three overlapping flushed rounds of users and edges, then unflushed writes in the WAL."""
    from zelkra import Client
    rng = random.Random(seed)
    uri = f"file://{root}?ns=m"
    client = Client(uri)
    ids = [node_id(seed * 100000 + i) for i in range(4000)]
    for flush in range(4):
        for _ in range(3000 if flush == 0 else 600):
            i = rng.choice(ids)
            if flush and rng.random() < 0.05:
                client.tombstone_node("User", i)
                continue
            client.upsert_node("User", i, {
                "name": f"u{rng.randrange(10000)}", "age": rng.randrange(18, 60),
                "bio": "".join(rng.choice("abcdefgh ") for _ in range(rng.randrange(100, 1500)))})
        for _ in range(6000 if flush == 0 else 600):
            client.upsert_edge("KNOWS", rng.choice(ids), rng.choice(ids), {"w": rng.randrange(9)})
        client.commit()
        if flush < 3:
            client.flush()
    del client
    return uri


def stored_tables(root):
    """The store's flushed objects of 16 KiB or more, largest first (its own files aside)."""
    found = []
    for dirpath, _, files in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel.startswith(".zelkra"):
            continue
        for name in files:
            path = os.path.join(dirpath, name)
            if os.path.getsize(path) >= 16384:
                found.append((os.path.getsize(path), os.path.relpath(path, root)))
    return [p for _, p in sorted(found, reverse=True)]


def run_child(uri, root, mode, damage, switch):
    env = dict(os.environ, **{SWITCH: switch})
    args = json.dumps([QUERIES, mode, damage, EVENT])
    proc = subprocess.run([sys.executable, "-c", CHILD, uri, str(root), args], env=env,
                          capture_output=True, text=True, timeout=200)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("seed", [4, 17])
@pytest.mark.parametrize("mode", ["cold", "warm", "compacted"])
def test_mapped_reads_answer_as_plain_reads(tmp_path, seed, mode):
    got = {}
    for switch in ("1", "0"):
        root = tmp_path / switch
        uri = build(root, seed)
        got[switch] = run_child(uri, root, mode, None, switch)
    on, off = got["1"], got["0"]
    for k, (a, b) in enumerate(zip(on["rounds"], off["rounds"])):
        assert a == b, (mode, k)
    assert all(isinstance(r, list) for r in on["rounds"])
    assert on["events"] > 0
    assert off["events"] == 0


DAMAGE = [(kind, where) for kind in ("cut", "overwrite") for where in ("head", "middle", "tail")]


@pytest.mark.parametrize("kind,where", DAMAGE)
@pytest.mark.parametrize("mode", ["damaged after opening", "damaged after reads"])
def test_damaged_tables_answer_or_fail_alike(tmp_path, mode, kind, where):
    """Damage after opening: both roads read the damaged files and answer or fail alike. Damage
    after the tables were read: what a client already read it may still answer from (heap copies
    on the plain road, the mapping on the other, where a cut page reads as zeros), so each answer
    of that client is its undamaged answer or an error; a client opened afterwards answers alike
    on both roads."""
    got = {}
    for switch in ("1", "0"):
        root = tmp_path / switch
        uri = build(root, 9)
        damage = {"kind": kind, "where": where, "files": stored_tables(root)[:3]}
        assert damage["files"]
        got[switch] = run_child(uri, root, mode, damage, switch)
    on, off = got["1"]["rounds"], got["0"]["rounds"]
    if mode == "damaged after opening":
        assert on == off
        return
    assert on[0] == off[0]
    for road in (on, off):
        for answer, undamaged in zip(road[1], road[0]):
            assert answer == undamaged or isinstance(answer, str)
    assert on[2] == off[2]
