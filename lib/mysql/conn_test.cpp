/*
 * Checks how a Config becomes the session set-up statement and the options on a client library
 * handle, without contacting a server. The first test gives session_setup() settings and compares
 * the whole text, or the start of the error for a refused value. The second passes settings
 * through set_options() to a handle from mysql_init() and reads the options back with
 * mysql_get_optionv(). The init command found there should be the text that session_setup()
 * builds, which ties the two functions together.
 */
#include "lib/mysql/conn.hpp"

#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace corvale::mysql::detail {
namespace {

using namespace std::chrono_literals;

// Whole texts are compared, so the order of the parts and the commas between them are fixed too:
// sql_mode, time_zone, the two lock waits, then wsrep_sync_wait.
TEST(SessionSetup, OneStatementForWhatTheConfigAsks) {
  struct Case {
    std::string name;
    std::optional<std::string> sql_mode;
    std::chrono::nanoseconds lock_wait;
    std::string want;
  };
  // An absent sql_mode leaves the server's own setting alone, while an empty one is sent and
  // clears it. Lock waits round up, so 1500ms gives 2 and 1ns gives 1 rather than 0. 10000h would
  // be 36000000 seconds and is capped at 31536000, which is 365 days.
  const std::vector<Case> cases = {
      {"nothing asked", std::nullopt, 0s, ""},
      {"both", "STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION", 10s,
       "SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION', lock_wait_timeout = 10, "
       "innodb_lock_wait_timeout = 10"},
      {"every mode cleared", "", 0s, "SET SESSION sql_mode = ''"},
      {"lock wait rounded up to whole seconds", std::nullopt, 1500ms,
       "SET SESSION lock_wait_timeout = 2, innodb_lock_wait_timeout = 2"},
      {"lock wait of less than a second", std::nullopt, 1ns,
       "SET SESSION lock_wait_timeout = 1, innodb_lock_wait_timeout = 1"},
      {"lock wait at most a year", std::nullopt, 10000h,
       "SET SESSION lock_wait_timeout = 31536000, innodb_lock_wait_timeout = 31536000"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.sql_mode = c.sql_mode;
    cfg.lock_wait_timeout = c.lock_wait;
    const auto got = session_setup(cfg);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  Config utc;
  utc.sql_mode = "STRICT_ALL_TABLES";
  utc.time_zone = "+00:00";
  utc.lock_wait_timeout = 2s;
  EXPECT_EQ(
      session_setup(utc),
      "SET SESSION sql_mode = 'STRICT_ALL_TABLES', time_zone = '+00:00', lock_wait_timeout = 2, "
      "innodb_lock_wait_timeout = 2");
  Config cluster;
  cluster.lock_wait_timeout = 2s;
  cluster.wsrep_sync_wait = 1;
  EXPECT_EQ(session_setup(cluster),
            "SET SESSION lock_wait_timeout = 2, innodb_lock_wait_timeout = 2, wsrep_sync_wait = 1");
  // The server variable is a bit mask from 0 to 15, so these are the nearest values outside it on
  // either side.
  for (const int wait : {-1, 16}) {
    Config bad;
    bad.wsrep_sync_wait = wait;
    EXPECT_FALSE(session_setup(bad)) << wait;
  }
  Config named;
  named.time_zone = "Europe/Zurich";
  EXPECT_EQ(session_setup(named), "SET SESSION time_zone = 'Europe/Zurich'");
  // The empty zone is refused here, unlike the empty sql_mode above, because no zone has an empty
  // name. The others each hold a character that could end or alter the quoted text, or a space.
  for (const std::string zone : {"+00:00'; DROP DATABASE x; --", "", "a b", "\\"}) {
    Config cfg;
    cfg.time_zone = zone;
    const auto got = session_setup(cfg);
    ASSERT_FALSE(got) << zone << ": " << *got;
    EXPECT_TRUE(got.error().message().starts_with("invalid time zone \"")) << got.error().message();
  }
  for (const std::string mode : {"STRICT_ALL_TABLES'; DROP DATABASE x; --", "A B", "A\\", "A=1"}) {
    Config cfg;
    cfg.sql_mode = mode;
    const auto got = session_setup(cfg);
    ASSERT_FALSE(got) << mode << ": " << *got;
    EXPECT_TRUE(got.error().message().starts_with("invalid sql_mode \""))
        << mode << ": " << got.error().message();
  }
}

// What the client library is told before it connects, read back from the handle.
TEST(SetOptions, ConnectTimeoutAndSessionSetUpReachTheHandle) {
  struct HandleCloser {
    void operator()(MYSQL* h) const { mysql_close(h); }
  };
  struct Case {
    std::string name;
    std::chrono::nanoseconds timeout;
    std::optional<std::string> sql_mode;
    std::chrono::nanoseconds lock_wait;
    unsigned want_timeout;  // 0: not set, the library's own default
    std::vector<std::string> want_init;
  };
  const std::vector<Case> cases = {
      {"nothing set", 0s, std::nullopt, 0s, 0, {}},
      {"all set",
       10s,
       "STRICT_ALL_TABLES",
       10s,
       10,
       {"SET SESSION sql_mode = 'STRICT_ALL_TABLES', lock_wait_timeout = 10, "
        "innodb_lock_wait_timeout = 10"}},
      {"timeout rounded up", 1001ms, std::nullopt, 0s, 2, {}},
  };
  for (const auto& c : cases) {
    std::unique_ptr<MYSQL, HandleCloser> h(mysql_init(nullptr));
    ASSERT_NE(h, nullptr);
    Config cfg;
    cfg.timeout = c.timeout;
    cfg.sql_mode = c.sql_mode;
    cfg.lock_wait_timeout = c.lock_wait;
    ASSERT_TRUE(set_options(h.get(), cfg)) << c.name;
    // Starts at a value that no case expects, so a read that left the variable untouched would not
    // pass for the 0 of an unset timeout.
    unsigned timeout = 99;
    ASSERT_EQ(mysql_get_optionv(h.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout), 0) << c.name;
    EXPECT_EQ(timeout, c.want_timeout) << c.name;
    char** commands = nullptr;
    unsigned count = 0;
    // The library hands out a pointer to its own list and a count. The strings are copied into a
    // vector for the comparison while the handle is still open.
    ASSERT_EQ(mysql_get_optionv(h.get(), MYSQL_INIT_COMMAND, &commands, &count), 0) << c.name;
    EXPECT_EQ(std::vector<std::string>(commands, commands + count), c.want_init) << c.name;
  }
  // A bad mode is refused before anything is set.
  std::unique_ptr<MYSQL, HandleCloser> h(mysql_init(nullptr));
  Config bad;
  bad.sql_mode = "x'y";
  EXPECT_FALSE(set_options(h.get(), bad));
}

}  // namespace
}  // namespace corvale::mysql::detail
