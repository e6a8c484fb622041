#!/usr/bin/env bash
# Creates on a Galera cluster against one server: a three-node cluster (scripts/galera) with one
# `corvale ui` per node (wsrepSyncWait=1), and one `corvale ui` on a single throwaway MariaDB;
# N mailbox creates from C concurrent clients into one shared domain, spread over the three
# instances, then the same through the single one. Prints, for each, how the creates were
# answered and the creates per second, and the ratio of the two rates.
# Usage: bench/galera.sh [corvale] [N] [C]   (defaults: build/corvale, 1500, 24)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin=$(realpath "${1:-build/corvale}")
total=${2:-1500}
clients=${3:-24}
scripts/galera available || { echo "bench/galera.sh: galera-4 or rsync is missing (scripts/deps)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/corvale-galera-bench.XXXXXX")
chmod 755 "$work"
cleanup() {
  for f in "$work"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  "$root/scripts/galera" stop "$work/cluster" || true
  "$root/scripts/testdb" stop "$work/single" || true
  rm -rf "$work"
}
trap cleanup EXIT

scripts/galera start "$work/cluster" >"$work/cluster.env"
scripts/testdb start "$work/single" >"$work/single.env"
# shellcheck disable=SC1091
. "$work/cluster.env"
single_port=$(sed -n 's/^CORVALE_TEST_MYSQL_PORT=//p' "$work/single.env")
mariadb --no-defaults --socket="$work/cluster/node1/mysqld.sock" -uroot -e "CREATE DATABASE IF NOT EXISTS postfix"
for n in 2 3; do
  mariadb --no-defaults --socket="$work/cluster/node$n/mysqld.sock" -uroot \
    -e "SET SESSION wsrep_sync_wait = 15; SHOW DATABASES LIKE 'postfix'" >/dev/null
done
key=$(head -c 32 /dev/urandom | base64)

# start_ui NAME DSN: a `corvale ui` with management on; prints its port.
start_ui() {
  local port
  port=$(( 10000 + RANDOM % 10000 ))
  HOME="$work" DSN="$2" UI_MANAGE=true UI_SETUP_PASSWORD=bench-setup-pass UI_SESSION_KEY="$key" TERM=dumb \
    "$bin" ui --addr "tcp:127.0.0.1:$port" >"$work/$1.out" 2>"$work/$1.err" &
  # Kept in a file: start_ui runs in a subshell of its caller, whose variables it cannot set.
  echo $! >"$work/$1.pid"
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && { echo "$port"; return; }
    sleep 0.05
  done
  echo "bench/galera.sh: ui $1 did not start: $(cat "$work/$1.err")" >&2
  exit 1
}

DSN="corvale:corvale@tcp(127.0.0.1:$CORVALE_GALERA_PORT_1)/postfix" UI_MANAGE=true HOME="$work" "$bin" install
DSN="corvale:corvale@tcp(127.0.0.1:$single_port)/postfix" UI_MANAGE=true HOME="$work" "$bin" install
cluster_ports=()
for n in 1 2 3; do
  p=CORVALE_GALERA_PORT_$n
  cluster_ports+=("$(start_ui "node$n" "corvale:corvale@tcp(127.0.0.1:${!p})/postfix?wsrepSyncWait=1")")
done
single=$(start_ui single "corvale:corvale@tcp(127.0.0.1:$single_port)/postfix")

for port in "${cluster_ports[0]}" "$single"; do
  curl -s -o /dev/null -H 'Content-Type: application/json' -X POST "http://127.0.0.1:$port/api/v1/setup" \
    -d '{"setup_password":"bench-setup-pass","username":"root","password":"root-pass-123"}'
  curl -s -o /dev/null -u root:root-pass-123 -H 'Content-Type: application/json' -X POST \
    "http://127.0.0.1:$port/api/v1/domains" -d '{"domain":"shared.example"}'
done

# run LABEL PORT...: $total creates, the k-th through the (k mod count)-th port; prints the
# answers by status and the rate.
run() {
  local label=$1
  shift
  local ports=("$@")
  local start end
  start=$(date +%s.%N)
  seq 1 "$total" | while read -r k; do echo "$k ${ports[$(( k % ${#ports[@]} ))]}"; done |
    xargs -P "$clients" -n 2 sh -c 'curl -s -o /dev/null -w "%{http_code}\n" -u root:root-pass-123 \
      -H "Content-Type: application/json" -X POST "http://127.0.0.1:$2/api/v1/domains/shared.example/mailboxes" \
      -d "{\"local_part\":\"'"$label"'$1\",\"password\":\"bench-pass-$1\"}"' sh >"$work/$label.codes"
  end=$(date +%s.%N)
  local created
  created=$(grep -c '^201$' "$work/$label.codes" || true)
  echo "$label: $(sort "$work/$label.codes" | uniq -c | awk '{printf "%s x %s  ", $1, $2}')" \
    "in $(echo "$end - $start" | bc) s: $(echo "scale=1; $created / ($end - $start)" | bc) creates/s"
  echo "$created / ($end - $start)" | bc -l >"$work/$label.rate"
}
run cluster "${cluster_ports[@]}"
run single "$single"
echo "ratio (three instances on the cluster / one on one server): $(echo "scale=2; $(cat "$work/cluster.rate") / $(cat "$work/single.rate")" | bc)"
for n in 1 2 3; do
  echo "node $n: $(mariadb --no-defaults --socket="$work/cluster/node$n/mysqld.sock" -uroot -N \
    -e "SET SESSION wsrep_sync_wait = 15; SELECT COUNT(*) FROM postfix.mailboxes") mailboxes"
done
echo "retry lines on the cluster instances' standard error: $(cat "$work"/node*.err | grep -c 'runs again' || true)"
