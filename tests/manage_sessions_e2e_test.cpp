// What ends a session and what keeps the last super administrator, run against the real
// `corvale ui` with management on: copied cookies after a sign-out, sessions of a deactivated
// and reactivated account, sessions ended by a super administrator, two super administrators
// deactivating each other at the same moment from two processes; and management's own tables
// as `corvale install` adds them and `corvale ui` asks for them.

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "tests/manage_client.hpp"
#include "tests/process.hpp"

namespace corvale::testing {
namespace {

constexpr const char* kRoot = "root";
constexpr const char* kRootPass = "root-pass-123";

// A page that needs a session, as a browser's session finds it: 200 while it lasts, else the
// way to the sign-in form.
int AccountsPage(const ManageServer& s, Browser b) { return s.Page(b, "GET", "/domains").status; }

// Posts the form of `page` (its CSRF field added) to `action`.
Reply PostForm(const ManageServer& s, Browser& b, const std::string& page,
               const std::string& action, const std::string& fields = {}) {
  const Reply shown = s.Page(b, "GET", page);
  return s.Page(b, "POST", action,
                "csrf=" + FormValue(CsrfField(shown.body)) + (fields.empty() ? "" : "&" + fields));
}

TEST(ManageSessions, SignOutEndsEverySessionOfTheAccountAndCopiesOfIt) {
  ManageServer s("sessions_signout");
  s.SetUp();
  Browser b = s.SignIn(kRoot, kRootPass);
  Browser elsewhere = s.SignIn(kRoot, kRootPass);
  const Browser copied = b;  // the cookie taken from this browser
  ASSERT_EQ(AccountsPage(s, copied), 200);

  const Reply out = PostForm(s, b, "/domains", "/logout");
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("location"), "/login");
  EXPECT_EQ(AccountsPage(s, copied), 303);
  EXPECT_EQ(AccountsPage(s, elsewhere), 303);
  EXPECT_EQ(s.Api("GET", "/api/v1/session", kRoot, kRootPass).status, 200)
      << "the password still signs in";
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM logentries WHERE action = 'account.signout'"), "1\n");

