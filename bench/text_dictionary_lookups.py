"""Full-text queries whose terms lie in dictionary blocks no earlier query read, then the same
queries again, over one compacted text index with a large vocabulary.

    python bench/text_dictionary_lookups.py build --store DIR [--documents 60000] [--seed 5]
    python bench/text_dictionary_lookups.py run --store DIR --kind rare|frequent|pair
                                            [--queries 40] [--repeats 0]

`build` writes DIR/zelkra: documents of 5 to 12 terms over a vocabulary of 40,000 (a head of
every 256th term, each in one document of 2 to 100, and a tail of terms in a few documents),
flushed and compacted into one base. `run` opens the store, asks one query that opens the index
(the last term, in a block no other query reads), then --queries (at most 156) queries of one
kind, each term from a dictionary block that no earlier query of the run touched: "rare" one
tail term, "frequent" one head term, "pair" a tail term and a head term; then it asks them
--repeats more times (the blocks now read). Prints the number of hits. Count it from outside:
e.g. callgrind's instructions of a run less those of a run of no queries, with
ZELKRA_TEXT_DICTIONARY_SCAN=0 and unset in turn. Asserts nothing about speed.
"""

import argparse
import os
import random
import uuid

CALL = ("CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: 10}) "
        "YIELD node, score RETURN node.key AS key, score")
VOCABULARY = 40_000
SPAN = 256  # two dictionary blocks of 128 terms


def vocabulary():
    """The terms in dictionary order, and the head: every 256th term, from the first."""
    words = [f"t{i:05d}" for i in range(VOCABULARY)]
    return words, words[::SPAN]


def build(store, documents, seed):
    import zelkra
    rng = random.Random(seed)
    words, head = vocabulary()
    head_set = set(head)
    tail = [w for w in words if w not in head_set]
    rng.shuffle(tail)
    head_weights = [1.0 / (i % 50 + 1) for i in range(len(head))]
    client = zelkra.Client(f"file://{os.path.join(store, 'zelkra')}?ns=bench")
    client.cypher("CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.body]")
    next_tail = 0
    for flush in range(4):
        for _ in range(documents // 4):
            body = rng.choices(head, head_weights, k=rng.randint(3, 10))
            for _ in range(2):
                body.append(tail[next_tail % len(tail)])
                next_tail += 1
            node = str(uuid.UUID(int=rng.getrandbits(128)))
            client.upsert_node("Doc", node, {"body": " ".join(body), "key": node})
        client.commit()
        client.flush()
    assert client.compact()["applied"]


def run(store, kind, queries, repeats):
    import zelkra
    words, head = vocabulary()
    # Every block holds 128 consecutive terms of the dictionary and every term is in it: query
    # i takes the head term at 256 i and the tail term at 256 i + 192, in blocks of their own.
    frequent = head[:queries]
    rare = [words[SPAN * i + 192] for i in range(queries)]
    if kind == "rare":
        asked = rare
    elif kind == "frequent":
        asked = frequent
    else:
        asked = [f"{r} {f}" for r, f in zip(rare, frequent)]
    client = zelkra.Client(f"file://{os.path.join(store, 'zelkra')}?ns=bench")
    # The first query opens the index and its segment: it asks the last term, in a block no
    # other query reads, so that a run of no queries counts what every run pays once.
    client.cypher(CALL, {"q": words[-1]}).rows()
    hits = 0
    for _ in range(1 + repeats):
        for q in asked:
            hits += len(client.cypher(CALL, {"q": q}).rows())
    print(f"{kind}: {len(asked)} queries x {1 + repeats}, {hits} hits")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["build", "run"])
    parser.add_argument("--store", required=True)
    parser.add_argument("--documents", type=int, default=60_000)
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--kind", choices=["rare", "frequent", "pair"], default="rare")
    parser.add_argument("--queries", type=int, default=40)
    parser.add_argument("--repeats", type=int, default=0)
    args = parser.parse_args()
    if args.mode == "build":
        os.makedirs(args.store, exist_ok=True)
        build(args.store, args.documents, args.seed)
    else:
        run(args.store, args.kind, args.queries, args.repeats)


if __name__ == "__main__":
    main()
