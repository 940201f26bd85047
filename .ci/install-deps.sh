#!/usr/bin/env bash
# Installs what building and testing kest needs on a fresh Debian 12 machine:
# the Debian -dev packages that are missing, then the Python packages.
# `install-deps.sh fuzz` installs only what `make fuzz` adds (clang with its
# sanitizer runtimes and libFuzzer), which neither the tests nor the package
# need; `install-deps.sh python` only the Python side.
#
# The Python packages go into a virtual environment, never into the
# interpreter itself: Debian's own python3 is "externally managed" and its
# pip refuses to install anything. PYTHON names the interpreter. When it
# belongs to a virtual environment already, that environment is used as it
# is; otherwise the one in KEST_ENV (the Makefile passes the checkout's
# .venv) is made from it, or made again when it was made from another
# interpreter.
set -euo pipefail

mode=${1:-all}

apt_install() {
  echo "installing Debian packages: $*"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null
}

if [ "$mode" != python ]; then
  if [ "$mode" = fuzz ]; then
    DEB_PACKAGES=(clang libclang-rt-14-dev)
  else
    # python3-venv: Debian ships venv's pip bootstrap apart; python3-dev:
    # the headers the module compiles against when PYTHON is Debian's.
    DEB_PACKAGES=(
      build-essential cmake ninja-build pkg-config ccache mold
      python3 python3-dev python3-venv
      libboost-json1.81-dev libboost1.81-dev libre2-dev libicu-dev
      libstemmer-dev libroaring-dev liblz4-dev libxxhash-dev libmimalloc-dev
      libgtest-dev libgeos-dev unicode-data snowball-data wordnet-base
    )
  fi
  missing=()
  for p in "${DEB_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"
  [ "$mode" = fuzz ] && exit 0
fi

PY=${PYTHON:-python3}
command -v "$PY" >/dev/null || { echo "no Python interpreter '$PY' (set PYTHON)" >&2; exit 1; }
# The interpreter and the installation it runs from; two environments made
# from one interpreter answer alike.
IDENTITY='import sys; print(sys.base_prefix, *sys.version_info[:3])'
if [ "$("$PY" -c 'import sys; print(sys.prefix != sys.base_prefix)')" = True ]; then
  ENV_PY=$PY
else
  ENV_DIR=${KEST_ENV:-.venv}
  ENV_PY=$ENV_DIR/bin/python
  if [ -x "$ENV_PY" ] &&
      [ "$("$ENV_PY" -c "$IDENTITY" 2>/dev/null)" != "$("$PY" -c "$IDENTITY")" ]; then
    echo "the environment $ENV_DIR was made from another interpreter: making it again from $PY"
    rm -rf "$ENV_DIR"
  fi
  if [ ! -x "$ENV_PY" ]; then
    echo "making the virtual environment $ENV_DIR from $PY" \
      "($("$PY" -c 'import sys; print(sys.version.split()[0])'))"
    "$PY" -m venv "$ENV_DIR"
  fi
fi

pymissing=()
# module:package. shapely is the geometry reference of the geo tests and
# waitress the HTTP server of examples/serve.py (and its tests), neither a
# dependency of kest; pytest-xdist spreads the Python tests over the cores.
for entry in pytest:pytest xdist:pytest-xdist hypothesis:hypothesis \
    scikit_build_core:scikit-build-core shapely:shapely waitress:waitress; do
  "$ENV_PY" -c "import ${entry%%:*}" 2>/dev/null || pymissing+=("${entry#*:}")
done
if [ ${#pymissing[@]} -gt 0 ]; then
  echo "installing Python packages into $("$ENV_PY" -c 'import sys; print(sys.prefix)'):" \
    "${pymissing[*]}"
  "$ENV_PY" -m pip install -q --disable-pip-version-check "${pymissing[@]}"
fi
# cmake >= 3.26 is needed for the stable-ABI Python module; Debian 12 has
# 3.25. pip puts a newer one into the environment's bin/, which the Makefile
# puts first on PATH.
if ! cmake --version 2>/dev/null |
    awk 'NR==1{split($3,v,"."); exit !(v[1]>3 || (v[1]==3 && v[2]>=26))}'; then
  "$ENV_PY" -m pip install -q --disable-pip-version-check "cmake>=3.26"
fi
