/*
 * Runs the entity clients against a real database, once for each parameter of StoreTest. A typical
 * test creates records through client(), reads them back with Get, List or Count, and compares
 * whole records, so a field that changes unasked shows up too. db().Raw goes around the clients to
 * write rows they would not write, or to look at what a column really holds. Must unwraps each
 * result and ends the test on an error, while expected errors are kept and matched by message.
 * Several tests count whole tables, so they need to start with empty ones. Clock replaces
 * process-wide default functions, so the creates and updates it governs have to run while it is
 * alive.
 */
#include "store/entity_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/account/account.hpp"
#include "store/alias/alias.hpp"
#include "store/domain/domain.hpp"
#include "store/entity_clients.hpp"
#include "store/logentry/logentry.hpp"
#include "store/mailbox/mailbox.hpp"
#include "store/runtime.hpp"
#include "store/test_database.hpp"

namespace corvale::store {
namespace {

using namespace std::chrono_literals;

// The host clock as the published defaults see it, while a Clock is alive.
Time g_clock;
// Reads g_clock at the moment of the call, so Clock::Set takes effect without installing the
// functions again.
Time Clock_() { return g_clock; }

// Every published default.
schema::TimeFunc* const kDefaults[] = {
    &account::DefaultCreated,   &account::DefaultModified, &account::UpdateDefaultModified,
    &alias::DefaultCreated,     &alias::DefaultModified,   &alias::UpdateDefaultModified,
    &domain::DefaultCreated,    &domain::DefaultModified,  &domain::UpdateDefaultModified,
    &mailbox::DefaultCreated,   &mailbox::DefaultModified, &mailbox::UpdateDefaultModified,
    &logentry::DefaultTimestamp};

// Freezes the time for one scope. Do not nest two of these: they share g_clock, and the end of the
// inner one puts schema::Now back while the outer one is still alive.
class Clock {
 public:
  explicit Clock(Time t) {
    g_clock = t;
    // Assigns through the pointers, so the published variables themselves change, for every client
    // in the process and not just for the one under test.
    for (auto* f : kDefaults) *f = Clock_;
  }
  void Set(Time t) { g_clock = t; }
  // Back to the host clock.
  ~Clock() {
    // Also runs while an exception from Must unwinds the test, so a failed test does not leave its
    // frozen time to the next one.
    for (auto* f : kDefaults) *f = schema::Now;
  }
};

// Moves the value out of a result, or fails the test with the error's text. The streamed message
// is evaluated only when the expectation fails, so error() is not touched on a result that holds a
// value.
template <typename T>
T Must(std::expected<T, base::Error> r, std::string_view what = "") {
  EXPECT_TRUE(r) << what << ": " << r.error().message();
  // A fatal gtest assertion cannot be used here, since it needs a function returning void and
  // would leave only this helper. The throw leaves the test body as well, so nothing after it
  // works with a missing value.
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}
// For results that carry no value. The template could match these too, but overload resolution
// prefers the non-template function, and there is nothing here to dereference or return.
void Must(std::expected<void, base::Error> r, std::string_view what = "") {
  EXPECT_TRUE(r) << what << ": " << r.error().message();
  if (!r) throw std::runtime_error(r.error().message());
}

TEST_P(StoreTest, EveryEntityRoundTripsWithValuesAndWithNulls) {
  // The extra 750 ms make the cut to whole seconds visible: 09:03:38.750 has to come back as
  // 09:03:38, where rounding to the nearest second would give 09:03:39.
  Clock clock(At("2026-12-22 09:03:38") + 750ms);
  const Time t = At("2026-12-22 09:03:38");
  auto& c = client();

  const Domain d = Must(c.Domain.Create(NewDomain("example.org")));
  EXPECT_GT(d.id, 0);
  EXPECT_EQ(d.created, t);  // whole seconds, as the column holds them
  EXPECT_EQ(d.modified, t);
  EXPECT_EQ(d.description, std::nullopt);
  // Comparing the whole record with a second read shows that what Create returned is what the row
  // holds, not merely an echo of the input.
  EXPECT_EQ(Must(c.Domain.Get(d.id)), d);

  DomainInput full = NewDomain("example.net");
  full.description = "the second";
  // Both times differ from the frozen clock, so a default that overwrote a given value would be
  // noticed.
  full.created = At("2025-01-02 03:04:05");
  full.modified = At("2025-06-07 08:09:10");
  const Domain d2 = Must(c.Domain.Create(full));
  EXPECT_EQ(d2.description, "the second");
  EXPECT_EQ(d2.created, At("2025-01-02 03:04:05"));
  EXPECT_EQ(Must(c.Domain.Get(d2.id)), d2);

  // The password starts with a zero byte and ends with 255, which handling it as a C string or as
  // UTF-8 text would cut short or reject.
  const Account a = Must(c.Account.Create(
      {.username = "admin", .password = Bytes{0, 1, 2, 255}, .super = true, .active = false}));
  EXPECT_EQ(a.modified, t);
  EXPECT_EQ(Must(c.Account.Get(a.id)), a);

  MailboxInput m_in = NewMailbox("ann@example.org", d.id);
  m_in.name = "Ann";
  m_in.homedir = "/var/mail";
  m_in.maildir = "example.org/ann/";
  // A negative number and the largest signed 32-bit value check that sign and width survive the
  // trip in both directions.
  m_in.uid = -5;
  m_in.gid = 2147483647;
  const Mailbox m = Must(c.Mailbox.Create(m_in));
  EXPECT_EQ(m.domain_id, d.id);
  EXPECT_EQ(m.uid, -5);
  EXPECT_EQ(Must(c.Mailbox.Get(m.id)), m);
  // NULL reads back in two ways: a missing relation becomes 0, while name and uid become an empty
  // optional.
  const Mailbox bare = Must(c.Mailbox.Create(NewMailbox("bob@nowhere")));
  EXPECT_EQ(bare.domain_id, 0);
  EXPECT_EQ(bare.name, std::nullopt);
  EXPECT_EQ(bare.uid, std::nullopt);
  EXPECT_EQ(Must(c.Mailbox.Get(bare.id)), bare);

  const Alias al =
      Must(c.Alias.Create({.domain_id = d.id, .go_to = std::string(300, 'g'), .active = true}));
  EXPECT_EQ(Must(c.Alias.Get(al.id)), al);
  const Alias lone = Must(c.Alias.Create({.go_to = "x@y", .active = false}));
  EXPECT_EQ(lone.domain_id, 0);
  EXPECT_EQ(Must(c.Alias.Get(lone.id)), lone);

  const Logentry l = Must(
      c.Logentry.Create({.action = "create", .data = "{}", .account_id = a.id, .domain_id = d.id}));
  EXPECT_EQ(l.timestamp, t);
  EXPECT_EQ(Must(c.Logentry.Get(l.id)), l);
  const Logentry l2 = Must(c.Logentry.Create({.action = "login"}));
  EXPECT_EQ(l2.data, std::nullopt);
  EXPECT_EQ(l2.account_id, 0);
  EXPECT_EQ(Must(c.Logentry.Get(l2.id)), l2);

  // Given NULL explicitly, a nullable field with a default stays NULL.
  DomainInput no_modified = NewDomain("null.example");
  // Assigning nullopt counts as giving the field, with NULL as its value. Leaving it untouched, as
  // for the first domain above, lets the default fill in the clock's time.
  no_modified.modified = std::nullopt;
  const Domain d3 = Must(c.Domain.Create(no_modified));
  EXPECT_EQ(d3.modified, std::nullopt);
  EXPECT_EQ(Must(c.Domain.Get(d3.id)), d3);

  EXPECT_EQ(Must(c.Domain.Get(999999)), std::nullopt);
  EXPECT_EQ(Must(c.Mailbox.Get(-1)), std::nullopt);

  // The stored instants are the ones given, whatever the server's or a session's time zone.
  auto stored = db().Raw("SELECT UNIX_TIMESTAMP(`created`) FROM `domains` WHERE `id` = ?", {d2.id});
  // Has to be fatal, because the next check indexes the first row.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0],
            std::to_string(std::chrono::system_clock::to_time_t(At("2025-01-02 03:04:05"))));
}

TEST_P(StoreTest, NullColumnsReadAsZeroWhereTheFieldIsNotNullable) {
  // Rows written by another program, with NULL wherever the columns accept it.
  db().Raw(
      "INSERT INTO `accounts` (`created`, `modified`, `username`, `password`, `super`, `active`) "
      "VALUES ('2026-01-01 00:00:01', NULL, 'raw', '', 0, 1)");
  // The columns left out here, among them domain_id, modified, name and gid, are the ones read
  // back as NULL below.
  db().Raw(
      "INSERT INTO `mailboxes` (`active`, `created`, `username`, `password`, `quota`, "
      "`local_part`) "
      "VALUES (1, '2026-01-01 00:00:01', 'raw@x', 'p', 0, 'raw')");
  db().Raw(
      "INSERT INTO `alias` (`created`, `goto`, `active`) VALUES ('2026-01-01 00:00:01', 'g', 1)");
  db().Raw("INSERT INTO `logentries` (`timestamp`, `action`) VALUES ('2026-01-01 00:00:01', 'a')");
  // A session in another time zone writes a local time; the store reads the instant.
  db().Raw("SET time_zone = '+05:00'");
  // CONVERT_TZ names the source zone itself, so the row means the same instant whichever zone the
  // session has: 14:03:38 at +05:00 is 09:03:38 UTC, the value expected further down.
  db().Raw(
      "INSERT INTO `domains` (`created`, `domain`, `max_aliases`, `max_mailboxes`, `max_quota`, "
      "`quota`, "
      "`transport`, `backup_mx`, `active`) VALUES (CONVERT_TZ('2026-12-22 14:03:38', '+05:00', "
      "@@session.time_zone), "
      "'raw.example', 0, 0, 0, 0, '', 0, 0)");
  auto& c = client();
  const auto a = Must(c.Account.GetByUsername("raw")).value();
  // An account's modified is a plain Time, so NULL has to become Time{}. In the mailbox below the
  // same column is optional and stays empty.
  EXPECT_EQ(a.modified, Time{});
  EXPECT_EQ(a.created, At("2026-01-01 00:00:01"));
  const auto m = Must(c.Mailbox.GetByUsername("raw@x")).value();
  EXPECT_EQ(m.domain_id, 0);
  EXPECT_EQ(m.modified, std::nullopt);
  EXPECT_EQ(m.name, std::nullopt);
  EXPECT_EQ(m.gid, std::nullopt);
  // The row inserted above is the only alias, so the first record must be it. at() throws on an
  // empty page instead of reading past its end.
  const auto al = Must(c.Alias.List({})).records.at(0);
  EXPECT_EQ(al.domain_id, 0);
  EXPECT_EQ(al.modified, std::nullopt);
  const auto l = Must(c.Logentry.List({})).records.at(0);
  EXPECT_EQ(l.account_id, 0);
  EXPECT_EQ(l.domain_id, 0);
  EXPECT_EQ(l.data, std::nullopt);
  const auto d = Must(c.Domain.GetByName("raw.example")).value();
  EXPECT_EQ(d.created, At("2026-12-22 09:03:38"));

  // On MariaDB (and MySQL before 8.0.2) `created` accepts NULL too; it reads as the zero time.
  if (std::string_view(GetParam()) == "CORVALE_TEST") {
    // Needs no WHERE, since this test has put only one account in the table.
    db().Raw("UPDATE `accounts` SET `created` = NULL");
    EXPECT_EQ(Must(c.Account.GetByUsername("raw")).value().created, Time{});
  }
}

TEST_P(StoreTest, CreateTakesLeftOutTimesFromThePublishedDefaults) {
  Clock clock(At("2030-05-06 07:08:09"));
  auto& c = client();
  const auto d = Must(c.Domain.Create(NewDomain("a.example")));
  EXPECT_EQ(d.created, At("2030-05-06 07:08:09"));
  EXPECT_EQ(d.modified, At("2030-05-06 07:08:09"));
  // Moving the clock between two creates shows that the default is asked anew for each record
  // rather than remembered from the first.
  clock.Set(At("2031-01-01 00:00:00"));
  const auto l = Must(c.Logentry.Create({.action = "x"}));
  EXPECT_EQ(l.timestamp, At("2031-01-01 00:00:00"));
  const auto a = Must(
      c.Account.Create({.username = "u", .password = Bytes{}, .super = false, .active = true}));
  EXPECT_EQ(a.created, At("2031-01-01 00:00:00"));
  EXPECT_EQ(a.modified, At("2031-01-01 00:00:00"));
  // A time given is kept.
  const auto m = Must(c.Mailbox.Create([] {
    auto in = NewMailbox("t@a.example");
    in.created = At("2029-02-03 04:05:06");
    return in;
  }()));
  EXPECT_EQ(m.created, At("2029-02-03 04:05:06"));
  // Each time is defaulted by itself: giving created does not keep modified from being filled in
  // from the clock.
  EXPECT_EQ(m.modified, At("2031-01-01 00:00:00"));
}

TEST_P(StoreTest, CreateRefusesAMissingRequiredFieldOrAnId) {
  auto& c = client();
  // The clients return different record types, so every result is reduced to an id or an error to
  // fit in one table.
  struct Case {
    std::string name;
    std::expected<std::int64_t, base::Error> result;
    std::string message;
  };
  // Passes the error on unchanged, which is what the table compares; the id only stands for an
  // unexpected success.
  auto id_of = [](auto r) -> std::expected<std::int64_t, base::Error> {
    if (!r) return std::unexpected(r.error());
    return r->id;
  };
  DomainInput no_transport = NewDomain("d.example");
  // reset() takes the field back to not given, which is different from assigning nullopt, the way
  // to give it as NULL.
  no_transport.transport.reset();
  DomainInput with_id = NewDomain("d.example");
  with_id.id = 5;
  MailboxInput no_password = NewMailbox("a@b");
  no_password.password.reset();
  MailboxInput no_active = NewMailbox("a@b");
  no_active.active.reset();
  // All the creates run while this array is being built, so by the time the loop looks at the
  // messages every attempt has already been made.
  const Case cases[] = {
      {"domain without transport", id_of(c.Domain.Create(no_transport)),
       "create domain: field \"transport\" is required"},
      {"domain with id", id_of(c.Domain.Create(with_id)),
       "create domain: field \"id\" is assigned by the database"},
      {"mailbox without password", id_of(c.Mailbox.Create(no_password)),
       "create mailbox: field \"password\" is required"},
      {"mailbox without active", id_of(c.Mailbox.Create(no_active)),
       "create mailbox: field \"active\" is required"},
      {"account without super",
       id_of(c.Account.Create({.username = "u", .password = Bytes{}, .active = true})),
       "create account: field \"super\" is required"},
      {"alias without goto", id_of(c.Alias.Create({.active = true})),
       "create alias: field \"goto\" is required"},
      {"log entry without action", id_of(c.Logentry.Create({})),
       "create log entry: field \"action\" is required"},
  };
  for (const auto& k : cases) {
    ASSERT_FALSE(k.result) << k.name;
    EXPECT_EQ(k.result.error().message(), k.message) << k.name;
  }
  // A refused create must leave no row behind, so both tables are still empty after all the
  // attempts above.
  EXPECT_EQ(Must(c.Domain.Count({})), 0);
  EXPECT_EQ(Must(c.Mailbox.Count({})), 0);
  // What the database refuses comes back with the server's words.
  auto orphan = c.Mailbox.Create(NewMailbox("o@x", 424242));
  ASSERT_FALSE(orphan);
  // Only the beginning is compared, because the rest of the server's message names the constraint
  // and the tables, which is not the store's wording.
  EXPECT_TRUE(orphan.error().message().starts_with(
      "create mailbox: Error 1452 (23000): Cannot add or update a child row"))
      << orphan.error().message();
  // The server reports this as an error only in strict SQL mode; otherwise it would cut the text
  // and merely warn. The check therefore also covers the mode the connection runs in.
  auto too_long = c.Domain.Create(NewDomain(std::string(256, 'x')));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().message().starts_with(
      "create domain: Error 1406 (22001): Data too long for column 'domain'"))
      << too_long.error().message();
}

