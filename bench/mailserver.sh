#!/usr/bin/env bash
# The mail server's look-ups in corvale's database at the scale of a large mail host: 100,000
# mailboxes in 1,000 domains on a throwaway MariaDB, the Postfix tables and the Dovecot SQL file
# as `corvale ui` generates them, then Postfix (`postmap -q`, many keys in one process) and a
# private Dovecot (`doveadm auth lookup`, a password look-up of many users in one call) timed
# before and after the look-up indexes that the mail server setup creates.
# Usage: bench/mailserver.sh [corvale] [lookups]; needs postfix-mysql, dovecot-core and
# dovecot-mysql (scripts/deps installs them) and runs no system mail service.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx.sh  # free_port
bin=$(realpath "${1:-build/corvale}")
lookups=${2:-200}
[ -x "$bin" ] || { echo "bench/mailserver.sh: build $bin first (cmake --build build)" >&2; exit 1; }
for tool in postmap dovecot doveadm; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "bench/mailserver.sh: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done
export PATH=$PATH:/usr/sbin

work=$(mktemp -d "${TMPDIR:-/tmp}/corvale-mailserver-bench.XXXXXX")
chmod 755 "$work"
. bench/manage_ui.sh  # start_manage_ui, stop_manage_ui
dovecot_conf=
cleanup() {
  [ -n "$dovecot_conf" ] && doveadm -c "$dovecot_conf" stop >/dev/null 2>&1 || true
  stop_manage_ui
}
trap cleanup EXIT

# A buffer pool that holds the tables, as a mail host's server has: the times are the queries'
# own, not the disk's.
start_manage_ui --innodb-buffer-pool-size=256M >/dev/null
sql() { mariadb --no-defaults --socket="$CORVALE_TEST_MYSQL_SOCKET" -uroot postfix "$@"; }
api() { curl -sf -u root:root-pass-123 "$@"; }
# One real mailbox made through the API gives the others its Argon2id hash.
api -o /dev/null -H 'Content-Type: application/json' -d '{"domain":"seed.example"}' \
  "http://127.0.0.1:$port/api/v1/domains"
api -o /dev/null -H 'Content-Type: application/json' \
  -d '{"local_part":"seed","password":"mailbox-pass-1"}' \
  "http://127.0.0.1:$port/api/v1/domains/seed.example/mailboxes"
echo "filling: 1,000 domains, 100,000 mailboxes"
sql -e "
  INSERT INTO domains (id, created, modified, domain, max_aliases, max_mailboxes, max_quota, quota,
                       transport, backup_mx, active)
  SELECT 1000 + seq, NOW(), NOW(), CONCAT('d', seq, '.example'), 0, 0, 0, 0,
         IF(seq % 10 = 0, 'lmtp:unix:private/dovecot-lmtp', 'virtual'), 0, 1
  FROM seq_0_to_999;
  SET @hash = (SELECT password FROM mailboxes WHERE username = 'seed@seed.example');
  INSERT INTO mailboxes (active, created, modified, username, password, quota, local_part, maildir,
                         domain_id)
  SELECT 1, NOW(), NOW(), CONCAT('m', seq, '@d', seq % 1000, '.example'),
         @hash, 1073741824, CONCAT('m', seq), CONCAT('d', seq % 1000, '.example/m', seq, '/'),
         1000 + seq % 1000
  FROM seq_1_to_99999;
  ANALYZE TABLE domains, mailboxes;" >/dev/null

files=$work/files
mkdir -p "$files"
for f in virtual_mailbox_domains.cf virtual_mailbox_maps.cf transport_maps.cf dovecot-sql.conf.ext; do
  api -o "$files/$f" "http://127.0.0.1:$port/api/v1/setup/mailserver/files/$f"
