/*
 * Turns a MySQL data source name such as "user:pw@tcp(db:3307)/shop?timeout=5s" into a filled
 * Config, or into an Error that says what is wrong. parse_dsn cuts the string at its last slash,
 * takes credentials, protocol and address from the left part, and hands the text after "?" to
 * parse_params, which decodes each value and passes it to set_param. Protocol and address are
 * settled last, because the failover check needs both the parameters and the final protocol. TCP
 * addresses, main and failover alike, go through tcp_address, so they end up with a port. The
 * first error stops the parse and the partly filled Config is dropped.
 */
#include "lib/mysql/dsn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "lib/base/quote.hpp"

namespace corvale::mysql {
namespace {

using base::Error;
using base::quote;

constexpr std::string_view kDefaultPort = "3306";

Error invalid(std::string_view what) { return Error(fmt::format("invalid DSN: {}", what)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not a hex digit, so percent_decode can test both digits after
// reading them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the string: "%41" has size 3 and passes at i = 0, while "%4" has
    // size 2 and is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// A port is 1 to 65535, in decimal.
bool is_port(std::string_view s) {
  // Five digits at most keep the value at or below 99999, so the sum below cannot overflow.
  if (s.empty() || s.size() > 5) return false;
  unsigned value = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Completes a tcp address to "host:port"; IPv6 hosts stand in brackets.
std::expected<std::string, Error> tcp_address(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(invalid(fmt::format("missing \"]\" in address {}", quote(addr))));
    }
    // The brackets stay part of the host, so "[::1]" becomes "[::1]:3306" when the default port is
    // added.
    host = addr.substr(0, close + 1);
    const auto rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        return std::unexpected(invalid(fmt::format("malformed address {}", quote(addr))));
      }
      port = rest.substr(1);
    }
  } else if (const auto colon = addr.find(':'); colon == std::string_view::npos) {
    host = addr;
  } else if (addr.find(':', colon + 1) != std::string_view::npos) {
    // Several colons and no brackets: a bare IPv6 address, which has no port.
    if (addr.find_first_of("[]") != std::string_view::npos) {
      return std::unexpected(invalid(fmt::format("malformed address {}", quote(addr))));
    }
    return fmt::format("[{}]:{}", addr, kDefaultPort);
  } else {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  // Covers both "db" and "db:", where the port is missing or blank; each becomes "db:3306".
  if (port.empty()) return fmt::format("{}:{}", host, kDefaultPort);
  if (!is_port(port)) {
    return std::unexpected(
        invalid(fmt::format("invalid port {} in address {}", quote(port), quote(addr))));
  }
  return std::string(addr);
}

// Writes the target only on success, so a bad value leaves the earlier setting in place.
std::expected<void, Error> set_duration(std::chrono::nanoseconds& target, std::string_view name,
                                        std::string_view value) {
  const auto d = parse_duration(value);
  if (!d) {
    return std::unexpected(
        invalid(fmt::format("parameter {}: invalid duration {}", quote(name), quote(value))));
  }
  target = *d;
  return {};
}

// Names and keyword values match exactly, case included, and an unknown name is an error rather
// than being ignored. A repeated parameter overwrites the earlier one.
std::expected<void, Error> set_param(Config& cfg, std::string_view name, std::string_view value) {
  if (name == "timeout") return set_duration(cfg.timeout, name, value);
  if (name == "readTimeout") return set_duration(cfg.read_timeout, name, value);
  if (name == "writeTimeout") return set_duration(cfg.write_timeout, name, value);
  if (name == "lockWaitTimeout") return set_duration(cfg.lock_wait_timeout, name, value);
  if (name == "wsrepSyncWait") {
    int n = -1;
    // The two-digit limit and the digit check mean std::stoi cannot throw; anything else leaves n
    // at -1 and falls into the range error below.
    if (!value.empty() && value.size() <= 2 && std::all_of(value.begin(), value.end(), is_digit)) {
      n = std::stoi(std::string(value));
    }
    if (n < 0 || n > 15) {
      return std::unexpected(invalid(fmt::format(
          "parameter \"wsrepSyncWait\": invalid value {} (want 0 to 15)", quote(value))));
    }
    cfg.wsrep_sync_wait = n;
    return {};
  }
  if (name == "failoverHosts") {
    // Clearing first makes a repeated failoverHosts replace the list instead of adding to it.
    cfg.failover_addresses.clear();
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto one = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Empty entries are skipped, so "a,,b:3307," gives "a:3306" and "b:3307".
      if (one.empty()) continue;
      auto full = tcp_address(one);
      if (!full) {
        // The message already starts with the prefix added by invalid(). Cutting after its first
        // ": " keeps "invalid DSN: " from appearing twice, and relies on tcp_address building its
        // errors with invalid().
        const std::string_view why = full.error().message();
        return std::unexpected(invalid(
            fmt::format("parameter \"failoverHosts\": {}", why.substr(why.find(": ") + 2))));
      }
      cfg.failover_addresses.push_back(std::move(*full));
    }
    return {};
  }
  if (name == "tls") {
    if (value == "true") {
      cfg.tls = Tls::kVerify;
    } else if (value == "false") {
      cfg.tls = Tls::kDisabled;
    } else if (value == "skip-verify") {
      cfg.tls = Tls::kSkipVerify;
    } else if (value == "preferred") {
      cfg.tls = Tls::kPreferred;
    } else {
      return std::unexpected(invalid(fmt::format(
          "parameter \"tls\": invalid value {} (want true, false, skip-verify or preferred)",
          quote(value))));
    }
    return {};
  }
  return std::unexpected(invalid(fmt::format("unknown parameter {}", quote(name))));
}

// Splits on "&" and the first "=" before decoding, so a value can carry "%26" as a literal "&",
// and a plain "=" too. Only values are decoded; names are taken as written.
std::expected<void, Error> parse_params(Config& cfg, std::string_view params) {
  while (!params.empty()) {
    const auto amp = params.find('&');
    const auto pair = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    if (pair.empty()) continue;  // "a=1&&b=2", a trailing "&"
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(invalid(fmt::format("parameter {} has no value", quote(pair))));
    }
    const auto name = pair.substr(0, eq);
    const auto raw = pair.substr(eq + 1);
    const auto value = percent_decode(raw);
    if (!value) {
      return std::unexpected(invalid(
          fmt::format("parameter {}: invalid percent-encoding in {}", quote(name), quote(raw))));
    }
    if (auto r = set_param(cfg, name, *value); !r) return r;
  }
  return {};
}

}  // namespace

