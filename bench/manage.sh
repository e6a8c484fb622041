#!/usr/bin/env bash
# The management mode under load: `corvale ui` with management on over a throwaway MariaDB
# holding 150 administrators; bench/manage_bench.cpp then times an API list of 100 accounts
# against the same query through the store alone, 50 clients signing in at once (sign-ins
# per second, the server's resident memory idle and at its peak), and sign-ins during a CSV
# import of 4,000 plain passwords (their latency, and how many found no hashing slot).
# Usage: bench/manage.sh [corvale] [manage_bench]; build the bench first with
#   cmake -S . -B build-bench -DCORVALE_BENCH=ON -DCORVALE_TESTS=OFF && cmake --build build-bench -j
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx.sh      # free_port
. bench/manage_ui.sh  # start_manage_ui, stop_manage_ui
bin=$(realpath "${1:-build/corvale}")
bench=${2:-build-bench/bench/manage_bench}
[ -x "$bench" ] || { echo "bench/manage.sh: build $bench first (see above)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/corvale-manage-bench.XXXXXX")
trap stop_manage_ui EXIT
start_manage_ui
# 150 more administrators with root's password hash; bench0..bench49 sign in in part 2,
# bench100 and on in part 3.
mariadb --no-defaults --socket="$CORVALE_TEST_MYSQL_SOCKET" -uroot postfix -e "
  INSERT INTO accounts (created, modified, username, password, super, active)
  SELECT NOW(), NOW(), CONCAT('bench', seq), (SELECT password FROM accounts WHERE username = 'root'), 0, 1
  FROM seq_0_to_149;"
CORVALE_BENCH_DSN=$DSN CORVALE_BENCH_PORT=$port CORVALE_BENCH_PID=$pid "$bench"
