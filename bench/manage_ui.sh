# Shared by the benchmarks of the management mode; sourced, not run (after bench/nginx.sh, for
# free_port). The caller sets `bin` (the corvale to run) and `work` (a scratch folder) first.

pid=
# Stops the server and the database that start_manage_ui started, and removes `work`.
stop_manage_ui() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  scripts/testdb stop "$work/db" >/dev/null 2>&1 || true
  rm -rf "$work"
}

# Starts a throwaway MariaDB in $work/db (with the server options $1, if any), installs the schema,
# and starts `corvale ui` with management on at a free port of 127.0.0.1 (its pid in `pid`, its
# port in `port`, its output in $work/ui.log), with the administrator root (password
# root-pass-123) made through the setup API. Exports DSN; CORVALE_TEST_MYSQL_SOCKET reaches the
# database as its root user.
# With `server_cpus` set (a taskset list), the database and the server run on those cores only.
start_manage_ui() {
  local settings pin=()
  [ -n "${server_cpus:-}" ] && pin=(taskset -c "$server_cpus")
  settings=$(CORVALE_TESTDB_OPTS="${1:-}" "${pin[@]}" scripts/testdb start "$work/db")
  eval "$settings"
  export DSN="corvale:corvale@tcp(127.0.0.1:$CORVALE_TEST_MYSQL_PORT)/postfix"
  UI_MANAGE=true "$bin" install
  port=$(free_port)
  UI_MANAGE=true UI_SETUP_PASSWORD=bench-setup-pass UI_SESSION_KEY=$(head -c 32 /dev/urandom | base64) \
    "${pin[@]}" "$bin" ui --addr "tcp:127.0.0.1:$port" >"$work/ui.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
  curl -s -o /dev/null -H 'Content-Type: application/json' \
    -d '{"setup_password":"bench-setup-pass","username":"root","password":"root-pass-123"}' \
    "http://127.0.0.1:$port/api/v1/setup"
}
