"""Search index names reach object names escaped: an index named with '/', '.', '%' or '..' gets
delta, DeltaRun and rebuilt base objects directly in the namespace's level folders, and its
searches answer after each kind of compaction."""

import random

import pytest

from test_search_flush import node_id, write_docs
from zelkra import Client

NAMES = ("a/../../escaped", "x.y%2F")


@pytest.mark.parametrize("force_base", ["0", "1"], ids=["delta-runs", "base-rebuilds"])
def test_index_names_with_separators_stay_inside_the_namespace(tmp_path, monkeypatch, force_base):
    monkeypatch.setenv("ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION", force_base)
    store = tmp_path / "store"
    client = Client(f"file://{store}?ns=ns")
    client.cypher(f"CREATE FULLTEXT INDEX `{NAMES[0]}` FOR (n:Doc) ON EACH [n.body]")
    client.cypher(f"CREATE VECTOR INDEX `{NAMES[1]}` ON :Doc(embedding) METRIC cosine "
                  "DIMENSION 3")
    rng = random.Random(7)
    model = {}
    for round_ in range(4):
        model.update(write_docs(client, rng, 10, start=10 * round_))
        client.flush()
        if round_ % 2:
            client.compact()
    client.compact()

    inside = store / "ns"
    for path in tmp_path.rglob("*"):
        if path.is_file() and ".zelkra" not in path.relative_to(store).parts[:1]:
            assert inside in path.parents, path
            parts = path.relative_to(inside).parts
            assert ".." not in parts, path
            if parts[0] == "sst":
                assert len(parts) == 3, path  # sst/level{n}/{object}: no folder of its own

    reopened = Client(f"file://{store}?ns=ns")
    word = model[node_id(0)][0].split()[0]
    hits = reopened.cypher("CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, "
                           "k: 50}) YIELD node RETURN node.id AS id", {"q": word}).rows()
    assert {h["id"] for h in hits} == {k for k, (body, _) in model.items()
                                       if word in body.split()}
    near = reopened.cypher("CALL search.vector({label: 'Doc', property: 'embedding', query: $q, "
                           "k: 1}) YIELD node RETURN node.id AS id",
                           {"q": model[node_id(5)][1]}).rows()
    assert near == [{"id": node_id(5)}]
