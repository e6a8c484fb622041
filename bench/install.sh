#!/usr/bin/env bash
# `corvale install` against the command-line client sending the same statements over the same
# kind of connection (TCP to a throwaway MariaDB), timed side by side with hyperfine, for three
# databases: empty, up to date, and every table present but one column missing in each. Each run
# begins with the session set-up its connection sends, so the client replays that too.
# Prints the ratio of the medians (corvale / client) for each. Usage: bench/install.sh [corvale]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/corvale}")
[ -x "$bin" ] || { echo "bench/install.sh: build corvale first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "bench/install.sh: needs hyperfine (scripts/deps)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/corvale-bench.XXXXXX")
trap 'scripts/testdb stop "$work/db" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
eval "$(CORVALE_TESTDB_OPTS=--general-log=1 scripts/testdb start "$work/db")"
port=$CORVALE_TEST_MYSQL_PORT
admin=(mariadb --no-defaults --socket="$CORVALE_TEST_MYSQL_SOCKET" -uroot)
client="mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P $port -ucorvale -pcorvale"
runs=${RUNS:-30}

# The statements corvale sent on its connection to database $1, as a script for the client:
# text statements as they are, prepared ones as executed (with their values).
statements() {
  perl -ne '
    BEGIN { $db = shift @ARGV }
    if (/^(?:\d{6}\s+[\d:]+)?\s+(\d+)\s+(Connect|Query|Execute|Prepare|Quit|Close stmt)\t?(.*)$/) {
      ($id, $cmd, $arg) = ($1, $2, $3);
      $mine{$id} = 1 if $cmd eq "Connect" && $arg =~ / on \Q$db\E /;
      print "$arg;\n" if $mine{$id} && ($cmd eq "Query" || $cmd eq "Execute");
    }' "$1" "$work/db/query.log"
}

reset_db() { "${admin[@]}" -e "DROP DATABASE IF EXISTS $1; CREATE DATABASE $1"; }

# One column gone from every table: the state the third case starts from.
cat >"$work/missing.sql" <<'SQL'
ALTER TABLE accounts DROP COLUMN active; ALTER TABLE alias DROP COLUMN active;
ALTER TABLE domains DROP COLUMN transport; ALTER TABLE logentries DROP COLUMN action;
ALTER TABLE mailboxes DROP COLUMN quota; ALTER TABLE account_domains DROP FOREIGN KEY account_domains_domain_id;
SQL

measure() {  # name, database, prepare-sql-for-corvale, prepare-sql-for-client
  local name=$1 db=$2
  DSN="corvale:corvale@tcp(127.0.0.1:$port)/$db" "$bin" install
  local csv=$work/$name.csv
  hyperfine -N --runs "$runs" --warmup 3 --export-csv "$csv" \
    --prepare "bash -c '$3'" "env DSN=corvale:corvale@tcp(127.0.0.1:$port)/$db $bin install" \
    --prepare "bash -c '$4'" "$client $db -e 'source $work/$name.sql'" >/dev/null
  awk -F, -v name="$name" 'NR==2{a=$4} NR==3{b=$4} END{printf "%-22s corvale %7.2f ms   client %7.2f ms   ratio %.2f\n", name, a*1e3, b*1e3, a/b}' "$csv"
}

adm="${admin[*]}"
# Empty database: both start from an empty one.
reset_db bench_empty
DSN="corvale:corvale@tcp(127.0.0.1:$port)/bench_empty" "$bin" install
statements bench_empty >"$work/empty.sql"
measure empty bench_empty "$adm -e \"DROP DATABASE IF EXISTS bench_empty; CREATE DATABASE bench_empty\"" \
  "$adm -e \"DROP DATABASE IF EXISTS bench_empty; CREATE DATABASE bench_empty\""

# Up to date: nothing to prepare; the statements are the reading ones of a second run.
reset_db bench_current
DSN="corvale:corvale@tcp(127.0.0.1:$port)/bench_current" "$bin" install
DSN="corvale:corvale@tcp(127.0.0.1:$port)/bench_current" "$bin" install
statements bench_current | awk '/^SET SESSION /{n++} n==2' >"$work/up-to-date.sql"
measure up-to-date bench_current "true" "true"

# One column missing in each table (and one key): both start from the same damaged copy.
reset_db bench_missing
DSN="corvale:corvale@tcp(127.0.0.1:$port)/bench_missing" "$bin" install
"${admin[@]}" bench_missing <"$work/missing.sql"
DSN="corvale:corvale@tcp(127.0.0.1:$port)/bench_missing" "$bin" install
statements bench_missing | awk '/^SET SESSION /{n++} n==2' >"$work/column-missing.sql"
prep="$adm -e \"DROP DATABASE IF EXISTS bench_missing; CREATE DATABASE bench_missing\" && $client bench_missing -e \"source $work/empty.sql\" && $adm bench_missing < $work/missing.sql"
measure column-missing bench_missing "$prep" "$prep"
