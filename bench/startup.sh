#!/usr/bin/env bash
# Start-up cost: `corvale --help` against /bin/true, both timed in the same run, and the ratio of
# their medians. Usage: bench/startup.sh [path to corvale]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/corvale}
[ -x "$bin" ] || { echo "bench/startup.sh: build corvale first (scripts/test or scripts/run)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "bench/startup.sh: needs hyperfine (scripts/deps)" >&2; exit 1; }
csv=$(mktemp)
trap 'rm -f "$csv"' EXIT
hyperfine -N --warmup 100 --runs "${RUNS:-2000}" --export-csv "$csv" "$bin --help" "/bin/true" >/dev/null
awk -F, 'NR==2{a=$4} NR==3{b=$4} END{printf "corvale --help: median %.0f us; /bin/true: median %.0f us; ratio %.2f\n", a*1e6, b*1e6, a/b}' "$csv"
