"""A table's bloom filter, read from its side-car on first use, is probed where the side-car's
fetched bytes lie instead of in a copy (ZELKRA_BLOOM_VIEW=0 parses a copy). On random nodes and
edges in three flushed tables (overwrites, deletes and new ids in the newer ones), every
lookup_node, out_edges and in_edges of present and absent ids, and a Cypher lookup by id, answers
what the copying road answers in a reopened client; the viewed road is taken with the switch on
and never with it off. The filters a committed version's table-read caches opened are found again
by their side-cars' paths (ZELKRA_BLOOM_MEMO=0 looks each up in the bloom cache): each filter is
missed there once however many reads screen by it, and the answers are the same."""

import json
import os
import random
import subprocess
import sys
import uuid

import pytest

SWITCH = "ZELKRA_BLOOM_VIEW"
VIEWED = "SnapshotState.bloom_viewed"
MEMO_SWITCH = "ZELKRA_BLOOM_MEMO"
MISSED = "SnapshotState.bloom_memo_missed"
BY_ID = "MATCH (p:Person)-[k:KNOWS]->(q) WHERE id(p) = $id RETURN id(q) AS q, k.w AS w ORDER BY q"

# Runs in a child process, since the switch is read once per process: prints the repr of every
# answer and how many filters the probe client viewed.
CHILD = r"""
import json, sys
from zelkra import Client
import zelkra._conversion_probe as probe

uri, ids = sys.argv[1], json.loads(sys.argv[2])
calls = [(m, t, n) for n in ids
         for m, t in (("lookup_node", "Person"), ("out_edges", "KNOWS"), ("in_edges", "KNOWS"))]
got, events = probe.direct_read_events(uri, calls, [VIEWED, MISSED])
client = Client(uri)
by_id = [client.cypher(BY_ID, {"id": n}).rows() for n in ids[::5]]
print(json.dumps({"answers": [repr(g) for g in got], "by_id": repr(by_id),
                  "viewed": events[VIEWED], "missed": events[MISSED]}))
""".replace("VIEWED", repr(VIEWED)).replace("MISSED", repr(MISSED)).replace("BY_ID", repr(BY_ID))


def node(i):
    return str(uuid.UUID(int=random.Random(i * 6007).getrandbits(128), version=4))


@pytest.fixture(scope="module")
def flushed(tmp_path_factory):
    from zelkra import Client
    root = tmp_path_factory.mktemp("bloom")
    uri = f"file://{root}?ns=g"
    rng = random.Random(23)
    ids = [node(i) for i in range(1500)]
    client = Client(uri)
    for round_ in range(3):
        known = ids[:600 + 450 * round_]
        for n in rng.sample(known, 500):
            if round_ and rng.random() < 0.15:
                client.tombstone_node("Person", n)
            else:
                # Incompressible padding: tables past the size that gets a bloom side-car.
                client.upsert_node("Person", n, {"age": rng.randrange(100), "r": round_,
                                                 "pad": rng.randbytes(700)})
        client.commit()
        client.merge_edges("KNOWS", [{"src": rng.choice(known), "dst": rng.choice(known),
                                      "w": rng.randrange(1000)} for _ in range(10000)])
        client.commit()
        client.flush()
    del client
    # Ids no table holds, which the filters mostly rule out.
    return uri, ids[::3] + [node(10**6 + i) for i in range(200)]


def run_child(uri, ids, off=False, memo_off=False):
    env = {k: v for k, v in os.environ.items() if k not in (SWITCH, MEMO_SWITCH)}
    if off:
        env[SWITCH] = "0"
    if memo_off:
        env[MEMO_SWITCH] = "0"
    out = subprocess.run([sys.executable, "-c", CHILD, uri, json.dumps(ids)], env=env,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_viewed_filters_answer_as_copied_ones(flushed):
    pytest.importorskip("zelkra._conversion_probe")
    uri, ids = flushed
    copied = run_child(uri, ids, off=True)
    viewed = run_child(uri, ids, off=False)
    found = [a for a in copied["answers"] if a not in ("None", "[]")]
    assert len(found) > len(ids) and "'r': 2" in "".join(found)
    assert any("'dst'" in a for a in found)
    assert viewed["answers"] == copied["answers"]
    assert viewed["by_id"] == copied["by_id"]
    assert copied["viewed"] == 0
    # The node filter and both edge filters of each of the three tables.
    assert viewed["viewed"] == 9


def test_filters_found_again_answer_as_those_looked_up(flushed):
    pytest.importorskip("zelkra._conversion_probe")
    uri, ids = flushed
    looked_up = run_child(uri, ids, memo_off=True)
    for name, kept in (("viewed", run_child(uri, ids)), ("copied", run_child(uri, ids, off=True))):
        assert kept["answers"] == looked_up["answers"], name
        assert kept["by_id"] == looked_up["by_id"], name
        # Each of the nine filters missed once, not once per read that screens by it.
        assert 0 < kept["missed"] <= 9, (name, kept["missed"])
    assert looked_up["missed"] == 0
