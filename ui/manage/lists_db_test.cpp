// The lists of the management pages and API at the size of a large host: every statement they
// send is planned by the server (EXPLAIN) over 100,000 mailboxes and 100,000 log entries, and no
// plan may read more than a page to answer a page. And the kept counts of the domains follow
// every writer, corvale or a program writing the tables directly.
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/additions.hpp"
#include "store/domain_counts.hpp"
#include "store/lookup_indexes.hpp"
#include "store/test_database.hpp"
#include "ui/manage/accounts_ops.hpp"
#include "ui/manage/domains_ops.hpp"
#include "ui/manage/log_ops.hpp"
#include "ui/manage/mailboxes_ops.hpp"

namespace corvale::ui::manage {
namespace {

using store::TestDatabase;

// A statement as a record operation sent it, with its parameters copied.
struct Sent {
  std::string sql;
  std::vector<mysql::Value> params;
};

class Recorder {
 public:
  void Take(const mysql::Statement& s, std::span<const mysql::Param> params) {
    Sent sent{s.sql, {}};
    for (const mysql::Param& p : params) {
      switch (p.tag()) {
        case mysql::Param::Tag::kNull:
          sent.params.emplace_back();
          break;
        case mysql::Param::Tag::kInt:
        case mysql::Param::Tag::kBool:
          sent.params.emplace_back(p.integer());
          break;
        case mysql::Param::Tag::kText:
          sent.params.emplace_back(std::string(p.text()));
          break;
        case mysql::Param::Tag::kTime:
          sent.params.emplace_back(
              fmt::format("{:%F %T}", mysql::Seconds(std::chrono::seconds(p.integer()))));
          break;
      }
    }
    std::lock_guard lock(mu_);
    if (on_) sent_.push_back(std::move(sent));
  }
  void Start() {
    std::lock_guard lock(mu_);
    sent_.clear();
    on_ = true;
  }
  std::vector<Sent> Stop() {
    std::lock_guard lock(mu_);
    on_ = false;
    return std::move(sent_);
  }

