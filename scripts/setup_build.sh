#!/usr/bin/env bash
# Installs what building the module and running it need on a Debian machine: the compiler and
# build tools, the -dev packages of the libraries the module links, and the build-time Python
# packages (scikit-build-core, nanobind, pyarrow) at the ranges pyproject.toml gives. A package
# the interpreter already has at a version in range is left as it is. Idempotent and quick when
# all is present. The test command's set-up (scripts/setup.sh) adds the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup_common.sh

BUILD_APT_PACKAGES=(g++ cmake ninja-build ccache pkg-config libzstd-dev liblz4-dev libxxhash-dev
  zlib1g-dev libre2-dev libicu-dev libcurl4-openssl-dev libssl-dev libpugixml-dev libfmt-dev)
apt_install "${BUILD_APT_PACKAGES[@]}"

PYTHON=${PYTHON:-python3}
# The build requirements, read from pyproject.toml (tomllib: Python 3.11 and later).
mapfile -t requirements < <("$PYTHON" - <<'PY'
import tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)
for requirement in project["build-system"]["requires"]:
    print(requirement)
PY
)
pip_install_missing "build requirements" "${requirements[@]}"
