"""Loading a folder of Markdown notes through `Client.load_vault`: the report of a mixed vault,
reloads and prunes, placeholders, the graph as Cypher sees it, a real documentation folder
against PyYAML's reading of its front matter, and hostile or broken input."""

import json
import os
import re
import subprocess
import sys
import warnings
from pathlib import Path

import pytest
import yaml

from zelkra import Client

FAILED = "vault load failed: "
EDGE_TYPES = ("LINKS_TO", "EMBEDS", "TAGGED", "SUBTAG_OF")
NPM_DOCS = Path("/usr/lib/node_modules/npm/docs/content")


def write_vault(root, notes):
    for rel, text in notes.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text.encode() if isinstance(text, str) else text)
    return str(root)


def mixed_vault():
    """Twenty notes: an alias, embeds, dangling links and embeds, nested tags, a name collision
    (dup/Topic.md and dup2/topic.md) and a chain of fourteen daily notes."""
    notes = {
        "Alpha.md": "---\naliases: [First Letter]\ntags: [greek]\n---\n"
                    "[[Beta]] [[Gamma|g]] [[Missing One]] ![[Diagram]] #project/alpha\n",
        "Beta.md": "[[Alpha]] [[first letter]] [link](Gamma.md) `[[Hidden]]`\n",
        "Diagram.md": "",
        "Gamma.md": "![[Nowhere]] [[Alpha#Sec]]\n",
        "dup/Topic.md": "---\nrank: 1\n---\nfirst\n",
        "dup2/topic.md": "---\nrank: 2\n---\n[[Missing One]]\n",
    }
    for i in range(1, 15):
        target = f"n{i + 1:02d}" if i < 14 else "Alpha"
        extra = " #journal/2024/jan" if i == 1 else ""
        notes[f"notes/n{i:02d}.md"] = f"[[{target}]] #daily{extra}\n"
    return notes


REPORT = {
    "notes_loaded": 20, "links_resolved": 20, "links_dangling": 2, "embeds_resolved": 1,
    "embeds_dangling": 1, "name_collisions": 1, "aliases_registered": 1, "notes_pruned": 0,
    "links_pruned": 0, "embeds_pruned": 0, "placeholders_created": 0, "tags_loaded": 7,
    "tag_links": 17, "tags_pruned": 0, "tag_links_pruned": 0, "subtag_edges": 3,
    "subtag_edges_pruned": 0, "commit_batches": 7, "notes_skipped": 0, "values_as_text": 0,
    "notes_unchanged": 0,
}


def graph_state(client):
    def strip(records):
        return sorted((({k: v for k, v in r.items() if k != "lsn"}) for r in records), key=repr)
    state = {"Note": strip(client.scan_label("Note")), "Tag": strip(client.scan_label("Tag"))}
    for edge_type in EDGE_TYPES:
        state[edge_type] = strip(client.scan_edge_type(edge_type))
    return state


def keys_of(client, query):
    return [next(iter(row.values())) for row in client.cypher(query).rows()]


def test_mixed_vault_report_reload_and_graph(tmp_path):
    vault = write_vault(tmp_path / "v", mixed_vault())
    client = Client("memory://vault-mixed")
    report = client.load_vault(vault, commit_every=10)
    assert list(report) == list(REPORT)
    assert report == REPORT
    first = graph_state(client)
    assert len(first["Note"]) == 19  # the colliding pair is one node
    assert sorted(t["properties"]["name"] for t in first["Tag"]) == [
        "daily", "greek", "journal", "journal/2024", "journal/2024/jan", "project",
        "project/alpha"]
    topic = [n for n in first["Note"] if n["properties"]["key"] == "topic"]
    assert [n["properties"]["rank"] for n in topic] == [2]  # the later path wins

    # A second load finds every node and edge as it would write it: it writes nothing.
    assert client.load_vault(vault, commit_every=10) == {
        **REPORT, "notes_loaded": 0, "notes_unchanged": 20, "tags_loaded": 0,
        "commit_batches": 0}
    assert graph_state(client) == first

    # Cypher sees the written graph: the alias link collapses onto its note.
    assert keys_of(client, "MATCH (:Note {key: 'beta'})-[:LINKS_TO]->(b:Note) "
                           "RETURN b.key ORDER BY b.key") == ["alpha", "gamma"]
    assert keys_of(client, "MATCH (:Note {key: 'alpha'})-[:EMBEDS]->(d) RETURN d.key") == [
        "diagram"]
    assert keys_of(client, "MATCH (:Tag {name: 'journal/2024/jan'})-[:SUBTAG_OF*]->(p:Tag) "
                           "RETURN p.name ORDER BY p.name") == ["journal", "journal/2024"]
    assert keys_of(client, "MATCH (n:Note)-[:TAGGED]->(:Tag {name: 'daily'}) "
                           "RETURN count(n)") == [14]