TEST_P(StoreTest, UpdateChangesTheGivenFieldsAndModifiedOnly) {
  Clock clock(At("2026-01-01 10:00:00"));
  auto& c = client();
  const auto d = Must(c.Domain.Create([] {
    auto in = NewDomain("u.example");
    in.description = "before";
    return in;
  }()));
  clock.Set(At("2026-02-02 11:00:00"));
  auto changed = Must(c.Domain.Update(d.id, {.max_aliases = 99})).value();
  // The expectation starts from the record as created, so equality also proves that every field
  // not mentioned kept its value.
  Domain want = d;
  want.max_aliases = 99;
  want.modified = At("2026-02-02 11:00:00");
  EXPECT_EQ(changed, want);
  EXPECT_EQ(Must(c.Domain.Get(d.id)), want);

  // A nullable field set to NULL, and `modified` given.
  changed = Must(c.Domain.Update(
                     d.id, {.modified = At("2020-01-01 00:00:00"), .description = std::nullopt}))
                .value();
  EXPECT_EQ(changed.description, std::nullopt);
  EXPECT_EQ(changed.modified, At("2020-01-01 00:00:00"));
  EXPECT_EQ(changed.created, d.created);

  // An optional relation cleared, and an account's `modified` cleared reads as the zero time.
  const auto m = Must(c.Mailbox.Create(NewMailbox("m@u.example", d.id)));
  // nullopt for a relation is stored as NULL, and the record then reads it as 0.
  EXPECT_EQ(Must(c.Mailbox.Update(m.id, {.domain_id = std::nullopt})).value().domain_id, 0);
  const auto a = Must(
      c.Account.Create({.username = "u", .password = Bytes{1}, .super = false, .active = true}));
  EXPECT_EQ(Must(c.Account.Update(a.id, {.modified = std::nullopt})).value().modified, Time{});

  // A log entry keeps its timestamp through every update.
  const auto l = Must(c.Logentry.Create({.action = "a", .data = "d"}));
  // The clock moves on before the update, so a timestamp wrongly taken from a default again would
  // differ from the stored one.
  clock.Set(At("2027-01-01 00:00:00"));
  const auto l2 = Must(c.Logentry.Update(l.id, {.action = "b", .data = std::nullopt})).value();
  EXPECT_EQ(l2.timestamp, l.timestamp);
  EXPECT_EQ(l2.action, "b");
  EXPECT_EQ(l2.data, std::nullopt);

  EXPECT_EQ(Must(c.Domain.Update(987654, {.quota = 1})), std::nullopt);
  // Nothing to change still reads the record.
  EXPECT_EQ(Must(c.Logentry.Update(l.id, {})), l2);
}

