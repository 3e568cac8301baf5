"""Reloading a vault through `Client.load_vault` writes only what differs from the stored graph.

The differential test edits random vaults step by step (notes edited, added, deleted, renamed,
links changed) and writes to the graph directly between loads; after every reload the graph
must be what a full load gives: the graph before it, with what a load into a fresh client
writes laid over it (and, with prune, the loader's kinds the vault no longer holds removed).
A reload with nothing edited commits nothing: no new object in the store."""

import itertools
import random
import uuid
import warnings
from pathlib import Path

import pytest

from zelkra import Client

NAMES = ["Alpha", "Beta", "Gamma", "Delta", "Echo", "Fox", "Golf", "Hotel", "alpha", "BETA"]
FOLDERS = ["", "a/", "b/c/"]
TAGS = ["t1", "T1", "t2", "proj/x", "proj/x/z", "proj/y"]
OTHER_LABELS = ("Other", "Extra")


def unique_uri(name):
    return f"memory://{name}-{uuid.uuid4().hex}"


def random_note(rng):
    front = []
    if rng.random() < 0.6:
        if rng.random() < 0.4:
            front.append(f"title: {rng.choice(NAMES)} title")
        if rng.random() < 0.5:
            front.append(f"tags: [{', '.join(rng.sample(TAGS, rng.randrange(1, 3)))}]")
        if rng.random() < 0.4:
            front.append(f"aliases: [{rng.choice(['Nick', 'Other Name', 'alpha', 'Zed'])}]")
        if rng.random() < 0.5:
            front.append(f"rank: {rng.randrange(3)}")
        if rng.random() < 0.3:
            front.append(f"score: {rng.choice(['0.5', '-0.0', '0.0', '1e3'])}")
        if rng.random() < 0.3:
            front.append(f"related: \"[[{rng.choice(NAMES + ['Nowhere'])}]]\"")
    pieces = []
    for _ in range(rng.randrange(0, 6)):
        name = rng.choice(NAMES + ["Nowhere", "Nick", "Zed", "Missing Note"])
        pieces.append(rng.choice([
            f"[[{name}]]", f"[[{name}|shown]]", f"![[{name}]]", f"[see]({name}.md)",
            f"#{rng.choice(TAGS)}", f"`[[{name}]]`", "[[ ]]", f"[[{name}", "plain words",
        ]))
    text = " ".join(pieces) + "\n"
    if front:
        text = "---\n" + "\n".join(front) + "\n---\n" + text
    return text


def random_path(rng):
    return f"{rng.choice(FOLDERS)}{rng.choice(NAMES)}.md"


def edit_vault(rng, root, files):
    """One random edit of the folder; `files` maps relative paths to their text."""
    kind = rng.choice(["edit", "add", "delete", "rename", "link", "same"])
    if len(files) < 3:
        kind = "add"  # a prune of a vault with no notes is refused
    path = rng.choice(sorted(files)) if files else None
    if kind == "edit":
        files[path] = random_note(rng)
    elif kind == "add":
        files[random_path(rng)] = random_note(rng)
    elif kind == "delete":
        del files[path]
        (root / path).unlink()
    elif kind == "rename":
        target = random_path(rng)
        text = files.pop(path)
        (root / path).unlink()
        files[target] = text
    elif kind == "link":
        files[path] += f"\nsee [[{rng.choice(NAMES + ['Nowhere'])}]]\n"
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)


def note_keys(client, label):
    return [n["properties"]["key"] for n in client.scan_label(label)
            if "key" in n["properties"]]


def graph_write(rng, client, label, edge_type):
    """One direct write to the graph the loader wrote, committed."""
    keys = note_keys(client, label)
    if not keys:
        return
    key = rng.choice(keys)
    params = {"k": key}
    node = f"(n:{label} {{key: $k}})"
    kind = rng.randrange(9)
    if kind == 0:
        client.cypher(f"MATCH {node} SET n.extra = 1", params)
    elif kind == 1:
        client.cypher(f"MATCH {node} SET n:Extra", params)
    elif kind == 2:
        client.cypher(f"MATCH {node}-[r:{edge_type}]->() DELETE r", params)
    elif kind == 3:
        client.cypher(f"MATCH {node} DETACH DELETE n", params)
    elif kind == 4:
        client.cypher(f"MATCH {node}-[r]->() SET r.weight = 2", params)
    elif kind == 5:
        client.cypher("MATCH (t:Tag) WITH t LIMIT 1 SET t.name = 'renamed'")
    elif kind == 6:
        client.cypher(f"MATCH {node} REMOVE n.title", params)
    elif kind == 7:
        client.cypher(f"MATCH {node} REMOVE n:{label} SET n:Other", params)
    else:
        client.cypher(f"CREATE (:{label} {{key: 'stray'}})-[:{edge_type}]->(:Tag {{name: 'x'}})")


