#include "lib/mysql/conn.hpp"

#include <fmt/format.h>
#include <mysql.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/quote.hpp"
#include "lib/mysql/error_code.hpp"

namespace corvale::mysql::detail {
namespace {

using base::Error;

// Result values are first read into buffers of this size; longer ones are fetched again at
// their full length.
constexpr unsigned long kFirstBufferSize = 256;

// The client library's number for a failed TLS set-up.
constexpr unsigned kTlsError = 2026;

bool is_client_error(unsigned number) { return number >= 2000 && number < 3000; }

// A cluster node's numbers for "not ready for use" (it is not in the primary component, or
// still joining) and for a commit that failed as the node left the primary component.
constexpr unsigned kNotReady = 1047;
constexpr unsigned kCommitFailed = 1180;
bool is_not_primary(unsigned number) { return number == kNotReady || number == kCommitFailed; }
constexpr unsigned kLockWaitTimeout = 1205;

Error mysql_failure(unsigned number, const char* sqlstate, const char* text) {
  return Error(fmt::format("Error {} ({}): {}", number, sqlstate, text),
               std::error_code(static_cast<int>(number), error_category()));
}

std::expected<void, Error> init_library() {
  // mysql_library_init is not thread-safe itself; a function-local static runs it exactly once.
  static const int rc = mysql_library_init(0, nullptr, nullptr);
  if (rc != 0) return std::unexpected(Error("initializing the MySQL client library failed"));
  return {};
}

// Whole seconds, as the client library takes them: rounded up, at least 1.
unsigned seconds(std::chrono::nanoseconds d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  if (s < 1) return 1;
  if (s > std::numeric_limits<unsigned>::max()) return std::numeric_limits<unsigned>::max();
  return static_cast<unsigned>(s);
}

// The longest lock wait that both MySQL and MariaDB accept, a year.
constexpr unsigned kMaxLockWaitSeconds = 31'536'000;

bool is_zone_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '_' || c == '+' || c == '-' || c == ':';
}

bool is_mode_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ',';
}

struct HostPort {
  std::string host;
  unsigned port = 3306;
};

// Splits the "host:port" that parse_dsn() produces; IPv6 hosts lose their brackets.
std::expected<HostPort, Error> split_address(std::string_view addr) {
  HostPort hp;
  std::string_view port;
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(Error(fmt::format("invalid DSN: malformed address {}", addr)));
    }
    hp.host = addr.substr(1, close - 1);
    if (close + 1 < addr.size() && addr[close + 1] == ':') port = addr.substr(close + 2);
  } else if (const auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    hp.host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  } else {
    hp.host = addr;
  }
  if (!port.empty()) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), hp.port);
    if (ec != std::errc() || end != port.data() + port.size()) {
      return std::unexpected(Error(fmt::format("invalid DSN: malformed address {}", addr)));
    }
  }
  return hp;
}

struct StmtCloser {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
using Stmt = std::unique_ptr<MYSQL_STMT, StmtCloser>;

struct ResultFreer {
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};
using Res = std::unique_ptr<MYSQL_RES, ResultFreer>;

// MySQL's numbers for a prepared statement the server no longer has, or must prepare again.
constexpr unsigned kUnknownStatement = 1243;
constexpr unsigned kNeedReprepare = 1615;
// A syntax error, and a table that does not exist.
constexpr int kParseError = 1064;
constexpr int kNoSuchTable = 1146;

// Values longer than this are read into a buffer of their own for the row, rather than into a
// buffer kept with the statement.
constexpr unsigned long kMaxKeptBuffer = 64 * 1024;

MYSQL_TIME to_mysql_time(std::int64_t seconds) {
  MYSQL_TIME t{};
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
  // The epoch stands for the zero time, which the server keeps as its zero date.
  if (seconds == 0) return t;
  const Seconds point{std::chrono::seconds(seconds)};
  const auto day = std::chrono::floor<std::chrono::days>(point);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{point - day};
  t.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  t.month = static_cast<unsigned>(ymd.month());
  t.day = static_cast<unsigned>(ymd.day());
  t.hour = static_cast<unsigned>(hms.hours().count());
  t.minute = static_cast<unsigned>(hms.minutes().count());
  t.second = static_cast<unsigned>(hms.seconds().count());
  return t;
}

Seconds from_mysql_time(const MYSQL_TIME& t) {
  if (t.year == 0 && t.month == 0 && t.day == 0) return Seconds{};
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(t.year)),
                                        std::chrono::month(t.month), std::chrono::day(t.day)};
  return std::chrono::sys_days(ymd) + std::chrono::hours(t.hour) + std::chrono::minutes(t.minute) +
         std::chrono::seconds(t.second);
}

