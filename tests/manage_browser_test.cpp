// The management pages as a browser shows them: headless Chromium signs in through the form and
// creates an administrator, a domain and a mailbox through the pages' forms, as a user would.
// Screenshots go to tests/artefacts/ of the build directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "tests/browser.hpp"
#include "tests/manage_client.hpp"

namespace corvale::testing {
namespace {

// Signs in as the first administrator through the sign-in form at `url`.
void SignInAsRoot(HeadlessBrowser& b, const std::string& url) {
  // `url` may carry a `next` query, which decides the page the browser is on when this returns.
  b.Open(url);
  // The name and the password have to be those the test gave to SetUp, or the sign-in is refused.
  b.Fill("#username", "root");
  b.Fill("#password", "root-pass-123");
  // Nothing here checks the outcome: a refused sign-in leaves the browser on the sign-in page,
  // where the caller's own expectations fail.
  b.ClickAndWait("button[type=submit]");
}

TEST(ManageBrowser, SignsInAndCreatesAnAdministratorThroughTheForms) {
  const std::string program = FindChromium();
  // A missing browser fails the test rather than skipping it, and ASSERT returns here, before a
  // server or a database has been made.
  ASSERT_FALSE(program.empty()) << "chromium is not on the PATH: scripts/deps installs it";
  // The name goes into that of a database made for this server, so the whole-table comparisons
  // below see no other test's rows.
  ManageServer s("manage_browser");
  s.SetUp("root", "root-pass-123");
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  HeadlessBrowser b(program);

  // %2F keeps the path's slash escaped within the query: the page gets `next` as /accounts. The
  // URL is opened just once, so landing on /accounts after the second try shows that the refused
  // form still carried `next`.
  b.Open(base + "/login?next=%2Faccounts");
  EXPECT_NE(b.Text().find("Sign in to corvale"), std::string::npos) << b.Text();
  b.Screenshot(Artefact("manage-login.png"));
  b.Fill("#username", "root");
  b.Fill("#password", "wrong-password");
  b.ClickAndWait("button[type=submit]");
  EXPECT_NE(b.Text().find("Wrong username or password."), std::string::npos) << b.Text();
  // The password alone is typed again. The sign-in succeeds only if the refused form has kept
  // "root" in its username field.
  b.Fill("#password", "root-pass-123");
  b.ClickAndWait("button[type=submit]");
  EXPECT_EQ(b.Location(), base + "/accounts");
  EXPECT_NE(b.Text().find("Administrators"), std::string::npos) << b.Text();

  b.ClickAndWait("a[href='/accounts/new']");
  EXPECT_EQ(b.Location(), base + "/accounts/new");
  b.Fill("#username", "ann");
  b.Fill("#password", "ann-pass-123");
  b.ClickAndWait("main button[type=submit]");  // not the navigation's "Sign out"
  // Saving redirects to the new account's own page, and saved=1 in its address goes with the
  // "Saved." notice checked next.
  EXPECT_EQ(b.Location(), base + "/accounts/ann?saved=1");
  EXPECT_NE(b.Text().find("Saved."), std::string::npos) << b.Text();
  EXPECT_NE(b.Text().find("Administrator ann"), std::string::npos) << b.Text();
  b.Screenshot(Artefact("manage-account.png"));

  b.Open(base + "/accounts");
  const std::string list = b.Text();
  EXPECT_NE(list.find("ann"), std::string::npos) << list;
  // The form was sent without a choice of role, so this is the role a new account gets by default;
  // the `super` column below agrees with a 0.
  EXPECT_NE(list.find("domain administrator"), std::string::npos) << list;
  b.Screenshot(Artefact("manage-accounts.png"));
  // Rows come back one to a line with tabs between the columns. The order by id puts root, made by
  // SetUp, before ann, made through the form.
  EXPECT_EQ(s.Sql("SELECT username, super, active FROM accounts ORDER BY id"),
            "root\t1\t1\nann\t0\t1\n");
  // The whole output is compared, so there has to be exactly one such entry: ann's. Making root
  // through the setup must not be logged under this action.
  EXPECT_EQ(s.Sql("SELECT action FROM logentries WHERE action = 'account.create'"),
            "account.create\n");
}

TEST(ManageBrowser, CreatesADomainAndAMailboxThroughTheForms) {
  const std::string program = FindChromium();
  ASSERT_FALSE(program.empty()) << "chromium is not on the PATH: scripts/deps installs it";
  ManageServer s("manage_browser_domains");
  s.SetUp("root", "root-pass-123");
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  HeadlessBrowser b(program);

  // Signing in without a page to go back to lands home.
  SignInAsRoot(b, base + "/login");
  EXPECT_EQ(b.Location(), base + "/home");
  b.Screenshot(Artefact("manage-home-empty.png"));
  b.Open(base + "/domains");
  b.Screenshot(Artefact("manage-domains-empty.png"));

  b.ClickAndWait("a[href='/domains/new']");
  // Capitals and an umlaut in one name: it has to be lowercased and turned into its ASCII form, so
  // that bücher becomes xn--bcher-kva in addresses and in the table.
  b.Fill("#domain", "Bücher.Example");
  // The description holds characters that mean something in HTML. Unescaped, <more> would be taken
  // for a tag and be gone from the text that the list is checked for below.
  b.Fill("#description", "Books & <more>");
  b.Fill("#max_mailboxes", "10");
  // The sums further down rest on this quota: 250000 of it is a quarter, and 250000 + 800000 =
  // 1050000 no longer fits.
  b.Fill("#quota", "1000000");
  b.ClickAndWait("main button[type=submit]");
  EXPECT_EQ(b.Location(), base + "/domains/xn--bcher-kva.example?saved=1");
  EXPECT_NE(b.Text().find("Saved."), std::string::npos) << b.Text();
  b.Screenshot(Artefact("manage-domain.png"));

  // Links carry the ASCII name, so the selectors need no escaping of the umlaut.
  b.ClickAndWait("a[href='/domains/xn--bcher-kva.example/mailboxes']");
  b.ClickAndWait("a[href='/domains/xn--bcher-kva.example/mailboxes/new']");
  // The capitals are typed on purpose: the address, the maildir and the row checked below all have
  // anna.schmidt in lower case.
  b.Fill("#local_part", "Anna.Schmidt");
  // The form makes a strong password, fills both fields with it and shows it once.
  b.Eval("document.querySelector('button[data-generate]').click()");
  const std::string made = b.Eval("document.querySelector('#generated').textContent");
  EXPECT_EQ(made.size(), 20u) << made;
  // Both fields must hold the generated password, since the form is refused when the two differ,
  // as the second mailbox shows.
  EXPECT_EQ(b.Eval("document.querySelector('#password').value"), made);
  EXPECT_EQ(b.Eval("document.querySelector('#password2').value"), made);
  EXPECT_EQ(b.Eval("document.querySelector('#generated').hidden"), false);
  b.Fill("#name", "Anna Schmidt");
  b.Fill("#quota", "250000");
  b.ClickAndWait("main button[type=submit]");
  // The @ of the address is escaped as %40 in the path, and the domain stays in its ASCII form;
  // the page's text shows the same address with bücher.example.
  EXPECT_EQ(b.Location(), base + "/mailboxes/anna.schmidt%40xn--bcher-kva.example?saved=1");
  EXPECT_NE(b.Text().find("Saved."), std::string::npos) << b.Text();
  EXPECT_NE(b.Text().find("anna.schmidt@bücher.example"), std::string::npos) << b.Text();
  b.Screenshot(Artefact("manage-mailbox.png"));

  // A second mailbox past the domain's quota is refused on the form, which keeps what was typed.
  b.Open(base + "/domains/xn--bcher-kva.example/mailboxes/new");
  b.Fill("#local_part", "bert");
  b.Fill("#password", "bert-pass-123");
  // The last character differs, so the first submission is refused for the passwords. With that
  // put right, the second gets as far as the quota.
  b.Fill("#password2", "bert-pass-124");
  // 250000 are taken by the first mailbox, so 800000 more make 1050000 against the domain's
  // 1000000.
  b.Fill("#quota", "800000");
  b.ClickAndWait("main button[type=submit]");
  EXPECT_NE(b.Text().find("The two passwords differ"), std::string::npos) << b.Text();
  // Just the two passwords are typed again; the local part and the quota rest on what the refused
  // form has kept.
  b.Fill("#password", "bert-pass-123");
  b.Fill("#password2", "bert-pass-123");
  b.ClickAndWait("main button[type=submit]");
  EXPECT_NE(b.Text().find("quota"), std::string::npos) << b.Text();
  EXPECT_EQ(b.Eval("document.querySelector('#local_part').value"), "bert");
  b.Screenshot(Artefact("manage-mailbox-refused.png"));

  b.Open(base + "/domains");
  const std::string list = b.Text();
  EXPECT_NE(list.find("xn--bcher-kva.example bücher.example"), std::string::npos) << list;
  EXPECT_NE(list.find("Books & <more>"), std::string::npos) << list;
  // The list has one domain, so both bars belong to its row.
  EXPECT_EQ(b.Eval("document.querySelectorAll('progress').length"), 2);
  // The second bar counts in percent of the domain's quota: 250000 of 1000000 gives 25.
  EXPECT_EQ(b.Eval("document.querySelectorAll('progress')[1].value"), 25);
  b.Screenshot(Artefact("manage-domains.png"));

  EXPECT_EQ(s.Sql("SELECT domain, description, max_mailboxes, quota FROM domains"),
            "xn--bcher-kva.example\tBooks & <more>\t10\t1000000\n");
  // A single row also shows that neither refused try for bert was stored. The hash differs from
  // run to run, so just its first 10 characters are compared, which is the exact length of
  // {ARGON2ID}.
  EXPECT_EQ(s.Sql("SELECT username, name, quota, maildir, LEFT(password, 10) FROM mailboxes"),
            "anna.schmidt@xn--bcher-kva.example\tAnna Schmidt\t250000\t"
            "xn--bcher-kva.example/anna.schmidt/\t{ARGON2ID}\n");
}

TEST(ManageBrowser, AliasesAndForwardingThroughTheForms) {
  const std::string program = FindChromium();
  ASSERT_FALSE(program.empty()) << "chromium is not on the PATH: scripts/deps installs it";
  ManageServer s("manage_browser_aliases");
  s.SetUp("root", "root-pass-123");
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  HeadlessBrowser b(program);
  SignInAsRoot(b, base + "/login");

  // The new domain's form offers postmaster@ and abuse@, both checked.
  b.Open(base + "/domains/new");
  // The two boxes are checked here and then left alone, so the role aliases found later come from
  // the form's defaults.
  EXPECT_EQ(b.Eval("document.querySelector('#postmaster').checked"), true);
  EXPECT_EQ(b.Eval("document.querySelector('#abuse').checked"), true);
  b.Fill("#domain", "example.com");
  // One target serves both roles: the table at the end has it for abuse@ and for postmaster@.
  b.Fill("#role_target", "admin@elsewhere.test");
  b.Screenshot(Artefact("manage-domain-new-roles.png"));
  b.ClickAndWait("main button[type=submit]");
  EXPECT_EQ(b.Location(), base + "/domains/example.com?saved=1");

  b.ClickAndWait("a[href='/domains/example.com/aliases']");
  EXPECT_NE(b.Text().find("postmaster@example.com"), std::string::npos) << b.Text();
  EXPECT_NE(b.Text().find("abuse@example.com"), std::string::npos) << b.Text();
  // The page that lists the aliases also holds the form for a new one, so no other page is opened.
  // The capital T checks the lowercasing: the alias is saved as team.
  b.Fill("#local_part", "Team");
  // The form takes one target to a line. The table keeps them joined by a comma, and the saved
  // page has to split them into lines again.
  b.Fill("#goto", "a@elsewhere.test\nb@elsewhere.test");
  b.ClickAndWait("main form[method=post] button[type=submit]");
  EXPECT_EQ(b.Location(), base + "/aliases/team%40example.com?saved=1");
  EXPECT_EQ(b.Eval("document.querySelector('#goto').value"), "a@elsewhere.test\nb@elsewhere.test");
  b.Screenshot(Artefact("manage-alias.png"));

  // A mailbox's forwarding, keeping a copy.
  ASSERT_EQ(s.Api("POST", "/api/v1/domains/example.com/mailboxes", "root", "root-pass-123",
                  {{"local_part", "ann"}, {"password", "ann-pass-1234"}})
                .status,
            201);
  // The address is opened with a plain @, while the redirect after saving writes it as %40; both
  // forms have to reach the same mailbox.
  b.Open(base + "/mailboxes/ann@example.com");
  b.Fill("#forward_to", "ann.away@elsewhere.test");
  // The end of the action picks the forwarding form, since a plain button[type=submit] could match
  // another form of the page.
  b.ClickAndWait("form[action$='/forwarding'] button[type=submit]");
  EXPECT_EQ(b.Location(), base + "/mailboxes/ann%40example.com?saved=1");
  // The box was never touched, so a copy is kept by default. In the table this shows as ann's own
  // address after the forwarding target.
  EXPECT_EQ(b.Eval("document.querySelector('#keep_copy').checked"), true);
  b.Screenshot(Artefact("manage-mailbox-forwarding.png"));
  b.Open(base + "/domains/example.com/aliases");
  b.Screenshot(Artefact("manage-aliases.png"));
  EXPECT_NE(b.Text().find("forwarding"), std::string::npos) << b.Text();
  // Four rows in all: the two role aliases, the alias team and the forwarding of ann, which lives
  // in the same table as the aliases.
  EXPECT_EQ(s.Sql("SELECT address, goto FROM alias ORDER BY address"),
            "abuse@example.com\tadmin@elsewhere.test\n"
            "ann@example.com\tann.away@elsewhere.test,ann@example.com\n"
            "postmaster@example.com\tadmin@elsewhere.test\n"
            "team@example.com\ta@elsewhere.test,b@elsewhere.test\n");
}

TEST(ManageBrowser, ASignInAskedToGoElsewhereStaysOnThisServer) {
  const std::string program = FindChromium();
  ASSERT_FALSE(program.empty()) << "chromium is not on the PATH: scripts/deps installs it";
  ManageServer s("manage_browser_next");
  s.SetUp("root", "root-pass-123");
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  HeadlessBrowser b(program);
  // A browser drops the tab from "/\t/evil.example/" and goes to //evil.example/ (which never
  // loads here: the browser is kept off the network).
  b.Open(base + "/login?next=/%09/evil.example/");
  b.Fill("#username", "root");
  b.Fill("#password", "root-pass-123");
  // Going off to a host that cannot load may make the wait throw. ADD_FAILURE records that without
  // ending the test, so the checks after it still report where the browser ended up.
  try {
    b.ClickAndWait("button[type=submit]");
  } catch (const std::runtime_error& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_EQ(b.Location(), base + "/domains");
  EXPECT_NE(b.Text().find("Domains"), std::string::npos) << b.Text();
}

TEST(ManageBrowser, TheMailServerSetupShowsTheFilesAndCreatesTheIndexes) {
  const std::string program = FindChromium();
  ASSERT_FALSE(program.empty()) << "chromium is not on the PATH: scripts/deps installs it";
  // The two settings name the database user that the shown files and the SQL are written for. The
  // password is distinctive, so that finding it in the page could mean nothing but a leak.
  ManageServer s("manage_browser_mailserver",
                 {{"MAIL_DB_USER", "mailreader"}, {"MAIL_DB_PASSWORD", "reader-pass-77"}});
  s.SetUp("root", "root-pass-123");
  // As a database made without management has it (install with management makes them).
  s.Sql("DROP INDEX `domain` ON `domains`");
  // Both indexes have to be gone: the page's form and its message about the two created indexes
  // depend on it.
  s.Sql("DROP INDEX `username` ON `mailboxes`");
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  HeadlessBrowser b(program);
  SignInAsRoot(b, base + "/login?next=%2Fsetup%2Fmailserver");
  // The checks below all read this page, so the test stops if the sign-in led elsewhere.
  ASSERT_EQ(b.Location(), base + "/setup/mailserver");
  const std::string page = b.Text();
  EXPECT_NE(page.find("virtual_mailbox_maps.cf"), std::string::npos) << page;
  EXPECT_NE(page.find("CREATE USER IF NOT EXISTS 'mailreader'@'localhost'"), std::string::npos);
  // The page hides the password that the downloads hold.
  EXPECT_EQ(page.find("reader-pass-77"), std::string::npos);
  EXPECT_NE(page.find("password = ********"), std::string::npos);
  // Every file wraps within its column; each has a Copy button, which corvale's own script (the
  // page's policy lets no other run) answers on its label.
  EXPECT_EQ(b.Eval("[...document.querySelectorAll('pre')].filter(p => p.scrollWidth > "
                   "p.clientWidth).length"),
            0);
  EXPECT_EQ(b.Eval("document.querySelectorAll('pre').length"),
            b.Eval("document.querySelectorAll('button[data-copy]').length"));
  // The answer to a click comes later, so the script looks every 10 ms, up to 1000 times, for
  // about 10 seconds at most. The check is that the button got a state, not which one.
  EXPECT_EQ(
      b.Eval("(async () => { const button = document.querySelector('button[data-copy]'); "
             "button.click(); for (let i = 0; i < 1000 && !button.dataset.state; ++i) "
             "await new Promise(r => setTimeout(r, 10)); return 'state' in button.dataset; })()"),
      true);
  EXPECT_NE(page.find("add it at the end of /etc/postfix/master.cf"), std::string::npos) << page;
  b.Screenshot(Artefact("manage-mailserver.png"));

  b.ClickAndWait("main form[action='/setup/mailserver/indexes'] button");
  EXPECT_NE(b.Text().find("Created the index of domains.domain and the index of "
                          "mailboxes.username."),
            std::string::npos)
      << b.Text();
  // With both indexes in place there is nothing left to create, so the form has to be gone from
  // the page.
  EXPECT_EQ(
      b.Eval("document.querySelectorAll(\"form[action='/setup/mailserver/indexes']\").length"), 0);
  b.Screenshot(Artefact("manage-mailserver-indexed.png"));
  // STATISTICS has one row for each column of an index, and NON_UNIQUE = 0 keeps the unique ones.
  // Two single-column unique indexes therefore count as 2. DATABASE() is the database that Sql
  // selects first.
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM INFORMATION_SCHEMA.STATISTICS WHERE TABLE_SCHEMA = "
                  "DATABASE() AND TABLE_NAME IN ('domains', 'mailboxes') AND INDEX_NAME IN "
                  "('domain', 'username') AND NON_UNIQUE = 0"),
            "2\n");
}

// The log as an operator reads it: a change as field: old → new, a long value cut with a way to
// see it whole and no wider than the page, and filters that offer what exists (the
// administrators only to a super administrator).
TEST(ManageBrowser, TheLogReadsAsChangesAndStaysWithinThePage) {
  const std::string program = FindChromium();
  ASSERT_FALSE(program.empty()) << "chromium is not on the PATH: scripts/deps installs it";
  ManageServer s("manage_browser_log");
  s.SetUp("root", "root-pass-123");
  ASSERT_EQ(
      s.Api("POST", "/api/v1/domains", "root", "root-pass-123", {{"domain", "example.com"}}).status,
      201);
  ASSERT_EQ(s.Api("PATCH", "/api/v1/domains/example.com", "root", "root-pass-123",
                  {{"description", "first"}})
                .status,
            200);
  // The second change has an old and a new value to show as "first → second". The two changes are
  // also the two rows that the filter on domain.update has to find.
  ASSERT_EQ(s.Api("PATCH", "/api/v1/domains/example.com", "root", "root-pass-123",
                  {{"description", "second"}})
                .status,
            200);
  // Forty long names make the import's log entry long enough to be cut. They are numbered from 0,
  // so the last is 39.
  std::string csv = "local_part,password\n";
  for (int i = 0; i < 40; ++i)
    csv += "someone-with-a-long-name-" + std::to_string(i) + ",x-pass-word-1\n";
  // Api sends JSON, so the CSV goes through Send with its own headers. The 120 seconds leave room
  // for a request that has to store forty passwords.
  const Reply imported = s.Send("POST", "/api/v1/domains/example.com/mailboxes",
                                {{"Authorization", BasicAuthorization("root", "root-pass-123")},
                                 {"Content-Type", "text/csv"}},
                                csv, 120);
  ASSERT_EQ(imported.status, 201) << imported.body;
  // ann administers example.com alone. She is one of the names root's filter offers, and the end
  // of the test reads the log as her.
  ASSERT_EQ(s.Api("POST", "/api/v1/accounts", "root", "root-pass-123",
                  {{"username", "ann"}, {"password", "ann-pass-123"}, {"domains", {"example.com"}}})
                .status,
            201);

  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  HeadlessBrowser b(program);
  SignInAsRoot(b, base + "/login?next=%2Flog");
  ASSERT_EQ(b.Location(), base + "/log");
  const std::string text = b.Text();
  EXPECT_NE(text.find("description: first → second"), std::string::npos) << text;
  EXPECT_EQ(text.find("{\""), std::string::npos) << text;  // no raw JSON object
  // The import's long list is cut, and opens whole.
  EXPECT_GE(b.Eval("document.querySelectorAll('table.log details').length"), 1);
  EXPECT_EQ(b.Eval("document.documentElement.scrollWidth <= window.innerWidth"), true);
  // The width is checked again with each entry open, as the uncut list is the widest thing on the
  // page.
  b.Eval("document.querySelectorAll('table.log details').forEach(d => d.open = true)");
  EXPECT_EQ(b.Eval("document.documentElement.scrollWidth <= window.innerWidth"), true);
  // Number 39 is the end of the import's list, so finding it shows that the opened entry is whole.
  EXPECT_NE(b.Text().find("someone-with-a-long-name-39@example.com"), std::string::npos);
  b.Screenshot(Artefact("manage-log.png"));

  // The filters offer what there is, and filter by it.
  EXPECT_EQ(b.Eval("[...document.querySelectorAll('#log-account option')].map(o => o.value)"),
            (nlohmann::json{"", "ann", "root"}));
  EXPECT_EQ(b.Eval("[...document.querySelectorAll('#log-domains option')].map(o => o.value)"),
            (nlohmann::json{"example.com"}));
  EXPECT_EQ(b.Eval("[...document.querySelectorAll('#log-action option')].some(o => o.value == "
                   "'mailbox.import')"),
            true);
  b.Fill("#log-action", "domain.update");
  b.ClickAndWait("main form[action='/log'] button[type=submit]");
  EXPECT_NE(b.Location().find("action=domain.update"), std::string::npos) << b.Location();
  // The second column holds the action. Both rows come from the two PATCH requests above, and the
  // entries for the import and the creations are filtered out.
  EXPECT_EQ(b.Eval("[...document.querySelectorAll('table.log tbody tr td:nth-child(2)')].map(td "
                   "=> td.textContent.trim())"),
            (nlohmann::json{"domain.update", "domain.update"}));
  EXPECT_EQ(b.Eval("document.querySelector('#log-action').value"), "domain.update");
  // A time range and a jump to a moment, from their date-and-time inputs.
  b.Fill("#log-until", "2000-01-01T00:00");
  b.ClickAndWait("main form[action='/log'] button[type=submit]");
  EXPECT_NE(b.Location().find("until=2000-01-01T00%3A00"), std::string::npos) << b.Location();
  EXPECT_NE(b.Text().find("Nothing was logged that matches."), std::string::npos);
  EXPECT_NE(b.Text().find("0 in all"), std::string::npos);
  // The log is opened afresh to drop the `until` of the step before, which would leave nothing to
  // page through.
  b.Open(base + "/log?action=domain.update");
  // A jump sets where the list begins and does not filter: from a moment later than every entry,
  // both rows are still shown, and the action filter stays in the address.
  b.Fill("#paging-from", "2100-01-01T00:00:00");
  b.ClickAndWait("nav[aria-label='Pages of the list'] form button[type=submit]");
  EXPECT_NE(b.Location().find("from=2100-01-01T00%3A00"), std::string::npos) << b.Location();
  EXPECT_NE(b.Location().find("action=domain.update"), std::string::npos) << b.Location();
  EXPECT_EQ(b.Eval("document.querySelectorAll('table.log tbody tr').length"), 2);
  // The input was filled with seconds and comes back without them when they are zero, which is why
  // the address is compared up to the minutes as well.
  EXPECT_EQ(b.Eval("document.querySelector('#paging-from').value"), "2100-01-01T00:00");

  // A domain administrator is offered its domains and no administrator's name.
  Browser ann = s.SignIn("ann", "ann-pass-123");
  const Reply page = s.Page(ann, "GET", "/log");
  ASSERT_EQ(page.status, 200);
  // The tag is left open in the searched text, so that an option with further attributes, such as
  // `selected`, would be found too.
  EXPECT_EQ(page.body.find("<option value=\"root\""), std::string::npos);
  EXPECT_NE(page.body.find("<option value=\"example.com\">"), std::string::npos);
}

// Every page as a keyboard and screen-reader user and a phone meet it: each form control has a
// label, and at 390 px wide nothing runs past the screen's edge. Screenshots of each page at 1280
// and 390 px go to tests/artefacts/ (pages-WIDTH-NAME.png), to be looked at.
TEST(ManageBrowser, EveryPageLabelsItsControlsAndFitsAPhone) {
  const std::string program = FindChromium();
  ASSERT_FALSE(program.empty()) << "chromium is not on the PATH: scripts/deps installs it";
  ManageServer s("manage_browser_pages");
  s.SetUp("root", "root-pass-123");
  // The domain, mailbox, account and alias made here are those that the paths in the table below
  // name; without them these pages could not be opened.
  ASSERT_EQ(
      s.Api("POST", "/api/v1/domains", "root", "root-pass-123", {{"domain", "example.com"}}).status,
      201);
  ASSERT_EQ(s.Api("POST", "/api/v1/domains/example.com/mailboxes", "root", "root-pass-123",
                  {{"local_part", "ann"}, {"password", "ann-mail-pass-1"}, {"name", "Ann"}})
                .status,
            201);
  ASSERT_EQ(s.Api("POST", "/api/v1/accounts", "root", "root-pass-123",
                  {{"username", "ops"}, {"password", "ops-pass-123"}, {"domains", {"example.com"}}})
                .status,
            201);
  // The second target is long so that the alias pages have something that could run past a 390 px
  // screen.
  ASSERT_EQ(s.Api("POST", "/api/v1/domains/example.com/aliases", "root", "root-pass-123",
                  {{"local_part", "postmaster"},
                   {"goto", {"ann@example.com", "someone-with-a-long-address@elsewhere.example"}}})
                .status,
            201);
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  // `name` goes into the screenshot's file name and the failure messages. `path` has to be written
  // as the browser reports it after loading, since the two are compared.
  const struct {
    std::string name, path;
  } pages[] = {
      {"home", "/home"},
      {"domains", "/domains"},
      {"domain-new", "/domains/new"},
      {"domain", "/domains/example.com"},
      {"mailboxes", "/domains/example.com/mailboxes"},
      {"mailbox-new", "/domains/example.com/mailboxes/new"},
      {"mailbox", "/mailboxes/ann%40example.com"},
      {"mailbox-delete", "/mailboxes/ann%40example.com/delete"},
      {"domain-delete", "/domains/example.com/delete"},
      {"aliases", "/domains/example.com/aliases"},
      {"alias", "/aliases/postmaster%40example.com"},
      {"alias-delete", "/aliases/postmaster%40example.com/delete"},
      {"search", "/mailboxes?q=ann"},
      {"accounts", "/accounts"},
      {"account-new", "/accounts/new"},
      {"account", "/accounts/ops"},
      {"account-delete", "/accounts/ops/delete"},
      {"password", "/account/password"},
      {"log", "/log"},
      {"mailserver", "/setup/mailserver"},
  };
  // The controls a user fills in or picks that no label names: by a <label for>, a label around
  // it, aria-label or aria-labelledby.
  const std::string unlabelled =
      "[...document.querySelectorAll('input, select, textarea')]"
      ".filter(e => e.type !== 'hidden' && e.type !== 'submit' && e.type !== 'button')"
      ".filter(e => !(e.id && document.querySelector('label[for=\"' + e.id + '\"]'))"
      " && !e.closest('label') && !e.getAttribute('aria-label') &&"
      " !e.getAttribute('aria-labelledby'))"
      ".map(e => e.outerHTML)";
  HeadlessBrowser b(program);
  SignInAsRoot(b, base + "/login");
  for (const int width : {1280, 390}) {
    // The size is set before the pages are opened, so each one is laid out for it from the start.
    b.SetViewport(width, width == 390 ? 844 : 800);
    for (const auto& page : pages) {
      b.Open(base + page.path);
      // A redirect, to the sign-in page for instance, could pass the label and width checks for
      // the wrong page, so the address is checked first and ends the test.
      ASSERT_EQ(b.Location(), base + page.path) << page.name;
      // The script returns the markup of each control without a label, so a failure prints the
      // very elements to mend.
      EXPECT_EQ(b.Eval(unlabelled), nlohmann::json::array()) << page.name;
      // scrollWidth grows with content that sticks out, while clientWidth is the visible width
      // without a scrollbar; the first being larger means the page scrolls sideways.
      EXPECT_EQ(
          b.Eval("document.documentElement.scrollWidth <= document.documentElement.clientWidth"),
          true)
          << page.name << " at " << width
          << " px: " << b.Eval("document.documentElement.scrollWidth");
      // The keyboard reaches the page's content first of all.
      EXPECT_EQ(b.Eval("document.querySelector('body a').getAttribute('href')"), "#content")
          << page.name;
      b.Screenshot(Artefact("pages-" + std::to_string(width) + "-" + page.name + ".png"), true);
    }
  }
  // The sign-in page too, signed out.
  HeadlessBrowser stranger(program);
  stranger.SetViewport(390, 844);
  stranger.Open(base + "/login");
  EXPECT_EQ(stranger.Eval(unlabelled), nlohmann::json::array());
  EXPECT_EQ(
      stranger.Eval("document.documentElement.scrollWidth <= document.documentElement.clientWidth"),
      true);
  stranger.Screenshot(Artefact("pages-390-login.png"), true);
}

}  // namespace
}  // namespace corvale::testing
