#!/usr/bin/env bash
# The store's record reads against the MariaDB client library alone running the same prepared
# statements (bench/store_bench.cpp), on a throwaway MariaDB whose `mailboxes` table the bench
# fills with 100,000 rows. Prints the ratio store / library for each read (at most 1.15).
# Usage: bench/store.sh [store_bench] [benchmark flags...]; build it first with
#   cmake -S . -B build-bench -DCORVALE_BENCH=ON -DCORVALE_TESTS=OFF && cmake --build build-bench -j
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build-bench/bench/store_bench}
[ $# -gt 0 ] && shift
[ -x "$bin" ] || { echo "bench/store.sh: build $bin first (see above)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/corvale-store-bench.XXXXXX")
trap 'scripts/testdb stop "$work/db" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
eval "$(CORVALE_TESTDB_OPTS="--innodb-buffer-pool-size=256M" scripts/testdb start "$work/db")"
export CORVALE_BENCH_DSN="corvale:corvale@tcp(127.0.0.1:$CORVALE_TEST_MYSQL_PORT)/postfix"
# The two sides alternate read by read inside each benchmark, each repetition on new
# connections; the medians of the repetitions are compared.
"$bin" --benchmark_repetitions="${REPETITIONS:-15}" --benchmark_report_aggregates_only=true \
  --benchmark_min_time="${MIN_TIME:-0.3}" "$@"
