#!/usr/bin/env bash
# Mail through a whole mail host at the scale of a large one: 100,000 mailboxes in 1,000 domains
# on a throwaway MariaDB, the files as `corvale ui` serves them, a private Postfix and a private
# Dovecot (LMTP with quotas, quota-status at RCPT, the quota dict over SQL) from those files, and
# MESSAGES messages of 4 KB sent over SMTP to 200 of the mailboxes. Timed from the first message
# until Postfix has logged every delivery, ROUNDS times each (the median counts; the indexed
# and the hash runs take turns):
#   sql, no indexes     the files as they are, before the look-up indexes
#   sql, indexes        the same after the mail server setup created them
#   hash                Postfix's hash: tables and Dovecot's passwd-file made from the same
#                       mailboxes, the fastest look-ups the two programs have
# and prints messages per second and each against hash (target: at least 0.8 with the indexes).
# Usage: bench/mailhost.sh [corvale]; MESSAGES (2000), ROUNDS (3), NOINDEX_MESSAGES (200: without
# the indexes a message takes a fifth of a second), SESSIONS (8 SMTP sessions at once). Needs root and the mail packages of
# scripts/deps; runs no system mail service.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx.sh  # free_port
bin=$(realpath "${1:-build/corvale}")
messages=${MESSAGES:-2000}
rounds=${ROUNDS:-3}
noindex_messages=${NOINDEX_MESSAGES:-200}
sessions=${SESSIONS:-8}
[ -x "$bin" ] || { echo "bench/mailhost.sh: build $bin first (cmake --build build)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "bench/mailhost.sh: a private Postfix needs root" >&2; exit 1; }
cmake --build "$(dirname "$bin")" --target mail_host_bench -j "$(nproc)" >/dev/null
driver=$(dirname "$bin")/tests/mail_host_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/corvale-mailhost-bench.XXXXXX")
chmod 755 "$work"
mkdir -p "$work/mail"
chown 5000:mail "$work/mail"
chmod 700 "$work/mail"
. bench/manage_ui.sh  # start_manage_ui, stop_manage_ui
trap stop_manage_ui EXIT

export MAIL_ROOT=$work/mail MAIL_UID=5000 MAIL_GID=$(getent group mail | cut -d: -f3)
export MAIL_HOSTNAME=mail.bench
export MAIL_DB_USER=mailbench MAIL_DB_PASSWORD=mail-bench-pw
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj /CN=mail.bench -days 2 2>/dev/null
export MAIL_TLS_CERT=$work/cert.pem MAIL_TLS_KEY=$work/key.pem
# A buffer pool that holds the tables, as a mail host's server has.
start_manage_ui --innodb-buffer-pool-size=256M >/dev/null
sql() { mariadb --no-defaults --socket="$CORVALE_TEST_MYSQL_SOCKET" -uroot postfix "$@"; }
api() { curl -sf -u root:root-pass-123 "$@"; }
api -o /dev/null -H 'Content-Type: application/json' -d '{"domain":"seed.example"}' \
  "http://127.0.0.1:$port/api/v1/domains"
api -o /dev/null -H 'Content-Type: application/json' \
  -d '{"local_part":"seed","password":"mailbox-pass-1"}' \
  "http://127.0.0.1:$port/api/v1/domains/seed.example/mailboxes"
echo "filling: 1,000 domains, 100,000 mailboxes" >&2
sql -e "
  INSERT INTO domains (id, created, modified, domain, max_aliases, max_mailboxes, max_quota, quota,
                       transport, backup_mx, active)
  SELECT 1000 + seq, NOW(), NOW(), CONCAT('d', seq, '.example'), 0, 0, 0, 0, 'virtual', 0, 1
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
for f in main.cf master.cf virtual_mailbox_domains.cf virtual_mailbox_maps.cf virtual_uid_maps.cf \
         virtual_gid_maps.cf transport_maps.cf relay_domains.cf smtpd_sender_login_maps.cf \
         recipient_canonical_maps.cf 99-corvale.conf dovecot-sql.conf.ext \
         dovecot-dict-sql.conf.ext mail-db-user.sql; do
  api -o "$files/$f" "http://127.0.0.1:$port/api/v1/setup/mailserver/files/$f"
done
sql <"$files/mail-db-user.sql"
# The same mailboxes for the hash run, and 200 of them to send to, spread over the table.
sql -N -e "SELECT CONCAT('@', domain) FROM domains;
           SELECT username, maildir, CAST(password AS CHAR), quota FROM mailboxes" >"$work/mailboxes"
shuf -i 1-99999 -n 200 --random-source=<(yes) |
  awk '{ printf "m%d@d%d.example\n", $1, $1 % 1000 }' >"$work/targets"

declare -A runs
once() {  # once LABEL MODE MESSAGES: one round, its rate added to runs[LABEL]
  local label=$1 mode=$2 n=$3 out
  sql -e "DELETE FROM quota_usage"
  rm -rf "${work:?}/mail/"*
  out=$(SESSIONS=$sessions "$driver" "$mode" "$files" "$work/mailboxes" "$work/mail" "$n" "$work/targets")
  echo "  $label: $out" >&2
  runs[$label]+="$(sed 's/.*: \([0-9.]*\) messages\/s.*/\1/' <<<"$out") "
}
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | sed -n "$(( (rounds + 1) / 2 ))p"; }
for _ in $(seq 1 "$rounds"); do once "sql, no indexes" sql "$noindex_messages"; done
api -o /dev/null -X POST "http://127.0.0.1:$port/api/v1/setup/mailserver/indexes"
# The two runs that are compared take turns, so that a change in the machine's load meets both.
for _ in $(seq 1 "$rounds"); do
  once "sql, indexes" sql "$messages"
  once "hash" hash "$messages"
done

hash=$(median "${runs[hash]}")
echo
echo "$messages messages of 4 KB to 200 of 100,000 mailboxes ($noindex_messages without the indexes)," \
  "$sessions SMTP sessions, median of $rounds rounds"
printf '%-18s %12s %8s\n' "" "messages/s" "/ hash"
for label in "sql, no indexes" "sql, indexes" "hash"; do
  m=$(median "${runs[$label]}")
  printf '%-18s %12.1f %8.2f\n' "$label" "$m" "$(echo "$m / $hash" | bc -l)"
done