// Reads a sum of number and unit pairs, such as "1h30m" or "1.5s", into nanoseconds. Signs are
// refused, and a number without a unit is too, except for a lone "0". Results beyond int64 give
// nullopt instead of wrapping.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view s) {
  using Rep = std::int64_t;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  Rep total = 0;
  while (!s.empty()) {
    Rep whole = 0;
    std::size_t i = 0;
    bool digits = false;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      const Rep d = s[i] - '0';
      // Tests before multiplying, since signed overflow would be undefined behaviour.
      if (whole > (kMax - d) / 10) return std::nullopt;
      whole = whole * 10 + d;
      digits = true;
    }
    // The fraction as an integer over `scale`; digits beyond what an int64 holds are dropped.
    Rep fraction = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && is_digit(s[i]); ++i) {
        // Further digits are still consumed once the fraction is full, so a long fraction loses
        // precision but does not fail.
        if (fraction <= (kMax - 9) / 10) {
          fraction = fraction * 10 + (s[i] - '0');
          scale *= 10;
        }
        digits = true;
      }
    }
    // Accepts "5.s" and ".5s" but refuses ".s"; a leading "-" also ends up here.
    if (!digits) return std::nullopt;
    std::size_t end = i;
    while (end < s.size() && !is_digit(s[end]) && s[end] != '.') ++end;
    const auto unit_name = s.substr(i, end - i);
    Rep unit = 0;
    if (unit_name == "ns") {
      unit = 1;
    } else if (unit_name == "us" || unit_name == "\u00b5s" || unit_name == "\u03bcs") {
      unit = 1'000;
    } else if (unit_name == "ms") {
      unit = 1'000'000;
    } else if (unit_name == "s") {
      unit = 1'000'000'000;
    } else if (unit_name == "m") {
      unit = 60'000'000'000;
    } else if (unit_name == "h") {
      unit = 3'600'000'000'000;
    } else {
      return std::nullopt;
    }
    if (whole > kMax / unit) return std::nullopt;
    // For "1.5h" this is 3,600,000,000,000; the fraction 5 over scale 10 then adds
    // 1,800,000,000,000.
    Rep value = whole * unit;
    // The fraction adds less than one unit; a double carries it closely enough for timeouts.
    const auto part =
        static_cast<Rep>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
    if (value > kMax - part) return std::nullopt;
    value += part;
    if (total > kMax - value) return std::nullopt;
    total += value;
    s.remove_prefix(end);
  }
  return std::chrono::nanoseconds(total);
}

