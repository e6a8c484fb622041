# Shared by the benchmarks that load corvale and nginx side by side; sourced, not run.

# A TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$(( 20000 + RANDOM % 40000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port found" >&2
  exit 1
}

# Starts a throwaway nginx in DIR (with DIR/www as its root and DIR/logs for its logs) with
# WORKERS processes on 127.0.0.1:PORT, access log on; any further words are a command to start
# it under (taskset ...). Its pid file is DIR/nginx.pid.
start_nginx() {
  local dir=$1 workers=$2 port=$3
  shift 3
  mkdir -p "$dir/www" "$dir/logs"
  chmod 755 "$dir" "$dir/www"  # nginx workers run as an unprivileged user
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/logs/nginx-error.log;
events { worker_connections 4096; }
http {
  types { text/html html; text/css css; }
  default_type application/octet-stream;
  access_log $dir/logs/nginx-access.log;
  client_body_temp_path $dir/client_body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$port; root $dir/www; index index.html; }
}
CONF
  "$@" nginx -p "$dir" -e "$dir/logs/nginx-error.log" -c "$dir/nginx.conf"
  sleep 0.5
}

stop_nginx() {  # dir
  [ -f "$1/nginx.pid" ] && kill "$(cat "$1/nginx.pid")" 2>/dev/null || true
}

# One wrk run: URL THREADS CONNECTIONS DURATION, then an optional command to run wrk under.
# Prints "requests/s p99-in-ms".
wrk_load() {
  local url=$1 threads=$2 connections=$3 duration=$4
  shift 4
  "$@" wrk -t "$threads" -c "$connections" -d "$duration" --latency "$url" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.3f\n", rps, p99 }'
}