  // A new sign-in is a new session, and the API's sign-out ends it too.
  Browser again = s.SignIn(kRoot, kRootPass);
  ASSERT_EQ(AccountsPage(s, again), 200);
  const Reply session = s.Page(again, "GET", "/api/v1/session");
  const Reply api_out = s.Send("DELETE", "/api/v1/session",
                               {{"Cookie", again.CookieHeader()},
                                {"X-CSRF-Token", session.json()["csrf"].get<std::string>()}});
  EXPECT_EQ(api_out.status, 204) << api_out.body;
  EXPECT_EQ(AccountsPage(s, again), 303);
  // The page's button says what it does.
  Browser shown = s.SignIn(kRoot, kRootPass);
  EXPECT_NE(s.Page(shown, "GET", "/domains").body.find("Sign out root everywhere"),
            std::string::npos);
}

TEST(ManageSessions, DeactivationEndsSessionsAndReactivationBringsNoneBack) {
  ManageServer s("sessions_reactivate");
  s.SetUp();
  ASSERT_EQ(s.Api("POST", "/api/v1/accounts", kRoot, kRootPass,
                  {{"username", "ann"}, {"password", "ann-pass-123"}})
                .status,
            201);
  const Browser ann = s.SignIn("ann", "ann-pass-123");
  ASSERT_EQ(AccountsPage(s, ann), 200);
  ASSERT_EQ(s.Api("PATCH", "/api/v1/accounts/ann", kRoot, kRootPass, {{"active", false}}).status,
            200);
  EXPECT_EQ(AccountsPage(s, ann), 303);
  ASSERT_EQ(s.Api("PATCH", "/api/v1/accounts/ann", kRoot, kRootPass, {{"active", true}}).status,
            200);
  EXPECT_EQ(AccountsPage(s, ann), 303) << "the old session stays ended";
  EXPECT_EQ(AccountsPage(s, s.SignIn("ann", "ann-pass-123")), 200);

  // A new password ends the sessions begun before it, in another instance too.
  const auto beside = ManageServer::Beside(s);
  const Browser before = s.SignIn("ann", "ann-pass-123");
  ASSERT_EQ(AccountsPage(*beside, before), 200);
  ASSERT_EQ(s.Api("PATCH", "/api/v1/accounts/ann", kRoot, kRootPass, {{"password", "ann-pass-456"}})
                .status,
            200);
  EXPECT_EQ(AccountsPage(*beside, before), 303);
}

TEST(ManageSessions, ASuperAdministratorEndsAnothersSessionsAndNoOneElseCan) {
  ManageServer s("sessions_end");
  s.SetUp();
  ASSERT_EQ(s.Api("POST", "/api/v1/domains", kRoot, kRootPass, {{"domain", "a.test"}}).status, 201);
  ASSERT_EQ(s.Api("POST", "/api/v1/accounts", kRoot, kRootPass,
                  {{"username", "dora"}, {"password", "dora-pass-123"}, {"domains", {"a.test"}}})
                .status,
            201);
  Browser root = s.SignIn(kRoot, kRootPass);
  const Browser dora = s.SignIn("dora", "dora-pass-123");
  ASSERT_EQ(AccountsPage(s, dora), 200);

  // A domain administrator learns nothing and ends nothing.
  EXPECT_EQ(s.Api("DELETE", "/api/v1/accounts/root/sessions", "dora", "dora-pass-123").status, 404);
  EXPECT_EQ(AccountsPage(s, root), 200);

  // The page's button ends them, and says so.
  const Reply ended = PostForm(s, root, "/accounts/dora", "/accounts/dora/signout");
  EXPECT_EQ(ended.status, 303);
  EXPECT_EQ(ended.header("location"), "/accounts/dora?ended=1");
  EXPECT_NE(s.Page(root, "GET", "/accounts/dora?ended=1").body.find("Every session of this"),
            std::string::npos);
  EXPECT_EQ(AccountsPage(s, dora), 303);
  EXPECT_EQ(AccountsPage(s, root), 200);
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM logentries WHERE action = 'account.sessions_end'"), "1\n");

  // The API does the same; the credentials themselves keep working.
  const Browser dora_again = s.SignIn("dora", "dora-pass-123");
  EXPECT_EQ(s.Api("DELETE", "/api/v1/accounts/dora/sessions", kRoot, kRootPass).status, 204);
  EXPECT_EQ(AccountsPage(s, dora_again), 303);
  EXPECT_EQ(s.Api("GET", "/api/v1/session", "dora", "dora-pass-123").status, 200);
  EXPECT_EQ(s.Api("DELETE", "/api/v1/accounts/nobody/sessions", kRoot, kRootPass).status, 404);
}

// A JSON change sent with a browser's session (its cookie and CSRF token), as a script in the
// page would send it: no password is checked, so two of them can meet in the database.
Reply SessionChange(const ManageServer& s, const Browser& b, const std::string& csrf,
                    const std::string& method, const std::string& path,
                    const nlohmann::json& body) {
  return s.Send(
      method, path,
      {{"Cookie", b.CookieHeader()}, {"X-CSRF-Token", csrf}, {"Content-Type", "application/json"}},
      body.dump());
}

// Two super administrators deactivate each other at the same moment, through one server or
// through two: one of them stays, the other answer is a refusal (never 500, never a database's
// text), and the setup stays closed.
TEST(ManageSessions, TwoSuperAdministratorsDeactivatingEachOtherLeaveOneActive) {
  ManageServer s("sessions_supers");
  s.SetUp("alice", "alice-pass-123");
  ASSERT_EQ(s.Api("POST", "/api/v1/accounts", "alice", "alice-pass-123",
                  {{"username", "bert"}, {"password", "bert-pass-123"}, {"super", true}})
                .status,
            201);
  const auto beside = ManageServer::Beside(s);
  for (int round = 0; round < 10; ++round) {
    const ManageServer& other = round % 2 == 0 ? *beside : s;
    Browser alice = s.SignIn("alice", "alice-pass-123");
    Browser bert = other.SignIn("bert", "bert-pass-123");
    const std::string alice_csrf =
        s.Page(alice, "GET", "/api/v1/session").json()["csrf"].get<std::string>();
    const std::string bert_csrf =
        other.Page(bert, "GET", "/api/v1/session").json()["csrf"].get<std::string>();
    std::promise<void> go;
    const std::shared_future<void> gate = go.get_future().share();
    auto first = std::async(std::launch::async, [&] {
      gate.wait();
      return SessionChange(s, alice, alice_csrf, "PATCH", "/api/v1/accounts/bert",
                           {{"active", false}});
    });
    auto second = std::async(std::launch::async, [&] {
      gate.wait();
      return SessionChange(other, bert, bert_csrf, "PATCH", "/api/v1/accounts/alice",
                           {{"active", false}});
    });
    go.set_value();
    const Reply a = first.get();
    const Reply b = second.get();
    // The other is refused: by the rule, or because its own session ended first. Meeting in
    // the database is no failure of its own: the change runs again and is refused then.
    const std::multiset<int> statuses{a.status, b.status};
    EXPECT_TRUE(statuses == std::multiset<int>({200, 409}) ||
                statuses == std::multiset<int>({200, 401}))
        << round << ": " << a.status << " " << a.body << " / " << b.status << " " << b.body;
    ASSERT_EQ(s.Sql("SELECT COUNT(*) FROM accounts WHERE super AND active"), "1\n") << round;
    EXPECT_EQ(s.Send("GET", "/setup").status, 404) << round;
    ASSERT_EQ(s.Sql("UPDATE accounts SET active = 1"), "");
  }
}

TEST(ManageSessions, UnknownApiRoutesAnswerJsonAndOtherPathsThePlainText) {
  ManageServer s("sessions_routes");
  s.SetUp();
  struct Case {
    std::string method, path;
  };
  for (const Case& c : std::vector<Case>{{"GET", "/api/v1/nothing"},
                                         {"POST", "/api/v1/domains/a.test/nothing"},
                                         {"DELETE", "/api/v1/"},
                                         {"GET", "/api/v2/domains"}}) {
    const Reply anonymous = s.Send(c.method, c.path);
    const Reply signed_in =
        s.Send(c.method, c.path, {{"Authorization", BasicAuthorization(kRoot, kRootPass)}});
    for (const Reply* r : {&anonymous, &signed_in}) {
      EXPECT_EQ(r->status, 404) << c.method << " " << c.path;
      EXPECT_EQ(r->header("content-type"), "application/json") << c.path;
      EXPECT_EQ(r->json()["error"], "no such route of the API") << c.path << ": " << r->body;
    }
  }
  const Reply page = s.Send("GET", "/nothing");
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.body, "404 page not found");
}

