#!/usr/bin/env bash
# The memory of a hostile CSV import: a domain administrator posts a body of the largest size an
# import takes (16 MiB) holding a header and then ~8.4 million rows that are all wrong ("x", one
# field where the header names two), as `corvale ui` with management on over a throwaway
# MariaDB answers it. Prints the server's resident memory idle (after the administrator's
# password was checked once, so that the hash's memory is not counted as the import's), its
# peak while it answers (VmHWM, set back to the current size just before), and after the
# answer; the answer's status, size and time. Then the same with a body of 100,001 good rows
# (one more than an import takes), with 100,000 bad rows that fill 16 MiB (each one read and
# found wrong), and with 100,000 good rows that bring a stored hash (the most an import stores).
# Usage: bench/import_memory.sh [corvale]; without it, build/corvale (scripts/test builds it).
# CORVALE_BENCH_BODY_MIB (default 16) sets the size of the hostile body.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx.sh      # free_port
. bench/manage_ui.sh  # start_manage_ui, stop_manage_ui
bin=$(realpath "${1:-build/corvale}")
[ -x "$bin" ] || { echo "bench/import_memory.sh: no corvale at $bin" >&2; exit 1; }
body_mib=${CORVALE_BENCH_BODY_MIB:-16}

work=$(mktemp -d "${TMPDIR:-/tmp}/corvale-import-bench.XXXXXX")
trap stop_manage_ui EXIT
start_manage_ui
api="http://127.0.0.1:$port/api/v1"
curl -sf -o /dev/null -u root:root-pass-123 -H 'Content-Type: application/json' \
  -d '{"domain":"victim.example"}' "$api/domains"
curl -sf -o /dev/null -u root:root-pass-123 -H 'Content-Type: application/json' \
  -d '{"username":"tenant","password":"tenant-pass-123","domains":["victim.example"]}' \
  "$api/accounts"

kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

# attack NAME FILE: posts FILE as the tenant's import and prints the figures.
attack() {
  local name=$1 file=$2 idle peak after
  # The tenant's password is checked (and remembered) before the figures are taken.
  curl -sf -o /dev/null -u tenant:tenant-pass-123 "$api/session"
  sleep 0.5
  idle=$(kib "$pid" VmRSS)
  echo 5 >"/proc/$pid/clear_refs"
  read -r status size took < <(curl -s -o "$work/answer" -w '%{http_code} %{size_download} %{time_total}\n' \
    -u tenant:tenant-pass-123 -H 'Content-Type: text/csv' --data-binary "@$file" \
    "$api/domains/victim.example/mailboxes")
  peak=$(kib "$pid" VmHWM)
  sleep 1
  after=$(kib "$pid" VmRSS)
  printf '%s: %s bytes posted; answer %s, %s bytes, %s s\n' "$name" "$(stat -c %s "$file")" \
    "$status" "$size" "$took"
  awk -v i="$idle" -v p="$peak" -v a="$after" 'BEGIN {
    printf "  server VmRSS idle %d KiB (%.1f MiB), peak %d KiB (%.1f MiB, +%.1f MiB), after %d KiB (%.1f MiB, +%.1f MiB)\n",
      i, i / 1024, p, p / 1024, (p - i) / 1024, a, a / 1024, (a - i) / 1024 }'
  printf '  answer begins: %s\n' "$(head -c 300 "$work/answer")"
}

# A header, then "x" lines up to the body's size.
{
  printf 'local_part,password\n'
  yes x | head -c $(( body_mib * 1048576 - 20 )) || true
} >"$work/bad.csv"
attack "bad rows" "$work/bad.csv"

# One row more than an import takes, every row good.
{
  printf 'local_part,password\n'
  seq 1 100001 | sed 's/.*/user&,user-pass-&-x/'
} >"$work/many.csv"
attack "100,001 good rows" "$work/many.csv"

# As many rows as an import takes, each one long and wrong.
{
  printf 'local_part,password\n'
  pad=$(head -c 158 /dev/zero | tr '\0' 'y')
  seq 1 100000 | sed "s/.*/&$pad/"
} >"$work/long-bad.csv"
attack "100,000 long bad rows" "$work/long-bad.csv"

# As many rows as an import takes, each good, with a hash made elsewhere (none hashed here).
hash=$(mariadb --no-defaults --socket="$CORVALE_TEST_MYSQL_SOCKET" -uroot postfix -N -e \
  "SELECT password FROM accounts WHERE username = 'tenant'")
{
  printf 'local_part,password\n'
  seq 1 100000 | awk -v h="$hash" '{ printf "user%s,\"%s\"\n", $1, h }'
} >"$work/full.csv"
attack "100,000 good rows with hashes" "$work/full.csv"
