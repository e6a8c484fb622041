/*
 * Checks the parts of the store that can be tried without a database server: the published time
 * defaults, the text and JSON forms of the records, connection strings, client options and
 * Nullable. Each test builds its own values and depends on no other test. Many expectations are
 * whole strings, so a changed field order, time format or error text shows up here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/account/account.hpp"
#include "store/alias/alias.hpp"
#include "store/client.hpp"
#include "store/connection.hpp"
#include "store/json.hpp"
#include "store/logentry/logentry.hpp"
#include "store/mailbox/mailbox.hpp"
#include "store/records.hpp"
#include "store/runtime.hpp"

namespace corvale::store {
namespace {

TEST(Runtime, PublishesTheTimeDefaultsFromTheDescriptors) {
  InitRuntime();
  // The list copies the pointers as they stand at this point, so InitRuntime has to run first.
  for (schema::TimeFunc f :
       {account::DefaultCreated, account::DefaultModified, account::UpdateDefaultModified,
        alias::UpdateDefaultModified, mailbox::DefaultCreated, logentry::DefaultTimestamp}) {
    ASSERT_NE(f, nullptr);
    // Two readings of the clock enclose the one made by the default, which avoids comparing with a
    // fixed time. Equal readings pass, as the clock may not have moved between them.
    const auto before = std::chrono::system_clock::now();
    const auto t = f();
    EXPECT_LE(before, t);
    EXPECT_LE(t, std::chrono::system_clock::now());
  }
}

TEST(Records, TextFormsLeaveOutPasswords) {
  Account a{.id = 7, .username = "root", .password = {'s', '3', 'c', 'r', '3', 't'}, .super = true};
  const std::string text = to_string(a);
  // The times were not set and show as the epoch, while the password shows as a fixed marker
  // whatever its bytes are.
  EXPECT_EQ(text,
            "Account(id=7, created=1970-01-01T00:00:00Z, modified=1970-01-01T00:00:00Z, "
            "username=\"root\", "
            "password=<sensitive>, super=true, active=false)");
  Mailbox m{.username = "u", .password = {'p', 'w'}, .uid = 5};
  EXPECT_EQ(to_string(m).find("pw"), std::string::npos);
  // An unset nullable field is written as <nil>, which keeps it apart from a number such as the
  // uid of 5.
  EXPECT_NE(to_string(m).find("uid=5, gid=<nil>"), std::string::npos) << to_string(m);
  Alias al{.go_to = std::string(300, 'g')};
  // The expected part stops at "goto=", so this does not fix how a text of 300 bytes is written.
  EXPECT_NE(to_string(al).find("modified=<nil>, domain_id=0, goto="), std::string::npos)
      << to_string(al);
}

// Names are compared with regard to case, so "MySQL" is refused just as "oracle" is, while two
// known but absent drivers get a message of their own. "file.db" has no slash either, yet its
// error is about the driver: the name is judged before the connection string.
TEST(Open, DriverNamesAndConnectionStrings) {
  const struct {
    std::string driver, dsn, error;
  } cases[] = {
      {"oracle", "u@tcp(h)/db", "unsupported driver: \"oracle\""},
      {"MySQL", "u@tcp(h)/db", "unsupported driver: \"MySQL\""},
      {"postgres", "u@tcp(h)/db",
       "the \"postgres\" driver is not built into corvale: only MySQL and MariaDB are supported"},
      {"sqlite3", "file.db",
       "the \"sqlite3\" driver is not built into corvale: only MySQL and MariaDB are supported"},
      {"mysql", "u@tcp(h)", "invalid DSN: missing the slash separating the database name"},
  };
  for (const auto& c : cases) {
    auto client = Open(c.driver, c.dsn);
    ASSERT_FALSE(client) << c.driver;
    EXPECT_EQ(client.error().message(), c.error) << c.driver;
  }
  // A well-formed string opens without contacting any server.
  auto client = Open("mysql", "dev@tcp(127.0.0.1:1)/postfix");
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->cfg.driver->dialect(), "mysql");
  // Closing a client that never connected succeeds.
  EXPECT_TRUE((*client)->Close());
}

// A wait of 0 counts as not set and becomes 10 s. The two waits are independent: giving one leaves
// the other at its default, and readTimeout changes neither.
TEST(ConnectionConfig, StrictSessionAndTenSecondWaitsUnlessTheStringSetsThem) {
  using namespace std::chrono_literals;
  const struct {
    std::string dsn;
    std::chrono::nanoseconds timeout, lock_wait;
  } cases[] = {
      {"dev@tcp(localhost:3306)/postfix", 10s, 10s},
      {"/postfix?timeout=1s", 1s, 10s},
      {"/postfix?lockWaitTimeout=2s", 10s, 2s},
      {"/postfix?timeout=0&lockWaitTimeout=0", 10s, 10s},
      {"/postfix?timeout=1m&lockWaitTimeout=500ms&readTimeout=3s", 1min, 500ms},
  };
  for (const auto& c : cases) {
    const auto cfg = ConnectionConfig(c.dsn);
    ASSERT_TRUE(cfg) << c.dsn << ": " << cfg.error().message();
    EXPECT_EQ(cfg->sql_mode, "STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION") << c.dsn;
    EXPECT_EQ(cfg->timeout, c.timeout) << c.dsn;
    EXPECT_EQ(cfg->lock_wait_timeout, c.lock_wait) << c.dsn;
    EXPECT_EQ(cfg->database, "postfix") << c.dsn;
  }
  const auto bad = ConnectionConfig("u@tcp(h)");
  ASSERT_FALSE(bad);
  // The same text that Open returns for a string without the slash.
  EXPECT_EQ(bad.error().message(), "invalid DSN: missing the slash separating the database name");
}

TEST(NewClient, OptionsInOrderAndOneSharedHooksRecord) {
  std::vector<int> order;
  // No option sets a driver here, which the migration check at the end relies on.
  auto client =
      NewClient({[&](config&) { order.push_back(1); }, [&](config&) { order.push_back(2); }});
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // Added after the client was built, and through the client's own config. The entity clients
  // still see it because their configs point to the same hooks record; separate copies would leave
  // Mailbox with an empty list.
  client->cfg.hooks->Domain.push_back([](const Operation&, const Next& next) { return next(); });
  EXPECT_EQ(client->Domain.cfg.hooks.get(), client->cfg.hooks.get());
  EXPECT_EQ(client->Mailbox.cfg.hooks->Domain.size(), 1u);
  // Without a driver, the migration says so instead of crashing.
  auto r = client->Schema.Create(migrate::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store/migrate: no migration for the dialect \"\"");
}

TEST(Records, JsonFormsSpeakColumnNamesUtcTimesAndNullAndNeverAPassword) {
  // The 900 ms check that fractions are cut off and not rounded: the forms below say 09:03:38, not
  // 09:03:39.
  const Time t = Time(std::chrono::seconds(1797930218)) + std::chrono::milliseconds(900);
  const Account a{
      .id = 1, .created = t, .username = "root", .password = {'h', 'a', 's', 'h'}, .super = true};
  // nlohmann::json sorts object keys by name by default, so "active" comes first although the
  // record declares `id` first.
  EXPECT_EQ(
      nlohmann::json(a).dump(),
      R"({"active":false,"created":"2026-12-22T09:03:38Z","id":1,"modified":"1970-01-01T00:00:00Z",)"
      R"("super":true,"username":"root"})");
  // The fields gid, homedir, modified and name are left out to show up as null, whereas quota,
  // also left out, shows up as 0.
  const Mailbox m{.id = 2,
                  .active = true,
                  .created = t,
                  .domain_id = 3,
                  .username = "a@b.c",
                  .password = {'s', 'e', 'c', 'r', 'e', 't'},
                  .local_part = "a",
                  .maildir = "b.c/a/",
                  .uid = 5000};
  const nlohmann::json mj = m;
  EXPECT_FALSE(mj.contains("password"));
  EXPECT_EQ(mj.dump().find("secret"), std::string::npos);
  EXPECT_EQ(
      mj.dump(),
      R"({"active":true,"created":"2026-12-22T09:03:38Z","domain_id":3,"gid":null,"homedir":null,"id":2,)"
      R"("local_part":"a","maildir":"b.c/a/","modified":null,"name":null,"quota":0,"uid":5000,)"
      R"("username":"a@b.c"})");
  const Alias al{.id = 4, .created = t, .modified = t, .go_to = "x@y"};
  EXPECT_EQ(nlohmann::json(al).dump(),
            R"({"active":false,"created":"2026-12-22T09:03:38Z","domain_id":0,"goto":"x@y","id":4,)"
            R"("modified":"2026-12-22T09:03:38Z"})");
  const Domain d{
      .id = 5, .created = t, .domain = "b.c", .description = "d\"q", .transport = "virtual"};
  const nlohmann::json dj = d;
  EXPECT_EQ(dj["description"], "d\"q");
  EXPECT_EQ(dj["modified"], nullptr);
  // The count makes a field added to the JSON form of Domain fail here until the test is looked at
  // again.
  EXPECT_EQ(dj.size(), 12u);
  const Logentry l{.id = 6, .timestamp = t, .action = "login", .account_id = 1};
  EXPECT_EQ(
      nlohmann::json(l).dump(),
      R"({"account_id":1,"action":"login","data":null,"domain_id":0,"id":6,"timestamp":"2026-12-22T09:03:38Z"})");
  EXPECT_EQ(to_string(m).find("secret"), std::string::npos);
}

TEST(Records, TheJsonTextOfARecordIsItsTreeForm) {
  const Time t = Time(std::chrono::seconds(1797930218));
  // Quotes, backslashes, control bytes, 4-byte UTF-8, a NUL, and bytes that are not UTF-8.
  constexpr char kHostile[] =
      "q\"b\\s\x01\n\t\x7f\xF0\x9F\x98\x80 \xC3\xA4\0 \xFF\xC3 \xED\xA0\x80";
  // The length is passed because the text holds a NUL in its middle, where a plain C string would
  // end. The 1 taken off is the terminator that the compiler adds.
  const std::string hostile(kHostile, sizeof kHostile - 1);
  // INT64_MAX has more digits than a double can hold, so a writer that went through floating point
  // would change the quota. The negative numbers check the sign.
  const Mailbox m{.id = -2,
                  .active = true,
                  .created = t,
                  .domain_id = 3,
                  .username = hostile,
                  .password = {'s'},
                  .name = hostile,
                  .quota = INT64_MAX,
                  .local_part = "a",
                  .uid = -5};
  // One day and one second before the epoch: a time before 1970 must round to the right day,
  // giving 1969-12-30T23:59:59Z.
  const Domain d{.id = 5,
                 .created = Time(std::chrono::seconds(-86401)),
                 .modified = t,
                 .domain = "b.c",
                 .transport = hostile,
                 .backup_mx = true};
  const Logentry l{.id = 6, .timestamp = t, .action = "x", .data = hostile, .account_id = 1};
  const Account a{.id = 7, .created = t, .username = hostile, .password = {'p'}, .super = true};
  const Alias al{.id = 8, .created = t, .go_to = hostile};
  // Both forms are parsed before they are compared, since AppendJson writes fields in declared
  // order and the tree sorts them. The replace handler is needed because dump otherwise throws on
  // bytes that are not UTF-8.
  const auto same = [](const auto& record) {
    std::string text;
    AppendJson(text, record);
    const nlohmann::json tree = record;
    // The tree keeps bytes that are not UTF-8; written, both say U+FFFD for them.
    EXPECT_EQ(
        nlohmann::json::parse(text),
        nlohmann::json::parse(tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)))
        << text;
    // Looks for the quoted key, as the values may hold any text.
    EXPECT_EQ(text.find("\"password\""), std::string::npos);
  };
  same(m);
  same(d);
  same(l);
  same(a);
  same(al);
  std::string text;
  AppendJson(text, d);
  // Pins the order of the written text, which the parsed comparison above cannot see.
  EXPECT_TRUE(text.starts_with(
      R"({"id":5,"created":"1969-12-30T23:59:59Z","modified":"2026-12-22T09:03:38Z",)"))
      << text;
}

// There are three states, one more than std::optional has: given() tells whether anything was
// assigned, and is_null() whether that was NULL.
TEST(Records, NullableTellsNothingGivenFromNullFromAValue) {
  Nullable<std::string> n;
  EXPECT_FALSE(n.given());
  n = std::nullopt;
  EXPECT_TRUE(n.given());
  EXPECT_TRUE(n.is_null());
  n = "text";
  EXPECT_FALSE(n.is_null());
  EXPECT_EQ(n.value(), "text");
  const std::optional<std::string> none;
  n = none;  // copying a record's NULL keeps it NULL
  EXPECT_TRUE(n.is_null());
  Nullable<std::int64_t> id = 5;
  EXPECT_EQ(id.value(), 5);
}

}  // namespace
}  // namespace corvale::store
