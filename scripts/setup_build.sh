#!/usr/bin/env bash
# Installs what building the module and running it need on a Debian machine: the compiler and
# build tools, the -dev packages of the libraries the module links, and the build-time Python
# packages (scikit-build-core, nanobind, pyarrow) at the ranges pyproject.toml gives. A package
# the interpreter already has at a version in range is left as it is. Idempotent and quick when
# all is present. The test command's set-up (scripts/setup.sh) adds the rest.
# --list-packages prints the Debian packages it would install, one a line, and changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup_common.sh

# The tools, then the package of every library the module links (cmake/system_libraries.txt,
# the list the configure step finds them by).
BUILD_APT_PACKAGES=(g++ cmake ninja-build ccache pkg-config)
mapfile -t -O ${#BUILD_APT_PACKAGES[@]} BUILD_APT_PACKAGES < <(awk '!/^#/ && NF { print $5 }' cmake/system_libraries.txt)
PYTHON=${PYTHON:-python3}
# Debian's own interpreter (and a virtual environment made from it) finds Python.h only in
# python3-dev.
python_include=$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
if [ ! -f "$python_include/Python.h" ] && [[ $python_include == /usr/include/* ]]; then
  BUILD_APT_PACKAGES+=(python3-dev)
fi
case "${1:-}" in
  --list-packages) printf '%s\n' "${BUILD_APT_PACKAGES[@]}"; exit 0 ;;
  "") ;;
  *) echo "usage: scripts/setup_build.sh [--list-packages]" >&2; exit 2 ;;
esac
apt_install "${BUILD_APT_PACKAGES[@]}"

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
