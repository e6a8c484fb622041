#include "lib/mysql/conn.hpp"

#include <fmt/format.h>
#include <mysql.h>

#include <algorithm>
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
  if (cfg.lock_wait_timeout.count() > 0) {
    const unsigned s = std::min(seconds(cfg.lock_wait_timeout), kMaxLockWaitSeconds);
    // The first bounds waits for a table's metadata lock (ALTER TABLE behind an open
    // transaction), the second waits for InnoDB row locks.
    add(fmt::format("lock_wait_timeout = {}", s));
    add(fmt::format("innodb_lock_wait_timeout = {}", s));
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
    auto hp = split_address(cfg.address);
    if (!hp) return std::unexpected(hp.error());
    host = std::move(hp->host);
    port = hp->port;
  } else {
    socket = cfg.address.c_str();
  }

  const char* password = cfg.password ? cfg.password->c_str() : nullptr;
  const char* database = cfg.database.empty() ? nullptr : cfg.database.c_str();
  const char* host_arg = host.empty() ? nullptr : host.c_str();
  if (mysql_real_connect(h, host_arg, cfg.user.c_str(), password, database, port, socket, 0) ==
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
  return conn;
}

Error Conn::fail() {
  MYSQL* h = handle_.get();
  const unsigned number = mysql_errno(h);
  if (is_client_error(number)) broken_ = true;
  return mysql_failure(number, mysql_sqlstate(h), mysql_error(h));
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

std::expected<Conn::Outcome, Error> Conn::run(std::string_view sql, std::span<const Value> params,
                                              bool keep_rows) {
  if (broken_) return std::unexpected(Error("the connection to the server is broken"));
  if (params.empty()) return run_text(sql, keep_rows);
  return run_prepared(sql, params, keep_rows);
}

std::expected<Conn::Outcome, Error> Conn::run_text(std::string_view sql, bool keep_rows) {
  MYSQL* h = handle_.get();
  if (mysql_real_query(h, sql.data(), sql.size()) != 0) return std::unexpected(fail());
  Outcome out;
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

std::expected<Conn::Outcome, Error> Conn::run_prepared(std::string_view sql,
                                                       std::span<const Value> params,
                                                       bool keep_rows) {
  MYSQL* h = handle_.get();
  Stmt stmt(mysql_stmt_init(h));
  if (!stmt) return std::unexpected(fail());
  auto stmt_fail = [&] {
    const unsigned number = mysql_stmt_errno(stmt.get());
    if (is_client_error(number)) broken_ = true;
    return std::unexpected(
        mysql_failure(number, mysql_stmt_sqlstate(stmt.get()), mysql_stmt_error(stmt.get())));
  };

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

  Outcome out;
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

}  // namespace corvale::mysql::detail
