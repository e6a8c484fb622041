#!/usr/bin/env bash
# `corvale ui` serving GET "/" and one asset, against nginx serving the rendered page and the same
# asset as files: same worker count (the cores), same connections, access logs on for both.
# Prints requests per second and p99 latency with their ratios, and the resident memory of
# corvale idle and under 1,000 connections. Everything runs on 127.0.0.1 with free ports.
# Usage: bench/ui.sh [corvale]   (environment: CONNECTIONS, DURATION)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/corvale}")
connections=${CONNECTIONS:-64}
duration=${DURATION:-10s}
workers=$(nproc)
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "bench/ui.sh: needs $tool (CORVALE_DEPS=bench scripts/deps)" >&2; exit 1; }
done

tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$(( 20000 + RANDOM % 40000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  exit 1
}
ours=$(free_port)
theirs=$(free_port)
mkdir -p "$tmp/run/assets" "$tmp/www/assets" "$tmp/logs"
chmod 755 "$tmp" "$tmp/www" "$tmp/www/assets"
head -c 8192 /dev/urandom | base64 >"$tmp/run/assets/app.css"
cp "$tmp/run/assets/app.css" "$tmp/www/assets/app.css"

(cd "$tmp/run" && HOME=$tmp exec "$bin" ui --addr "tcp:127.0.0.1:$ours" >"$tmp/logs/ours.log" 2>&1) &
pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$ours/" && break; sleep 0.05; done
curl -s "http://127.0.0.1:$ours/" >"$tmp/www/index.html"
# The server is a child of the subshell; find the corvale process itself for its memory.
server_pid=$(pgrep -P "$pid" -f "$bin" || echo "$pid")
rss() { awk '/VmRSS/ {print $2}' "/proc/$server_pid/status"; }
idle=$(rss)

cat >"$tmp/nginx.conf" <<CONF
worker_processes $workers;
pid $tmp/nginx.pid;
error_log $tmp/logs/nginx-error.log;
events { worker_connections 4096; }
http {
  types { text/html html; text/css css; }
  default_type application/octet-stream;
  access_log $tmp/logs/nginx-access.log;
  client_body_temp_path $tmp/client_body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$theirs; root $tmp/www; index index.html; }
}
CONF
nginx -p "$tmp" -e "$tmp/logs/nginx-error.log" -c "$tmp/nginx.conf"
sleep 0.5
cmp <(curl -s "http://127.0.0.1:$ours/") <(curl -s "http://127.0.0.1:$theirs/") ||
  { echo "bench/ui.sh: the two servers answer different pages" >&2; exit 1; }

load() {  # url, connections: prints "requests/s p99-in-ms"
  wrk -t "${WRK_THREADS:-4}" -c "$2" -d "$duration" --latency "$1" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.3f\n", rps, p99 }'
}
echo "server workers $workers each, wrk threads ${WRK_THREADS:-4}, connections $connections, $duration per run"
for path in / /assets/app.css; do
  read -r ours_rps ours_p99 < <(load "http://127.0.0.1:$ours$path" "$connections")
  read -r nginx_rps nginx_p99 < <(load "http://127.0.0.1:$theirs$path" "$connections")
  awk -v p="$path" -v a="$ours_rps" -v b="$nginx_rps" -v c="$ours_p99" -v d="$nginx_p99" 'BEGIN {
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