def test_placeholders_and_prune(tmp_path):
    root = tmp_path / "v"
    vault = write_vault(root, mixed_vault())
    client = Client("memory://vault-prune")
    report = client.load_vault(vault, placeholders=True, commit_every=0)
    assert (report["placeholders_created"], report["links_resolved"], report["links_dangling"],
            report["embeds_resolved"], report["embeds_dangling"], report["commit_batches"]) == (
        2, 20, 2, 1, 1, 1)
    placeholders = {n["properties"]["key"]: n["properties"] for n in client.scan_label("Note")
                    if n["properties"].get("placeholder")}
    assert placeholders == {
        "missing-one": {"key": "missing-one", "title": "missing-one", "placeholder": True},
        "nowhere": {"key": "nowhere", "title": "nowhere", "placeholder": True}}

    # Without placeholders a prune removes them and the edges that pointed at them; deleting
    # n14 removes its node, its link, its tag edge and the link n13 still names.
    (root / "notes" / "n14.md").unlink()
    report = client.load_vault(vault, prune=True)
    pruned = {k: v for k, v in report.items() if k.endswith("_pruned")}
    assert pruned == {"notes_pruned": 3, "links_pruned": 4, "embeds_pruned": 1,
                      "tags_pruned": 0, "tag_links_pruned": 1, "subtag_edges_pruned": 0}
    keys = {n["properties"]["key"] for n in client.scan_label("Note")}
    assert "n14" not in keys and "missing-one" not in keys and "nowhere" not in keys
    assert keys_of(client, "MATCH (:Note {key: 'n13'})-[:LINKS_TO]->(x) RETURN x.key") == []
    state = graph_state(client)

    # An unchanged vault prunes nothing the second time.
    again = client.load_vault(vault, prune=True)
    assert {k: v for k, v in again.items() if k.endswith("_pruned")} == dict.fromkeys(pruned, 0)
    assert graph_state(client) == state


def test_prune_of_an_empty_vault_is_refused(tmp_path):
    vault = write_vault(tmp_path / "v", {"a.md": "[[b]]", "b.md": "#t"})
    client = Client("memory://vault-empty-prune")
    client.load_vault(vault)
    before = graph_state(client)
    empty = tmp_path / "empty"
    empty.mkdir()
    assert client.load_vault(str(empty)) == dict.fromkeys(REPORT, 0)
    with pytest.raises(RuntimeError, match="^" + FAILED + "prune refused"):
        client.load_vault(str(empty), prune=True)
    assert graph_state(client) == before


def test_failed_load_withdraws_what_it_staged(tmp_path):
    client = Client("memory://vault-withdraw")
    client.cypher("CREATE CONSTRAINT FOR (n:Note) REQUIRE n.title IS UNIQUE")
    vault = write_vault(tmp_path / "v", {
        f"n{i}.md": f"---\ntitle: {'same' if i in (3, 7) else i}\n---\n" for i in range(10)})
    with pytest.raises((RuntimeError, ValueError)) as info:
        client.load_vault(vault, commit_every=5)
    assert str(info.value).startswith(FAILED)
    durable = len(client.scan_label("Note"))
    client.commit()
    assert len(client.scan_label("Note")) == durable == 5  # the first batch only