def graph(client, labels, edge_types):
    nodes = {}
    for label in labels:
        for n in client.scan_label(label):
            nodes[n["id"]] = {k: v for k, v in n.items() if k != "lsn"}
    edges = {}
    for edge_type in edge_types:
        for e in client.scan_edge_type(edge_type):
            edges[(edge_type, e["src"], e["dst"])] = e["properties"]
    return nodes, edges


def full_load(before, fresh, label, edge_types, prune):
    """The graph a full load leaves: `before` with the fresh load's graph laid over it; with
    prune, nodes of the loader's labels and edges of its types the fresh load lacks removed."""
    nodes, edges = dict(before[0]), dict(before[1])
    fresh_nodes, fresh_edges = fresh
    if prune:
        nodes = {i: n for i, n in nodes.items() if i in fresh_nodes or not (
            {label, "Tag"} & set(n["labels"]))}
        edges = {k: p for k, p in edges.items() if k in fresh_edges or k[0] not in edge_types}
    nodes.update(fresh_nodes)
    edges.update(fresh_edges)
    return nodes, edges


# Counters that describe the vault alone, equal in a reload and in a fresh load.
VAULT_COUNTERS = ("links_resolved", "links_dangling", "embeds_resolved", "embeds_dangling",
                  "name_collisions", "aliases_registered", "tag_links", "subtag_edges",
                  "notes_skipped", "values_as_text")


