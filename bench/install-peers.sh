#!/usr/bin/env bash
# Installs what `make bench` compares kest with: the WordNet corpus, Xapian and
# lz4 (to read apt's compressed package lists into the corpus) from Debian,
# tantivy, shapely (the geo suite's peer), hnswlib, FAISS, DuckDB and the vector
# suite's numpy and scipy from PyPI into the bench's own virtual environment.
set -euo pipefail
PY=$1
VENV=$2
need=()
for p in wordnet-base python3-xapian lz4; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
[ -x "$VENV/bin/python" ] || "$PY" -m venv "$VENV"
"$VENV/bin/python" -c "import tantivy, shapely, numpy, scipy, hnswlib, faiss, duckdb" 2>/dev/null ||
  "$VENV/bin/pip" install -q -r "$(dirname "$0")/requirements.txt"
