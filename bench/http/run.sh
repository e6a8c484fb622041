#!/usr/bin/env bash
# Loads the HTTP layer (bench program http_page_server, a fixed 2 KiB page) and nginx serving the
# same bytes as a file, with the same worker count and connections and access logs on for both,
# and prints requests per second and p99 latency with their ratios. Everything runs on
# 127.0.0.1 with free ports; nginx is a throwaway instance in a temporary directory.
# Usage: bench/http/run.sh [build dir]   (environment: WORKERS, CONNECTIONS, DURATION, ROUNDS)
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/nginx.sh
build=${1:-build-bench}
workers=${WORKERS:-4}
connections=${CONNECTIONS:-64}
duration=${DURATION:-10s}
rounds=${ROUNDS:-2}
server="$build/bench/http_page_server"
if [ ! -x "$server" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVALE_BENCH=ON -DCORVALE_TESTS=OFF >/dev/null
  cmake --build "$build" -j --target http_page_server >/dev/null
fi
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "bench/http/run.sh: needs $tool (CORVALE_DEPS=bench scripts/deps)" >&2; exit 1; }
done

tmp=$(mktemp -d)
ours_pid=
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null || true
  stop_nginx "$tmp"
  sleep 0.2
  rm -rf "$tmp"
}
trap cleanup EXIT

ours_port=$(free_port)
nginx_port=$(free_port)
mkdir -p "$tmp/www" "$tmp/logs"

"$server" "127.0.0.1:$ours_port" "$workers" "$tmp/www/page.html" >"$tmp/logs/ours-access.log" 2>"$tmp/logs/ours-error.log" &
ours_pid=$!

sleep 0.5
start_nginx "$tmp" "$workers" "$nginx_port"
cmp <(curl -s "http://127.0.0.1:$ours_port/page.html") <(curl -s "http://127.0.0.1:$nginx_port/page.html") ||
  { echo "bench/http/run.sh: the two servers answer different bytes" >&2; exit 1; }

load() { wrk_load "$1" "$workers" "$connections" "$duration"; }  # url

echo "workers $workers, connections $connections, $duration per run, $rounds rounds (cores: $(nproc))"
sum_ours=0; sum_nginx=0; p99_ours=0; p99_nginx=0
for round in $(seq "$rounds"); do
  read -r o_rps o_p99 < <(load "http://127.0.0.1:$ours_port/page.html")
  read -r n_rps n_p99 < <(load "http://127.0.0.1:$nginx_port/page.html")
  echo "round $round: corvale $o_rps req/s p99 ${o_p99}ms | nginx $n_rps req/s p99 ${n_p99}ms"
  sum_ours=$((sum_ours + o_rps)); sum_nginx=$((sum_nginx + n_rps))
  p99_ours=$(awk -v a="$p99_ours" -v b="$o_p99" 'BEGIN{print a+b}')
  p99_nginx=$(awk -v a="$p99_nginx" -v b="$n_p99" 'BEGIN{print a+b}')
done
awk -v so="$sum_ours" -v sn="$sum_nginx" -v po="$p99_ours" -v pn="$p99_nginx" -v r="$rounds" 'BEGIN {
  printf "mean: corvale %.0f req/s p99 %.3fms | nginx %.0f req/s p99 %.3fms\n", so/r, po/r, sn/r, pn/r
  printf "throughput ratio (corvale/nginx): %.2f   p99 ratio (corvale/nginx): %.2f\n", so/sn, po/pn }'
lines_ours=$(wc -l <"$tmp/logs/ours-access.log")
lines_nginx=$(wc -l <"$tmp/logs/nginx-access.log")
echo "access-log lines: corvale $lines_ours, nginx $lines_nginx"
echo "corvale threads: $(ls /proc/$ours_pid/task | wc -l) (workers $workers + accepting thread)"
