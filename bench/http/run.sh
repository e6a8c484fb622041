#!/usr/bin/env bash
# Loads the HTTP layer (bench program http_page_server, a fixed 2 KiB page) and nginx serving the
# same bytes as a file, with the same worker count and connections and access logs on for both,
# and prints requests per second and p99 latency with their ratios. Everything runs on
# 127.0.0.1 with free ports; nginx is a throwaway instance in a temporary directory.
# Usage: bench/http/run.sh [build dir]   (environment: WORKERS, CONNECTIONS, DURATION, ROUNDS)
set -euo pipefail
cd "$(dirname "$0")/../.."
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
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours_port=$(free_port)
nginx_port=$(free_port)
mkdir -p "$tmp/www" "$tmp/logs"
chmod 755 "$tmp" "$tmp/www"  # nginx workers run as an unprivileged user

"$server" "127.0.0.1:$ours_port" "$workers" "$tmp/www/page.html" >"$tmp/logs/ours-access.log" 2>"$tmp/logs/ours-error.log" &
ours_pid=$!

cat >"$tmp/nginx.conf" <<CONF
worker_processes $workers;
pid $tmp/nginx.pid;
error_log $tmp/logs/nginx-error.log;
events { worker_connections 4096; }
http {
  types { text/html html; }
  default_type application/octet-stream;
  access_log $tmp/logs/nginx-access.log;
  client_body_temp_path $tmp/client_body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
  }
}
CONF
sleep 0.5
nginx -p "$tmp" -e "$tmp/logs/nginx-error.log" -c "$tmp/nginx.conf"
sleep 0.5
cmp <(curl -s "http://127.0.0.1:$ours_port/page.html") <(curl -s "http://127.0.0.1:$nginx_port/page.html") ||
  { echo "bench/http/run.sh: the two servers answer different bytes" >&2; exit 1; }

# Prints "requests/s p99-in-ms" for one wrk run.
load() {
  wrk -t "$workers" -c "$connections" -d "$duration" --latency "$1" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.3f\n", rps, p99 }'
}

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