 private:
  std::mutex mu_;
  bool on_ = false;
  std::vector<Sent> sent_;
};

// A database as `corvale install` with management on leaves it.
void Manage(TestDatabase& db) {
  ASSERT_TRUE(store::ApplyAdditions(db.client()));
  ASSERT_TRUE(store::RecountDomains(db.client()));
  for (const store::LookupColumn& c : store::LookupColumns()) {
    auto made = store::CreateLookupIndex(db.client(), c);
    ASSERT_TRUE(made) << made.error().message();
  }
}

std::int64_t Int(TestDatabase& db, std::string_view sql) {
  const mysql::Result r = db.Raw(sql);
  if (r.empty() || !r[0][0]) return -1;
  return std::stoll(*r[0][0]);
}

// The kept counts of the domain named `name`: mailboxes, aliases, quota, or -1s without a row.
std::vector<std::int64_t> Counts(TestDatabase& db, std::string_view name) {
  const mysql::Result r = db.Raw(
      "SELECT c.`mailboxes`, c.`aliases`, c.`quota` FROM `domain_counts` c JOIN `domains` d ON "
      "d.`id` = c.`domain_id` WHERE d.`domain` = ?",
      {std::string(name)});
  if (r.empty()) return {-1, -1, -1};
  return {std::stoll(*r[0][0]), std::stoll(*r[0][1]), std::stoll(*r[0][2])};
}

constexpr const char* kDomain =
    "INSERT INTO `domains` (`created`, `modified`, `domain`, `max_aliases`, `max_mailboxes`, "
    "`max_quota`, `quota`, `transport`, `backup_mx`, `active`) VALUES (NOW(), NOW(), ?, 0, 0, 0, "
    "0, 'virtual', 0, 1)";
constexpr const char* kMailbox =
    "INSERT INTO `mailboxes` (`active`, `created`, `modified`, `username`, `password`, `quota`, "
    "`local_part`, `domain_id`) SELECT 1, NOW(), NOW(), ?, '', ?, ?, `id` FROM `domains` WHERE "
    "`domain` = ?";
constexpr const char* kAlias =
    "INSERT INTO `alias` (`created`, `modified`, `goto`, `active`, `address`, `domain_id`) SELECT "
    "NOW(), NOW(), 'x@y.example', 1, ?, `id` FROM `domains` WHERE `domain` = ?";
// A row as the described schema has them, with no address of its own.
constexpr const char* kBareAlias =
    "INSERT INTO `alias` (`created`, `modified`, `goto`, `active`, `domain_id`) SELECT NOW(), "
    "NOW(), 'x@y.example', 1, `id` FROM `domains` WHERE `domain` = ?";

class KeptCounts : public store::StoreTest {};

TEST_P(KeptCounts, FollowDirectWritesOfOtherPrograms) {
  Manage(db());
  db().Raw(kDomain, {"a.example"});
  db().Raw(kDomain, {"b.example"});
  EXPECT_EQ(Int(db(), "SELECT `value` FROM `kept_counts` WHERE `name` = 'domains'"), 2);
  db().Raw(kMailbox, {"ann@a.example", 100, "ann", "a.example"});
  db().Raw(kMailbox, {"bob@a.example", 50, "bob", "a.example"});
  db().Raw(kAlias, {"info@a.example", "a.example"});
  EXPECT_EQ(Counts(db(), "a.example"), (std::vector<std::int64_t>{2, 1, 150}));
  // Neither a mailbox's forwarding (a row at its address) nor a row without an address counts.
  db().Raw(kAlias, {"ann@a.example", "a.example"});
  db().Raw(kBareAlias, {"a.example"});
  EXPECT_EQ(Counts(db(), "a.example"), (std::vector<std::int64_t>{2, 1, 150}));
  db().Raw("DELETE FROM `alias` WHERE `address` = 'ann@a.example'");
  EXPECT_EQ(Counts(db(), "a.example"), (std::vector<std::int64_t>{2, 1, 150}));
  // A change of quota, a move to another domain, a change that moves nothing.
  db().Raw("UPDATE `mailboxes` SET `quota` = 70 WHERE `username` = 'bob@a.example'");
  EXPECT_EQ(Counts(db(), "a.example"), (std::vector<std::int64_t>{2, 1, 170}));
  db().Raw(
      "UPDATE `mailboxes` SET `domain_id` = (SELECT `id` FROM `domains` WHERE `domain` = "
      "'b.example') WHERE `username` = 'bob@a.example'");
  db().Raw("UPDATE `mailboxes` SET `name` = 'Ann' WHERE `username` = 'ann@a.example'");
  EXPECT_EQ(Counts(db(), "a.example"), (std::vector<std::int64_t>{1, 1, 100}));
  EXPECT_EQ(Counts(db(), "b.example"), (std::vector<std::int64_t>{1, 0, 70}));
  // Deletes, and a mailbox without a domain, which no domain counts.
  db().Raw("DELETE FROM `mailboxes` WHERE `username` = 'ann@a.example'");
  db().Raw("DELETE FROM `alias`");
  db().Raw("UPDATE `mailboxes` SET `domain_id` = NULL");
  EXPECT_EQ(Counts(db(), "a.example"), (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_EQ(Counts(db(), "b.example"), (std::vector<std::int64_t>{0, 0, 0}));
  // Quotas as large as a quota can be add up without overflow.
  db().Raw(kMailbox, {"big1@b.example", INT64_MAX, "big1", "b.example"});
  db().Raw(kMailbox, {"big2@b.example", INT64_MAX, "big2", "b.example"});
  auto counts =
      client().Counts.Of({Int(db(), "SELECT `id` FROM `domains` WHERE `domain` = 'b.example'")});
  ASSERT_TRUE(counts);
  ASSERT_EQ(counts->size(), 1u);
  EXPECT_EQ(counts->begin()->second.mailboxes, 2);
  EXPECT_EQ(counts->begin()->second.quota, INT64_MAX);
  // A domain that goes takes its counts with it.
  db().Raw("DELETE FROM `domains` WHERE `domain` = 'b.example'");
  EXPECT_EQ(Counts(db(), "b.example"), (std::vector<std::int64_t>{-1, -1, -1}));
  EXPECT_EQ(Int(db(), "SELECT `value` FROM `kept_counts` WHERE `name` = 'domains'"), 1);
}

TEST_P(KeptCounts, InstallCountsAnewWhatNoTriggerSaw) {
  // Rows written before management was added (the aliases while its triggers were missing),
  // then a table emptied by TRUNCATE (which fires no trigger), and counts spoilt by hand.
  db().Raw(kDomain, {"a.example"});
  db().Raw(kMailbox, {"ann@a.example", 100, "ann", "a.example"});
  db().Raw(kBareAlias, {"a.example"});  // no address: not counted
  Manage(db());
  db().Raw("DROP TRIGGER `corvale_alias_insert`");
  db().Raw(kAlias, {"info@a.example", "a.example"});
  db().Raw(kAlias, {"sales@a.example", "a.example"});
  db().Raw(kAlias, {"ann@a.example", "a.example"});  // forwarding: not counted
  Manage(db());
  EXPECT_EQ(Counts(db(), "a.example"), (std::vector<std::int64_t>{1, 2, 100}));
  EXPECT_EQ(Int(db(), "SELECT `value` FROM `kept_counts` WHERE `name` = 'domains'"), 1);
  db().Raw("TRUNCATE TABLE `alias`");
  db().Raw("UPDATE `domain_counts` SET `mailboxes` = 7, `quota` = -3");
  db().Raw("UPDATE `kept_counts` SET `value` = 9");
  ASSERT_TRUE(store::RecountDomains(client()));
  EXPECT_EQ(Counts(db(), "a.example"), (std::vector<std::int64_t>{1, 0, 100}));
  EXPECT_EQ(Int(db(), "SELECT `value` FROM `kept_counts` WHERE `name` = 'domains'"), 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, KeptCounts, ::testing::ValuesIn(store::kServers));

}  // namespace
}  // namespace corvale::ui::manage

// The store's own suite is instantiated by its test database, and has no test here.
namespace corvale::store {
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StoreTest);
}  // namespace corvale::store

namespace corvale::ui::manage {
namespace {

// The largest page a list serves, with the one row read past it to tell whether a page follows:
// a plan may read this many rows in any way.
constexpr std::int64_t kPage = 501;

// What is wrong with the plan of `sent`, or empty. A sort or a temporary table is judged by the
// rows the join feeds it (the product of its tables' rows), which the plan shows on its first
// table only.
std::string PlanProblems(TestDatabase& db, const Sent& sent) {
  const mysql::Result plan = db.Raw("EXPLAIN " + sent.sql, sent.params);
  std::string problems;
  std::map<std::string, std::int64_t> joined;
  for (const mysql::Row& row : plan) {
    const std::string id = row.get("id").value_or(std::nullopt).value_or("");
    const std::int64_t rows = std::stoll(row.get("rows").value_or(std::nullopt).value_or("1"));
    auto [it, fresh] = joined.emplace(id, 1);
    it->second *= std::max<std::int64_t>(rows, 1);
  }
  for (const mysql::Row& row : plan) {
    const std::string table = row.get("table").value_or(std::nullopt).value_or("");
    const std::string type = row.get("type").value_or(std::nullopt).value_or("");
    const std::string extra = row.get("Extra").value_or(std::nullopt).value_or("");
    const std::string rows_text = row.get("rows").value_or(std::nullopt).value_or("0");
    const std::int64_t rows = std::stoll(rows_text);
    const std::int64_t fed = joined[row.get("id").value_or(std::nullopt).value_or("")];
    const auto bad = [&](std::string_view what) {
      problems += fmt::format("  {} on {} ({} rows; type {}, extra \"{}\")\n", what, table, rows,
                              type, extra);
    };
    // Without a condition or an order, the server stops reading at the limit.
    const bool stops = sent.sql.find(" WHERE ") == std::string::npos &&
                       sent.sql.find(" ORDER BY ") == std::string::npos &&
                       sent.sql.ends_with(" LIMIT ?") && !sent.params.empty() &&
                       std::get<std::int64_t>(sent.params.back().get()) <= kPage * 2;
    // The log's total, counted up to its bound, reads in the log's order until the bound's
    // worth of entries match: more than a page, but no more than the bound for each quarter of
    // the entries the filters select (the server's own guess for a filter it has no statistics
    // for).
    const bool bounded_count =
        sent.sql.starts_with("SELECT `id` FROM `logentries`") && sent.sql.ends_with(" LIMIT ?") &&
        !sent.params.empty() &&
        std::get<std::int64_t>(sent.params.back().get()) == kSearchCountBound + 1;
    const std::int64_t allowed = bounded_count ? 4 * (kSearchCountBound + 1) : kPage;
    if ((type == "ALL" || type == "index") && rows > allowed && !stops) bad("a full scan");
    if (extra.find("filesort") != std::string::npos && fed > kPage) bad("a sort");
    if (extra.find("temporary") != std::string::npos && fed > kPage) bad("a temporary table");
  }
  return problems;
}

class LargeHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new TestDatabase("CORVALE_TEST");
    if (!db_->ok()) return;
    TestDatabase& db = *db_;
    Manage(db);
    // 20,000 domains, 19,000 of them empty (with 1,000 short rows the server would rather sort
    // them all than walk an index: the plans are judged where the choice counts); 50,000 mailboxes
    // in big.example and 50 in each other domain; 100,000 log entries, half of them big.example's;
    // a domain administrator of two small domains (whose lists the server reads as its domains'
    // rows joined to the pairs, sorted: they cost what its domains hold, which a tenant of a large
    // domain would feel).
    db.Raw(
        "INSERT INTO `domains` (`created`, `modified`, `domain`, `max_aliases`, "
        "`max_mailboxes`, `max_quota`, `quota`, `transport`, `backup_mx`, `active`) SELECT NOW(), "
        "NOW(), IF(`seq` = 500, 'big.example', CONCAT('d', LPAD(`seq`, 4, '0'), '.example')), 0, "
        "0, 0, 0, 'virtual', 0, 1 FROM `seq_1_to_1000`");
    db.Raw(
        "INSERT INTO `domains` (`created`, `modified`, `domain`, `max_aliases`, "
        "`max_mailboxes`, `max_quota`, `quota`, `transport`, `backup_mx`, `active`) SELECT NOW(), "
        "NOW(), CONCAT('e', LPAD(`seq`, 5, '0'), '.example'), 0, 0, 0, 0, 'virtual', 0, 1 FROM "
        "`seq_1_to_19000`");
    db.Raw(
        "INSERT INTO `mailboxes` (`active`, `created`, `modified`, `username`, `password`, "
        "`name`, `quota`, `local_part`, `domain_id`) SELECT 1, NOW(), NOW(), CONCAT('user', "
        "LPAD(s.`seq`, 5, '0'), '@big.example'), '', CONCAT('User ', s.`seq`), 1024, "
        "CONCAT('user', LPAD(s.`seq`, 5, '0')), d.`id` FROM `seq_1_to_50000` s JOIN `domains` d "
        "ON d.`domain` = 'big.example'");
    db.Raw(
        "INSERT INTO `mailboxes` (`active`, `created`, `modified`, `username`, `password`, "
        "`name`, `quota`, `local_part`, `domain_id`) SELECT 1, NOW(), NOW(), CONCAT('user', "
        "LPAD(s.`seq`, 5, '0'), '@', d.`domain`), '', CONCAT('User ', s.`seq`), 1024, "
        "CONCAT('user', LPAD(s.`seq`, 5, '0')), d.`id` FROM `seq_1_to_50` s JOIN `domains` d ON "
        "d.`domain` LIKE 'd%'");
    db.Raw(
        "INSERT INTO `accounts` (`created`, `modified`, `username`, `password`, `super`, "
        "`active`) VALUES (NOW(), NOW(), 'root', '', 1, 1), (NOW(), NOW(), 'ann', '', 0, 1)");
    db.Raw(
        "INSERT INTO `account_domains` (`account_id`, `domain_id`) SELECT a.`id`, d.`id` FROM "
        "`accounts` a JOIN `domains` d ON d.`domain` IN ('d0001.example', 'd0002.example') "
        "WHERE a.`username` = 'ann'");
    db.Raw(
        "INSERT INTO `logentries` (`timestamp`, `action`, `data`, `account_id`, `domain_id`) "
        "SELECT NOW(), ELT(1 + s.`seq` % 4, 'mailbox.create', 'mailbox.update', "
        "'mailbox.delete', 'domain.update'), '{}', a.`id`, IF(s.`seq` % 2 = 0, b.`id`, 1 + "
        "s.`seq` % 999) FROM `seq_1_to_100000` s JOIN `accounts` a ON a.`username` = 'root' JOIN "
        "`domains` b ON b.`domain` = 'big.example'");
    ASSERT_TRUE(store::RecountDomains(db.client()));
    for (const char* table : {"domains", "mailboxes", "logentries", "accounts", "account_domains"})
      db.Raw(fmt::format("ANALYZE TABLE `{}`", table));
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(db_->ok()) << db_->error();
    auto recorder = recorder_;
    store::Option observe = [recorder](store::config& cfg) {
      cfg.observer = std::make_shared<const store::StatementObserver>(
          [recorder](const mysql::Statement& s, std::span<const mysql::Param> params) {
            recorder->Take(s, params);
          });
    };
    auto client = store::Open("mysql", db_->dsn(), {observe});
    ASSERT_TRUE(client) << client.error().message();
    Settings settings;
    settings.dsn = db_->dsn();
    app_ = std::make_unique<App>(std::move(settings), std::move(*client));
    for (const char* name : {"root", "ann"}) {
      auto a = app_->store->Account.GetByUsername(name);
      ASSERT_TRUE(a && *a);
      Actor& actor = std::string_view(name) == "root" ? root_ : ann_;
      actor.account = **a;
      auto ids = app_->store->Account.DomainIds((*a)->id);
      ASSERT_TRUE(ids);
      actor.domain_ids = *ids;
    }
    auto big = VisibleDomain(*app_, root_, "big.example");
    ASSERT_TRUE(big);
    big_ = *big;
  }