TEST_P(StoreTest, UpdateRefusesIdAndImmutableFields) {
  auto& c = client();
  const auto d = Must(c.Domain.Create(NewDomain("i.example")));
  const auto l = Must(c.Logentry.Create({.action = "a"}));
  struct Case {
    std::expected<bool, base::Error> result;
    std::string message;
  };
  // Reduces the optional records of different entities to whether one was found, so that they
  // share one table; errors pass through unchanged.
  auto found = [](auto r) -> std::expected<bool, base::Error> {
    if (!r) return std::unexpected(r.error());
    return r->has_value();
  };
  // The second case pairs the forbidden created with an allowed quota of 3. The refusal must cover
  // the whole input, which the reads after the loop confirm by finding both records unchanged.
  const Case cases[] = {
      {found(c.Domain.Update(d.id, {.id = 7})),
       fmt::format("update domain {}: field \"id\" cannot be changed", d.id)},
      {found(c.Domain.Update(d.id, {.created = At("2020-01-01 00:00:00"), .quota = 3})),
       fmt::format("update domain {}: field \"created\" cannot be changed", d.id)},
      {found(c.Logentry.Update(l.id, {.timestamp = At("2020-01-01 00:00:00")})),
       fmt::format("update log entry {}: field \"timestamp\" cannot be changed", l.id)},
  };
  for (const auto& k : cases) {
    ASSERT_FALSE(k.result) << k.message;
    EXPECT_EQ(k.result.error().message(), k.message);
  }
  EXPECT_EQ(Must(c.Domain.Get(d.id)), d);
  EXPECT_EQ(Must(c.Logentry.Get(l.id)), l);
}

