# The helpers of the set-up scripts (scripts/setup_build.sh, scripts/setup.sh), sourced from the
# repository's root. Each step says what it installs before it starts, and pip and apt-get report
# every package as they fetch or unpack it, so a long install shows its progress.

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Debian packages that the machine lacks, installed with one apt-get call.
apt_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "setup: installing Debian packages: ${missing[*]}"
  if [ -z "${ZELKRA_APT_UPDATED:-}" ]; then
    echo "setup:   apt-get update"
    sudo_if_needed apt-get update -qq
    export ZELKRA_APT_UPDATED=1
  fi
  # One line per package as it is unpacked; errors go to stderr as they are.
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" | sed -un 's/^Unpacking \([^ ]*\).*/setup:   unpacking \1/p'
}

# True when every requirement ("name[extra]>=1,<2", "name==1") is met by the installed packages.
pip_requirements_met() {
  "$PYTHON" - "$@" <<'PY' 2>/dev/null
import importlib.metadata as metadata
import sys
from pip._vendor.packaging.requirements import Requirement

for text in sys.argv[1:]:
    requirement = Requirement(text)
    try:
        version = metadata.version(requirement.name)
    except metadata.PackageNotFoundError:
        sys.exit(1)
    if not requirement.specifier.contains(version, prereleases=True):
        sys.exit(1)
PY
}

# pip install with one line per package it collects and a closing line; pip's errors go to
# stderr as they are. --no-compile: Python compiles a module's bytecode when it first imports it,
# so only what is used gets compiled (compiling every installed package took half of the CPU of
# installing the test packages into a fresh environment).
pip_install() {
  "$PYTHON" -m pip install --disable-pip-version-check --root-user-action=ignore --progress-bar off \
    --no-compile "$@" | sed -un -e 's/^Collecting \([^ ]*\).*/setup:   collecting \1/p' \
    -e 's/^Successfully installed /setup:   installed: /p'
}

# Installs the given requirements unless the interpreter already meets them all.
pip_install_missing() {
  local label=$1
  shift
  pip_requirements_met "$@" && return 0
  echo "setup: installing $label into $PYTHON: $*"
  pip_install "$@"
}