  // Runs `list` and checks the plan of every statement it sends.
  template <typename F>
  void Check(std::string_view what, F&& list) {
    recorder_->Start();
    const bool ok = list();
    const std::vector<Sent> sent = recorder_->Stop();
    EXPECT_TRUE(ok) << what;
    EXPECT_FALSE(sent.empty()) << what;
    for (const Sent& s : sent) {
      if (!s.sql.starts_with("SELECT")) continue;
      const std::string problems = PlanProblems(*db_, s);
      EXPECT_TRUE(problems.empty()) << what << ": " << s.sql << "\n" << problems;
    }
  }

  static TestDatabase* db_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::unique_ptr<App> app_;
  Actor root_, ann_;
  store::Domain big_;
};

TestDatabase* LargeHost::db_ = nullptr;

TEST_F(LargeHost, DomainListsReadTheirPageOnly) {
  for (const Actor* actor : {&root_, &ann_}) {
    const std::string who = actor->account.username;
    std::string next, previous;
    Check(who + " first page", [&] {
      auto l = ListDomains(*app_, *actor, "", Paging{.limit = 50});
      if (l) next = l->page.next;
      return l && l->total.count == (actor->super() ? 20000 : 2) && !l->total.more;
    });
    if (!actor->super()) {
      EXPECT_TRUE(next.empty());
      continue;
    }
    Check(who + " next page", [&] {
      auto l = ListDomains(*app_, *actor, "", Paging{.after = next, .limit = 500});
      if (l) previous = l->page.previous;
      return l && l->page.records.size() == 500 &&
             l->page.records.front().domain == "d0050.example";
    });
    Check(who + " page before", [&] {
      auto l = ListDomains(*app_, *actor, "", Paging{.before = previous, .limit = 25});
      return l && l->page.records.size() == 25 &&
             l->page.records.back().domain == "d0049.example" && !l->page.previous.empty();
    });
    Check(who + " jump", [&] {
      auto l = ListDomains(*app_, *actor, "", Paging{.from = "D09", .limit = 50});
      return l && !l->page.records.empty() && l->page.records.front().domain == "d0900.example";
    });
    Check(who + " search", [&] {
      auto l = ListDomains(*app_, *actor, "d00", Paging{.limit = 100});
      return l && l->total.count == 99 && !l->total.more;
    });
    Check(who + " one domain", [&] {
      auto d = GetDomain(*app_, *actor, "big.example");
      return d && d->second.mailboxes == 50000 && d->second.quota == 50000 * 1024;
    });
  }
}

TEST_F(LargeHost, MailboxListsReadTheirPageOnly) {
  std::string next, previous;
  Check("first page of big.example", [&] {
    auto l = ListMailboxes(*app_, root_, big_, {}, Paging{.limit = 50});
    if (l) next = l->page.next;
    return l && l->total.count == 50000 &&
           l->page.records.front().username == "user00001@big.example";
  });
  Check("its next page", [&] {
    auto l = ListMailboxes(*app_, root_, big_, {}, Paging{.after = next, .limit = 500});
    return l && l->page.records.front().username == "user00051@big.example";
  });
  // Mailbox #49,990 in one request: a jump to its prefix.
  Check("a jump", [&] {
    auto l = ListMailboxes(*app_, root_, big_, {}, Paging{.from = "USER4999", .limit = 25});
    if (l) previous = l->page.previous;
    return l && l->page.records.size() == 11 &&
           l->page.records.front().username == "user49990@big.example";
  });
  Check("the page before the jump", [&] {
    auto l = ListMailboxes(*app_, root_, big_, {}, Paging{.before = previous, .limit = 100});
    return l && l->page.records.size() == 100 &&
           l->page.records.back().username == "user49989@big.example";
  });
  Check("a search by address", [&] {
    auto l = ListMailboxes(*app_, root_, big_, {.address = "user0123"}, Paging{.limit = 50});
    return l && l->total.count == 10 && l->page.records.size() == 10;
  });
  Check("a search by address with many matches", [&] {
    auto l = ListMailboxes(*app_, root_, big_, {.address = "user"}, Paging{.limit = 500});
    return l && l->total.count == kSearchCountBound && l->total.more;
  });
  Check("a search by name", [&] {
    auto l = ListMailboxes(*app_, root_, big_, {.name = "User 4999"}, Paging{.limit = 50});
    return l && l->total.count == 11 && l->page.records.front().name == "User 4999";
  });
  for (const Actor* actor : {&root_, &ann_}) {
    const std::string who = actor->account.username;
    Check(who + " over every domain by address", [&] {
      auto l = SearchMailboxes(*app_, *actor, {.address = "user00012"}, Paging{.limit = 50});
      return l && l->total.count == (actor->super() ? 1000 : 2) && !l->total.more;
    });
    Check(who + " over every domain by name", [&] {
      auto l = SearchMailboxes(*app_, *actor, {.name = "User 12"}, Paging{.limit = 100});
      return l && !l->page.records.empty();
    });
    Check(who + " every mailbox", [&] {
      auto l = SearchMailboxes(*app_, *actor, {}, Paging{.limit = 500});
      return l && l->total.more == actor->super() &&
             l->page.records.size() == (actor->super() ? 500u : 100u);
    });
  }
}

TEST_F(LargeHost, LogAndAccountListsReadTheirPageOnly) {
  for (const Actor* actor : {&root_, &ann_}) {
    const std::string who = actor->account.username;
    const char* domain = actor->super() ? "big.example" : "d0001.example";
    for (const LogFilter& f :
         {LogFilter{}, LogFilter{.domain = domain}, LogFilter{.action = "domain.update"},
          LogFilter{.domain = domain, .action = "mailbox.create"}, LogFilter{.account = "root"},
          LogFilter{.since = "2000-01-01"}, LogFilter{.until = "2000-01-01"},
          LogFilter{.domain = domain, .since = "2000-01-01", .until = "2100-01-01"},
          LogFilter{.action = "domain.update", .paging = {.from = "2100-01-01"}},
          LogFilter{.paging = {.from = "2000-01-01"}}}) {
      Check(fmt::format("{} log {}/{}/{}/{}-{}/{}", who, f.domain, f.action, f.account, f.since,
                        f.until, f.paging.from),
            [&] { return ListLog(*app_, *actor, f).has_value(); });
    }
  }
  Check("accounts", [&] { return ListAccounts(*app_, root_, "", "", 50).has_value(); });
}

}  // namespace
}  // namespace corvale::ui::manage

namespace corvale::ui::manage {
namespace {

TEST_F(LargeHost, ACreateReadsWhatItChecksOnly) {
  auto d = VisibleDomain(*app_, root_, "d0003.example");
  ASSERT_TRUE(d);
  Check("a create", [&] {
    auto created =
        CreateMailbox(*app_, root_, *d,
                      Input::FromForm(http::Values(std::vector<std::pair<std::string, std::string>>{
                          {"local_part", "new"}, {"password", "a-long-pass-123"}})));
    if (!created) ADD_FAILURE() << created.error().message;
    return created.has_value();
  });
}

}  // namespace
}  // namespace corvale::ui::manage
