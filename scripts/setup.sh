#!/usr/bin/env bash
# The test command's set-up on a Debian machine: what building needs (scripts/setup_build.sh),
# then what the tests and benchmarks need: GoogleTest, the pinned Python packages of
# constraints.txt (pytest, pandas, polars, moto, ...), and the cloud emulators (Azurite from
# npm, fake-gcs-server from Go). Idempotent and quick when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup_common.sh
scripts/setup_build.sh

TEST_APT_PACKAGES=(libgtest-dev libgmock-dev)
AZURITE_VERSION=3.37.0
# The GCS emulator of the tests: fake-gcs-server honours create-only uploads
# (ifGenerationMatch=0), which gcp-storage-emulator from PyPI ignores.
FAKE_GCS_SERVER_VERSION=v1.56.1

# Node.js and npm (for Azurite) and Go (for fake-gcs-server) come with the machine where it has
# them.
export PATH="$PATH:/usr/local/go/bin"
command -v npm >/dev/null 2>&1 || TEST_APT_PACKAGES+=(nodejs npm)
command -v go >/dev/null 2>&1 || TEST_APT_PACKAGES+=(golang-go)
apt_install "${TEST_APT_PACKAGES[@]}"

PYTHON=${PYTHON:-python3}
# The emulators install in the background while pip runs: npm and the Go build mostly wait on the
# network, and the Go build's compiling overlaps pip's downloads.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
if ! command -v azurite >/dev/null 2>&1 || [ "$(azurite --version 2>/dev/null)" != "$AZURITE_VERSION" ]; then
  echo "setup: installing azurite $AZURITE_VERSION (npm)"
  sudo_if_needed npm install -g --silent "azurite@$AZURITE_VERSION" >"$logs/azurite" 2>&1 &
  pids+=("$!:azurite")
fi

FAKE_GCS_SERVER="$(go env GOPATH)/bin/fake-gcs-server"
if ! [ -x "$FAKE_GCS_SERVER" ] ||
  ! go version -m "$FAKE_GCS_SERVER" 2>/dev/null | grep -q "fake-gcs-server[[:space:]]*$FAKE_GCS_SERVER_VERSION"; then
  echo "setup: installing fake-gcs-server $FAKE_GCS_SERVER_VERSION (go install: fetches and compiles its modules)"
  # A test server: compiled without optimisation or inlining, cgo and debug information, which
  # takes a fifth less compiler time; it serves the tests' few requests as well.
  CGO_ENABLED=0 GOFLAGS=-mod=mod go install -trimpath -ldflags="-s -w" -gcflags="all=-N -l" \
    "github.com/fsouza/fake-gcs-server@$FAKE_GCS_SERVER_VERSION" >"$logs/fake-gcs-server" 2>&1 &
  pids+=("$!:fake-gcs-server")
fi

# Every package of constraints.txt at its exact version (the tests' and benchmarks' set-up; a
# plain install of the module requires only the ranges of pyproject.toml).
mapfile -t pinned < <(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' constraints.txt | sort -u)
if ! pip_requirements_met "${pinned[@]}"; then
  echo "setup: installing the pinned Python packages of constraints.txt into $PYTHON"
  pip_install -c constraints.txt -r constraints.txt "moto[server]"
fi

failed=0
for entry in "${pids[@]}"; do
  if ! wait "${entry%%:*}"; then
    cat "$logs/${entry#*:}" >&2
    echo "setup: installing ${entry#*:} failed" >&2
    failed=1
  fi
done
exit "$failed"
