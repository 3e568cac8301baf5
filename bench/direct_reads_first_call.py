"""The first lookup_node and the first out_edges after opening a flushed store, against the
calls after them, with a switch off and on.

    python bench/direct_reads_first_call.py --dir DIR [--rounds 5] [--calls 3]
                                            [--switch ZELKRA_X ...] [--baseline-python PYTHON]

DIR is a store bench/direct_reads_latency.py left (DIR/zelkra and DIR/keys.json); it is opened
by every process and not written. Each round opens it in fresh processes, one per setting, the
settings alternating within a round: "on" (the module as installed, no ZELKRA_ variable set) and
"off" (every --switch set to 0, or the module that --baseline-python imports: an editable
install's import hook takes precedence over PYTHONPATH, so another venv is the way to compare two
builds). A process opens the client (not timed), then makes --calls lookup_node calls and as
many out_edges calls on the first keys of keys.json, each timed on its own. The files are read
once before each round, so that they are in the operating system's page cache. Prints per
setting the median over rounds of each call's wall and thread CPU time and of the minor page
faults of the first call. Asserts nothing about speed.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time


def worker(directory, calls):
    import zelkra
    with open(os.path.join(directory, "keys.json")) as f:
        keys = json.load(f)[:calls]
    client = zelkra.Client("file://" + os.path.join(directory, "zelkra") + "?ns=graph")
    out = {}
    for name, call in (("lookup_node", lambda k: client.lookup_node("Person", k)),
                       ("out_edges", lambda k: client.out_edges("KNOWS", k))):
        rows = []
        for key in keys:
            faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            wall, cpu = time.perf_counter(), time.thread_time()
            call(key)
            rows.append([(time.perf_counter() - wall) * 1e6, (time.thread_time() - cpu) * 1e6,
                         resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults])
        out[name] = rows
    print(json.dumps(out))


def read_files_once(path):
    for d, _, names in os.walk(path):
        for name in names:
            with open(os.path.join(d, name), "rb") as f:
                while f.read(1 << 20):
                    pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=3)
    parser.add_argument("--switch", action="append", default=[])
    parser.add_argument("--baseline-python")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.dir, args.calls)
        return
    if not args.switch and not args.baseline_python:
        sys.exit("name a --switch or a --baseline-python to compare against")

    clean = {k: v for k, v in os.environ.items() if not k.startswith("ZELKRA_")}
    settings = {"on": (sys.executable, clean),
                "off": (args.baseline_python or sys.executable,
                        dict(clean, **{s: "0" for s in args.switch}))}
    runs = {name: [] for name in settings}
    for _ in range(args.rounds):
        read_files_once(os.path.join(args.dir, "zelkra"))
        for name, (python, env) in settings.items():
            out = subprocess.run([python, os.path.abspath(__file__), "--worker", "--dir", args.dir,
                                  "--calls", str(args.calls)], env=env, capture_output=True,
                                 text=True)
            if out.returncode != 0:
                sys.exit(f"worker failed:\n{out.stderr}")
            runs[name].append(json.loads(out.stdout.strip().splitlines()[-1]))

    print("| setting | read | call | wall µs | CPU µs | minor faults |")
    print("|---|---|---|---|---|---|")
    for name, rounds in runs.items():
        for read in ("lookup_node", "out_edges"):
            for i in range(args.calls):
                wall, cpu, faults = (statistics.median(r[read][i][j] for r in rounds)
                                     for j in range(3))
                print(f"| {name} | {read} | {i + 1} | {wall:.0f} | {cpu:.0f} | {faults:.0f} |")
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