TEST_P(StoreTest, DeleteLeavesTheRelationsToTheForeignKeys) {
  auto& c = client();
  const auto d = Must(c.Domain.Create(NewDomain("del.example")));
  const auto other = Must(c.Domain.Create(NewDomain("keep.example")));
  const auto a = Must(
      c.Account.Create({.username = "admin", .password = Bytes{}, .super = false, .active = true}));
  const auto m = Must(c.Mailbox.Create(NewMailbox("m@del.example", d.id)));
  const auto al =
      Must(c.Alias.Create({.domain_id = d.id, .go_to = "m@del.example", .active = true}));
  const auto l = Must(c.Logentry.Create({.action = "x", .account_id = a.id, .domain_id = d.id}));
  EXPECT_TRUE(Must(c.Account.AddDomain(a.id, d.id)));
  // The second pair is there to survive: deleting the first domain may remove only the pair that
  // names it.
  EXPECT_TRUE(Must(c.Account.AddDomain(a.id, other.id)));

  EXPECT_TRUE(Must(c.Domain.Delete(d.id)));
  EXPECT_EQ(Must(c.Domain.Get(d.id)), std::nullopt);
  EXPECT_EQ(Must(c.Mailbox.Get(m.id)).value().domain_id, 0);
  EXPECT_EQ(Must(c.Alias.Get(al.id)).value().domain_id, 0);
  EXPECT_EQ(Must(c.Logentry.Get(l.id)).value().domain_id, 0);
  // Only the relation to the deleted domain is cleared; the one to the account stays until the
  // account itself goes.
  EXPECT_EQ(Must(c.Logentry.Get(l.id)).value().account_id, a.id);
  EXPECT_EQ(Must(c.Account.DomainIds(a.id)), std::vector<std::int64_t>{other.id});
  // A monostate value in a filter selects NULL, so this finds the one mailbox whose domain is
  // gone.
  EXPECT_EQ(Must(c.Mailbox.Count({.where = {{"domain_id", std::monostate{}}}})), 1);

  EXPECT_TRUE(Must(c.Account.Delete(a.id)));
  EXPECT_EQ(Must(c.Logentry.Get(l.id)).value().account_id, 0);
  EXPECT_EQ(Must(c.Domain.AccountIds(other.id)), std::vector<std::int64_t>{});
  EXPECT_TRUE(Must(c.Domain.Get(other.id)).has_value());

  // Deleting the same id again is no error, just false.
  EXPECT_FALSE(Must(c.Domain.Delete(d.id)));
  EXPECT_FALSE(Must(c.Mailbox.Delete(424242)));
}

