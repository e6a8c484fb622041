#!/usr/bin/env bash
# Domains and mailboxes at the scale of a large mail host: `corvale ui` with management on over a
# throwaway MariaDB whose `mailboxes` table holds 100,000 rows in 1,000 domains, 50,000 of them
# in big.example (id 1, the first domain by name), about 50 in each of domain0001.example to
# domain0999.example, all with root's password hash. bench/domains_bench.cpp then times the
# pages and the API against the store's own queries, loads both with 32 clients at once, imports
# CSV and samples the server's memory during exports (see there).
# Usage: bench/domains.sh [corvale] [domains_bench]; what is not given is built in build-bench
# (optimised, with debug information), after installing what is missing.
# CORVALE_BENCH_SECONDS (default 5) sets how long each load with 32 clients lasts,
# CORVALE_BENCH_REPS (default 100) the calls of each case one at a time,
# CORVALE_BENCH_IMPORT_ROWS (default 10000) the rows of each import.
# CORVALE_BENCH_LISTS=1 runs bench/lists_bench.cpp instead (the lists as an operator meets them:
# medians one at a time, answers per second with 8 clients, memory, a create against the hash),
# over CORVALE_BENCH_MAILBOXES mailboxes (default 100000, half of them in big.example), with the
# database and corvale pinned to SERVER_CPUS (default 0,1) and the clients to CLIENT_CPUS
# (default 2-5); CORVALE_BENCH_ROUNDS, CORVALE_BENCH_REPS and CORVALE_BENCH_SECONDS as there.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx.sh      # free_port
. bench/manage_ui.sh  # start_manage_ui, stop_manage_ui
lists=${CORVALE_BENCH_LISTS:-0}
mailboxes=${CORVALE_BENCH_MAILBOXES:-100000}
program=domains_bench
[ "$lists" = 1 ] && program=lists_bench && server_cpus=${SERVER_CPUS:-0,1}
targets=()
[ -n "${1:-}" ] || targets+=(corvale)
[ -n "${2:-}" ] || targets+=("$program")
if [ ${#targets[@]} -gt 0 ]; then
  scripts/deps
  cmake -S . -B build-bench -DCORVALE_BENCH=ON -DCORVALE_TESTS=OFF >/dev/null
  cmake --build build-bench -j "$(nproc)" --target "${targets[@]}" >/dev/null
fi
bin=$(realpath "${1:-build-bench/corvale}")
bench=${2:-build-bench/bench/$program}
[ -x "$bin" ] || { echo "bench/domains.sh: no corvale at $bin" >&2; exit 1; }
[ -x "$bench" ] || { echo "bench/domains.sh: no $program at $bench" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/corvale-domains-bench.XXXXXX")
trap stop_manage_ui EXIT
# A buffer pool that holds the whole table, as on a host of this size (the tests' 32 MiB would
# not hold it, and every list would read from disk).
pool=256M
[ "$mailboxes" -gt 100000 ] && pool=2G
start_manage_ui "--innodb-buffer-pool-size=$pool"
half=$((mailboxes / 2))
mariadb --no-defaults --socket="$CORVALE_TEST_MYSQL_SOCKET" -uroot postfix -e "
  INSERT INTO domains (created, modified, domain, description, max_aliases, max_mailboxes,
                       max_quota, quota, transport, backup_mx, active)
  VALUES (NOW(), NULL, 'big.example', 'the large one', 0, 0, 1073741824, 0, 'virtual', 0, 1);
  INSERT INTO domains (created, modified, domain, description, max_aliases, max_mailboxes,
                       max_quota, quota, transport, backup_mx, active)
  SELECT NOW(), NULL, CONCAT('domain', LPAD(seq, 4, '0'), '.example'), CONCAT('customer ', seq),
         100, 100, 1073741824, 107374182400, 'virtual', 0, 1
  FROM seq_1_to_999;
  SET @hash = (SELECT password FROM accounts WHERE username = 'root');
  INSERT INTO mailboxes (active, created, modified, username, password, name, quota, local_part,
                         homedir, maildir, uid, gid, domain_id)
  SELECT 1, NOW(), NULL, CONCAT('user', s.seq, '@', d.domain), @hash, CONCAT('User ', s.seq),
         536870912, CONCAT('user', s.seq), NULL, CONCAT(d.domain, '/user', s.seq, '/'), 5000, 5000,
         d.id
  FROM seq_0_to_$((mailboxes - 1)) s
  JOIN domains d ON d.id = IF(s.seq < $half, 1, 2 + (s.seq - $half) % 999);
  ANALYZE TABLE domains, mailboxes;" >/dev/null
if [ "$lists" = 1 ]; then
  # The log of such a host: one entry a minute from 2026-09-01 on, as many as mailboxes, each of
  # one of the mailboxes' domains (every tenth of none) and one of four actions.
  mariadb --no-defaults --socket="$CORVALE_TEST_MYSQL_SOCKET" -uroot postfix -e "
    SET @root = (SELECT id FROM accounts WHERE username = 'root');
    INSERT INTO logentries (timestamp, action, data, account_id, domain_id)
    SELECT TIMESTAMP'2026-09-01 00:00:00' + INTERVAL s.seq MINUTE,
           ELT(1 + s.seq % 4, 'mailbox.create', 'mailbox.update', 'alias.create', 'domain.update'),
           CONCAT('{\"username\":\"user', s.seq, '\"}'), @root,
           IF(s.seq % 10 = 0, NULL, 1 + s.seq % 1000)
    FROM seq_0_to_$((mailboxes - 1)) s;
    ANALYZE TABLE logentries;" >/dev/null
  echo "$mailboxes mailboxes ($half in big.example); database and corvale on cores $server_cpus, clients on ${CLIENT_CPUS:-2-5}"
  CORVALE_BENCH_PORT=$port CORVALE_BENCH_PID=$pid taskset -c "${CLIENT_CPUS:-2-5}" "$bench"
  exit 0
fi
CORVALE_BENCH_DSN=$DSN CORVALE_BENCH_PORT=$port CORVALE_BENCH_PID=$pid "$bench"