def test_a_note_that_is_not_utf8_fails_the_walk(tmp_path):
    vault = write_vault(tmp_path / "v", {"fine.md": "[[x]]", "sub/bad.md": b"ok \xff\xfe"})
    client = Client("memory://vault-hostile")
    with pytest.raises(RuntimeError) as info:
        client.load_vault(vault)
    assert str(info.value).startswith(
        FAILED + "walking vault at " + vault + ": sub/bad.md: note is not UTF-8: invalid utf-8")
    client.commit()
    assert client.scan_label("Note") == []


def test_walk_failures_name_the_folder(tmp_path):
    client = Client("memory://vault-walk")
    missing = str(tmp_path / "missing")
    a_file = tmp_path / "file.md"
    a_file.write_text("x")
    for path, cause in ((missing, "cannot open folder"), (str(a_file), "not a folder")):
        with pytest.raises(RuntimeError) as info:
            client.load_vault(path)
        assert str(info.value).startswith(FAILED + "walking vault at " + path + ": ")
        assert cause in str(info.value)


def test_walk_selection_links_and_skipped_notes(tmp_path):
    root = tmp_path / "v"
    write_vault(root, {
        "Note.md": "", "note.markdown": "", ".hidden.md": "", "_Templates/t.md": "",
        "note.MD": "", "note.md.bak": "", "note.": "", ".md": "", "_templates/x.md": "",
        ".trash/y.md": "", "daily/2024/entry.md": "", "---.md": "", "__.md": "",
    })
    outside = tmp_path / "outside"
    write_vault(outside, {"far.md": ""})
    os.symlink(root / "daily", root / "daily" / "loop")  # a cycle
    os.symlink(outside, root / "away")  # leaves the vault
    os.symlink(root / "nowhere.md", root / "broken.md")
    os.symlink(root / "Note.md", root / "linked.md")
    client = Client("memory://vault-select")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        report = client.load_vault(str(root))
    skipped = sorted(str(w.message) for w in caught if w.category is RuntimeWarning)
    assert skipped == [
        "vault load skipped ---.md: the note name gives an empty key",
        "vault load skipped __.md: the note name gives an empty key",
        "vault load skipped away: link leaves the vault",
        "vault load skipped broken.md: broken link",
        "vault load skipped daily/loop: folder already open on this path (link cycle)",
    ]
    paths = sorted(n["properties"]["path"] for n in client.scan_label("Note"))
    assert paths == [".hidden.md", "_Templates/t.md", "daily/2024/entry.md", "linked.md",
                     "note.markdown"]
    assert report["notes_loaded"] == 6 and report["name_collisions"] == 1  # Note.md, note.markdown
    assert report["notes_skipped"] == len(skipped)


def split_front_matter(text):
    if not re.match(r"---\r?\n", text):
        return None
    lines = text.split("\n")[1:]
    for i, line in enumerate(lines):
        if line.rstrip() == "---":
            return "\n".join(lines[:i])
    return None


def plain(value):
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items() if v is not None}
    if isinstance(value, list):
        return [plain(v) for v in value if v is not None]
    if hasattr(value, "isoformat"):
        return value.isoformat()
    return value


@pytest.mark.skipif(not NPM_DOCS.is_dir(), reason="the nodejs package's npm docs are not installed")
def test_real_documentation_folder_matches_pyyaml(tmp_path):
    files = sorted(p for p in NPM_DOCS.rglob("*") if p.suffix in (".md", ".markdown"))
    assert len(files) > 50
    client = Client("memory://vault-npm")
    report = client.load_vault(str(NPM_DOCS))
    nodes = {n["properties"]["path"]: n["properties"] for n in client.scan_label("Note")}
    keys = {re.sub(r"[\s_-]+", "-", p.name.rsplit(".", 1)[0].strip().lower()).strip("-")
            for p in files}
    assert report["notes_loaded"] == len(files)
    assert len(client.scan_label("Note")) == len(keys) == len(files) - report["name_collisions"]
    derived = {"path", "body", "key", "content_hash", "title", "tags"}
    compared = 0
    for path in files:
        rel = path.relative_to(NPM_DOCS).as_posix()
        front = split_front_matter(path.read_text())
        expected = plain(yaml.safe_load(front)) if front is not None else None
        if not isinstance(expected, dict):
            continue
        if rel not in nodes:
            continue  # the later note of a collision holds the node
        props = [nodes[rel]]
        got = {k: v for k, v in props[0].items() if k not in derived}
        want = {k: v for k, v in expected.items() if k not in derived}
        assert got == want, rel
        if isinstance(expected.get("title"), str):
            assert props[0]["title"] == expected["title"], rel
        compared += 1
    assert compared > 50