TEST_P(StoreTest, DomainsUsageIsCountedByTheDatabaseAndTheirMailboxesGoTogether) {
  auto& c = client();
  const auto a = Must(c.Domain.Create(NewDomain("a.example")));
  const auto b = Must(c.Domain.Create(NewDomain("b.example")));
  const auto empty = Must(c.Domain.Create(NewDomain("c.example")));
  for (int i = 0; i < 3; ++i) {
    auto in = NewMailbox(fmt::format("m{}@a.example", i), a.id);
    // Gives quotas of 100, 200 and 300, hence the sum of 600 and the largest of 300 checked below.
    in.quota = 100 * (i + 1);
    Must(c.Mailbox.Create(in));
  }
  Must(c.Mailbox.Create(NewMailbox("x@b.example", b.id)));
  auto unlimited = NewMailbox("y@b.example", b.id);
  // A quota of 0 means no limit, so this mailbox is counted under unlimited and leaves the largest
  // quota of its domain at 100.
  unlimited.quota = 0;
  Must(c.Mailbox.Create(unlimited));
  const auto usage = Must(c.Mailbox.Usage({a.id, b.id, empty.id, 999999}));
  // Domains without mailboxes and ids that do not exist have no entry at all, so four ids asked
  // give two entries. Callers must not expect one for every id.
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage.at(a.id).mailboxes, 3);
  EXPECT_EQ(usage.at(a.id).quota, 600);
  EXPECT_EQ(usage.at(a.id).largest_quota, 300);
  EXPECT_EQ(usage.at(a.id).unlimited, 0);
  EXPECT_EQ(usage.at(b.id).mailboxes, 2);
  EXPECT_EQ(usage.at(b.id).largest_quota, 100);
  EXPECT_EQ(usage.at(b.id).unlimited, 1);
  EXPECT_TRUE(Must(c.Mailbox.Usage({})).empty());
  // More domains than a page holds are refused before any statement.
  auto too_many = c.Mailbox.Usage(std::vector<std::int64_t>(kMaxPageSize + 1, a.id));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "mailbox usage: at most 1000 domains at once");
  // Exactly the maximum is still accepted, and naming one domain a thousand times does not
  // multiply its sum, which stays 600.
  EXPECT_EQ(Must(c.Mailbox.Usage(std::vector<std::int64_t>(kMaxPageSize, a.id))).at(a.id).quota,
            600);
  std::vector<std::string> asked{"m1@a.example", "m1@a.example ", "nobody@a.example",
                                 "x@b.example"};
  // Brings the list to 1504 names, more than the 1000 that Usage accepts, to show that
  // TakenUsernames has no such limit. The name with a trailing space must not be reported as
  // taken.
  for (int i = 0; i < 1500; ++i) asked.push_back(fmt::format("filler{}@a.example", i));
  auto taken = Must(c.Mailbox.TakenUsernames(asked));
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<std::string>{"m1@a.example", "x@b.example"}));
  EXPECT_EQ(Must(c.Mailbox.DeleteOfDomain(a.id)), 3);
  EXPECT_EQ(Must(c.Mailbox.Count({})), 2);
  EXPECT_EQ(Must(c.Mailbox.DeleteOfDomain(a.id)), 0);
}

