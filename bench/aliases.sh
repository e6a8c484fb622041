#!/usr/bin/env bash
# Aliases at the scale of a large mail host: `corvale ui` with management on over a throwaway
# MariaDB whose `alias` table holds 100,000 aliases in 1,000 domains, 50,000 of them in
# big.example (a0@ to a49999@), about 50 in each of domain0001.example to domain0999.example.
# 1. bench/aliases_bench.cpp: the alias list and search through the server against the store's
#    own queries (target: at most 1.5).
# 2. Postfix reading them: `postmap -q` of LOOKUPS addresses (half of them aliases, half missing)
#    in one process through the generated virtual_alias_maps.cf (by the unique index of
#    `address`), against the same keys in a hash: table of the same 100,000 aliases.
# Usage: bench/aliases.sh [corvale] [aliases_bench]; what is not given is built in build-bench.
# LOOKUPS (default 1000), CORVALE_BENCH_REPS (default 100).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx.sh      # free_port
. bench/manage_ui.sh  # start_manage_ui, stop_manage_ui
targets=()
[ -n "${1:-}" ] || targets+=(corvale)
[ -n "${2:-}" ] || targets+=(aliases_bench)
if [ ${#targets[@]} -gt 0 ]; then
  scripts/deps
  cmake -S . -B build-bench -DCORVALE_BENCH=ON -DCORVALE_TESTS=OFF >/dev/null
  cmake --build build-bench -j "$(nproc)" --target "${targets[@]}" >/dev/null
fi
bin=$(realpath "${1:-build-bench/corvale}")
bench=${2:-build-bench/bench/aliases_bench}
lookups=${LOOKUPS:-1000}
export PATH=$PATH:/usr/sbin
command -v postmap >/dev/null || { echo "bench/aliases.sh: postmap is missing (scripts/deps)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/corvale-aliases-bench.XXXXXX")
chmod 755 "$work"
trap stop_manage_ui EXIT
start_manage_ui "--innodb-buffer-pool-size=256M" >/dev/null
sql() { mariadb --no-defaults --socket="$CORVALE_TEST_MYSQL_SOCKET" -uroot postfix "$@"; }
echo "filling: 1,000 domains, 100,000 aliases"
sql -e "
  INSERT INTO domains (created, modified, domain, description, max_aliases, max_mailboxes,
                       max_quota, quota, transport, backup_mx, active)
  VALUES (NOW(), NULL, 'big.example', 'the large one', 0, 0, 0, 0, 'virtual', 0, 1);
  INSERT INTO domains (created, modified, domain, description, max_aliases, max_mailboxes,
                       max_quota, quota, transport, backup_mx, active)
  SELECT NOW(), NULL, CONCAT('domain', LPAD(seq, 4, '0'), '.example'), CONCAT('customer ', seq),
         0, 0, 0, 0, 'virtual', 0, 1
  FROM seq_1_to_999;
  INSERT INTO alias (created, modified, goto, active, domain_id, address)
  SELECT NOW(), NOW(), CONCAT('t', s.seq, '@elsewhere.test,u', s.seq, '@elsewhere.test'), 1, d.id,
         CONCAT('a', s.seq, '@', d.domain)
  FROM seq_0_to_99999 s
  JOIN domains d ON d.id = IF(s.seq < 50000, 1, 2 + (s.seq - 50000) % 999);
  ANALYZE TABLE domains, alias;" >/dev/null

echo
CORVALE_BENCH_DSN=$DSN CORVALE_BENCH_PORT=$port "$bench"

# Postfix: the generated table, and a hash: table of the same rows.
curl -sf -u root:root-pass-123 -o "$work/virtual_alias_maps.cf" \
  "http://127.0.0.1:$port/api/v1/setup/mailserver/files/virtual_alias_maps.cf"
mkdir -p "$work/postfix"
: >"$work/postfix/main.cf"
sql -N -e "SELECT address, goto FROM alias" | tr '\t' ' ' >"$work/aliases"
postmap -c "$work/postfix" "hash:$work/aliases"
sql -N -e "SELECT address FROM alias ORDER BY RAND(7) LIMIT $lookups" >"$work/found"
sed 's/^a/x/' "$work/found" >"$work/missing"
cat "$work/found" "$work/missing" >"$work/keys"
answered() { postmap -c "$work/postfix" -q - "$1" <"$work/keys" | wc -l; }
[ "$(answered "mysql:$work/virtual_alias_maps.cf")" = "$lookups" ] &&
  [ "$(answered "hash:$work/aliases")" = "$lookups" ] ||
  { echo "bench/aliases.sh: the look-ups answered wrongly" >&2; exit 1; }
seconds() { local t0 t1; t0=$(date +%s.%N); postmap -c "$work/postfix" -q - "$1" <"$work/keys" >/dev/null || true; t1=$(date +%s.%N); echo "$t1 - $t0" | bc -l; }
best() {  # the best of three runs
  local b=
  for _ in 1 2 3; do
    local t; t=$(seconds "$1")
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
m=$(best "mysql:$work/virtual_alias_maps.cf")
h=$(best "hash:$work/aliases")
n=$((2 * lookups))
echo
printf '%-56s %10s %10s %8s\n' "postmap -q, $n keys (half missing), 100,000 aliases" "mysql:" "hash:" "ratio"
printf '%-56s %7.1f ms %7.1f ms %7.1fx\n' "  in all (best of 3)" "$(echo "$m * 1000" | bc -l)" \
  "$(echo "$h * 1000" | bc -l)" "$(echo "$m / $h" | bc -l)"
printf '%-56s %7.3f ms %7.3f ms\n' "  per look-up" "$(echo "$m * 1000 / $n" | bc -l)" \
  "$(echo "$h * 1000 / $n" | bc -l)"
sql -e "EXPLAIN SELECT a.goto FROM alias a JOIN domains d ON d.id = a.domain_id WHERE a.address = 'a1@big.example'" |
  cut -f1-10 | sed "s/^/  /"
