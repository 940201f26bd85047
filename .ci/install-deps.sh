#!/usr/bin/env bash
# Installs what building and testing kest needs on a fresh Debian 12 machine:
# the Debian -dev packages that are missing, then the Python packages.
# `install-deps.sh fuzz` installs only what `make fuzz` adds (clang with its
# sanitizer runtimes and libFuzzer), which neither the tests nor the package
# need.
set -euo pipefail

if [ "${1:-}" = "fuzz" ]; then
  DEB_PACKAGES=(clang libclang-rt-14-dev)
else
  DEB_PACKAGES=(
    build-essential cmake ninja-build pkg-config ccache mold
    libboost-json1.81-dev libboost1.81-dev libtbb-dev libre2-dev libicu-dev
    libstemmer-dev libroaring-dev liblz4-dev libxxhash-dev libmimalloc-dev
    libgtest-dev libgeos-dev unicode-data snowball-data wordnet-base
  )
fi

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

[ "${1:-}" = "fuzz" ] && exit 0

PY=${PYTHON:-python3}
pymissing=()
# module:package. shapely is the geometry reference of the geo tests, never a
# dependency of kest; pytest-xdist spreads the Python tests over the cores.
for entry in pytest:pytest xdist:pytest-xdist hypothesis:hypothesis \
    scikit_build_core:scikit-build-core shapely:shapely; do
  "$PY" -c "import ${entry%%:*}" 2>/dev/null || pymissing+=("${entry#*:}")
done
if [ ${#pymissing[@]} -gt 0 ]; then
  echo "installing Python packages: ${pymissing[*]}"
  "$PY" -m pip install -q "${pymissing[@]}"
fi
# cmake >= 3.26 is needed for the stable-ABI Python module.
if ! cmake --version | awk 'NR==1{split($3,v,"."); exit !(v[1]>3 || (v[1]==3 && v[2]>=26))}'; then
  "$PY" -m pip install -q "cmake>=3.26"
fi