// The places as the mail server's files read them, found whether they are, hold or lie within
// a path asked about, and nothing else.
TEST_P(StoreTest, ThePlacesOfMailboxesAreFoundNearAPath) {
  auto& c = client();
  const auto d = Must(c.Domain.Create(NewDomain("p.example")));
  const auto make = [&](const std::string& address, std::optional<std::string> maildir,
                        std::optional<std::string> homedir, std::int64_t domain_id) {
    auto in = NewMailbox(address, domain_id);
    in.maildir = std::move(maildir);
    in.homedir = std::move(homedir);
    return Must(c.Mailbox.Create(in)).id;
  };
  // Places are worked out against the root /r passed below. A relative maildir goes under it, an
  // absolute homedir stands as it is, and a closing slash is dropped, so x/own/ becomes /r/x/own.
  // Without a homedir, the home is the same as the maildir.
  make("plain@p.example", std::nullopt, std::nullopt, d.id);       // /r/p.example/plain, twice
  make("own@p.example", "x/own/", "/srv/homes/own/", d.id);        // /r/x/own, /srv/homes/own
  make("odd_%@p.example", "p.example/odd_%", std::nullopt, d.id);  // LIKE's own characters
  make("orphan@gone.example", std::nullopt, "/srv/orphan", 0);     // no domain: no default
  // Turns each place into one line of username, maildir and home, and sorts the lines so that the
  // checks do not depend on the order of the calls.
  const auto near = [&](std::vector<std::string> paths) {
    std::vector<std::string> out;
    Must(c.Mailbox.PlacesNear("/r", paths, [&](const MailboxPlaces& p) {
      out.push_back(p.username + " " + p.maildir + " " + p.home);
    }));
    std::sort(out.begin(), out.end());
    return out;
  };
  using Found = std::vector<std::string>;
  // The mailbox is reported once, although its maildir and its home both match the path.
  EXPECT_EQ(near({"/r/p.example/plain"}),
            (Found{"plain@p.example /r/p.example/plain /r/p.example/plain"}));
  // Here the path asked about lies inside the place, the reverse of the next check, where the path
  // holds two places.
  EXPECT_EQ(near({"/r/p.example/plain/.Sent"}),
            (Found{"plain@p.example /r/p.example/plain /r/p.example/plain"}));
  EXPECT_EQ(near({"/r/p.example"}),
            (Found{"odd_%@p.example /r/p.example/odd_% /r/p.example/odd_%",
                   "plain@p.example /r/p.example/plain /r/p.example/plain"}));
  EXPECT_EQ(near({"/r/p.example/odd"}), Found{});  // % and _ match only themselves
  // Matching goes by whole path components, so a path that is merely a prefix of the text of
  // /r/p.example finds nothing.
  EXPECT_EQ(near({"/r/p.exampl"}), Found{});
  // The home alone is enough for a match, even though the maildir lies elsewhere.
  EXPECT_EQ(near({"/srv/homes"}), (Found{"own@p.example /r/x/own /srv/homes/own"}));
  // The orphan has no maildir, which leaves an empty string between the two spaces.
  EXPECT_EQ(near({"/srv/orphan", "/r/x"}),
            (Found{"orphan@gone.example  /srv/orphan", "own@p.example /r/x/own /srv/homes/own"}));
  EXPECT_EQ(near({"/"}).size(), 4u);
  // An empty list of paths is an error, not a search that finds nothing.
  EXPECT_FALSE(c.Mailbox.PlacesNear("/r", {}, [](const MailboxPlaces&) {}));
}