done
chmod 600 "$files"/*

# Postfix: an empty main.cf of its own is all postmap needs.
mkdir -p "$work/postfix"
: >"$work/postfix/main.cf"
# Dovecot: a private instance with no protocol but its auth process, as root would run it.
mkdir -p "$work/dovecot/run" "$work/dovecot/state"
dovecot_conf=$work/dovecot/dovecot.conf
cat >"$dovecot_conf" <<EOF
base_dir = $work/dovecot/run
state_dir = $work/dovecot/state
log_path = $work/dovecot/dovecot.log
protocols =
ssl = no
auth_cache_size = 0
passdb {
  driver = sql
  args = $files/dovecot-sql.conf.ext
}
userdb {
  driver = sql
  args = $files/dovecot-sql.conf.ext
}
EOF
dovecot -c "$dovecot_conf"
for _ in $(seq 1 100); do [ -S "$work/dovecot/run/auth-userdb" ] && break; sleep 0.05; done

# The keys: mailboxes and domains spread over the table, and as many that do not exist.
shuf -i 1-99999 -n "$lookups" --random-source=<(yes) |
  awk '{ printf "m%d@d%d.example\n", $1, $1 % 1000 }' >"$work/users"
sed 's/^m/x/' "$work/users" >"$work/missing"
sed 's/.*@//' "$work/users" >"$work/domains"

# A missing key makes postmap and doveadm end with a status that is not 0: the answers were
# checked before.
seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null || true; t1=$(date +%s.%N); echo "$t1 - $t0" | bc -l; }
declare -A took
measure() {  # measure PHASE
  local phase=$1
  took[$phase,maps]=$(seconds postmap -c "$work/postfix" -q - "mysql:$files/virtual_mailbox_maps.cf" \
    < <(cat "$work/users" "$work/missing"))
  took[$phase,domains]=$(seconds postmap -c "$work/postfix" -q - \
    "mysql:$files/virtual_mailbox_domains.cf" <"$work/domains")
  took[$phase,transport]=$(seconds postmap -c "$work/postfix" -q - "mysql:$files/transport_maps.cf" \
    <"$work/domains")
  # shellcheck disable=SC2046
  took[$phase,passdb]=$(seconds doveadm -c "$dovecot_conf" auth lookup $(cat "$work/users"))
}
# Every look-up answers as it should before anything is timed.
lookup() { postmap -c "$work/postfix" -q - "mysql:$files/virtual_mailbox_maps.cf" || true; }
found=$(lookup <"$work/users" | wc -l)
missed=$(lookup <"$work/missing" | wc -l)
# shellcheck disable=SC2046
users=$(doveadm -c "$dovecot_conf" auth lookup $(cat "$work/users") | grep -c '^passdb:' || true)
[ "$found" = "$lookups" ] && [ "$missed" = 0 ] && [ "$users" = "$lookups" ] ||
  { echo "bench/mailserver.sh: look-ups answered wrongly: $found found, $missed false, $users users" >&2
    cat "$work/dovecot/dovecot.log" >&2; exit 1; }

measure before
api -o /dev/null -X POST "http://127.0.0.1:$port/api/v1/setup/mailserver/indexes"
sql -e "SHOW INDEX FROM mailboxes WHERE Key_name = 'username'; SHOW INDEX FROM domains WHERE Key_name = 'domain'" |
  grep -q . || { echo "bench/mailserver.sh: the indexes were not made" >&2; exit 1; }
measure after

echo
printf '%-52s %12s %12s %8s\n' "$lookups look-ups in one process, 100,000 mailboxes" "no indexes" "indexes" "ratio"
row() {  # row LABEL KEY COUNT
  local b=${took[before,$2]} a=${took[after,$2]}
  printf '%-52s %9.1f ms %9.1f ms %7.1fx\n' "$1" "$(echo "$b * 1000" | bc -l)" \
    "$(echo "$a * 1000" | bc -l)" "$(echo "$b / $a" | bc -l)"
  printf '%-52s %9.3f ms %9.3f ms\n' "  per look-up" "$(echo "$b * 1000 / $3" | bc -l)" \
    "$(echo "$a * 1000 / $3" | bc -l)"
}
row "postmap -q virtual_mailbox_maps (half missing)" maps $((2 * lookups))
row "postmap -q virtual_mailbox_domains" domains "$lookups"
row "postmap -q transport_maps" transport "$lookups"
row "doveadm auth lookup (Dovecot passdb)" passdb "$lookups"
