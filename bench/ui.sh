#!/usr/bin/env bash
# `corvale ui` serving GET "/" and one asset, against nginx serving the rendered page and the same
# asset as files: same worker count, same connections, access logs on for both. Prints requests
# per second and p99 latency with their ratios (the median of the rounds), and the resident
# memory of corvale idle and under 1,000 connections. Everything runs on 127.0.0.1 with free
# ports.
#
# wrk runs on cores of its own (the last WRK_THREADS cores) and both servers on the others, with
# one worker per server core: a load generator that competes with the servers for cores measures
# the scheduler rather than the servers. SERVER_CORES=N puts both servers on the first N cores
# only (wrk on the WRK_THREADS cores after them), as on a small host. PIN=0 runs everything on
# every core instead, with one worker per core: the servers then share their cores with wrk, as
# a mail host's UI shares its cores with other programs.
# Usage: bench/ui.sh [corvale]
#   (environment: CONNECTIONS, DURATION, ROUNDS, WRK_THREADS, PIN, SERVER_CORES)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx.sh
bin=$(realpath "${1:-build/corvale}")
connections=${CONNECTIONS:-64}
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
wrk_threads=${WRK_THREADS:-4}
cores=$(nproc)
server_on=()
client_on=()
if [ "${PIN:-1}" = 1 ] && [ -n "${SERVER_CORES:-}" ] && [ "$cores" -ge $((SERVER_CORES + wrk_threads)) ]; then
  workers=$SERVER_CORES
  server_on=(taskset -c "0-$((workers - 1))")
  client_on=(taskset -c "$workers-$((workers + wrk_threads - 1))")
elif [ "${PIN:-1}" = 1 ] && [ "$cores" = "$(nproc --all)" ] && [ "$cores" -ge $((wrk_threads * 2)) ]; then
  workers=$((cores - wrk_threads))
  server_on=(taskset -c "0-$((workers - 1))")
  client_on=(taskset -c "$workers-$((cores - 1))")
else
  workers=$cores
fi
for tool in wrk nginx curl taskset; do
  command -v "$tool" >/dev/null || { echo "bench/ui.sh: needs $tool (CORVALE_DEPS=bench scripts/deps)" >&2; exit 1; }
done

tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  stop_nginx "$tmp"
  sleep 0.2
  rm -rf "$tmp"
}
trap cleanup EXIT
ours=$(free_port)
theirs=$(free_port)
mkdir -p "$tmp/run/assets" "$tmp/www/assets" "$tmp/logs"
chmod 755 "$tmp" "$tmp/www" "$tmp/www/assets"  # nginx workers run as an unprivileged user
head -c 8192 /dev/urandom | base64 >"$tmp/run/assets/app.css"
cp "$tmp/run/assets/app.css" "$tmp/www/assets/app.css"

(cd "$tmp/run" && HOME=$tmp exec "${server_on[@]}" "$bin" ui --addr "tcp:127.0.0.1:$ours" >"$tmp/logs/ours.log" 2>&1) &
pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$ours/" && break; sleep 0.05; done
curl -s "http://127.0.0.1:$ours/" >"$tmp/www/index.html"
# The server is a child of the subshell; find the corvale process itself for its memory.
server_pid=$(pgrep -P "$pid" -f "$bin" || echo "$pid")
rss() { awk '/VmRSS/ {print $2}' "/proc/$server_pid/status"; }
idle=$(rss)

start_nginx "$tmp" "$workers" "$theirs" "${server_on[@]}"
cmp <(curl -s "http://127.0.0.1:$ours/") <(curl -s "http://127.0.0.1:$theirs/") ||
  { echo "bench/ui.sh: the two servers answer different pages" >&2; exit 1; }

load() { wrk_load "$1" "$wrk_threads" "$2" "$duration" "${client_on[@]}"; }  # url, connections
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "server workers $workers each, wrk threads $wrk_threads, connections $connections, $duration per run, median of $rounds rounds"
[ ${#server_on[@]} -gt 0 ] && echo "servers on cores ${server_on[2]}, wrk on cores ${client_on[2]}"
for path in / /assets/app.css; do
  ours_rps=() ours_p99=() nginx_rps=() nginx_p99=()
  for _ in $(seq 1 "$rounds"); do
    read -r a b < <(load "http://127.0.0.1:$ours$path" "$connections")
    ours_rps+=("$a") ours_p99+=("$b")
    read -r a b < <(load "http://127.0.0.1:$theirs$path" "$connections")
    nginx_rps+=("$a") nginx_p99+=("$b")
  done
  awk -v p="$path" -v a="$(echo "${ours_rps[*]}" | median)" -v b="$(echo "${nginx_rps[*]}" | median)" \
      -v c="$(echo "${ours_p99[*]}" | median)" -v d="$(echo "${nginx_p99[*]}" | median)" 'BEGIN {
    printf "%-16s corvale %8d req/s p99 %7.3f ms | nginx %8d req/s p99 %7.3f ms | throughput %.2f, p99 %.2f\n", p, a, c, b, d, a / b, c / d }'
done

# Memory under 1,000 connections: the highest resident size seen while wrk runs.
load "http://127.0.0.1:$ours/" 1000 >/dev/null &
wrk_pid=$!
peak=0
while kill -0 "$wrk_pid" 2>/dev/null; do
  now=$(rss); [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.2
done
echo "corvale resident memory: idle $((idle / 1024)).$(( (idle % 1024) * 10 / 1024 )) MiB, under 1000 connections $((peak / 1024)).$(( (peak % 1024) * 10 / 1024 )) MiB"