TEST(ManageSessions, InstallAddsManagementsTablesAndUiAsksForThem) {
  TempDir home;
  const std::string database = unique_name("sessions_install");
  const std::string dsn = fresh_database(database);
  // Management's tables, its indexes (with the look-up indexes), and its triggers.
  const auto tables = [&] {
    return admin_sql("SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = '" +
                     database +
                     "' AND TABLE_NAME IN ('account_factors', 'account_recovery_codes', 'account_sessions', "
                     "'api_tokens', 'change_locks', 'domain_unicode', 'quota_usage', 'domain_counts', "
                     "'kept_counts') ORDER BY 1") +
           admin_sql(
               "SELECT DISTINCT CONCAT(TABLE_NAME, '.', INDEX_NAME) FROM "
               "INFORMATION_SCHEMA.STATISTICS WHERE TABLE_SCHEMA = '" +
               database +
               "' AND TABLE_NAME IN ('domains', 'mailboxes', 'logentries') AND INDEX_NAME IN "
               "('domain', 'username', 'domain_username', 'domain_name', 'name', 'maildir', "
               "'homedir', 'local_part', 'domain_action', 'timestamp') ORDER BY 1") +
           admin_sql(
               "SELECT CONCAT(EVENT_OBJECT_TABLE, ' ', TRIGGER_NAME) FROM "
               "INFORMATION_SCHEMA.TRIGGERS WHERE TRIGGER_SCHEMA = '" +
               database + "' ORDER BY 1") +
           admin_sql(
               "SELECT CONCAT('column ', COLUMN_NAME, ' ', COLUMN_TYPE, ' ', IS_NULLABLE) "
               "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = '" +
               database + "' AND TABLE_NAME = 'alias' AND COLUMN_NAME = 'address'") +
           admin_sql(
               "SELECT CONCAT('index ', INDEX_NAME, ' ', NON_UNIQUE, ' ', "
               "GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX)) FROM "
               "INFORMATION_SCHEMA.STATISTICS WHERE TABLE_SCHEMA = '" +
               database +
               "' AND TABLE_NAME = 'alias' AND INDEX_NAME IN ('address', 'domain_address') "
               "GROUP BY INDEX_NAME, NON_UNIQUE ORDER BY 1");
  };
  const std::string all =
      "account_factors\naccount_recovery_codes\naccount_sessions\napi_tokens\nchange_locks\n"
      "domain_counts\ndomain_unicode\nkept_counts\nquota_usage\n"
      "domains.domain\nlogentries.domain_action\nlogentries.timestamp\nmailboxes.domain_name\n"
      "mailboxes.domain_username\nmailboxes.homedir\nmailboxes.local_part\nmailboxes.maildir\n"
      "mailboxes.name\nmailboxes.username\n"
      "alias corvale_alias_delete\nalias corvale_alias_insert\nalias corvale_alias_update\n"
      "domains corvale_domains_delete\ndomains corvale_domains_insert\n"
      "mailboxes corvale_mailboxes_delete\nmailboxes corvale_mailboxes_insert\n"
      "mailboxes corvale_mailboxes_update\n"
      "column address varchar(255) YES\n"
      "index address 0 address\nindex domain_address 1 domain_id,address\n";
  const Outcome plain = run({.args = {"install"}, .env = {{"DSN", dsn}, {"HOME", home.path()}}});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(tables(), "");

  // Without them, management does not start, and says what to do.
  const Outcome refused =
      run({.args = {"ui", "--addr", "tcp:127.0.0.1:" + std::to_string(free_port())},
           .env = {{"DSN", dsn},
                   {"HOME", home.path()},
                   {"UI_MANAGE", "true"},
                   {"UI_SETUP_PASSWORD", "a-long-setup-pass"}}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(
      refused.err.find("lacks what the management mode adds to it (table \"account_sessions\""),
      std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("run corvale install with ui.manage on"), std::string::npos);

  const Outcome managed = run(
      {.args = {"install"}, .env = {{"DSN", dsn}, {"HOME", home.path()}, {"UI_MANAGE", "true"}}});
  ASSERT_EQ(managed.status, 0) << managed.err;
  EXPECT_EQ(managed.out + managed.err, "");
  EXPECT_EQ(tables(), all);
  // Again with management, and then without: nothing changes and nothing is said.
  for (const bool manage : {true, false}) {
    std::map<std::string, std::optional<std::string>> env{{"DSN", dsn}, {"HOME", home.path()}};
    if (manage) env["UI_MANAGE"] = "true";
    const Outcome again = run({.args = {"install"}, .env = env});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out + again.err, "");
    EXPECT_EQ(tables(), all);
  }
}

TEST(ManageSessions, InstallLeavesOutAUniqueIndexThatDuplicatesPrevent) {
  TempDir home;
  const std::string database = unique_name("sessions_duplicates");
  const std::string dsn = fresh_database(database);
  const Outcome plain = run({.args = {"install"}, .env = {{"DSN", dsn}, {"HOME", home.path()}}});
  ASSERT_EQ(plain.status, 0) << plain.err;
  admin_sql("INSERT INTO `" + database +
            "`.`mailboxes` (`active`, `username`, `password`, `quota`, `local_part`) VALUES (1, "
            "'ann@a.example', '', 0, 'ann'), (1, 'ann@a.example', '', 0, 'ann')");
  // Administrators that an older corvale, which did not fold usernames, or someone's SQL made.
  admin_sql("INSERT INTO `" + database +
            "`.`accounts` (`username`, `password`, `super`, `active`) VALUES ('bob', '', 0, 1), "
            "('bob', '', 0, 1), ('bob', '', 0, 1), ('eve', '', 0, 1), ('eve', '', 0, 1), "
            "('Eve', '', 0, 1)");
  const auto indexes = [&] {
    return admin_sql(
        "SELECT DISTINCT CONCAT(TABLE_NAME, '.', INDEX_NAME, ' ', NON_UNIQUE) FROM "
        "INFORMATION_SCHEMA.STATISTICS WHERE TABLE_SCHEMA = '" +
        database + "' AND INDEX_NAME IN ('domain', 'username') ORDER BY 1");
  };
  const std::map<std::string, std::optional<std::string>> env{
      {"DSN", dsn}, {"HOME", home.path()}, {"UI_MANAGE", "true"}};
  const Outcome managed = run({.args = {"install"}, .env = env});
  EXPECT_EQ(managed.status, 0) << managed.err;
  EXPECT_EQ(managed.err,
            "install: no look-up index on mailboxes.username: some of its values are held by more "
            "than one row (the mail server page lists them)\n"
            "install: no unique index on accounts.username: some of its values are held by more "
            "than one row (\"bob\" 3 times, \"eve\" 2 times; rename all but one of each and run "
            "install again)\n");
  EXPECT_EQ(indexes(), "domains.domain 0\n");

  // Mended, the next install makes both, and the server then keeps every name to one row.
  admin_sql("DELETE FROM `" + database + "`.`mailboxes` LIMIT 1");
  admin_sql("UPDATE `" + database +
            "`.`accounts` SET `username` = CONCAT(`username`, `id`) WHERE `username` IN ('bob', "
            "'eve') AND `id` NOT IN (SELECT * FROM (SELECT MIN(`id`) FROM `" +
            database + "`.`accounts` GROUP BY `username`) AS firsts)");
  const Outcome mended = run({.args = {"install"}, .env = env});
  EXPECT_EQ(mended.status, 0) << mended.err;
  EXPECT_EQ(mended.err, "");
  EXPECT_EQ(indexes(), "accounts.username 0\ndomains.domain 0\nmailboxes.username 0\n");
  const Outcome again = run({.args = {"install"}, .env = env});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out + again.err, "");
}

}  // namespace
}  // namespace corvale::testing
