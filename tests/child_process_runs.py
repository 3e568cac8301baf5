"""Runs one case of a table in a fresh interpreter: a case that would hang or crash the process
fails alone, at its timeout, instead of taking the whole test run with it."""

import json
import subprocess
import sys


def run_child(script, payload, timeout=120):
    """Runs `script`, which reads its JSON `payload` from sys.argv[1] and prints one JSON line
    last, and returns that line parsed."""
    done = subprocess.run([sys.executable, "-c", script, json.dumps(payload)],
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])
