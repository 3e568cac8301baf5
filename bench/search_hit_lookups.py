"""Instructions of cold search calls whose hits are looked up in node tables, each on two roads,
counted by callgrind: CALL search.bm25 (and a far-side Cypher gather) with the batched node
lookup asking each node table only for the hits within its key range, and with every table asked
for all of them (ZELKRA_BATCH_LOOKUP_TABLE_RANGE=0); CALL search.hybrid with its fused hits
looked up in batches, and one by one (ZELKRA_HYBRID_HIT_BATCH=0).

    python bench/search_hit_lookups.py [--dir /tmp/search_hit_lookups] [--base 20000]
                                       [--delta 5000] [--rewrites 0.0] [--rounds 2]
                                       [--toggle '*run_cypher_job*'] [--only NAME]

Builds one store: a base flush and four delta flushes of documents whose ids rise with the flush
(time-ordered ids, as UUIDv7 gives), each delta rewriting --rewrites of the earlier documents, a
full-text index over them (one base segment and four deltas). Each query then runs alone in a
fresh process under valgrind --tool=callgrind, the roads alternating for --rounds rounds;
instructions are counted inside the --toggle function only (the Cypher call), so that import and
opening the store are left out. Queries: 500 and 10 hits of a term in about a tenth of the
documents, a hop to far nodes of every table, and 100 and 10 fused hits of the same term. Prints
instructions per query and road (new road last) and the change; checks that both roads give the
same rows. Asserts nothing about speed.
"""

import argparse
import glob
import json
import os
import random
import re
import subprocess
import sys
import uuid

TABLE_RANGE = "ZELKRA_BATCH_LOOKUP_TABLE_RANGE"
HYBRID_BATCH = "ZELKRA_HYBRID_HIT_BATCH"
# name: (query, the switch of its two roads)
QUERIES = {
    "bm25 500 hits": ("CALL search.bm25({label: 'Doc', text_property: 'body', query: 'tenth', "
                      "k: 500}) YIELD node, score RETURN node.n AS n, score", TABLE_RANGE),
    "bm25 10 hits": ("CALL search.bm25({label: 'Doc', text_property: 'body', query: 'tenth', "
                     "k: 10}) YIELD node, score RETURN node.n AS n, score", TABLE_RANGE),
    "far-side gather": ("MATCH (a:Doc)-[:R]->(b:Doc) WHERE a.n % 97 = 0 "
                        "RETURN b.n AS n, b.body AS body", TABLE_RANGE),
    "hybrid 100 hits": ("CALL search.hybrid({label: 'Doc', query_text: 'tenth', "
                        "text_property: 'body', k: 100}) YIELD node, score "
                        "RETURN node.n AS n, score", HYBRID_BATCH),
    "hybrid 10 hits": ("CALL search.hybrid({label: 'Doc', query_text: 'tenth', "
                       "text_property: 'body', k: 10}) YIELD node, score "
                       "RETURN node.n AS n, score", HYBRID_BATCH),
}


def doc_id(flush, i):
    return str(uuid.UUID(int=(flush + 1) << 120 | i << 32 | random.Random(i).getrandbits(32)))


def build(args):
    import zelkra

    uri = f"file://{args.dir}?ns=hits"
    client = zelkra.Client(uri)
    client.cypher("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.body]")
    rng = random.Random(17)
    written = []

    def write(node, n):
        # Lengths and term counts vary, so that the best hits lie in every table.
        words = [f"w{rng.randrange(2000)}" for _ in range(rng.randint(4, 24))]
        if rng.random() < 0.1:
            words += ["tenth"] * rng.randint(1, 3)
        client.upsert_node("Doc", node, {"body": " ".join(words), "n": n})

    for flush in range(5):
        rows = []
        for i in range(args.base if flush == 0 else args.delta):
            node = doc_id(flush, i)
            write(node, len(written))
            written.append(node)
        for node in rng.sample(written[:-1], int(args.rewrites * len(written))):
            write(node, rng.randrange(len(written)))
        for _ in range(2 * (args.base if flush == 0 else args.delta)):
            rows.append({"a": rng.choice(written), "b": rng.choice(written)})
        for row in rows:
            client.upsert_edge("R", row["a"], row["b"], {})
        client.commit()
        client.flush()


def run_query(args):
    import zelkra

    client = zelkra.Client(f"file://{args.dir}?ns=hits")
    rows = [list(r.values()) for r in client.cypher(QUERIES[args.query][0]).rows()]
    print(json.dumps({"rows": sorted(rows, key=repr)}))


def callgrind(args, name, switch):
    out = os.path.join(args.dir, f"callgrind.{abs(hash((name, switch)))}.out")
    env = dict(os.environ, **{QUERIES[name][1]: switch})
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--collect-atstart=no",
         f"--toggle-collect={args.toggle}", sys.executable, __file__, "--dir", args.dir,
         "--query", name],
        env=env, capture_output=True, text=True, check=True)
    rows = json.loads(done.stdout.strip().splitlines()[-1])["rows"]
    with open(out) as f:
        total = next(int(m.group(1)) for line in f if (m := re.match(r"(?:summary|totals): (\d+)",
                                                                       line)))
    os.remove(out)
    return total, rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", default="/tmp/search_hit_lookups")
    parser.add_argument("--base", type=int, default=20000)
    parser.add_argument("--delta", type=int, default=5000)
    parser.add_argument("--rewrites", type=float, default=0.0)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--toggle", default="*run_cypher_job*")
    parser.add_argument("--only", help="measure only this query")
    parser.add_argument("--query", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.query:
        run_query(args)
        return
    if not glob.glob(os.path.join(args.dir, "*")):
        build(args)
    for name in [args.only] if args.only else QUERIES:
        counts = {"1": [], "0": []}
        answers = {}
        for _ in range(args.rounds):
            for switch in ("0", "1"):
                total, rows = callgrind(args, name, switch)
                counts[switch].append(total)
                answers.setdefault(switch, rows)
                assert rows == answers[switch], name
        assert answers["0"] == answers["1"], name
        off, on = min(counts["0"]), min(counts["1"])
        print(f"{name:16s} {QUERIES[name][1]}  rows {len(answers['1']):5d}  "
              f"off {off:13,d}  on {on:13,d}  {100.0 * (on - off) / off:+6.2f}%")


if __name__ == "__main__":
    main()