std::expected<Config, Error> parse_dsn(std::string_view dsn) {
  Config cfg;
  // Returns the Config as constructed, before the protocol and address defaults further down are
  // applied.
  if (dsn.empty()) return cfg;

  // The last slash is the separator, so socket paths and passwords may contain slashes, but a
  // slash in the database name or a parameter value would move the split. In values it must be
  // written "%2F".
  const auto slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(invalid("missing the slash separating the database name"));
  }
  auto front = dsn.substr(0, slash);
  const auto back = dsn.substr(slash + 1);

  // The last "@" ends the credentials and the first ":" ends the user, so "bob:p@s:s@tcp(db)/x"
  // gives user "bob" and password "p@s:s".
  if (const auto at = front.rfind('@'); at != std::string_view::npos) {
    const auto credentials = front.substr(0, at);
    front = front.substr(at + 1);
    if (const auto colon = credentials.find(':'); colon != std::string_view::npos) {
      cfg.user = credentials.substr(0, colon);
      cfg.password = std::string(credentials.substr(colon + 1));
    } else {
      cfg.user = credentials;
    }
  }

  std::string_view address;
  if (const auto open = front.find('('); open != std::string_view::npos) {
    if (!front.ends_with(')')) {
      // A ")" followed by more text usually means the split fell too late: "tcp(db)/x?a=b/c"
      // leaves "tcp(db)/x?a=b" here, hence the hint about escaping.
      if (front.find(')', open + 1) != std::string_view::npos) {
        return std::unexpected(invalid("did you forget to escape a param value?"));
      }
      return std::unexpected(invalid("network address not terminated (missing closing brace)"));
    }
    cfg.protocol = front.substr(0, open);
    // The 2 accounts for both parentheses: "tcp(h:1)" has size 8 with open at 3, leaving 3
    // characters, "h:1".
    address = front.substr(open + 1, front.size() - open - 2);
  } else {
    cfg.protocol = front;
  }
  // Must come before the comparisons with "tcp" below, so that "/shop" counts as tcp.
  if (cfg.protocol.empty()) cfg.protocol = "tcp";

  if (const auto q = back.find('?'); q != std::string_view::npos) {
    cfg.database = back.substr(0, q);
    if (auto r = parse_params(cfg, back.substr(q + 1)); !r) return std::unexpected(r.error());
  } else {
    cfg.database = back;
  }

  if (!cfg.failover_addresses.empty() && cfg.protocol != "tcp") {
    return std::unexpected(invalid("parameter \"failoverHosts\" needs the protocol tcp"));
  }
  if (cfg.protocol == "tcp") {
    if (address.empty()) address = "127.0.0.1:3306";
    auto full = tcp_address(address);
    if (!full) return std::unexpected(full.error());
    cfg.address = std::move(*full);
  } else if (cfg.protocol == "unix") {
    cfg.address = address.empty() ? std::string_view("/tmp/mysql.sock") : address;
  } else if (address.empty()) {
    return std::unexpected(
        Error(fmt::format("default addr for network '{}' unknown", cfg.protocol)));
  } else {
    // Other protocols have no default address, and theirs is kept exactly as given.
    cfg.address = address;
  }
  return cfg;
}

}  // namespace corvale::mysql
