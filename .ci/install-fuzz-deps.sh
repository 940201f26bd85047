#!/usr/bin/env bash
# Installs what `make fuzz` needs beyond the ordinary build: clang and its
# sanitizer runtimes with libFuzzer. Kept apart from install-deps.sh because
# neither the tests nor the package need them.
set -euo pipefail

DEB_PACKAGES=(clang libclang-rt-14-dev)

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
