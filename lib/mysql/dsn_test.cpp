/*
 * Checks how connection strings and durations are read, using tables of inputs paired with the
 * exact result or error text expected. The good strings are compared as whole Config values, so a
 * parameter that wrongly touched an unrelated field fails too. The bad strings are compared by
 * their full message, which makes the wording part of what is tested. Durations go straight to
 * parse_duration(), where the limits of a 64-bit nanosecond count can be probed without a
 * connection string around them. The tests share two small helpers, one building expected values
 * and one printing a Config on failure, and need no server.
 */
#include "lib/mysql/dsn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvale::mysql {
namespace {

using namespace std::chrono_literals;

// Sets just the five parts that stand before the "?", leaving timeouts, TLS, failover addresses
// and session settings at Config's defaults. A row built with it alone therefore also asserts that
// parsing left those at their defaults. The address must be given in its completed form:
// "tcp(host)" is expected as "host:3306".
Config make(std::string user, std::optional<std::string> password, std::string protocol,
            std::string address, std::string database) {
  Config c;
  c.user = std::move(user);
  c.password = std::move(password);
  c.protocol = std::move(protocol);
  c.address = std::move(address);
  c.database = std::move(database);
  return c;
}

// Puts a Config into one line of text for failure messages. It covers what a connection string can
// set; sql_mode, time_zone, found_rows and max_idle are not printed, although == compares them, so
// a difference there shows two equal lines.
std::string describe(const Config& c) {
  // The quotes keep an empty password ("user:@/db", printed as "") apart from an absent one
  // ("us@er@/db", printed as none). Durations are printed as nanosecond counts, so 5s reads
  // 5000000000, and tls as its position in the enum.
  return "user=" + c.user + " password=" + (c.password ? "\"" + *c.password + "\"" : "none") +
         " protocol=" + c.protocol + " address=" + c.address + " database=" + c.database +
         " timeout=" + std::to_string(c.timeout.count()) +
         " readTimeout=" + std::to_string(c.read_timeout.count()) +
         " writeTimeout=" + std::to_string(c.write_timeout.count()) +
         " lockWaitTimeout=" + std::to_string(c.lock_wait_timeout.count()) +
         " tls=" + std::to_string(static_cast<int>(c.tls)) +
         " wsrepSyncWait=" + (c.wsrep_sync_wait ? std::to_string(*c.wsrep_sync_wait) : "none") +
         " failoverHosts=" + [&] {
           std::string out;
           // The comma goes in only once something is there, so two addresses give
           // "db2:3307,db3:3306" and an empty list gives nothing.
           for (const auto& a : c.failover_addresses) out += (out.empty() ? "" : ",") + a;
           return out;
         }();
}

// Covers defaults, the splitting of the string and the parameters. The rows also fix what a
// repeated parameter does: the last one wins, so "tls=true&tls=false" ends at the default and a
// later empty failoverHosts clears the earlier list.
TEST(ParseDsn, ReadsGoodStrings) {
  // Takes the Config by value, changes that copy and returns it, so a row can state its expected
  // parameters inside the initializer list.
  const auto with = [](Config c, auto&& change) {
    change(c);
    return c;
  };
  struct Case {
    std::string dsn;
    Config want;
  };
  // The last "/" separates the database name, which is why the slashes of a socket path need no
  // escaping, and an "@" or "(" after it, as in "/d@b(x)", belongs to the name.
  const std::vector<Case> cases = {
      {"", Config{}},
      {"/", Config{}},
      {"/postfix", make("", std::nullopt, "tcp", "127.0.0.1:3306", "postfix")},
      {"dev@tcp(localhost:3306)/postfix",
       make("dev", std::nullopt, "tcp", "localhost:3306", "postfix")},
      {"user:secret@tcp(db.example.org:3307)/mail",
       make("user", "secret", "tcp", "db.example.org:3307", "mail")},
      // The last "@" ends the credentials and the first ":" ends the user.
      {"user:p@ss:w@rd@tcp(host)/db", make("user", "p@ss:w@rd", "tcp", "host:3306", "db")},
      {"us@er@/db", make("us@er", std::nullopt, "tcp", "127.0.0.1:3306", "db")},
      {"user:@/db", make("user", "", "tcp", "127.0.0.1:3306", "db")},
      {":pw@/db", make("", "pw", "tcp", "127.0.0.1:3306", "db")},
      {"tcp(host)/db", make("", std::nullopt, "tcp", "host:3306", "db")},
      {"tcp(host:)/db", make("", std::nullopt, "tcp", "host:3306", "db")},
      {"tcp()/db", make("", std::nullopt, "tcp", "127.0.0.1:3306", "db")},
      {"tcp/db", make("", std::nullopt, "tcp", "127.0.0.1:3306", "db")},
      {"(host:4000)/db", make("", std::nullopt, "tcp", "host:4000", "db")},
      {"tcp([::1])/db", make("", std::nullopt, "tcp", "[::1]:3306", "db")},
      {"tcp([::1]:3307)/db", make("", std::nullopt, "tcp", "[::1]:3307", "db")},
      {"tcp(::1)/db", make("", std::nullopt, "tcp", "[::1]:3306", "db")},
      {"unix(/var/run/mysqld/mysqld.sock)/db",
       make("", std::nullopt, "unix", "/var/run/mysqld/mysqld.sock", "db")},
      {"u:p@unix()/db", make("u", "p", "unix", "/tmp/mysql.sock", "db")},
      {"unix/db", make("", std::nullopt, "unix", "/tmp/mysql.sock", "db")},
      // Other protocols parse when they name an address; DB::open() refuses them.
      {"pipe(name)/db", make("", std::nullopt, "pipe", "name", "db")},
      // Only a ")" right before the "/" closes the address.
      {"tcp(a(b)c)/db", make("", std::nullopt, "tcp", "a(b)c:3306", "db")},
      {"u@tcp(h)/", make("u", std::nullopt, "tcp", "h:3306", "")},
      {"u@tcp(h)/db?", make("u", std::nullopt, "tcp", "h:3306", "db")},
      {"u@tcp(h)/d@b(x)", make("u", std::nullopt, "tcp", "h:3306", "d@b(x)")},
      {"/db?timeout=5s&readTimeout=500ms&writeTimeout=1m30s&lockWaitTimeout=2s",
       with(make("", std::nullopt, "tcp", "127.0.0.1:3306", "db"),
            [](Config& c) {
              c.timeout = 5s;
              c.read_timeout = 500ms;
              // Parts with different units add up: 1m30s is 60 + 30 seconds.
              c.write_timeout = 90s;
              c.lock_wait_timeout = 2s;
            })},
      {"/db?timeout=2.5s&&readTimeout=0&writeTimeout=1h2m3.5s4ms5us6ns&",
       with(make("", std::nullopt, "tcp", "127.0.0.1:3306", "db"),
            [](Config& c) {
              // readTimeout=0 is valid and equals the default, so it is not set here. The empty
              // parts left by "&&" and the trailing "&" are skipped rather than rejected.
              c.timeout = 2500ms;
              // The fraction applies to its own unit only, so 3.5s adds 3500ms; the sum is
              // 3723504005006ns.
              c.write_timeout = 1h + 2min + 3500ms + 4ms + 5us + 6ns;
            })},
      {"/db?timeout=7\u00b5s", with(make("", std::nullopt, "tcp", "127.0.0.1:3306", "db"),
                                    [](Config& c) { c.timeout = 7us; })},
      {"/db?tls=true", with(make("", std::nullopt, "tcp", "127.0.0.1:3306", "db"),
                            [](Config& c) { c.tls = Tls::kVerify; })},
      {"/db?tls=skip-verify", with(make("", std::nullopt, "tcp", "127.0.0.1:3306", "db"),
                                   [](Config& c) { c.tls = Tls::kSkipVerify; })},
      {"/db?tls=preferred", with(make("", std::nullopt, "tcp", "127.0.0.1:3306", "db"),
                                 [](Config& c) { c.tls = Tls::kPreferred; })},
      {"/db?tls=true&tls=false", make("", std::nullopt, "tcp", "127.0.0.1:3306", "db")},
      // The cluster's read-after-write wait, and further nodes tried in order.
      {"/db?wsrepSyncWait=1", with(make("", std::nullopt, "tcp", "127.0.0.1:3306", "db"),
                                   [](Config& c) { c.wsrep_sync_wait = 1; })},
      {"/db?wsrepSyncWait=0&wsrepSyncWait=15",
       with(make("", std::nullopt, "tcp", "127.0.0.1:3306", "db"),
            [](Config& c) { c.wsrep_sync_wait = 15; })},
      {"u@tcp(db1:3306)/db?failoverHosts=db2:3307,db3,[::1]:3308,,::2",
       with(make("u", std::nullopt, "tcp", "db1:3306", "db"),
            [](Config& c) {
              // Order is kept and the empty entry between the two commas is dropped. A missing
              // port becomes 3306, and the bare IPv6 address "::2" gains brackets so that its port
              // can be told apart.
              c.failover_addresses = {"db2:3307", "db3:3306", "[::1]:3308", "[::2]:3306"};
            })},
      {"/db?failoverHosts=db2&failoverHosts=",
       make("", std::nullopt, "tcp", "127.0.0.1:3306", "db")},
      // Values are percent-decoded.
      {"/db?tls=skip%2Dverify&timeout=%35s",
       with(make("", std::nullopt, "tcp", "127.0.0.1:3306", "db"),
            [](Config& c) {
              // "%2D" decodes to "-" and, below, "%35" to "5", so decoding has to come before the
              // value is interpreted.
              c.tls = Tls::kSkipVerify;
              c.timeout = 5s;
            })},
  };
  for (const auto& c : cases) {
    const auto got = parse_dsn(c.dsn);
    // Stops the test at the first string that fails to parse, because the next line dereferences
    // the result. The streamed text is evaluated only on failure, when error() may be called.
    ASSERT_TRUE(got.has_value()) << c.dsn << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.dsn << "\n got: " << describe(*got)
                            << "\nwant: " << describe(c.want);
  }
}

// Several rows sit just past a limit: port 65536, port 0 and wsrepSyncWait 16. Others fix the form
// of a value, such as "001", refused although it would be in range, or parameter names, which are
// case-sensitive.
TEST(ParseDsn, RejectsBadStrings) {
  struct Case {
    std::string dsn;
    // The complete text, including the quoted input. Offending values are shown escaped: "%0A"
    // decodes to a line feed and appears as a backslash and "n".
    std::string message;
  };
  const std::vector<Case> cases = {
      {"postfix", "invalid DSN: missing the slash separating the database name"},
      {"user:pw@tcp(host:3306)", "invalid DSN: missing the slash separating the database name"},
      {"tcp(host/db", "invalid DSN: network address not terminated (missing closing brace)"},
      {"tcp(/db", "invalid DSN: network address not terminated (missing closing brace)"},
      {"tcp(host)x/db", "invalid DSN: did you forget to escape a param value?"},
      // An unescaped "/" in a parameter value moves the last "/" past the address.
      {"u@tcp(h)/db?x=a/b", "invalid DSN: did you forget to escape a param value?"},
      {"foo/db", "default addr for network 'foo' unknown"},
      {"u:p@foo()/db", "default addr for network 'foo' unknown"},
      {"localhost:3306/db", "default addr for network 'localhost:3306' unknown"},
      {"tcp([::1)/db", "invalid DSN: missing \"]\" in address \"[::1\""},
      {"tcp([::1]x)/db", "invalid DSN: malformed address \"[::1]x\""},
      {"tcp(::1]:3307)/db", "invalid DSN: malformed address \"::1]:3307\""},
      {"tcp(host:port)/db", "invalid DSN: invalid port \"port\" in address \"host:port\""},
      {"tcp(host:65536)/db", "invalid DSN: invalid port \"65536\" in address \"host:65536\""},
      {"tcp(host:0)/db", "invalid DSN: invalid port \"0\" in address \"host:0\""},
      {"/db?charset=utf8mb4", "invalid DSN: unknown parameter \"charset\""},
      {"/db?Timeout=5s", "invalid DSN: unknown parameter \"Timeout\""},
      {"/db?=5s", "invalid DSN: unknown parameter \"\""},
      {"/db?timeout", "invalid DSN: parameter \"timeout\" has no value"},
      {"/db?timeout=5", "invalid DSN: parameter \"timeout\": invalid duration \"5\""},
      {"/db?timeout=", "invalid DSN: parameter \"timeout\": invalid duration \"\""},
      {"/db?readTimeout=5x", "invalid DSN: parameter \"readTimeout\": invalid duration \"5x\""},
      {"/db?writeTimeout=-1s", "invalid DSN: parameter \"writeTimeout\": invalid duration \"-1s\""},
      // The session's sql_mode is the program's to set, not the string's.
      {"/db?sql_mode=", "invalid DSN: unknown parameter \"sql_mode\""},
      {"/db?lockWaitTimeout=10",
       "invalid DSN: parameter \"lockWaitTimeout\": invalid duration \"10\""},
      {"/db?timeout=.s", "invalid DSN: parameter \"timeout\": invalid duration \".s\""},
      {"/db?timeout=1s2", "invalid DSN: parameter \"timeout\": invalid duration \"1s2\""},
      {"/db?timeout=9999999999h",
       "invalid DSN: parameter \"timeout\": invalid duration \"9999999999h\""},
      {"/db?timeout=5%", "invalid DSN: parameter \"timeout\": invalid percent-encoding in \"5%\""},
      {"/db?timeout=%zzs",
       "invalid DSN: parameter \"timeout\": invalid percent-encoding in \"%zzs\""},
      {"/db?tls=maybe",
       "invalid DSN: parameter \"tls\": invalid value \"maybe\" (want true, false, skip-verify or "
       "preferred)"},
      {"/db?wsrepSyncWait=16",
       "invalid DSN: parameter \"wsrepSyncWait\": invalid value \"16\" (want 0 to 15)"},
      {"/db?wsrepSyncWait=",
       "invalid DSN: parameter \"wsrepSyncWait\": invalid value \"\" (want 0 to 15)"},
      {"/db?wsrepSyncWait=-1",
       "invalid DSN: parameter \"wsrepSyncWait\": invalid value \"-1\" (want 0 to 15)"},
      {"/db?wsrepSyncWait=001",
       "invalid DSN: parameter \"wsrepSyncWait\": invalid value \"001\" (want 0 to 15)"},
      {"/db?wsrep_sync_wait=1", "invalid DSN: unknown parameter \"wsrep_sync_wait\""},
      {"/db?failoverHosts=db2:x",
       "invalid DSN: parameter \"failoverHosts\": invalid port \"x\" in address \"db2:x\""},
      {"/db?failoverHosts=[::1",
       "invalid DSN: parameter \"failoverHosts\": missing \"]\" in address \"[::1\""},
      {"unix(/run/my.sock)/db?failoverHosts=db2",
       "invalid DSN: parameter \"failoverHosts\" needs the protocol tcp"},
      {"/db?tls=%0A",
       "invalid DSN: parameter \"tls\": invalid value \"\\n\" (want true, false, "
       "skip-verify or preferred)"},
  };
  for (const auto& c : cases) {
    const auto got = parse_dsn(c.dsn);
    // The mirror of the check on good strings: error() below needs a failed result, and describe()
    // runs only when a Config was parsed after all.
    ASSERT_FALSE(got.has_value()) << c.dsn << " parsed as " << describe(*got);
    EXPECT_EQ(got.error().message(), c.message) << c.dsn;
  }
}

// The largest count is 9223372036854775807ns. 2562047h is 9223369200000000000ns and fits, while
// one hour more gives 9223372800000000000ns and must be refused instead of wrapping.
TEST(DsnDuration, ReadsEachUnitAndRejectsOverflow) {
  struct Case {
    std::string text;
    // nullopt means the text must be refused, which stays distinct from a valid zero such as "0s".
    std::optional<std::chrono::nanoseconds> want;
  };
  const std::vector<Case> cases = {
      {"0", 0ns},
      {"0s", 0ns},
      {"1ns", 1ns},
      {"1us", 1us},
      {"1\u03bcs", 1us},
      {"1ms", 1ms},
      {"1s", 1s},
      {"1m", 1min},
      {"1h", 1h},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.000000001s", 1000000001ns},
      {"2562047h", 2562047h},
      {"2562048h", std::nullopt},
      {"9223372036854775807ns", 9223372036854775807ns},
      {"9223372036854775808ns", std::nullopt},
      {"1", std::nullopt},
      {"s", std::nullopt},
      {"1S", std::nullopt},
      {"1 s", std::nullopt},
      {"+1s", std::nullopt},
      {"1..5s", std::nullopt},
  };
  for (const auto& c : cases) {
    // Compares the optionals themselves without dereferencing, so a refused text needs no separate
    // check and the remaining rows still run after a mismatch.
    EXPECT_EQ(parse_duration(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace corvale::mysql
