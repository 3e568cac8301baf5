#!/usr/bin/env bash
# Installs everything the build, the tests and the quickstart need on a fresh Debian
# machine. Idempotent and quick when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(g++ cmake ninja-build ccache pkg-config libzstd-dev liblz4-dev libxxhash-dev
  zlib1g-dev libre2-dev libicu-dev libyaml-cpp-dev libmd4c-dev libcurl4-openssl-dev libssl-dev
  libpugixml-dev libfmt-dev libgtest-dev libgmock-dev)
AZURITE_VERSION=3.37.0
# The GCS emulator of the tests: fake-gcs-server honours create-only uploads
# (ifGenerationMatch=0), which gcp-storage-emulator from PyPI ignores.
FAKE_GCS_SERVER_VERSION=v1.56.1

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm (for Azurite) come with the machine's Node.js where it has one.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo_if_needed apt-get update -qq
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON=${PYTHON:-python3}
# pip is quiet and fast when every pinned package is already present.
if ! "$PYTHON" - <<'PY' 2>/dev/null
import importlib.metadata as m, sys
for line in open("constraints.txt"):
    line = line.split("#")[0].strip()
    if not line:
        continue
    name, version = line.split("==")
    name = name.split("[")[0]
    if m.version(name) != version:
        sys.exit(1)
PY
then
  echo "setup: installing pinned Python packages"
  "$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore -c constraints.txt -r constraints.txt "moto[server]==5.2.1"
fi

if ! command -v azurite >/dev/null 2>&1 || [ "$(azurite --version 2>/dev/null)" != "$AZURITE_VERSION" ]; then
  echo "setup: installing azurite $AZURITE_VERSION"
  sudo_if_needed npm install -g --silent "azurite@$AZURITE_VERSION" >/dev/null
fi

# Go (for fake-gcs-server) comes with the machine where it has one.
export PATH="$PATH:/usr/local/go/bin"
if ! command -v go >/dev/null 2>&1; then
  echo "setup: installing Debian package golang-go"
  sudo_if_needed apt-get update -qq
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq golang-go >/dev/null
fi
FAKE_GCS_SERVER="$(go env GOPATH)/bin/fake-gcs-server"
if ! [ -x "$FAKE_GCS_SERVER" ] ||
  ! go version -m "$FAKE_GCS_SERVER" 2>/dev/null | grep -q "fake-gcs-server[[:space:]]*$FAKE_GCS_SERVER_VERSION"; then
  echo "setup: installing fake-gcs-server $FAKE_GCS_SERVER_VERSION"
  GOFLAGS=-mod=mod go install "github.com/fsouza/fake-gcs-server@$FAKE_GCS_SERVER_VERSION"
fi