TEST_P(StoreTest, TheLogOfADomainIsReadByActionAndText) {
  auto& c = client();
  const auto d = Must(c.Domain.Create(NewDomain("log.example")));
  const auto other = Must(c.Domain.Create(NewDomain("other.example")));
  const auto log = [&](const std::string& action, const std::string& data, std::int64_t domain) {
    Must(c.Logentry.Create({.action = action, .data = data, .domain_id = domain}));
  };
  log("mailbox.delete", R"({"username":"a@log.example"})", d.id);
  log("mailbox.create", R"({"username":"a@log.example"})", d.id);
  log("mailbox.delete", R"({"username":"a@other.example"})", other.id);
  // This username and the next differ only in _ against x. Used as a LIKE pattern, b_%@ would
  // match both; taken literally, it matches only this one.
  log("mailbox.update", R"({"username":"b_%@log.example"})", d.id);
  log("mailbox.delete", R"({"username":"bx%@log.example"})", d.id);
  const auto read = [&](std::vector<std::string> actions, std::string contains) {
    std::vector<std::string> out;
    // The callback copies each view into a string of its own, so the collected rows do not depend
    // on the buffer behind the view.
    Must(c.Logentry.EachDataOfDomain(d.id, actions, contains,
                                     [&](std::string_view data) { out.emplace_back(data); }));
    return out;
  };
  using Rows = std::vector<std::string>;
  // Rows come in the order they were written, across actions: the update stands between the two
  // deletes. The entry of the other domain is left out despite its matching action.
  EXPECT_EQ(read({"mailbox.delete", "mailbox.update"}, ""),
            (Rows{R"({"username":"a@log.example"})", R"({"username":"b_%@log.example"})",
                  R"({"username":"bx%@log.example"})"}));
  EXPECT_EQ(read({"mailbox.delete", "mailbox.update"}, "b_%@"),
            (Rows{R"({"username":"b_%@log.example"})"}));
  EXPECT_EQ(read({"mailbox.create"}, ""), (Rows{R"({"username":"a@log.example"})"}));
  EXPECT_EQ(read({"mailbox.import"}, ""), Rows{});
  // An unknown action finds nothing, but an empty list of actions is refused with an error.
  EXPECT_FALSE(c.Logentry.EachDataOfDomain(d.id, {}, "", [](std::string_view) {}));
}

TEST_P(StoreTest, PairsAreAddedRemovedAndListedBothWays) {
  auto& c = client();
  const auto d1 = Must(c.Domain.Create(NewDomain("one.example")));
  const auto d2 = Must(c.Domain.Create(NewDomain("two.example")));
  const auto d3 = Must(c.Domain.Create(NewDomain("three.example")));
  const auto a1 = Must(
      c.Account.Create({.username = "a1", .password = Bytes{}, .super = false, .active = true}));
  const auto a2 = Must(
      c.Account.Create({.username = "a2", .password = Bytes{}, .super = false, .active = true}));
  // The higher id is added first, so the sorted lists below show ordering by id and not by
  // insertion.
  EXPECT_TRUE(Must(c.Account.AddDomain(a1.id, d2.id)));
  EXPECT_TRUE(Must(c.Account.AddDomain(a1.id, d1.id)));
  // Adding a pair that already exists is no error; false says that nothing was added.
  EXPECT_FALSE(Must(c.Account.AddDomain(a1.id, d1.id)));
  EXPECT_TRUE(Must(c.Account.AddDomain(a2.id, d1.id)));
  EXPECT_EQ(Must(c.Account.DomainIds(a1.id)), (std::vector<std::int64_t>{d1.id, d2.id}));
  EXPECT_EQ(Must(c.Domain.AccountIds(d1.id)), (std::vector<std::int64_t>{a1.id, a2.id}));
  EXPECT_EQ(Must(c.Domain.AccountIds(d3.id)), std::vector<std::int64_t>{});

  std::vector<std::string> names;
  // The loop binds to a member of the temporary page, which keeps the whole page alive until the
  // loop ends.
  for (const auto& d : Must(c.Domain.List({.of_account = a1.id, .order = {"domain"}})).records)
    names.push_back(d.domain);
  EXPECT_EQ(names, (std::vector<std::string>{"one.example", "two.example"}));
  EXPECT_EQ(Must(c.Account.Count({.of_domain = d1.id})), 2);
  const auto m1 = Must(c.Mailbox.Create(NewMailbox("x@one.example", d1.id)));
  (void)Must(c.Mailbox.Create(NewMailbox("x@three.example", d3.id)));
  // For mailboxes, of_account goes through the account's domains: a1 has the first two, so the
  // mailbox of the third must not appear.
  const auto mine = Must(c.Mailbox.List({.of_account = a1.id})).records;
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0], m1);

  EXPECT_TRUE(Must(c.Account.RemoveDomain(a1.id, d1.id)));
  EXPECT_FALSE(Must(c.Account.RemoveDomain(a1.id, d1.id)));
  EXPECT_EQ(Must(c.Account.DomainIds(a1.id)), std::vector<std::int64_t>{d2.id});

  auto missing = c.Account.AddDomain(a1.id, 777777);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with(
      fmt::format("add domain 777777 to account {}: Error 1452", a1.id)))
      << missing.error().message();
}

