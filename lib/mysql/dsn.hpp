// The connection string of a MySQL or MariaDB server and what it says: who logs in, over which
// protocol and address, into which database, and with which connection parameters; and the
// session settings that a program may add to it.
//
//   [user[:password]@][protocol[(address)]]/dbname[?param1=value1&...&paramN=valueN]
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace corvale::mysql {

// How a connection uses TLS (the parameter "tls").
enum class Tls {
  kDisabled,    // "false" (the default): no TLS
  kVerify,      // "true": TLS required, the server certificate verified
  kSkipVerify,  // "skip-verify": TLS required, the certificate not verified
  kPreferred,   // "preferred": TLS when the server offers it, else plain, no verification
};

struct Config {
  std::string user;
  std::optional<std::string> password;  // nullopt: none given (no ":" in the credentials)
  std::string protocol = "tcp";         // "tcp", "unix" or whatever the string named
  // "host:port" for tcp (IPv6 hosts in brackets, the port always present), the socket path for
  // unix.
  std::string address = "127.0.0.1:3306";
  std::string database;  // empty: none selected
  // Zero leaves the client library's own default in place.
  std::chrono::nanoseconds timeout{0};        // "timeout": establishing the connection
  std::chrono::nanoseconds read_timeout{0};   // "readTimeout": each read from the server
  std::chrono::nanoseconds write_timeout{0};  // "writeTimeout": each write to the server
  // "lockWaitTimeout": how long a statement waits for a table's metadata lock or for a row lock
  // before it fails (the session's lock_wait_timeout and innodb_lock_wait_timeout).
  std::chrono::nanoseconds lock_wait_timeout{0};
  Tls tls = Tls::kDisabled;
  // "wsrepSyncWait": the session's wsrep_sync_wait on a Galera cluster, 0 to 15, the kinds of
  // statement that first wait until the node has applied what the cluster committed before
  // them (1: reads). nullopt leaves the server's.
  std::optional<int> wsrep_sync_wait;
  // "failoverHosts": tcp addresses ("host:port", completed like `address`) tried in order when
  // `address` cannot be reached or is a cluster node not ready for use. Empty: only `address`.
  std::vector<std::string> failover_addresses;
  // Not read from the string: the session's sql_mode, mode names joined by commas (an empty
  // text clears every mode). nullopt leaves the server's.
  std::optional<std::string> sql_mode;
  // Not read from the string: the session's time_zone ("+00:00", "-05:30", "SYSTEM" or a zone
  // name of letters, digits and "/_+-:"). nullopt leaves the server's.
  std::optional<std::string> time_zone;
  // Not read from the string: whether an UPDATE reports the rows it matched rather than the rows
  // whose values it changed (the client flag CLIENT_FOUND_ROWS).
  bool found_rows = false;
  // Not read from the string: how many idle connections the pool keeps for the next taker.
  std::size_t max_idle = 2;

  friend bool operator==(const Config&, const Config&) = default;
};

// Reads a connection string. An empty string gives a default Config. Malformed input fails with
// an "invalid DSN: ..." error (or "default addr for network '<protocol>' unknown" for a
// protocol other than tcp and unix without an address); an unknown parameter or a bad
// parameter value fails with an error naming it.
std::expected<Config, base::Error> parse_dsn(std::string_view dsn);

// Reads a duration such as "5s", "500ms", "1m30s" or "2.5s" (units ns, us, µs, ms, s, m, h; a
// bare "0" is zero). Returns nullopt when `text` is no such duration or does not fit in
// nanoseconds.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text);

}  // namespace corvale::mysql
