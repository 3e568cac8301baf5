"""out_edges and in_edges give the same answers, properties included, whether ZELKRA_ADJACENCY
is on or off: the process decides the adjacency cache once, so each setting runs in its own
interpreter over the same flushed graph."""

import json
import os
import subprocess
import sys

SCRIPT = r"""
import json, random, sys, uuid
from zelkra import Client

rng = random.Random(41)
client = Client(f"file://{sys.argv[1]}?ns=g")
nodes = [str(uuid.UUID(int=(i * 7919) << 64 | i)) for i in range(30)]
if sys.argv[2] == "write":
    for round_ in range(3):
        for _ in range(120):
            src = nodes[min(len(nodes) - 1, int(rng.paretovariate(1.2)) - 1)]
            dst = rng.choice(nodes)
            if rng.random() < 0.2:
                client.tombstone_edge("KNOWS", src, dst)
            else:
                client.upsert_edge("KNOWS", src, dst, {"w": rng.randrange(100)})
        client.flush() if round_ < 2 else client.commit()
answers = [(client.out_edges("KNOWS", n), client.in_edges("KNOWS", n)) for n in nodes]
print(json.dumps(answers, sort_keys=True))
"""


def run(tmp_path, mode, adjacency):
    env = dict(os.environ, ZELKRA_ADJACENCY=adjacency)
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path), mode], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_edge_reads_do_not_depend_on_the_adjacency_switch(tmp_path):
    written = run(tmp_path, "write", "on")
    assert any(out and out[0]["properties"] for out, _ in written)
    assert run(tmp_path, "read", "on") == written
    assert run(tmp_path, "read", "off") == written