@pytest.mark.parametrize(
    "notes, options, expected, tag_names",
    [
        # commit_every 1 commits after every staged write: 2 notes, 2 links, 1 tag, 1 tag edge.
        ({"a.md": "[[a]] #t", "b.md": "[[A]]"}, {"commit_every": 1},
         {"notes_loaded": 2, "links_resolved": 2, "tags_loaded": 1, "commit_batches": 6}, ["t"]),
        # Nested tags: only the full tag gets a tag edge; a leading slash nests nothing.
        ({"a.md": "#a/b/c #/x #a//b"}, {},
         {"tags_loaded": 6, "tag_links": 3, "subtag_edges": 4},
         ["/x", "a", "a/", "a//b", "a/b", "a/b/c"]),
        # Case makes tags different; an alias that is a note key is not registered; an alias
        # claimed twice belongs to the first note; placeholders answer dangling targets once.
        ({"a.md": "---\naliases: [b, shared]\n---\n#Tag #tag", "b.md": "[[shared]] [[gone]]",
          "c.md": "---\naliases: shared\n---\n[[gone]]"}, {"placeholders": True},
         {"aliases_registered": 1, "links_resolved": 1, "links_dangling": 2,
          "placeholders_created": 1, "tags_loaded": 2}, ["Tag", "tag"]),
    ],
)
def test_resolution_cases(tmp_path, notes, options, expected, tag_names):
    client = Client("memory://vault-cases")
    report = client.load_vault(write_vault(tmp_path / "v", notes), **options)
    assert {k: report[k] for k in expected} == expected
    assert sorted(t["properties"]["name"] for t in client.scan_label("Tag")) == tag_names


# Runs one load in a child process (a fault here may hang or crash it): a node committed before
# the load, then the load, then what reads back. Prints the outcome as JSON.
LOAD_IN_CHILD = """
import json, sys, uuid, warnings
from zelkra import Client
vault, uri = sys.argv[1:3]
client = Client(uri)
kept = str(uuid.UUID(int=7))
client.upsert_node("Kept", kept, {"k": 1})
client.commit()
out = {}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        out["report"] = client.load_vault(vault)
    except Exception as e:
        out["error"] = f"{type(e).__name__}: {e}"
out["warnings"] = sorted(str(w.message) for w in caught if w.category is RuntimeWarning)
reopened = Client(uri)
out["notes"] = {n["properties"]["path"]: n["properties"] for n in reopened.scan_label("Note")}
out["kept"] = reopened.lookup_node("Kept", kept)["properties"]
print(json.dumps(out))
"""


