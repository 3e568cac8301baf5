"""A decoded edge property page none of whose row bytes has its high bit set passes its UTF-8
check at once (ZELKRA_EDGE_PAGE_ASCII_SCREEN=0 checks every value). On flushed edge tables whose
property texts are ASCII in some tables, beyond ASCII or longer than 127 bytes in others, with
overwrites and deletes across them, a reopened client's out_edges, in_edges and a Cypher hop
answer what a model of the writes answers with the screen on and off, and pages are screened
only with it on."""

import json
import os
import random
import subprocess
import sys
import uuid

import pytest

SWITCH = "ZELKRA_EDGE_PAGE_ASCII_SCREEN"
SCREENED = "CheckedPropertyPage.ascii_screened"
HOP = "MATCH (a:Person)-[k:KNOWS]->(b) RETURN id(a) AS a, id(b) AS b, k.note AS note ORDER BY a, b"

CHILD = r"""
import json, sys
from zelkra import Client
import zelkra._conversion_probe as probe

uri, ids = sys.argv[1], json.loads(sys.argv[2])
calls = [(m, "KNOWS", n) for n in ids for m in ("out_edges", "in_edges")]
got, events = probe.direct_read_events(uri, calls, [SCREENED])
hop = Client(uri).cypher(HOP).rows()
print(json.dumps({"answers": [[(e["src"], e["dst"], e["properties"]) for e in a] for a in got],
                  "hop": hop, "screened": events[SCREENED]}))
""".replace("SCREENED", repr(SCREENED)).replace("HOP", repr(HOP))

# Per flushed table: the notes its edges get (ASCII, beyond ASCII, or long enough that a row's
# length has its high bit set).
NOTES = [lambda rng: f"n{rng.randrange(1000)}",
         lambda rng: rng.choice(["zürich", "東京", "ok"]),
         lambda rng: "x" * rng.randrange(120, 300),
         lambda rng: f"m{rng.randrange(1000)}"]


def node(i):
    return str(uuid.UUID(int=random.Random(i * 3571).getrandbits(128), version=4))


@pytest.fixture(scope="module")
def flushed(tmp_path_factory):
    from zelkra import Client
    uri = f"file://{tmp_path_factory.mktemp('screen')}?ns=g"
    rng = random.Random(41)
    ids = [node(i) for i in range(300)]
    edges = {}
    client = Client(uri)
    client.merge_nodes("Person", [{"id": n} for n in ids])
    for note in NOTES:
        for _ in range(1500):
            src, dst = rng.choice(ids), rng.choice(ids)
            if edges and rng.random() < 0.1:
                src, dst = rng.choice(sorted(edges))
                client.tombstone_edge("KNOWS", src, dst)
                del edges[(src, dst)]
                continue
            props = {"since": rng.randrange(2000, 2030), "note": note(rng)}
            client.upsert_edge("KNOWS", src, dst, props)
            edges[(src, dst)] = props
        client.commit()
        client.flush()
    del client
    return uri, ids, edges


def run_child(uri, ids, off):
    env = {k: v for k, v in os.environ.items() if k != SWITCH}
    if off:
        env[SWITCH] = "0"
    out = subprocess.run([sys.executable, "-c", CHILD, uri, json.dumps(ids)], env=env,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_screened_pages_answer_as_the_model_and_the_checked_ones(flushed):
    pytest.importorskip("zelkra._conversion_probe")
    uri, ids, edges = flushed
    model = []
    for n in ids:
        for end in (0, 1):
            mine = sorted((s, d) for s, d in edges if (s, d)[end] == n)
            model.append([[s, d, edges[(s, d)]] for s, d in mine])
    hop = sorted([s, d, p["note"]] for (s, d), p in edges.items())
    for off in (False, True):
        got = run_child(uri, ids, off)
        answers = [sorted([list(e) for e in a]) for a in got["answers"]]
        assert answers == model, off
        assert sorted([r["a"], r["b"], r["note"]] for r in got["hop"]) == hop, off
        assert (got["screened"] > 0) == (not off), (off, got["screened"])