std::vector<std::string> column_names(MYSQL_RES* res) {
  const unsigned n = mysql_num_fields(res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<std::string> names;
  names.reserve(n);
  for (unsigned i = 0; i < n; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
  return names;
}

}  // namespace

void Conn::Closer::operator()(st_mysql* handle) const { mysql_close(handle); }

Conn::Conn(st_mysql* handle) : handle_(handle) {}

Conn::~Conn() = default;

std::expected<std::string, Error> session_setup(const Config& cfg) {
  std::string parts;
  const auto add = [&parts](std::string_view part) {
    parts += parts.empty() ? "SET SESSION " : ", ";
    parts += part;
  };
  if (cfg.sql_mode) {
    if (!std::all_of(cfg.sql_mode->begin(), cfg.sql_mode->end(), is_mode_char)) {
      return std::unexpected(Error(fmt::format(
          "invalid sql_mode {}: mode names are letters, digits and underscores, joined by commas",
          base::quote(*cfg.sql_mode))));
    }
    add(fmt::format("sql_mode = '{}'", *cfg.sql_mode));
  }
  if (cfg.time_zone) {
    if (cfg.time_zone->empty() ||
        !std::all_of(cfg.time_zone->begin(), cfg.time_zone->end(), is_zone_char)) {
      return std::unexpected(Error(
          fmt::format("invalid time zone {}: an offset such as +00:00 or a zone name is wanted",
                      base::quote(*cfg.time_zone))));
    }
    add(fmt::format("time_zone = '{}'", *cfg.time_zone));
  }
  if (cfg.lock_wait_timeout.count() > 0) {
    const unsigned s = std::min(seconds(cfg.lock_wait_timeout), kMaxLockWaitSeconds);
    // The first bounds waits for a table's metadata lock (ALTER TABLE behind an open
    // transaction), the second waits for InnoDB row locks.
    add(fmt::format("lock_wait_timeout = {}", s));
    add(fmt::format("innodb_lock_wait_timeout = {}", s));
  }
  if (cfg.wsrep_sync_wait) {
    if (*cfg.wsrep_sync_wait < 0 || *cfg.wsrep_sync_wait > 15) {
      return std::unexpected(Error(
          fmt::format("invalid wsrep_sync_wait {}: 0 to 15 is wanted", *cfg.wsrep_sync_wait)));
    }
    add(fmt::format("wsrep_sync_wait = {}", *cfg.wsrep_sync_wait));
  }
  return parts;
}

std::expected<void, Error> set_options(MYSQL* h, const Config& cfg) {
  unsigned protocol = 0;
  if (cfg.protocol == "tcp") {
    // For the host "localhost" the client library would take its Unix socket instead.
    protocol = MYSQL_PROTOCOL_TCP;
  } else if (cfg.protocol == "unix") {
    protocol = MYSQL_PROTOCOL_SOCKET;
  } else {
    return std::unexpected(Error(fmt::format("unsupported protocol '{}'", cfg.protocol)));
  }
  auto setup = session_setup(cfg);
  if (!setup) return std::unexpected(setup.error());
  mysql_options(h, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // The server must not be able to ask for files of this machine.
  const unsigned no_local_infile = 0;
  mysql_options(h, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
  // The connect timeout also bounds each read of the handshake (the server's greeting and the
  // answers to the login), so a server that accepts and never speaks fails in time.
  if (cfg.timeout.count() > 0) {
    const unsigned s = seconds(cfg.timeout);
    mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &s);
  }
  if (cfg.read_timeout.count() > 0) {
    const unsigned s = seconds(cfg.read_timeout);
    mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &s);
  }
  if (cfg.write_timeout.count() > 0) {
    const unsigned s = seconds(cfg.write_timeout);
    mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &s);
  }
  // Setting "enforce" to 0 would also switch off the TLS that "preferred" asks for, so options
  // are set only to turn something on.
  const my_bool on = 1;
  switch (cfg.tls) {
    case Tls::kDisabled:
      break;
    case Tls::kVerify:
      mysql_options(h, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_options(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      break;
    case Tls::kSkipVerify:
      mysql_options(h, MYSQL_OPT_SSL_ENFORCE, &on);
      break;
    case Tls::kPreferred:
      // TLS asked for without insisting: used when the server offers it.
      mysql_ssl_set(h, nullptr, nullptr, nullptr, nullptr, nullptr);
      break;
  }
  // Sent by the library right after the login, before the connection is handed out, so the
  // session is set up before any statement of a transaction; a failure fails the connect.
  if (!setup->empty() && mysql_options(h, MYSQL_INIT_COMMAND, setup->c_str()) != 0) {
    return std::unexpected(Error("out of memory for a MySQL connection"));
  }
  return {};
}

std::expected<std::unique_ptr<Conn>, Error> Conn::connect(const Config& cfg) {
  if (cfg.failover_addresses.empty()) return connect_one(cfg, cfg.address, false);
  auto first = connect_one(cfg, cfg.address, true);
  if (first) return first;
  for (const std::string& address : cfg.failover_addresses) {
    if (auto next = connect_one(cfg, address, true)) return next;
  }
  return first;
}

std::expected<std::unique_ptr<Conn>, Error> Conn::connect_one(const Config& cfg,
                                                              const std::string& address,
                                                              bool check_ready) {
  if (auto r = init_library(); !r) return std::unexpected(r.error());
  MYSQL* raw = mysql_init(nullptr);
  if (raw == nullptr) return std::unexpected(Error("out of memory for a MySQL connection"));
  std::unique_ptr<Conn> conn(new Conn(raw));
  MYSQL* h = conn->handle_.get();
  if (auto r = set_options(h, cfg); !r) return std::unexpected(r.error());

  std::string host;
  unsigned port = 0;
  const char* socket = nullptr;
  if (cfg.protocol == "tcp") {
    auto hp = split_address(address);
    if (!hp) return std::unexpected(hp.error());
    host = std::move(hp->host);
    port = hp->port;
  } else {
    socket = cfg.address.c_str();
  }

  const char* password = cfg.password ? cfg.password->c_str() : nullptr;
  const char* database = cfg.database.empty() ? nullptr : cfg.database.c_str();
  const char* host_arg = host.empty() ? nullptr : host.c_str();
  const unsigned long flags = cfg.found_rows ? CLIENT_FOUND_ROWS : 0;
  if (mysql_real_connect(h, host_arg, cfg.user.c_str(), password, database, port, socket, flags) ==
      nullptr) {
    return std::unexpected(conn->fail());
  }
  // The client library takes "enforce" as a wish when the certificate is not verified, and would
  // go on in plain text with a server that offers no TLS.
  if ((cfg.tls == Tls::kVerify || cfg.tls == Tls::kSkipVerify) &&
      mysql_get_ssl_cipher(h) == nullptr) {
    return std::unexpected(mysql_failure(kTlsError, "HY000",
                                         "TLS/SSL error: TLS is required, but the server does "
                                         "not offer it"));
  }
  if (check_ready) {
    // A node that has lost its cluster's primary component, or is still taking its copy of the
    // data, logs in and answers SHOW, but refuses every statement on a table. A server that is
    // no cluster node (no wsrep_on, or it is OFF, though its wsrep_ready then reads OFF too)
    // counts as ready.
    const auto value = [&](std::string_view sql) -> std::expected<std::string, Error> {
      auto r = conn->query(sql, {});
      if (!r) return std::unexpected(r.error());
      if (r->size() != 1 || (*r)[0].size() != 2 || !(*r)[0][1]) return std::string();
      return *(*r)[0][1];
    };
    auto on = value("SHOW VARIABLES LIKE 'wsrep_on'");
    if (!on) return std::unexpected(on.error());
    if (*on == "ON") {
      auto ready = value("SHOW STATUS LIKE 'wsrep_ready'");
      if (!ready) return std::unexpected(ready.error());
      if (*ready != "ON") {
        return std::unexpected(mysql_failure(
            kNotReady, "08S01", "WSREP has not yet prepared node for application use"));
      }
    }
  }
  return conn;
}

Error Conn::fail() {
  MYSQL* h = handle_.get();
  const unsigned number = mysql_errno(h);
  if (is_client_error(number) || is_not_primary(number)) broken_ = true;
  if (number == kLockWaitTimeout) timed_out_ = true;
  return mysql_failure(number, mysql_sqlstate(h), mysql_error(h));
}

Error Conn::fail(st_mysql_stmt* stmt) {
  const unsigned number = mysql_stmt_errno(stmt);
  // An error that ends the rows while they are read (a query killed or interrupted, a cluster
  // node leaving its primary component) is left by the client library on the connection, with
  // none on the statement.
  if (number == 0) {
    if (mysql_errno(handle_.get()) != 0) return fail();
    broken_ = true;
    return Error("the server ended the statement without an error it could read");
  }
  if (is_client_error(number) || is_not_primary(number)) broken_ = true;
  if (number == kLockWaitTimeout) timed_out_ = true;
  return mysql_failure(number, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

std::expected<Result, Error> Conn::query(std::string_view sql, std::span<const Value> params) {
  auto r = run(sql, params, true);
  if (!r) return std::unexpected(r.error());
  return std::move(r->result);
}

std::expected<std::uint64_t, Error> Conn::exec(std::string_view sql,
                                               std::span<const Value> params) {
  auto r = run(sql, params, false);
  if (!r) return std::unexpected(r.error());
  return r->affected;
}

std::expected<Conn::TextOutcome, Error> Conn::run(std::string_view sql,
                                                  std::span<const Value> params, bool keep_rows) {
  if (broken_) return std::unexpected(Error("the connection to the server is broken"));
  if (params.empty()) return run_text(sql, keep_rows);
  return run_prepared(sql, params, keep_rows);
}

std::expected<Conn::TextOutcome, Error> Conn::run_text(std::string_view sql, bool keep_rows) {
  MYSQL* h = handle_.get();
  if (mysql_real_query(h, sql.data(), sql.size()) != 0) return std::unexpected(fail());
  TextOutcome out;
  Res res(mysql_store_result(h));
  if (!res) {
    if (mysql_field_count(h) != 0) return std::unexpected(fail());
  } else if (keep_rows) {
    const unsigned n = mysql_num_fields(res.get());
    std::vector<std::vector<Field>> rows;
    rows.reserve(mysql_num_rows(res.get()));
    while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
      const unsigned long* lengths = mysql_fetch_lengths(res.get());
      std::vector<Field> values;
      values.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        if (row[i] == nullptr) {
          values.emplace_back(std::nullopt);
        } else {
          values.emplace_back(std::in_place, row[i], lengths[i]);
        }
      }
      rows.push_back(std::move(values));
    }
    out.result = Result(column_names(res.get()), std::move(rows));
  }
  out.affected = mysql_affected_rows(h);
  res.reset();
  // Further result sets (from a stored procedure) must be read before the next statement.
  while (mysql_more_results(h)) {
    const int status = mysql_next_result(h);
    if (status > 0) return std::unexpected(fail());
    if (status < 0) break;
    Res more(mysql_store_result(h));
    if (!more && mysql_field_count(h) != 0) return std::unexpected(fail());
  }
  return out;
}

std::expected<Conn::TextOutcome, Error> Conn::run_prepared(std::string_view sql,
                                                           std::span<const Value> params,
                                                           bool keep_rows) {
  MYSQL* h = handle_.get();
  Stmt stmt(mysql_stmt_init(h));
  if (!stmt) return std::unexpected(fail());
  auto stmt_fail = [&] { return std::unexpected(fail(stmt.get())); };

  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) return stmt_fail();
  const unsigned long placeholders = mysql_stmt_param_count(stmt.get());
  if (placeholders != params.size()) {
    return std::unexpected(Error(
        fmt::format("statement has {} placeholders but {} {} given", placeholders, params.size(),
                    params.size() == 1 ? "parameter was" : "parameters were")));
  }

  // The client library reads parameter values through pointers; these hold the numbers.
  struct Slot {
    long long integer = 0;
    double real = 0;
    signed char boolean = 0;
    unsigned long length = 0;
  };
  std::vector<Slot> slots(params.size());
  std::vector<MYSQL_BIND> binds(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    Slot& slot = slots[i];
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Null>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            slot.integer = v;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &slot.integer;
          } else if constexpr (std::is_same_v<T, double>) {
            slot.real = v;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &slot.real;
          } else if constexpr (std::is_same_v<T, bool>) {
            slot.boolean = v ? 1 : 0;
            b.buffer_type = MYSQL_TYPE_TINY;
            b.buffer = &slot.boolean;
          } else {
            slot.length = v.size();
            b.buffer_type = MYSQL_TYPE_STRING;
            // Only read by the client library.
            b.buffer = const_cast<char*>(v.data());
            b.buffer_length = v.size();
            b.length = &slot.length;
          }
        },
        params[i].get());
  }
  if (mysql_stmt_bind_param(stmt.get(), binds.data()) != 0) return stmt_fail();
  if (mysql_stmt_execute(stmt.get()) != 0) return stmt_fail();

  TextOutcome out;
  Res meta(mysql_stmt_result_metadata(stmt.get()));
  if (!meta) {
    if (mysql_stmt_errno(stmt.get()) != 0) return stmt_fail();
  } else {
    if (mysql_stmt_store_result(stmt.get()) != 0) return stmt_fail();
    if (keep_rows) {
      const unsigned n = mysql_num_fields(meta.get());
      struct Column {
        std::string buffer = std::string(kFirstBufferSize, '\0');
        unsigned long length = 0;
        my_bool is_null = 0;
        my_bool truncated = 0;
      };
      std::vector<Column> columns(n);
      std::vector<MYSQL_BIND> out_binds(n);
      for (unsigned i = 0; i < n; ++i) {
        MYSQL_BIND& b = out_binds[i];
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = columns[i].buffer.data();
        b.buffer_length = columns[i].buffer.size();
        b.length = &columns[i].length;
        b.is_null = &columns[i].is_null;
        b.error = &columns[i].truncated;
      }
      if (mysql_stmt_bind_result(stmt.get(), out_binds.data()) != 0) return stmt_fail();
      std::vector<std::vector<Field>> rows;
      rows.reserve(mysql_stmt_num_rows(stmt.get()));
      for (;;) {
        const int status = mysql_stmt_fetch(stmt.get());
        if (status == MYSQL_NO_DATA) break;
        if (status != 0 && status != MYSQL_DATA_TRUNCATED) return stmt_fail();
        std::vector<Field> values;
        values.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
          const Column& c = columns[i];
          if (c.is_null) {
            values.emplace_back(std::nullopt);
          } else if (c.length <= c.buffer.size()) {
            values.emplace_back(std::in_place, c.buffer.data(), c.length);
          } else {
            std::string whole(c.length, '\0');
            MYSQL_BIND b = out_binds[i];
            b.buffer = whole.data();
            b.buffer_length = whole.size();
            if (mysql_stmt_fetch_column(stmt.get(), &b, i, 0) != 0) return stmt_fail();
            values.emplace_back(std::move(whole));
          }
        }
        rows.push_back(std::move(values));
      }
      out.result = Result(column_names(meta.get()), std::move(rows));
    }
  }
  out.affected = mysql_stmt_affected_rows(stmt.get());
  mysql_stmt_free_result(stmt.get());
  while (mysql_stmt_more_results(stmt.get())) {
    const int status = mysql_stmt_next_result(stmt.get());
    if (status > 0) return stmt_fail();
    if (status < 0) break;
    mysql_stmt_free_result(stmt.get());
  }
  return out;
}