def load_in_child(vault, uri):
    done = subprocess.run([sys.executable, "-c", LOAD_IN_CHILD, vault, uri],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def deep_folders(root, depth):
    """`depth` nested folders "d" below root with a note at the bottom, made through folder
    descriptors since the whole path is longer than the system opens. Returns a remover."""
    fds = [os.open(root, os.O_RDONLY)]
    for _ in range(depth):
        os.mkdir("d", dir_fd=fds[-1])
        fds.append(os.open("d", os.O_RDONLY, dir_fd=fds[-1]))
    fd = os.open("deep.md", os.O_WRONLY | os.O_CREAT, dir_fd=fds[-1])
    os.write(fd, b"[[fine]]")
    os.close(fd)

    def remove():
        os.unlink("deep.md", dir_fd=fds[-1])
        for parent in range(len(fds) - 2, -1, -1):
            os.close(fds[parent + 1])
            os.rmdir("d", dir_fd=fds[parent])
        os.close(fds[0])
    return remove


def alias_bomb():
    bomb = "---\na: &a [x, x, x, x, x, x, x, x, x, x]\n"
    for c in "bcdefghijk":
        prev = chr(ord(c) - 1)
        bomb += f"{c}: &{c} [" + ", ".join(["*" + prev] * 10) + "]\n"
    return bomb + "---\n"


BIG = "99999999999999999999999999"


def vault_file_cases():
    """(name, notes, special set-up, report subset, RuntimeWarnings (texts or patterns),
    {path: properties subset}). Every vault also holds fine.md, which must load whatever the
    other files do."""
    return [
        ("fifo", {}, lambda root: os.mkfifo(root / "pipe.md"),
         {"notes_loaded": 1, "notes_skipped": 1},
         ["vault load skipped pipe.md: not a regular file"], {}),
        ("deep folder", {}, lambda root: deep_folders(root, 10000),
         {"notes_loaded": 1, "notes_skipped": 1},
         [re.compile(r"vault load skipped (d/)+d: cannot read it: File name too long")], {}),
        ("alias bomb", {"bomb.md": alias_bomb()}, None,
         {"notes_loaded": 1, "notes_skipped": 1},
         ["vault load skipped bomb.md: front matter expands to more than 100000 values"], {}),
        ("anchor in itself", {"self.md": "---\na: &s [1, *s]\n---\n"}, None,
         {"notes_loaded": 1, "notes_skipped": 1},
         ["vault load skipped self.md: front matter uses an anchor inside its own node"], {}),
        ("too deep front matter", {"deep.md": "---\nd: " + "[" * 10000 + "]" * 10000 + "\n---\n"},
         None, {"notes_loaded": 1, "notes_skipped": 1},
         ["vault load skipped deep.md: front matter nests deeper than 60 levels"], {}),
        # Numbers no property value holds keep their source text; the rest of the list stays.
        ("numbers", {"nums.md": f"---\nbig: {BIG}\nnan: .nan\ninf: -.inf\nhuge: 1e999\n"
                                f"lst: [1, {BIG}, 2.5]\nok: 12\n{BIG}: keyed\n---\n"}, None,
         {"notes_loaded": 2, "notes_skipped": 0, "values_as_text": 5},
         ["vault load kept front-matter numbers as text in nums.md: big, huge, inf, lst, nan"],
         {"nums.md": {"big": BIG, "nan": ".nan", "inf": "-.inf", "huge": "1e999",
                      "lst": [1, BIG, 2.5], "ok": 12}}),
        # The default commit_every (1000) makes no batch commit; the final commit is counted.
        ("final commit", {"a.md": "[[fine]]"}, None,
         {"notes_loaded": 2, "links_resolved": 1, "commit_batches": 1}, [], {}),
    ]


@pytest.mark.parametrize("name, notes, setup, report, warned, props", vault_file_cases())
def test_bad_vault_files_fail_only_themselves_and_are_reported(
        tmp_path, name, notes, setup, report, warned, props):
    root = tmp_path / "v"
    write_vault(root, {"fine.md": "---\nn: 1\n---\nfine", **notes})
    remove = setup(root) if setup else None
    try:
        out = load_in_child(str(root), f"file://{tmp_path}?ns=store")
    finally:
        if remove:
            remove()
    assert "error" not in out, out["error"]
    assert {k: out["report"][k] for k in report} == report
    assert len(out["warnings"]) == len(warned), out["warnings"]
    for got, want in zip(out["warnings"], warned):
        assert want.fullmatch(got) if isinstance(want, re.Pattern) else got == want
    assert out["kept"] == {"k": 1}  # committed before the load, still there
    assert out["notes"]["fine.md"]["n"] == 1
    loaded = {"fine.md", *props} | ({"a.md"} if name == "final commit" else set())
    assert set(out["notes"]) == loaded
    for path, expected in props.items():
        got = out["notes"][path]
        assert {k: got.get(k) for k in expected} == expected
        assert BIG not in got  # a number used as a key is left out, as any non-text key
