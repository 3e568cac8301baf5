"""A damaged or missing search object still gives the exact answers (the search reads the nodes
instead), and the fallback is reported: one stderr line per object, and a count in the client's
cache_stats().search_fallbacks. Each case runs in a child process, since a damaged object is
what a reader could crash on."""

import json
import subprocess
import sys

import pytest

BM25 = ("CALL search.bm25({label: 'Doc', text_property: 'body', query: 'w7 w3', k: 10}) "
        "YIELD node, score RETURN node.id AS id, score")
VECTOR = ("CALL db.index.vector.queryNodes('emb', 10, [1.0, 0.2, 0.1]) "
          "YIELD node, score RETURN node.id AS id, score")

# argv: uri, "build" or "search". Build: a text and a vector index over 300 flushed Doc nodes.
# Then (both): a BM25 and a vector query, twice, and the client's cache_stats, printed as JSON.
CHILD = f"""
import json, random, sys, uuid
from zelkra import Client
uri, mode = sys.argv[1:3]
client = Client(uri)
if mode == "build":
    client.cypher("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.body]")
    client.cypher("CREATE VECTOR INDEX emb ON :Doc(embedding) METRIC cosine DIMENSION 3")
    rng = random.Random(5)
    rows = [{{"id": str(uuid.UUID(int=i + 1)),
             "body": " ".join(f"w{{rng.randrange(30)}}" for _ in range(rng.randint(1, 6))),
             "emb": [rng.uniform(0.1, 1.0) for _ in range(3)]}} for i in range(300)]
    client.cypher("UNWIND $rows AS r CREATE (:Doc {{id: r.id, body: r.body, embedding: r.emb}})",
                  {{"rows": rows}})
    client.commit()
    client.flush()
def answers():
    return [[(r["id"], round(r["score"], 5)) for r in client.cypher(q).rows()]
            for q in ({BM25!r}, {VECTOR!r})]
first, second = answers(), answers()
stats = client.cache_stats()
print(json.dumps({{"first": first, "second": second, "fallbacks": stats.search_fallbacks,
                  "tuple": list(stats)}}))
"""


def run_child(uri, mode):
    done = subprocess.run([sys.executable, "-c", CHILD, uri, mode], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), done.stderr


def damage(root, index, target, how):
    """Flips the bytes of the last two thirds (where the footer is) of the index's state object
    or first segment, or removes it. Returns the object's file name."""
    body = json.loads(sorted((root / "manifest").glob("v*.json"))[-1].read_text())
    state = [s for s in body["search_lsm"] if s["index_name"] == index][0]
    wanted = state["compat_barrier_sst_id"] if target == "state" else state["segments"][0]["sst_id"]
    path = root / [t["path"] for t in body["ssts"] if t["id"] == wanted][0]
    if how == "remove":
        path.unlink()
    else:
        data = bytearray(path.read_bytes())
        for i in range(len(data) // 3, len(data)):
            data[i] ^= 0x5A
        path.write_bytes(bytes(data))
    return path.name


@pytest.mark.parametrize("index, target, how", [
    ("docs", "segment", "flip"),
    ("docs", "segment", "remove"),
    ("docs", "state", "flip"),
    ("emb", "segment", "flip"),
    ("emb", "state", "remove"),
])
def test_a_damaged_search_object_falls_back_and_is_reported(tmp_path, index, target, how):
    uri, root = f"file://{tmp_path}?ns=g", tmp_path / "g"
    sound, _ = run_child(uri, "build")
    assert sound["fallbacks"] == 0 and sound["first"] == sound["second"]
    name = damage(root, index, target, how)
    # A new process, so that no cache holds the object as it was.
    out, stderr = run_child(uri, "search")
    assert out["first"] == sound["first"] and out["second"] == sound["first"]
    assert out["fallbacks"] == 2  # each search of the damaged index, none of the sound one
    assert len(out["tuple"]) == 4  # unpacking cache_stats() as four figures still works
    lines = [line for line in stderr.splitlines() if "read the nodes instead" in line]
    assert len(lines) == 1, stderr  # once per object, however often it is searched
    assert lines[0].startswith(
        f"zelkra: search index '{index}' read the nodes instead of its damaged or missing "
        "object: "), lines[0]
    if target == "segment":
        assert name in lines[0]
