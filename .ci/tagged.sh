#!/usr/bin/env bash
# tagged.sh TAG LOG command...: runs the command with each line of its output
# shown as "[TAG] line" and kept whole in LOG, and exits with the command's
# status. `make test` runs its two pipelines side by side through this, so
# their interleaved lines stay readable.
set -o pipefail
tag=$1
log=$2
shift 2
mkdir -p "$(dirname "$log")"
"$@" 2>&1 | tee "$log" | sed -u "s/^/[$tag] /"
status=$?
[ "$status" -eq 0 ] || echo "[$tag] failed (exit $status); whole output in $log"
exit "$status"
