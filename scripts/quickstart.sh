#!/usr/bin/env bash
# The quickstart command: set up the machine, build the module, run the example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec "${PYTHON:-python3}" examples/quickstart.py