TEST_P(StoreTest, LookupsByNameGiveTheFirstMatchById) {
  auto& c = client();
  const auto first = Must(c.Domain.Create(NewDomain("same.example")));
  (void)Must(c.Domain.Create(NewDomain("same.example")));
  (void)Must(c.Domain.Create(NewDomain("Same.example")));
  // Three domains differ at most in case and two are equal; the lookup must settle on the one with
  // the lowest id.
  EXPECT_EQ(Must(c.Domain.GetByName("same.example")), first);
  // Binary collation: no case folding, no trailing-space padding.
  EXPECT_EQ(Must(c.Domain.GetByName("SAME.EXAMPLE")), std::nullopt);
  EXPECT_EQ(Must(c.Domain.GetByName("same.example ")), std::nullopt);
  const auto m = Must(c.Mailbox.Create(NewMailbox("ann@same.example", first.id)));
  (void)Must(c.Mailbox.Create(NewMailbox("ann@same.example", first.id)));
  EXPECT_EQ(Must(c.Mailbox.GetByUsername("ann@same.example")), m);
  // The whole text has to match; the local part alone finds nothing.
  EXPECT_EQ(Must(c.Mailbox.GetByUsername("ann")), std::nullopt);
  const auto a = Must(
      c.Account.Create({.username = "root", .password = Bytes{}, .super = true, .active = true}));
  EXPECT_EQ(Must(c.Account.GetByUsername("root")), a);
}

TEST_P(StoreTest, HostileTextIsStoredAndFoundByteForByte) {
  auto& c = client();
  // The text with a zero byte is given its length, 3 + 1 + 4 = 8, since building it from the
  // literal alone would stop at the zero.
  const std::string texts[] = {
      "o'brien\"s",
      "back\\slash\\",
      "100%_off",
      std::string("nul\0byte", 8),
      "\xF0\x9F\x93\xAC mail \xF0\x9D\x84\x9E",
      "x'); DROP TABLE `domains`; -- ",
      "?",
  };
  for (const auto& text : texts) {
    auto in = NewDomain(text);
    in.description = text;
    in.transport = text;
    const auto d = Must(c.Domain.Create(in), text);
    const auto back = Must(c.Domain.GetByName(text)).value();
    EXPECT_EQ(back, d) << text;
    EXPECT_EQ(back.domain, text);
    EXPECT_EQ(Must(c.Domain.Count({.where = {{"transport", text}}})), 1) << text;
    // Every count is 1 because no text in the list is the beginning of another, so rows from
    // earlier rounds do not add to it.
    EXPECT_EQ(Must(c.Domain.Count({.search = text})), 1) << text;
  }
  // Search is a prefix, never a pattern: "%", "_" and "\" match only themselves.
  for (const char* name : {"%lead", "_lead", "\\lead", "plain", "a_b", "axb", "a%b", "ab"}) {
    (void)Must(c.Domain.Create(NewDomain(name)));
  }
  // The counts include the rows of the first loop, which supply the single matches for "x" and
  // "back\s". "a" finds a_b, axb, a%b and ab, while "a_" finds only a_b; as a pattern it would
  // find all four.
  const struct {
    std::string prefix;
    std::int64_t count;
  } searches[] = {{"%", 1},  {"_", 1}, {"\\", 1}, {"back\\s", 1}, {"a_", 1},
                  {"a%", 1}, {"a", 4}, {"pl", 1}, {"x", 1},       {"nomatch", 0}};
  for (const auto& s : searches) {
    EXPECT_EQ(Must(c.Domain.Count({.search = s.prefix})), s.count) << s.prefix;
  }
  // Long texts: past the first read buffer, and past the longest buffer a statement keeps.
  for (std::size_t n : {255u, 256u, 257u, 70000u, 300000u}) {
    std::string go_to(n, 'g');
    // A zero byte in the middle would expose any step that measures the text up to the first zero
    // instead of using its length.
    go_to[n / 2] = '\0';
    const auto al = Must(c.Alias.Create({.go_to = go_to, .active = true}));
    EXPECT_EQ(Must(c.Alias.Get(al.id)).value().go_to, go_to) << n;
  }
  // Reads rows of very different lengths with one statement, so each must get its full size after
  // shorter ones went before. The limit of 10 leaves room for all five, which come in the order of
  // their ids.
  const auto all = Must(c.Alias.List({.limit = 10})).records;
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4].go_to.size(), 300000u);
  EXPECT_EQ(all[3].go_to.size(), 70000u);
}

}  // namespace
}  // namespace corvale::store
