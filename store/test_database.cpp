/*
 * Gives each store test a fresh database on a real server and removes it afterwards. TestDatabase
 * takes the server's connection string and directory from environment variables, creates a
 * database, opens a client on it and installs the schema; the first step that fails leaves its
 * message in error_ and ends the setup. StoreTest owns one such object per test and asserts ok()
 * before the test body runs. The free functions build times and inputs for those bodies.
 */
#include "store/test_database.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "lib/mysql/testing.hpp"
#include "store/runtime.hpp"

namespace corvale::store {

namespace {

std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? "" : v;
}

}  // namespace

Time At(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // sscanf needs a terminating null, which a string_view does not promise.
  const std::string s(text);
  EXPECT_EQ(std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec), 6) << text;
  const std::chrono::year_month_day day{std::chrono::year(y),
                                        std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  return Time(std::chrono::sys_days(day) + std::chrono::hours(h) + std::chrono::minutes(mi) +
              std::chrono::seconds(sec));
}

DomainInput NewDomain(std::string name, std::int64_t max_mailboxes) {
  return {.domain = std::move(name),
          .max_aliases = 10,
          .max_mailboxes = max_mailboxes,
          .max_quota = 1000,
          .quota = 500,
          .transport = "virtual",
          .backup_mx = false,
          .active = true};
}

MailboxInput NewMailbox(std::string address, std::int64_t domain_id) {
  // For an address without '@', find returns npos and the whole address becomes the local part.
  MailboxInput in{.active = true,
                  .username = address,
                  .password = Bytes{'h', 'a', 's', 'h'},
                  .quota = 100,
                  .local_part = address.substr(0, address.find('@'))};
  if (domain_id != 0) in.domain_id = domain_id;
  return in;
}

TestDatabase::TestDatabase(std::string_view prefix) {
  const std::string p(prefix);
  admin_dsn_ = Env(p + "_DSN");
  dir_ = Env(p + "_MYSQL_DIR");
  if (admin_dsn_.empty() || dir_.empty()) {
    error_ =
        p +
        "_DSN is not set: run the tests with scripts/test, which starts throwaway MariaDB servers";
    return;
  }
  static std::atomic<int> counter{0};
  // The process id keeps test programs running at once apart, and the counter the databases within
  // one program, as in corvale_store_test_4711_2.
  name_ = fmt::format("corvale_store_test_{}_{}", getpid(), ++counter);
  if (auto r = mysql::run_once(admin_dsn_, fmt::format("CREATE DATABASE `{}`", name_)); !r) {
    error_ = r.error().message();
    // No database was made, so the empty name keeps the destructor from dropping one.
    name_.clear();
    return;
  }
  dsn_ = mysql::with_database(admin_dsn_, name_);
  InitRuntime();
  auto client = Open("mysql", dsn_);
  if (!client) {
    error_ = client.error().message();
    return;
  }
  client_ = std::move(*client);
  // After a failed migration client_ and name_ stay set, so the destructor still closes the client
  // and drops the database.
  if (auto r = client_->Schema.Create(migrate::Context::Background()); !r)
    error_ = r.error().message();
}

TestDatabase::~TestDatabase() {
  if (client_) (void)client_->Close();
  if (!name_.empty()) {
    auto r = mysql::run_once(admin_dsn_, fmt::format("DROP DATABASE `{}`", name_));
    EXPECT_TRUE(r) << r.error().message();
  }
}

mysql::Result TestDatabase::Raw(std::string_view sql, const std::vector<mysql::Value>& params) {
  auto r = mysql::run_once(dsn_, sql, params);
  EXPECT_TRUE(r) << sql << ": " << r.error().message();
  return r ? *r : mysql::Result();
}

void StoreTest::SetUp() {
  db_ = std::make_unique<TestDatabase>(GetParam());
  ASSERT_TRUE(db_->ok()) << db_->error();
}

void StoreTest::TearDown() { db_.reset(); }

// This one instantiation also covers StoreTest tests defined in other source files of the same
// program.
INSTANTIATE_TEST_SUITE_P(Servers, StoreTest, ::testing::ValuesIn(kServers));

}  // namespace corvale::store
