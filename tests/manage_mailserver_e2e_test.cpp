// The mail server setup of the management mode end to end: who may see it, the files as the
// mail host downloads them, and the look-up indexes (made unique where the rows allow, listed
// duplicates otherwise, kept by later installs).
#include <gtest/gtest.h>

#include "tests/manage_client.hpp"

namespace corvale::testing {
namespace {

// Checks the mail server setup by running a server per test and asking it over its pages, its JSON
// API and direct SQL, so an answer can be compared with what the database really holds. In the
// three tests that use `ManageServer`, `SetUp` runs before any sign-in with these credentials,
// which the API calls and the browser sessions share. Tests that create or refuse indexes first
// drop the existing ones, since otherwise there would be nothing left to make.
const std::string kRoot = "root", kRootPass = "root-pass-123";

// Gives one tab-separated line per index, or an empty string when there are none. The last column
// is NON_UNIQUE, so `0` means unique: "domains\tdomain\t0\n" is a unique index on domains. Sorting
// by table name puts domains before mailboxes, which the exact comparisons below rely on.
std::string Indexes(const ManageServer& s) {
  return s.Sql(
      "SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE FROM INFORMATION_SCHEMA.STATISTICS WHERE "
      "TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN ('domains', 'mailboxes') AND INDEX_NAME IN "
      "('domain', 'username') ORDER BY 1");
}

// The database as one made without management has it: `corvale install` with management on makes
// the look-up indexes itself, so the page's offer is for databases without them.
void DropLookupIndexes(const ManageServer& s) {
  // Both indexes must exist at this point, so call this after `SetUp`; a plain DROP INDEX is an
  // error when the index is missing.
  s.Sql("DROP INDEX `domain` ON `domains`");
  s.Sql("DROP INDEX `username` ON `mailboxes`");
}

TEST(ManageMailServer, OnlySuperAdministratorsReachIt) {
  ManageServer s("manage_mailserver_rights");
  s.SetUp();
  DropLookupIndexes(s);
  ASSERT_EQ(s.Api("POST", "/api/v1/domains", kRoot, kRootPass, {{"domain", "example.com"}}).status,
            201);
  // ann is given a domain but no `super` flag, so she can sign in and still lacks the right tested
  // here. The domain is created first because her account names it.
  ASSERT_EQ(s.Api("POST", "/api/v1/accounts", kRoot, kRootPass,
                  {{"username", "ann"}, {"password", "ann-pass-123"}, {"domains", {"example.com"}}})
                .status,
            201);
  Browser ann = s.SignIn("ann", "ann-pass-123");
  for (const char* path : {"/setup/mailserver", "/setup/mailserver/files/main.cf",
                           "/setup/mailserver/files/virtual_mailbox_maps.cf"}) {
    // The refusal is 404, the answer an unknown path gets, and not 403.
    EXPECT_EQ(s.Page(ann, "GET", path).status, 404) << path;
  }
  // She sends her own session's valid token, so the 404 comes from her missing rights and not from
  // the token check, which answers 403 below.
  EXPECT_EQ(s.Page(ann, "POST", "/setup/mailserver/indexes", "csrf=" + FormValue(ann.csrf)).status,
            404);
  for (const char* path :
       {"/api/v1/setup/mailserver", "/api/v1/setup/mailserver/files/dovecot-sql.conf.ext"}) {
    EXPECT_EQ(s.Api("GET", path, "ann", "ann-pass-123").status, 404) << path;
  }
  EXPECT_EQ(s.Api("POST", "/api/v1/setup/mailserver/indexes", "ann", "ann-pass-123").status, 404);
  // Nobody signed in: the sign-in page, or 401.
  EXPECT_EQ(s.Send("GET", "/setup/mailserver/files/main.cf").status, 303);
  EXPECT_EQ(s.Send("GET", "/api/v1/setup/mailserver/files/main.cf").status, 401);
  EXPECT_EQ(s.Send("POST", "/api/v1/setup/mailserver/indexes").status, 401);
  // A super administrator's browser still needs the session's token to change anything.
  Browser root = s.SignIn(kRoot, kRootPass);
  EXPECT_EQ(s.Page(root, "POST", "/setup/mailserver/indexes", "csrf=forged").status, 403);
  // None of the refused POSTs above made an index. This holds only because the indexes were
  // dropped at the start.
  EXPECT_EQ(Indexes(s), "");
  EXPECT_EQ(s.Page(root, "GET", "/setup/mailserver").status, 200);
}

TEST(ManageMailServer, TheDownloadsHoldThePasswordThatThePageHides) {
  ManageServer s("manage_mailserver_files", {{"MAIL_DB_USER", "mailreader"},
                                             {"MAIL_DB_PASSWORD", "reader-pass-77"},
                                             {"MAIL_ROOT", "/srv/mail"},
                                             {"MAIL_UID", "2001"}});
  s.SetUp();
  const Reply file =
      s.Api("GET", "/api/v1/setup/mailserver/files/virtual_uid_maps.cf", kRoot, kRootPass);
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.header("content-type"), "text/plain; charset=utf-8");
  // The body carries the database password, so no cache may keep a copy.
  EXPECT_EQ(file.header("cache-control"), "no-store");
  // The newlines at both ends make this match whole lines in this order; a longer password that
  // merely starts the same would fail.
  EXPECT_NE(file.body.find(
                "\nuser = mailreader\npassword = reader-pass-77\ndbname = " + s.database() + "\n"),
            std::string::npos)
      << file.body;
  // MAIL_UID becomes the fallback in the query: a mailbox whose uid is NULL gets 2001, one with
  // uid 5000 keeps 5000.
  EXPECT_NE(file.body.find("SELECT COALESCE(m.uid, 2001) FROM"), std::string::npos);
  EXPECT_EQ(s.Api("GET", "/api/v1/setup/mailserver/files/nothing.cf", kRoot, kRootPass).status,
            404);
  // `%2F` is an encoded slash, so the name decodes to `../main.cf`. It must not resolve to
  // main.cf, which is itself a served file.
  EXPECT_EQ(s.Api("GET", "/api/v1/setup/mailserver/files/..%2Fmain.cf", kRoot, kRootPass).status,
            404);