def load(client, root, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return client.load_vault(str(root), **options)


@pytest.mark.parametrize("seed, label, edge_type", [
    *((seed, "Note", "LINKS_TO") for seed in range(6)),
    (6, "Note", "EMBEDS"),
    (7, "Tag", "LINKS_TO"),
])
def test_reloads_equal_full_loads(tmp_path, seed, label, edge_type):
    rng = random.Random(seed)
    root = tmp_path / "v"
    root.mkdir()
    files = {}
    for _ in range(6):
        edit_vault(rng, root, files)
    labels = (label, "Tag", *OTHER_LABELS)
    edge_types = tuple(dict.fromkeys((edge_type, "EMBEDS", "TAGGED", "SUBTAG_OF")))
    client = Client(unique_uri("reload"))
    options = {"label": label, "edge_type": edge_type}
    for step in range(14):
        prune = rng.random() < 0.5
        step_options = {**options, "prune": prune, "placeholders": rng.random() < 0.5,
                        "commit_every": rng.choice([0, 1, 3, 1000])}
        before = graph(client, labels, edge_types)
        fresh_client = Client(unique_uri("fresh"))
        fresh_report = load(fresh_client, root, **step_options)
        fresh = graph(fresh_client, labels, edge_types)
        expected = full_load(before, fresh, label, edge_types, prune)

        report = load(client, root, **step_options)
        assert graph(client, labels, edge_types) == expected, (seed, step)

        assert {k: report[k] for k in VAULT_COUNTERS} == {
            k: fresh_report[k] for k in VAULT_COUNTERS}
        assert report["notes_loaded"] + report["notes_unchanged"] == fresh_report["notes_loaded"]
        # The node counters count the nodes written: at least those that differed, at most
        # all (a node the graph held from before the last load may be written again).
        if label == "Note":  # (a prune of the label "Tag" removes the tag nodes, then writes them)
            changed = {i for i, n in fresh[0].items() if before[0].get(i) != n}
            tags = {i for i, n in fresh[0].items() if set(n["properties"]) == {"name"}}
            placeholders = {i for i, n in fresh[0].items() if n["properties"].get("placeholder")}
            assert len(changed & tags) <= report["tags_loaded"] <= len(tags)
            assert len(changed & placeholders) <= report["placeholders_created"] <= len(
                placeholders)
            assert (report["notes_loaded"] == 0) <= (not changed - tags - placeholders)
        if expected == before:  # nothing to write, nothing to prune
            assert report["commit_batches"] == 0, (seed, step)
        # Loaded again with nothing changed since: nothing is written or committed, unless a
        # prune removes what the load then writes again (the label "Tag" holds the tag nodes,
        # or the link type is one of the other three).
        again = load(client, root, **step_options)
        if not (prune and (label, edge_type) != ("Note", "LINKS_TO")):
            assert again["notes_loaded"] == again["commit_batches"] == 0, (seed, step)
            assert again["notes_unchanged"] == fresh_report["notes_loaded"]
        assert graph(client, labels, edge_types) == expected
        if prune and label == "Note" and edge_type == "LINKS_TO":
            gone_nodes = [i for i, n in before[0].items() if i not in fresh[0]]
            gone_edges = [k for k in before[1] if k not in fresh[1]]
            assert (report["notes_pruned"], report["tags_pruned"]) == (
                sum(label in before[0][i]["labels"] for i in gone_nodes),
                sum("Tag" in before[0][i]["labels"] for i in gone_nodes))
            assert [report[f"{kind}_pruned"] for kind in (
                "links", "embeds", "tag_links", "subtag_edges")] == [
                sum(k[0] == t for k in gone_edges) for t in edge_types]

        # Between loads: the folder changes, the graph is written to, or both, or neither.
        change = rng.randrange(4)
        if change in (0, 2):
            edit_vault(rng, root, files)
        if change in (1, 2):
            graph_write(rng, client, label, edge_type)


def test_an_unchanged_reload_commits_nothing(tmp_path):
    root = tmp_path / "v"
    root.mkdir()
    for i in range(40):
        (root / f"n{i}.md").write_text(
            f"---\nrank: {i}\nscore: {i / 3}\n---\n[[n{(i + 1) % 40}]] [[ghost{i % 3}]] "
            f"#t{i % 4}/sub\n")
    store = tmp_path / "store"
    client = Client(f"file://{store}?ns=v")
    first = load(client, root, placeholders=True)
    assert first["notes_loaded"] == 40 and first["commit_batches"] >= 1

    def objects():
        # The store's own scratch (".zelkra": temporary files, the spare of the advisory
        # pointer hint, which a commit writes in the background) is not an object.
        return sorted(str(p.relative_to(store)) for p in store.rglob("*")
                      if p.is_file() and ".zelkra" not in p.relative_to(store).parts)

    stored = objects()
    for options in ({"placeholders": True}, {"placeholders": True, "prune": True}, None,
                    {"placeholders": True}):
        if options is None:
            # A write elsewhere in the graph: the next reload reads the graph to compare.
            client.cypher("CREATE (:Person {name: 'Ada'})")
            stored = objects()
            continue
        report = load(client, root, **options)
        assert report["commit_batches"] == 0 and report["notes_loaded"] == 0, options
        assert report["notes_unchanged"] == 40 and report["tags_loaded"] == 0
        assert report["placeholders_created"] == 0
        assert objects() == stored, options

    # One edited note rewrites that note alone, with its changed links and tags.
    (root / "n5.md").write_text("[[n7]] #fresh\n")
    report = load(client, root, placeholders=True)
    assert (report["notes_loaded"], report["notes_unchanged"], report["tags_loaded"],
            report["placeholders_created"]) == (1, 39, 1, 0)
    assert report["commit_batches"] == 1 and objects() != stored
    links = client.cypher("MATCH (:Note {key: 'n5'})-[:LINKS_TO]->(m) RETURN m.key AS k")
    assert sorted(row["k"] for row in links.rows()) == ["ghost2", "n6", "n7"]  # no prune


def test_staged_writes_before_a_reload_are_overwritten(tmp_path):
    """A write staged and not committed before the load is what a commit would leave, so a
    reload must not take the committed node as unchanged."""
    root = tmp_path / "v"
    root.mkdir()
    (root / "a.md").write_text("---\nrank: 1\n---\n[[b]]\n")
    (root / "b.md").write_text("#t\n")
    client = Client(unique_uri("staged"))
    load(client, root)
    node = next(n for n in client.scan_label("Note") if n["properties"]["key"] == "a")
    client.upsert_node("Note", node["id"], {"rank": 9})
    client.tombstone_edge("LINKS_TO", node["id"], node["id"])
    report = load(client, root)
    assert report["notes_loaded"] == 1 and report["notes_unchanged"] == 1
    assert [n["properties"].get("rank") for n in client.scan_label("Note")
            if n["id"] == node["id"]] == [1]
