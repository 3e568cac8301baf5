"""Loading generated Markdown vaults with `Client.load_vault`, first and again.

    python bench/vault_load_bench.py [--notes 10000 100000] [--uri-prefix memory://vault-bench]

For each size, writes a vault of that many notes (front matter with a title, a date, tags and
an alias; a body of a few paragraphs with wiki links to other notes, an embed, a Markdown link,
inline tags and a fenced code block) into a temporary folder. A fresh child process then loads
it four times into one client: a first load, a reload with nothing edited, the same once more
(the first reload also pays for the heap the first load left), and a reload after 1% of the
notes were edited. For each it prints the seconds, notes/s and MB/s of note text,
the notes written and left unchanged, and the commits; then the reloads' times as fractions of
the first load's, and the child's peak RSS. Runs of 100,000 notes and more belong under
/work/tools/bin/bigrun. Asserts that every note was loaded, that the reload with nothing edited
committed nothing, and that the edited reload rewrote exactly the edited notes.
"""

import argparse
import json
import random
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

EDITED_FRACTION = 0.01


def note_path(root, i):
    return root / f"f{i % 100:02d}" / f"Note {i}.md"


def write_vault(root, count):
    rng = random.Random(80)
    total = 0
    for i in range(count):
        links = " ".join(f"[[Note {rng.randrange(count)}]]" for _ in range(4))
        text = (
            f"---\ntitle: Note {i}\ncreated: 2024-05-{i % 28 + 1:02d}\n"
            f"tags: [topic/{i % 50}, area{i % 7}]\naliases: [Alias {i}]\n---\n"
            f"# Note {i}\n\nSome prose about note {i} with {links} and "
            f"![[Note {rng.randrange(count)}]] plus [a link](Note%20{rng.randrange(count)}.md).\n\n"
            f"#daily #project/p{i % 20}\n\n```python\nprint('[[not a link]] #nottag')\n```\n\n"
            + "Filler sentence that pads the note body to a realistic size. " * 8 + "\n")
        path = note_path(root, i)
        path.parent.mkdir(exist_ok=True)
        data = text.encode()
        path.write_bytes(data)
        total += len(data)
    return total


def edit_notes(root, count):
    """Appends a sentence and a new link to 1% of the notes, spread over the vault."""
    step = max(1, round(1 / EDITED_FRACTION))
    edited = list(range(0, count, step))
    for i in edited:
        path = note_path(root, i)
        path.write_text(path.read_text() + f"\nEdited, now also see [[Note {(i + 1) % count}]].\n")
    return len(edited)


def timed_load(client, path):
    start = time.perf_counter()
    report = client.load_vault(path)
    return {"seconds": time.perf_counter() - start, "report": report}


def child(path, uri, count):
    import zelkra

    client = zelkra.Client(uri)
    first = timed_load(client, path)
    unchanged = timed_load(client, path)
    again = timed_load(client, path)
    edited = edit_notes(Path(path), count)
    after_edit = timed_load(client, path)
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"first": first, "unchanged": unchanged, "again": again, "edited": after_edit,
                      "edited_notes": edited, "peak_kib": peak_kib}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--notes", type=int, nargs="+", default=[10000, 100000])
    parser.add_argument("--uri-prefix", default="memory://vault-bench")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], args.child[1], int(args.child[2]))
        return
    for count in args.notes:
        with tempfile.TemporaryDirectory() as tmp:
            total = write_vault(Path(tmp), count)
            out = subprocess.run(
                [sys.executable, __file__, "--child", tmp, f"{args.uri_prefix}-{count}",
                 str(count)], check=True, capture_output=True, text=True).stdout
            result = json.loads(out.strip().splitlines()[-1])
            first, unchanged, again = result["first"], result["unchanged"], result["again"]
            edited = result["edited"]
            report = first["report"]
            assert report["notes_loaded"] == count, report
            for report in (unchanged["report"], again["report"]):
                assert report["notes_loaded"] == 0 and report["notes_unchanged"] == count, report
                assert report["commit_batches"] == 0, report
            report = edited["report"]
            assert report["notes_loaded"] == result["edited_notes"], report
            assert report["notes_loaded"] + report["notes_unchanged"] == count, report
            print(f"{count:>8} notes ({total / 1e6:.1f} MB), peak RSS "
                  f"{result['peak_kib'] / 1024:.0f} MiB")
            for name, run in (("first load", first), ("reload, nothing edited", unchanged),
                              ("reload, nothing edited", again),
                              (f"reload, {result['edited_notes']} edited", edited)):
                seconds, report = run["seconds"], run["report"]
                print(f"  {name:<24} {seconds:>6.2f} s  {count / seconds:>10,.0f} notes/s  "
                      f"{total / seconds / 1e6:>7.1f} MB/s  written {report['notes_loaded']:>7}"
                      f"  unchanged {report['notes_unchanged']:>7}  "
                      f"commits {report['commit_batches']}")
            print(f"  reload/first: nothing edited {unchanged['seconds'] / first['seconds']:.2f}x"
                  f" then {again['seconds'] / first['seconds']:.2f}x,"
                  f" 1% edited {edited['seconds'] / first['seconds']:.2f}x")


if __name__ == "__main__":
    main()