  // The page's files are the downloads but for the password.
  Browser root = s.SignIn(kRoot, kRootPass);
  const Reply page = s.Page(root, "GET", "/setup/mailserver");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("reader-pass-77"), std::string::npos);
  // Shows that the page does print the files' contents, so the password's absence above is not
  // just an empty page.
  EXPECT_NE(page.body.find("dbname = " + s.database()), std::string::npos);
  const Reply listed = s.Api("GET", "/api/v1/setup/mailserver", kRoot, kRootPass);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find("reader-pass-77"), std::string::npos);
  EXPECT_EQ(listed.json()["settings"]["root"], "/srv/mail");
  EXPECT_EQ(listed.json()["settings"]["db_user"], "mailreader");
  // Adding or removing a generated file means changing this number.
  EXPECT_EQ(listed.json()["files"].size(), 20u);
  // A named copy keeps the array alive for the whole loop, even if `json()` returns a temporary.
  const nlohmann::json files = listed.json()["files"];
  for (const auto& f : files) {
    const Reply one = s.Page(root, "GET", f["href"].get<std::string>());
    EXPECT_EQ(one.status, 200) << f["href"];
  }
}

TEST(ManageMailServer, IndexesAreUniqueWhereTheRowsAllowAndInstallKeepsThem) {
  ManageServer s("manage_mailserver_indexes");
  s.SetUp();
  DropLookupIndexes(s);
  // Exactly one domain may exist here: the insert below pairs each domain with the two rows of
  // `seq_1_to_2`, so 1 x 2 gives the two duplicates expected, while a second domain would give
  // four.
  ASSERT_EQ(s.Api("POST", "/api/v1/domains", kRoot, kRootPass, {{"domain", "example.com"}}).status,
            201);
  // Two rows of one address, as another tool could have left them.
  s.Sql(
      "INSERT INTO mailboxes (active, username, password, quota, local_part, domain_id) "
      "SELECT 1, 'ann@example.com', 'x', 0, 'ann', id FROM domains, seq_1_to_2");
  const Reply before = s.Api("GET", "/api/v1/setup/mailserver", kRoot, kRootPass);
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.json()["indexes"], nlohmann::json::parse(R"([
              {"table": "domains", "column": "domain", "index": null, "unique": false,
               "duplicates": []},
              {"table": "mailboxes", "column": "username", "index": null, "unique": false,
               "duplicates": [{"value": "ann@example.com", "rows": 2}]}])"));

  const Reply made = s.Api("POST", "/api/v1/setup/mailserver/indexes", kRoot, kRootPass);
  ASSERT_EQ(made.status, 200) << made.body;
  // Each index has its own outcome: duplicates in mailboxes neither fail the request nor hold back
  // the index on domains.
  EXPECT_EQ(made.json()["indexes"], nlohmann::json::parse(R"([
              {"table": "domains", "column": "domain", "outcome": "created"},
              {"table": "mailboxes", "column": "username", "outcome": "duplicates",
               "duplicates": [{"value": "ann@example.com", "rows": 2}]}])"));
  EXPECT_EQ(Indexes(s), "domains\tdomain\t0\n");
  // One entry only, as the index that duplicates prevented is not logged.
  EXPECT_EQ(s.Sql("SELECT action, data FROM logentries WHERE action = 'mailserver.index'"),
            "mailserver.index\t{\"column\":\"domain\",\"index\":\"domain\",\"table\":\"domains\","
            "\"unique\":true}\n");

  // Mended, the second one is made; asked again, nothing more happens.
  s.Sql("DELETE FROM mailboxes ORDER BY id DESC LIMIT 1");
  ASSERT_EQ(s.Api("POST", "/api/v1/setup/mailserver/indexes", kRoot, kRootPass).status, 200);
  const Reply again = s.Api("POST", "/api/v1/setup/mailserver/indexes", kRoot, kRootPass);
  EXPECT_EQ(again.json()["indexes"][0]["outcome"], "exists");
  EXPECT_EQ(again.json()["indexes"][1]["outcome"], "exists");
  EXPECT_EQ(Indexes(s), "domains\tdomain\t0\nmailboxes\tusername\t0\n");
  // Three POSTs but two entries, one per index made; an outcome of "exists" logs nothing.
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM logentries WHERE action = 'mailserver.index'"), "2\n");

  // A later install leaves them as they are, and says nothing more than it would without them.
  const Outcome installed = run({.args = {"install"}, .env = {{"DSN", s.dsn()}}});
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(Indexes(s), "domains\tdomain\t0\nmailboxes\tusername\t0\n");
  // corvale's own writes go on as before beside the indexes.
  EXPECT_EQ(s.Api("POST", "/api/v1/domains/example.com/mailboxes", kRoot, kRootPass,
                  {{"local_part", "bob"}, {"password", "bob-pass-123"}})
                .status,
            201);
  EXPECT_EQ(s.Api("POST", "/api/v1/domains/example.com/mailboxes", kRoot, kRootPass,
                  {{"local_part", "ann"}, {"password", "ann-pass-123"}})
                .status,
            409);
  // Domain names clash regardless of case.
  EXPECT_EQ(s.Api("POST", "/api/v1/domains", kRoot, kRootPass, {{"domain", "EXAMPLE.com"}}).status,
            409);
}

TEST(ManageMailServer, BadMailSettingsStopTheServerWithTheirName) {
  const struct {
    // `message` need only be part of the error output.
    std::string key, value, message;
  } cases[] = {
      {"MAIL_UID", "root", "invalid value \"root\" for setting mail.uid"},
      {"MAIL_ROOT", "var/vmail", "setting mail.root"},
      {"MAIL_DB_USER", "reader", "settings mail.db_user and mail.db_password go together"},
  };
  for (const auto& c : cases) {
    // Each case sets one bad value: a uid that is not a number, a root without its leading slash,
    // a user without a password. Port 0 lets the system pick a free port, so the address itself is
    // no reason to fail.
    const Outcome o = run({.args = {"ui", "--addr", "tcp:127.0.0.1:0"},
                           .env = {{"UI_MANAGE", "true"}, {c.key, c.value}}});
    EXPECT_NE(o.status, 0) << c.key;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace corvale::testing
