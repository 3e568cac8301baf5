"""Loading generated Markdown vaults with `Client.load_vault`.

    python bench/vault_load_bench.py [--notes 10000 100000] [--uri-prefix memory://vault-bench]

For each size, writes a vault of that many notes (front matter with a title, a date, tags and
an alias; a body of a few paragraphs with wiki links to other notes, an embed, a Markdown link,
inline tags and a fenced code block) into a temporary folder, then loads it in a fresh child
process and prints notes/s, MB/s of note text and the child's peak RSS. Runs of 100,000 notes
and more belong under /work/tools/bin/bigrun. Asserts that every note was loaded.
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
        folder = root / f"f{i % 100:02d}"
        folder.mkdir(exist_ok=True)
        data = text.encode()
        (folder / f"Note {i}.md").write_bytes(data)
        total += len(data)
    return total


def child(path, uri):
    import zelkra

    client = zelkra.Client(uri)
    start = time.perf_counter()
    report = client.load_vault(path)
    seconds = time.perf_counter() - start
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": seconds, "peak_kib": peak_kib, "report": report}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--notes", type=int, nargs="+", default=[10000, 100000])
    parser.add_argument("--uri-prefix", default="memory://vault-bench")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    for count in args.notes:
        with tempfile.TemporaryDirectory() as tmp:
            total = write_vault(Path(tmp), count)
            out = subprocess.run(
                [sys.executable, __file__, "--child", tmp, f"{args.uri_prefix}-{count}"],
                check=True, capture_output=True, text=True).stdout
            result = json.loads(out.strip().splitlines()[-1])
            assert result["report"]["notes_loaded"] == count, result["report"]
            seconds = result["seconds"]
            print(f"{count:>8} notes  {count / seconds:>10,.0f} notes/s  "
                  f"{total / seconds / 1e6:>7.1f} MB/s  ({total / 1e6:.1f} MB in {seconds:.2f} s)  "
                  f"peak RSS {result['peak_kib'] / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