// A statement prepared on this connection, with the bindings and buffers of its parameters and
// result columns, which the client library reads and writes through pointers: none of these
// vectors is resized once the statement is prepared.
struct Conn::Prepared {
  struct Slot {
    long long integer = 0;
    signed char boolean = 0;
    std::string text;  // a copy, so that its address stays put from one run to the next
    unsigned long length = 0;
    MYSQL_TIME time{};
    enum_field_types bound = MYSQL_TYPE_NULL;  // the type the library was last given
    const char* bound_text = nullptr;          // and the text buffer
  };
  struct Column {
    ColumnType type = ColumnType::kText;
    long long int64 = 0;
    int int32 = 0;
    signed char tiny = 0;
    MYSQL_TIME time{};
    std::string buffer;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool truncated = 0;
  };

  Stmt stmt;
  std::vector<MYSQL_BIND> param_binds;
  std::vector<Slot> slots;
  std::vector<MYSQL_BIND> result_binds;
  std::vector<Column> columns;
  std::vector<RowView::Column> view;
  std::vector<std::string> long_values;  // this row's values longer than kMaxKeptBuffer
  bool bound = false;                    // the parameters were handed to the library
  std::uint64_t last_use = 0;
};

bool Conn::alive() const {
  if (broken_) return false;
  MYSQL* h = handle_.get();
  const my_socket fd = mysql_get_socket(h);
  if (fd < 0) return false;
  char byte = 0;
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;  // the server closed it
  // Something unasked: the server's notice before it closes. Under TLS the bytes may be the
  // protocol's own, so only a closed socket counts there.
  if (n > 0) return mysql_get_ssl_cipher(h) != nullptr;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

bool Conn::in_transaction() const {
  unsigned int status = 0;
  if (mariadb_get_infov(handle_.get(), MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return true;
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

std::expected<Conn::Prepared*, Error> Conn::prepared(const Statement& statement) {
  if (auto it = prepared_.find(std::string_view(statement.sql)); it != prepared_.end()) {
    return it->second.get();
  }
  if (prepared_.size() >= kMaxPrepared) {
    auto oldest = prepared_.begin();
    for (auto it = prepared_.begin(); it != prepared_.end(); ++it) {
      if (it->second->last_use < oldest->second->last_use) oldest = it;
    }
    prepared_.erase(oldest);
  }
  MYSQL* h = handle_.get();
  auto p = std::make_unique<Prepared>();
  p->stmt.reset(mysql_stmt_init(h));
  if (!p->stmt) return std::unexpected(fail());
  MYSQL_STMT* st = p->stmt.get();
  auto stmt_fail = [&] { return std::unexpected(fail(st)); };
  if (mysql_stmt_prepare(st, statement.sql.data(), statement.sql.size()) != 0) return stmt_fail();

  const unsigned long placeholders = mysql_stmt_param_count(st);
  p->param_binds.resize(placeholders);
  p->slots.resize(placeholders);
  const unsigned fields = mysql_stmt_field_count(st);
  if (fields != statement.columns.size()) {
    return std::unexpected(Error(fmt::format("statement has {} result columns but {} {} declared",
                                             fields, statement.columns.size(),
                                             statement.columns.size() == 1 ? "was" : "were")));
  }
  p->columns.resize(fields);
  p->result_binds.resize(fields);
  p->view.resize(fields);
  p->long_values.resize(fields);
  for (unsigned i = 0; i < fields; ++i) {
    Prepared::Column& c = p->columns[i];
    MYSQL_BIND& b = p->result_binds[i];
    c.type = statement.columns[i];
    switch (c.type) {
      case ColumnType::kInt64:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.int64;
        break;
      case ColumnType::kInt32:
        b.buffer_type = MYSQL_TYPE_LONG;
        b.buffer = &c.int32;
        break;
      case ColumnType::kBool:
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &c.tiny;
        break;
      case ColumnType::kTime:
        b.buffer_type = MYSQL_TYPE_TIMESTAMP;
        b.buffer = &c.time;
        b.buffer_length = sizeof c.time;
        break;
      case ColumnType::kText:
        c.buffer.resize(kFirstBufferSize);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = c.buffer.data();
        b.buffer_length = c.buffer.size();
        break;
    }
    b.length = &c.length;
    b.is_null = &c.is_null;
    b.error = &c.truncated;
  }
  if (fields > 0 && mysql_stmt_bind_result(st, p->result_binds.data()) != 0) return stmt_fail();
  auto [it, inserted] = prepared_.emplace(statement.sql, std::move(p));
  return it->second.get();
}

std::expected<mysql::Outcome, Error> Conn::run(const Statement& statement,
                                               std::span<const Param> params, RowSink sink) {
  if (broken_) return std::unexpected(Error("the connection to the server is broken"));
  if (statement.plain && params.empty() && statement.columns.empty()) {
    auto done = run_text(statement.sql, false);
    if (!done) return std::unexpected(done.error());
    return mysql::Outcome{.affected = done->affected};
  }
  for (int attempt = 0;; ++attempt) {
    auto p = prepared(statement);
    if (!p) return std::unexpected(p.error());
    (*p)->last_use = ++clock_;
    auto out = execute(**p, params, sink);
    if (out || broken_) return out;
    const int number = error_number(out.error());
    // A statement that the server prepared cannot meet a syntax error or a missing table of
    // its own text: these come from a trigger it fires, whose body the server parses again
    // when it has to (a cluster node that aborts the statement for a replicated change may
    // leave the body unreadable: "Unknown trigger has an error in its body: 'Query was
    // empty'"), and the statement prepared then keeps failing so. It is prepared anew at its
    // next run.
    if (number == kParseError || number == kNoSuchTable) {
      prepared_.erase(prepared_.find(std::string_view(statement.sql)));
      return out;
    }
    if (attempt > 0) return out;
    if (number != static_cast<int>(kUnknownStatement) &&
        number != static_cast<int>(kNeedReprepare)) {
      return out;
    }
    prepared_.erase(prepared_.find(std::string_view(statement.sql)));
  }
}

std::expected<mysql::Outcome, Error> Conn::execute(Prepared& p, std::span<const Param> params,
                                                   RowSink sink) {
  MYSQL_STMT* st = p.stmt.get();
  auto stmt_fail = [&] { return std::unexpected(fail(st)); };
  if (params.size() != p.param_binds.size()) {
    return std::unexpected(Error(
        fmt::format("statement has {} placeholders but {} {} given", p.param_binds.size(),
                    params.size(), params.size() == 1 ? "parameter was" : "parameters were")));
  }
  // The values go into the slots, where the library reads them at each run; the bindings are
  // handed to the library again only when a type or a buffer changed, since each new binding
  // also sends the parameter types to the server once more.
  bool rebind = !p.bound;
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = p.param_binds[i];
    Prepared::Slot& slot = p.slots[i];
    enum_field_types type = MYSQL_TYPE_NULL;
    void* buffer = nullptr;
    unsigned long buffer_length = 0;
    switch (params[i].tag()) {
      case Param::Tag::kNull:
        break;
      case Param::Tag::kInt:
        slot.integer = params[i].integer();
        type = MYSQL_TYPE_LONGLONG;
        buffer = &slot.integer;
        break;
      case Param::Tag::kBool:
        slot.boolean = params[i].integer() != 0 ? 1 : 0;
        type = MYSQL_TYPE_TINY;
        buffer = &slot.boolean;
        break;
      case Param::Tag::kText: {
        const std::string_view text = params[i].text();
        slot.text.assign(text.data() != nullptr ? text.data() : "", text.size());
        slot.length = text.size();
        type = MYSQL_TYPE_STRING;
        // Only read by the client library; never a null pointer, which it would send as NULL.
        buffer = slot.text.data();
        buffer_length = slot.text.capacity();
        break;
      }
      case Param::Tag::kTime:
        slot.time = to_mysql_time(params[i].integer());
        type = MYSQL_TYPE_DATETIME;
        buffer = &slot.time;
        buffer_length = sizeof slot.time;
        break;
    }
    if (type != slot.bound || (type == MYSQL_TYPE_STRING && slot.text.data() != slot.bound_text)) {
      rebind = true;
    }
    b = MYSQL_BIND{};
    b.buffer_type = type;
    b.buffer = buffer;
    b.buffer_length = buffer_length;
    if (type == MYSQL_TYPE_STRING) b.length = &slot.length;
    slot.bound = type;
    slot.bound_text = type == MYSQL_TYPE_STRING ? slot.text.data() : nullptr;
  }
  if (rebind && !params.empty() && mysql_stmt_bind_param(st, p.param_binds.data()) != 0) {
    p.bound = false;
    return stmt_fail();
  }
  p.bound = true;
  if (mysql_stmt_execute(st) != 0) return stmt_fail();

  mysql::Outcome out;
  const std::size_t n = p.columns.size();
  if (n > 0) {
    for (;;) {
      const int status = mysql_stmt_fetch(st);
      if (status == MYSQL_NO_DATA) break;
      if (status != 0 && status != MYSQL_DATA_TRUNCATED) return stmt_fail();
      for (std::size_t i = 0; i < n; ++i) {
        Prepared::Column& c = p.columns[i];
        RowView::Column& v = p.view[i];
        v.null = c.is_null != 0;
        if (v.null) continue;
        switch (c.type) {
          case ColumnType::kInt64:
            v.int64 = c.int64;
            break;
          case ColumnType::kInt32:
            v.int32 = c.int32;
            break;
          case ColumnType::kBool:
            v.boolean = c.tiny;
            break;
          case ColumnType::kTime:
            v.time = from_mysql_time(c.time);
            break;
          case ColumnType::kText:
            if (c.length <= c.buffer.size()) {
              v.text = std::string_view(c.buffer.data(), c.length);
              break;
            }
            {
              // Longer than the buffer: read it whole, and keep a buffer of that size for the
              // rows to come unless it is very long.
              const unsigned long length = c.length;
              std::string& whole = length <= kMaxKeptBuffer ? c.buffer : p.long_values[i];
              whole.resize(length);
              MYSQL_BIND b = p.result_binds[i];
              b.buffer = whole.data();
              b.buffer_length = whole.size();
              if (mysql_stmt_fetch_column(st, &b, static_cast<unsigned>(i), 0) != 0) {
                return stmt_fail();
              }
              v.text = std::string_view(whole.data(), length);
              if (&whole == &c.buffer) {
                p.result_binds[i].buffer = c.buffer.data();
                p.result_binds[i].buffer_length = c.buffer.size();
                if (mysql_stmt_bind_result(st, p.result_binds.data()) != 0) return stmt_fail();
              }
            }
            break;
        }
      }
      sink(RowView(p.view.data(), n));
      ++out.rows;
    }
  }
  out.affected = mysql_stmt_affected_rows(st);
  out.insert_id = mysql_stmt_insert_id(st);
  if (n > 0) mysql_stmt_free_result(st);
  return out;
}

}  // namespace corvale::mysql::detail
