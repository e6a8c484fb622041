// The management mode end to end, over HTTP against the real binary and the real MariaDB: the
// first administrator's setup, signing in and out and what becomes of sessions, throttling, the
// rights of a domain administrator, CSRF, the audit log, the JSON API's answers, and the server
// with its database stopped and started under it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "lib/auth/digest.hpp"
#include "lib/auth/key.hpp"
#include "lib/auth/token.hpp"
#include "tests/manage_client.hpp"

namespace corvale::testing {
namespace {

// Reads in binary mode so that the bytes can be compared with what the server sent. A path that
// can't be opened gives an empty string rather than an error, so a missing file shows up as a
// failed comparison in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using namespace std::chrono_literals;

// The token is taken out of `page`, so `page` must be a GET of the sign-in form made by the same
// browser that will post. One fetched form serves several posts: the tests below send wrong and
// right passwords with the token of a single page.
std::string LoginForm(const Reply& page, const std::string& user, const std::string& password) {
  return "csrf=" + FormValue(CsrfField(page.body)) + "&username=" + FormValue(user) +
         "&password=" + FormValue(password);
}

// For queries that yield a single number. Sql() ends its rows with a newline, which std::stoi
// ignores after the digits; output that doesn't start with a number makes it throw, which fails
// the test.
int Count(const ManageServer& s, const std::string& sql) { return std::stoi(s.Sql(sql)); }

// Two servers take turns: one started without the setup password, then one that has it. The inner
// block ends the first before the second starts.
TEST(Manage, SetupIsOpenOnceAndOnlyWithTheSetupPassword) {
  {
    ManageServer closed("manage_setup_closed", {{"UI_SETUP_PASSWORD", std::nullopt}});
    Browser b;
    const Reply page = closed.Page(b, "GET", "/setup");
    EXPECT_EQ(page.status, 200);
    // The page still opens with 200, but names the setting that has to be given before setup can
    // be done.
    EXPECT_NE(page.body.find("UI_SETUP_PASSWORD"), std::string::npos);
    const Reply refused =
        closed.Api("POST", "/api/v1/setup", "", "",
                   {{"setup_password", ""}, {"username", "root"}, {"password", "root-pass-123"}});
    EXPECT_EQ(refused.status, 403);
    // The status alone would not show that nothing was written, so the table is checked as well.
    EXPECT_EQ(Count(closed, "SELECT COUNT(*) FROM accounts"), 0);
  }
  ManageServer s("manage_setup");
  Browser b;
  const Reply form = s.Page(b, "GET", "/setup");
  ASSERT_EQ(form.status, 200);
  // The posts below share these fields, token included, so they differ only in the setup password
  // and in the browser that sends them.
  const std::string fields = "csrf=" + FormValue(CsrfField(form.body)) +
                             "&username=root&password=root-pass-123&password2=root-pass-123";
  EXPECT_EQ(s.Page(b, "POST", "/setup", fields + "&setup_password=wrong").status, 403);
  Browser stranger;  // a form posted without the page's cookie: refused
  // The setup password and the token are both right here, so the cookie this browser lacks is what
  // the 403 is about.
  EXPECT_EQ(
      s.Page(stranger, "POST", "/setup", fields + "&setup_password=" + ManageServer::kSetupPassword)
          .status,
      403);
  // Checked before the good attempt, so that a row left by one of the refused posts can't be
  // mistaken for the real administrator.
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM accounts"), 0);
  const Reply made =
      s.Page(b, "POST", "/setup", fields + "&setup_password=" + ManageServer::kSetupPassword);
  EXPECT_EQ(made.status, 303);
  EXPECT_EQ(made.header("location"), "/home");
  EXPECT_TRUE(b.cookies.contains("corvale_session"));  // signed in at once
  // Sql() gives rows as text, with tabs between the columns and a newline after each row.
  EXPECT_EQ(s.Sql("SELECT username, super, active FROM accounts"), "root\t1\t1\n");
  EXPECT_EQ(s.Sql("SELECT action FROM logentries"), "setup\n");
  // Now it is gone, for the page and for the API.
  EXPECT_EQ(s.Page(b, "GET", "/setup").status, 404);
  // The setup password is the right one, so the 404 comes from setup being over and not from a bad
  // credential.
  EXPECT_EQ(s.Api("POST", "/api/v1/setup", "", "",
                  {{"setup_password", ManageServer::kSetupPassword},
                   {"username", "x"},
                   {"password", "x-pass-1234"}})
                .status,
            404);
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM accounts"), 1);
}

// One server and mostly one browser `b` go through the life of a session, and the order of the
// steps matters: the password changes halfway from root-pass-123 to new-pass-456, so calls after
// that point must use the new one.
TEST(Manage, SignInSessionsAndWhatEndsThem) {
  ManageServer s("manage_signin");
  s.SetUp();
  Browser b;
  const Reply form = s.Page(b, "GET", "/login");
  ASSERT_EQ(form.status, 200);
  const Reply wrong = s.Page(b, "POST", "/login", LoginForm(form, "root", "not-the-password"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("Wrong username or password."), std::string::npos);
  // Posts the token of the same form again: a failed attempt doesn't use it up.
  const Reply ok = s.Page(b, "POST", "/login", LoginForm(form, "root", "root-pass-123"));
  ASSERT_EQ(ok.status, 303);
  // A reply may carry several Set-Cookie headers; the session's is expected to be the last.
  const std::string set = ok.all("set-cookie").back();
  EXPECT_TRUE(set.starts_with("corvale_session=")) << set;
  // 43200 seconds is 12 hours, the life the browser is told to give the session cookie.
  for (const char* part : {"; Path=/", "; Max-Age=43200", "; HttpOnly", "; SameSite=Lax"}) {
    EXPECT_NE(set.find(part), std::string::npos) << set;
  }
  // Secure must be absent by default: this server is reached over plain HTTP, where browsers
  // generally don't send such a cookie back. SecureCookiesWhenAskedFor covers the other setting.
  EXPECT_EQ(set.find("Secure"), std::string::npos) << set;
  // The LIKE leaves out the entry that setup wrote, and ordering by id gives the failure before
  // the success.
  EXPECT_EQ(s.Sql("SELECT action FROM logentries WHERE action LIKE 'account.signin%' ORDER BY id"),
            "account.signin_failed\naccount.signin\n");

  // A signed-in page, with its headers.
  const Reply page = s.Page(b, "GET", "/accounts");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("x-frame-options"), "DENY");
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  // Everything the page loads comes from this server: the policy names no other, the page
  // links none, and the toolkit it links is served as the system's package has it.
  const std::string policy = page.header("content-security-policy");
  // Searching for the bare "http" catches both http: and https: sources in the policy.
  EXPECT_EQ(policy.find("http"), std::string::npos) << policy;
  // The semicolon right after 'self' matters: it shows that the directive ends there, so no
  // further source such as 'unsafe-inline' is allowed for styles.
  EXPECT_NE(policy.find("style-src 'self';"), std::string::npos) << policy;
  EXPECT_EQ(page.body.find("https://"), std::string::npos) << page.body;
  for (const auto& [link, file, type] :
       {std::tuple{"/manage/assets/bootstrap.min.css", "css/bootstrap.min.css", "text/css"},
        std::tuple{"/manage/assets/bootstrap.bundle.min.js", "js/bootstrap.bundle.min.js",
                   "text/javascript"}}) {
    // The quotes on both sides make the link match as a whole attribute value, not as the start of
    // a longer address.
    EXPECT_NE(page.body.find(std::string("\"") + link + "\""), std::string::npos) << link;
    const Reply asset = s.Send("GET", link);
    EXPECT_EQ(asset.status, 200) << link;
    EXPECT_TRUE(asset.header("content-type").starts_with(type)) << asset.header("content-type");
    // Compared byte for byte with the file installed on this machine, so the test needs the
    // Bootstrap 5 package under /usr/share/javascript.
    EXPECT_EQ(asset.body, ReadFile(std::string("/usr/share/javascript/bootstrap5/") + file))
        << link;
  }
  // The encoded slashes would decode to a path that climbs out of the assets and back into the css
  // directory. It must not be served, though the file it would lead to exists.
  EXPECT_EQ(s.Send("GET", "/manage/assets/..%2Fcss%2Fbootstrap.min.css").status, 404);
  EXPECT_EQ(s.Send("GET", "/manage/assets/bootstrap.css").status, 404);
  EXPECT_NE(page.body.find("Sign out root"), std::string::npos);
  // "/" leads a signed-in administrator home, anyone else to the sign-in page.
  const Reply home = s.Page(b, "GET", "/");
  EXPECT_EQ(home.status, 303);
  EXPECT_EQ(home.header("location"), "/home");
  Browser stranger;
  EXPECT_EQ(s.Page(stranger, "GET", "/").header("location"), "/login");

  // A tampered cookie, and one expired (made with the server's key, as it would have made it).
  const std::string cookie = b.cookies["corvale_session"];
  // The first, middle and last characters are changed in turn, each time in a fresh copy of the
  // valid cookie.
  for (std::size_t at : {std::size_t{0}, cookie.size() / 2, cookie.size() - 1}) {
    Browser forged = b;
    // Always a real change: an 'A' becomes 'B' and anything else becomes 'A'. Writing one fixed
    // letter could leave the cookie as it was.
    forged.cookies["corvale_session"][at] = cookie[at] == 'A' ? 'B' : 'A';
    const Reply r = s.Page(forged, "GET", "/accounts");
    EXPECT_EQ(r.status, 303) << at;
    // The refused page is carried along in `next`, with its slash encoded as %2F, so that signing
    // in can lead back to it.
    EXPECT_EQ(r.header("location"), "/login?next=%2Faccounts") << at;
  }
  const auto key = *auth::Key::FromBase64(ManageServer::kSessionKey);
  std::string hash = s.Sql("SELECT password FROM accounts WHERE username = 'root'");
  // Drops the newline that Sql() puts after the row. With it the digest below would differ from
  // the server's and even the unexpired token would be refused.
  hash.pop_back();
  // The password hash, the active state and the session generation (none raised yet).
  const std::string fingerprint = auth::Digest(key.Derive("fingerprint"), hash + "\n1\n0");
  Browser old = b;
  old.cookies["corvale_session"] =
      auth::Sign(key.Derive("session"), "1.AAAAAAAAAAAAAAAAAAAAAA." + fingerprint,
                 std::chrono::system_clock::now() - 1s);
  // The token accepted below differs from this one only in its expiry, which shows that the
  // refusal here is due to the time and not to a badly built payload.
  EXPECT_EQ(s.Page(old, "GET", "/accounts").status, 303);
  old.cookies["corvale_session"] =
      auth::Sign(key.Derive("session"), "1.AAAAAAAAAAAAAAAAAAAAAA." + fingerprint,
                 std::chrono::system_clock::now() + 1h);
  EXPECT_EQ(s.Page(old, "GET", "/accounts").status, 200);  // the same, not expired: accepted

  // Changing the password ends the sessions made before; this browser gets a new one.
  Browser other = s.SignIn("root", "root-pass-123");
  const Reply pw = s.Page(b, "GET", "/account/password");
  const Reply changed =
      s.Page(b, "POST", "/account/password",
             "csrf=" + FormValue(CsrfField(pw.body)) +
                 "&current=root-pass-123&password=new-pass-456&password2=new-pass-456");
  EXPECT_EQ(changed.status, 303);
  // The reply to the change replaced the cookie in `b`, so this browser goes on without signing in
  // again.
  EXPECT_EQ(s.Page(b, "GET", "/accounts").status, 200);
  EXPECT_EQ(s.Page(other, "GET", "/accounts").status, 303);
  // This token has most of its hour left, but its fingerprint was made from the old password hash
  // and no longer matches.
  EXPECT_EQ(s.Page(old, "GET", "/accounts").status, 303);

  // Deactivating an account ends its sessions.
  const Reply ann = s.Api("POST", "/api/v1/accounts", "root", "new-pass-456",
                          {{"username", "ann"}, {"password", "ann-pass-123"}});
  ASSERT_EQ(ann.status, 201) << ann.body;
  Browser as_ann = s.SignIn("ann", "ann-pass-123");
  // The log is used as the probe because ann may open it; /accounts would answer 404 to a domain
  // administrator with a valid session too.
  EXPECT_EQ(s.Page(as_ann, "GET", "/log").status, 200);
  EXPECT_EQ(
      s.Api("PATCH", "/api/v1/accounts/ann", "root", "new-pass-456", {{"active", false}}).status,
      200);
  // The cookie is the same one that got 200 a moment ago, so the account's state is looked at on
  // each request and not just at sign-in.
  EXPECT_EQ(s.Page(as_ann, "GET", "/log").status, 303);
  Browser retry;
  const Reply f2 = s.Page(retry, "GET", "/login");
  // The right password of an inactive account gets the same 401 as a wrong password.
  EXPECT_EQ(s.Page(retry, "POST", "/login", LoginForm(f2, "ann", "ann-pass-123")).status, 401);

  // Signing out removes the cookie.
  const Reply signed_in = s.Page(b, "GET", "/log");
  const Reply logout = s.Page(b, "POST", "/logout", "csrf=" + FormValue(CsrfField(signed_in.body)));
  EXPECT_EQ(logout.status, 303);
  // Max-Age=0 tells the browser to drop the cookie at once, and the test's Browser follows it, as
  // the next check shows.
  EXPECT_NE(logout.all("set-cookie").back().find("Max-Age=0"), std::string::npos);
  EXPECT_FALSE(b.cookies.contains("corvale_session"));
}

TEST(Manage, SecureCookiesWhenAskedFor) {
  ManageServer s("manage_secure", {{"UI_SECURE_COOKIES", "true"}});
  s.SetUp();
  Browser b;
  const Reply form = s.Page(b, "GET", "/login");
  const Reply ok = s.Page(b, "POST", "/login", LoginForm(form, "root", "root-pass-123"));
  ASSERT_EQ(ok.status, 303);
  // The flag is read from the reply's header itself, so the test doesn't depend on how Browser
  // treats a Secure cookie over plain HTTP.
  EXPECT_NE(ok.all("set-cookie").back().find("; Secure"), std::string::npos);
}

// Five failures in a row are each answered 401; from then on attempts are refused with 429 without
// regard to the password, until the wait is over or, after a success, the count has started again.
TEST(Manage, RepeatedFailuresAreSlowedThenRefused) {
  ManageServer s("manage_throttle");
  s.SetUp();
  Browser b;
  const Reply form = s.Page(b, "GET", "/login");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(
        s.Page(b, "POST", "/login", LoginForm(form, "root", "guess" + std::to_string(i))).status,
        401)
        << i;
  }
  // Even the right password waits now, through the page and through HTTP Basic alike.
  const Reply refused = s.Page(b, "POST", "/login", LoginForm(form, "root", "root-pass-123"));
  EXPECT_EQ(refused.status, 429);
  // Retry-After is given in whole seconds, so 1 is the shortest wait it can announce.
  EXPECT_EQ(refused.header("retry-after"), "1");
  const Reply api = s.Api("GET", "/api/v1/session", "root", "root-pass-123");
  EXPECT_EQ(api.status, 429);
  EXPECT_EQ(api.json()["error"], "too many failed sign-ins; try again later");
  // Only its presence is checked here, since the time left depends on how long the calls before it
  // took.
  EXPECT_FALSE(api.header("retry-after").empty());
  // Longer than the one second announced above, so that the next attempt falls clearly after the
  // wait.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(s.Page(b, "POST", "/login", LoginForm(form, "root", "root-pass-123")).status, 303);
  // A success starts the count again.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s.Api("GET", "/api/v1/session", "root", "guess").status, 401) << i;
  }
  EXPECT_EQ(s.Api("GET", "/api/v1/session", "root", "guess").status, 429);
}

TEST(Manage, ADomainAdministratorReachesNoAccount) {
  ManageServer s("manage_rights");
  s.SetUp();
  ASSERT_EQ(s.Api("POST", "/api/v1/accounts", "root", "root-pass-123",
                  {{"username", "ann"}, {"password", "ann-pass-123"}})
                .status,
            201);
  // A snapshot of whole rows, password hashes included, taken once both accounts exist. Comparing
  // it at the end shows that none of the refused calls changed anything, which the status codes
  // alone would not prove.
  const auto before =
      s.Sql("SELECT id, username, password, super, active FROM accounts ORDER BY id");
  // Every route of accounts, by page and by API, answers 404: no hint that they exist.
  Browser ann = s.SignIn("ann", "ann-pass-123");
  for (const char* path :
       {"/accounts", "/accounts/new", "/accounts/root", "/accounts/ann", "/accounts/root/delete"}) {
    EXPECT_EQ(s.Page(ann, "GET", path).status, 404) << path;
  }
  for (const char* path : {"/accounts", "/accounts/root", "/accounts/root/delete"}) {
    // Sends ann's valid token, so that the request gets past the CSRF check, which would answer
    // 403, and the 404 is about ann's rights. The super=1 tries to raise an account.
    EXPECT_EQ(s.Page(ann, "POST", path, "csrf=" + FormValue(ann.csrf) + "&super=1").status, 404)
        << path;
  }
  EXPECT_EQ(s.Api("GET", "/api/v1/accounts", "ann", "ann-pass-123").status, 404);
  EXPECT_EQ(s.Api("POST", "/api/v1/accounts", "ann", "ann-pass-123",
                  {{"username", "x"}, {"password", "x-pass-123"}})
                .status,
            404);
  // Another's account, ann's own and one that doesn't exist: the three must get the same answer,
  // so that ann can't tell from it which names are taken.
  for (const char* user : {"root", "ann", "nobody"}) {
    const std::string path = std::string("/api/v1/accounts/") + user;
    EXPECT_EQ(s.Api("GET", path, "ann", "ann-pass-123").status, 404) << user;
    EXPECT_EQ(s.Api("PATCH", path, "ann", "ann-pass-123", {{"super", true}}).status, 404) << user;
    EXPECT_EQ(s.Api("DELETE", path, "ann", "ann-pass-123").status, 404) << user;
  }
  EXPECT_EQ(s.Sql("SELECT id, username, password, super, active FROM accounts ORDER BY id"),
            before);
  // The log shows it nothing of other domains (it has none).
  EXPECT_EQ(s.Api("GET", "/api/v1/log", "ann", "ann-pass-123").json()["items"].size(), 0u);
  // The counterpart of the check above: the log does hold entries, so ann's empty list is the
  // result of filtering and not of an empty table.
  EXPECT_GT(s.Api("GET", "/api/v1/log", "root", "root-pass-123").json()["items"].size(), 0u);
  // And its own password it changes with the current one.
  EXPECT_EQ(s.Page(ann, "GET", "/account/password").status, 200);
}

// Refused requests of several kinds come first, then the accepted ones. The counts of accounts and
// log entries taken from the database show that the refused ones left no trace.
TEST(Manage, ChangesFromABrowserNeedTheSessionsTokenAndOwnOrigin) {
  ManageServer s("manage_csrf");
  s.SetUp();
  Browser b = s.SignIn("root", "root-pass-123");
  ASSERT_FALSE(b.csrf.empty());
  const std::string create = "username=eve&password=eve-pass-123&super=1";
  const auto accounts = [&] { return Count(s, "SELECT COUNT(*) FROM accounts"); };
  const auto entries = [&] { return Count(s, "SELECT COUNT(*) FROM logentries"); };
  // Taken after b's sign-in, so of the sign-ins only that of `other` adds to it.
  const int log_before = entries();
  // The three posts here carry no token, an invented one, and one from another session.
  EXPECT_EQ(s.Page(b, "POST", "/accounts", create).status, 403);
  EXPECT_EQ(s.Page(b, "POST", "/accounts", create + "&csrf=forged").status, 403);
  Browser other = s.SignIn("root", "root-pass-123");  // another session's token does not do
  // Both sessions belong to root, so this shows that a token is tied to its session and not merely
  // to the account.
  EXPECT_EQ(s.Page(b, "POST", "/accounts", create + "&csrf=" + FormValue(other.csrf)).status, 403);
  // The right token from another site's page is refused by its Origin.
  EXPECT_EQ(s.Send("POST", "/accounts",
                   {{"Cookie", b.CookieHeader()},
                    {"Content-Type", "application/x-www-form-urlencoded"},
                    {"Origin", "https://evil.example"}},
                   create + "&csrf=" + FormValue(b.csrf))
                .status,
            403);
  // The API with the cookie needs the token in X-CSRF-Token.
  const std::vector<std::pair<std::string, std::string>> api = {
      {"Cookie", b.CookieHeader()}, {"Content-Type", "application/json"}};
  EXPECT_EQ(
      s.Send("POST", "/api/v1/accounts", api, R"({"username":"eve","password":"eve-pass-123"})")
          .status,
      403);
  // The one account is root's: none of the five refused requests made eve.
  EXPECT_EQ(accounts(), 1);
  EXPECT_EQ(entries(), log_before + 1);  // only the second sign-in
  auto with_token = api;
  with_token.emplace_back("X-CSRF-Token", b.csrf);
  // The server's own origin includes its port. An Origin header as such is no reason to refuse,
  // only a foreign one.
  with_token.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(s.port()));
  EXPECT_EQ(s.Send("POST", "/api/v1/accounts", with_token,
                   R"({"username":"eve","password":"eve-pass-123"})")
                .status,
            201);
  const Reply page = s.Page(
      b, "POST", "/accounts",
      "username=fay&password=fay-pass-123&super=0&active=1&domains=&csrf=" + FormValue(b.csrf));
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.header("location"), "/accounts/fay?saved=1");
  // root, then eve through the API, then fay through the form.
  EXPECT_EQ(accounts(), 3);

  // A delete is asked once more, on a page of its own that says what goes; only its form's
  // button deletes.
  const Reply account_page = s.Page(b, "GET", "/accounts/fay");
  // The account page must link to the confirmation and not hold the deleting form itself, hence
  // one check for the href and one for the missing action.
  EXPECT_NE(account_page.body.find("href=\"/accounts/fay/delete\""), std::string::npos);
  EXPECT_EQ(account_page.body.find("action=\"/accounts/fay/delete\""), std::string::npos);
  const Reply confirm = s.Page(b, "GET", "/accounts/fay/delete");
  ASSERT_EQ(confirm.status, 200);
  EXPECT_NE(confirm.body.find("Delete the administrator fay?"), std::string::npos);
  EXPECT_NE(confirm.body.find("Its entries in the log stay."), std::string::npos);
  EXPECT_NE(confirm.body.find("action=\"/accounts/fay/delete\""), std::string::npos);
  // Looking at the confirmation page changes nothing, so a GET by a prefetching browser or a
  // followed link can't delete.
  EXPECT_EQ(accounts(), 3);
  EXPECT_EQ(s.Page(b, "GET", "/accounts/nobody/delete").status, 404);
  // Uses the token the session got at sign-in instead of reading it from the confirmation page: a
  // session's token is good for its other pages too.
  const Reply deleted = s.Page(b, "POST", "/accounts/fay/delete", "csrf=" + FormValue(b.csrf));
  EXPECT_EQ(deleted.status, 303);
  EXPECT_EQ(accounts(), 2);
}

// Changes are made by two administrators while the number of log rows is watched. Each call uses
// HTTP Basic, so the order matters: ann must be super before it can act on root, and root's
// credentials stop working once ann deactivates it.
TEST(Manage, EveryChangeIsLoggedWithItAndNoFailedOne) {
  ManageServer s("manage_audit");
  s.SetUp();
  const auto api = [&](const std::string& m, const std::string& p,
                       const nlohmann::json& b = nullptr) {
    return s.Api(m, p, "root", "root-pass-123", b);
  };
  ASSERT_EQ(
      api("POST", "/api/v1/accounts", {{"username", "ann"}, {"password", "ann-pass-123"}}).status,
      201);
  // Makes ann super, which it needs further down to change root. The new password in the same
  // request is there to check later that neither it nor its hash reaches the log.
  ASSERT_EQ(
      api("PATCH", "/api/v1/accounts/ann", {{"super", true}, {"password", "ann-pass-456"}}).status,
      200);
  // ann signs in (one row), so what follows counts only changes.
  ASSERT_EQ(s.Api("GET", "/api/v1/session", "ann", "ann-pass-456").status, 200);
  // Both root and ann have signed in by now. Further calls with the same credentials add no
  // sign-in rows, otherwise the before + 1 below could not hold.
  const int before = Count(s, "SELECT COUNT(*) FROM logentries");
  // Failures: each leaves the log as it was.
  EXPECT_EQ(
      api("POST", "/api/v1/accounts", {{"username", "ann"}, {"password", "ann-pass-123"}}).status,
      409);
  EXPECT_EQ(api("POST", "/api/v1/accounts", {{"username", "bob"}, {"password", "short"}}).status,
            400);
  EXPECT_EQ(
      api("POST", "/api/v1/accounts",
          {{"username", "bob"}, {"password", "bob-pass-123"}, {"domains", {"nowhere.example"}}})
          .status,
      400);
  const auto as_ann = [&](const std::string& m, const std::string& p,
                          const nlohmann::json& b = nullptr) {
    return s.Api(m, p, "ann", "ann-pass-456", b);
  };
  // Allowed because ann is an active super and stays one. It is the one successful change after
  // `before` was taken.
  EXPECT_EQ(as_ann("PATCH", "/api/v1/accounts/root", {{"super", false}, {"active", false}}).status,
            200);
  EXPECT_EQ(as_ann("PATCH", "/api/v1/accounts/ann", {{"active", false}}).status,
            409);  // the last active super
  // Deleting would leave no active super just as deactivating would, so it gets the same 409.
  EXPECT_EQ(as_ann("DELETE", "/api/v1/accounts/ann").status, 409);
  // The one row is root's update. The five refused changes, three made as root and two as ann on
  // itself, added none.
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM logentries"), before + 1);
  // root's credentials, verified a moment ago, count for nothing now that it is inactive.
  EXPECT_EQ(api("GET", "/api/v1/session").status, 401);
  // What the log holds, newest first, and never a password.
  const nlohmann::json log = as_ann("GET", "/api/v1/log?limit=500").json();
  // An ASSERT, since the checks below index into the list and would otherwise read past its end.
  ASSERT_GE(log["items"].size(), 5u);
  const auto& update = log["items"][1];  // after root's failed sign-in
  EXPECT_EQ(update["action"], "account.update");
  // "account" is who made the change, and data.username is whom it was made to.
  EXPECT_EQ(update["account"], "ann");
  EXPECT_EQ(update["data"]["username"], "root");
  // A changed field is logged with both its old and its new value.
  EXPECT_EQ(update["data"]["changes"]["super"], (nlohmann::json{{"old", true}, {"new", false}}));
  EXPECT_EQ(update["data"]["changes"]["active"], (nlohmann::json{{"old", true}, {"new", false}}));
  // Searches the whole answer as one text, so a password would be found in whichever field it had
  // ended up. "ARGON2ID" stands for the stored hashes, which start with that scheme's name.
  const std::string all = log.dump();
  for (const char* secret : {"ann-pass-123", "ann-pass-456", "root-pass-123", "ARGON2ID"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  // Looks in the table too, since the API might leave out something that the stored data holds.
  // '%pass-%' matches each password this test uses, as they all contain "pass-".
  EXPECT_EQ(
      s.Sql("SELECT COUNT(*) FROM logentries WHERE data LIKE '%pass-%' OR data LIKE '%ARGON%'"),
      "0\n");
  // Filters.
  const nlohmann::json creates = as_ann("GET", "/api/v1/log?action=account.create").json();
  ASSERT_EQ(creates["items"].size(), 1u);
  EXPECT_EQ(creates["items"][0]["data"]["username"], "ann");
  // The filter goes by who acted: ann's creation is found under root, who made it.
  EXPECT_EQ(as_ann("GET", "/api/v1/log?account=root&action=account.create").json()["items"].size(),
            1u);
  // An account name that doesn't exist gives an empty list and not an error.
  EXPECT_EQ(as_ann("GET", "/api/v1/log?account=nobody").json()["items"].size(), 0u);
}

// The entries of a log page, as the numbers `n` of their data ({"n": 5} shows as "n: 5").
std::vector<int> LoggedNumbers(const std::string& page) {
  // Tied to the markup of the page. Entries without an `n` don't match and are skipped, and the
  // numbers come out in the order the page shows them. Being static, the expression is compiled
  // only once.
  static const std::regex n("<span class=\"text-muted\">n:</span> <code>([0-9]+)</code>");
  std::vector<int> out;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), n); it != std::sregex_iterator();
       ++it)
    out.push_back(std::stoi((*it)[1].str()));
  return out;
}

// The target of the page's link marked `rel` ("next", "prev"), or empty.
std::string LinkOf(const std::string& page, const std::string& rel) {
  // Relies on `rel` following `href` directly in the markup. The [^>]* keeps the match inside a
  // single tag, so the href of one link can't be paired with the rel of another.
  const std::regex link("<a [^>]*href=\"([^\"]*)\" rel=\"" + rel + "\"");
  std::smatch m;
  if (!std::regex_search(page, m, link)) return {};
  std::string href = m[1].str();
  // Undoes the escaping of & in the HTML, so that the result can be requested as it is; 5 is the
  // length of "&amp;". Each replacement shortens the text, so the loop ends.
  for (std::size_t at; (at = href.find("&amp;")) != std::string::npos;) href.replace(at, 5, "&");
  return href;
}

// The log pages like the other lists (its total, pages both ways, page sizes) under every
// filter, filters by time, and jumps to a moment; a domain administrator's totals count only
// its domains' entries.
TEST(Manage, TheLogPagesFiltersByTimeAndJumpsToAMoment) {
  ManageServer s("manage_log_paging");
  s.SetUp();
  const auto root = [&](const std::string& path) {
    return s.Api("GET", path, "root", "root-pass-123");
  };
  for (const char* d : {"a.example", "b.example"}) {
    ASSERT_EQ(s.Api("POST", "/api/v1/domains", "root", "root-pass-123", {{"domain", d}}).status,
              201);
  }
  ASSERT_EQ(s.Api("POST", "/api/v1/accounts", "root", "root-pass-123",
                  {{"username", "ann"}, {"password", "ann-pass-123"}, {"domains", {"a.example"}}})
                .status,
            201);
  // 170 ticks a minute apart from 2026-12-01 00:00, every fourth of b.example (42), the rest of
  // a.example (128); and 1100 entries a second apart on 2026-10-01, more than a total counts.
  s.Sql(
      "SET time_zone = '+00:00', max_recursive_iterations = 2000; "
      "INSERT INTO logentries (`timestamp`, action, data, domain_id) SELECT "
      "'2026-12-01 00:00:00' + INTERVAL i MINUTE, 'test.tick', CONCAT('{\"n\":', i, '}'), "
      "(SELECT id FROM domains WHERE domain = IF(i % 4 = 3, 'b.example', 'a.example')) FROM "
      "(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 169) SELECT i "
      "FROM n) AS t ORDER BY i; "
      "INSERT INTO logentries (`timestamp`, action, domain_id) SELECT '2026-10-01 00:00:00' + "
      "INTERVAL i SECOND, 'test.bulk', NULL FROM (WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL "
      "SELECT i + 1 FROM n WHERE i < 1099) SELECT i FROM n) AS t ORDER BY i");
  // 170 ticks and 1100 bulk entries. Checked first, since the numbers below all build on them.
  ASSERT_EQ(Count(s, "SELECT COUNT(*) FROM logentries WHERE action LIKE 'test.%'"), 1270);
  std::vector<int> of_a;  // a.example's ticks, newest first
  // Follows the IF in the SQL: i % 4 = 3 went to b.example, that is 3, 7, up to 167, which are 42
  // of the 170. The remaining 128, from 169 down to 0, are what ann's domain holds.
  for (int i = 169; i >= 0; --i)
    if (i % 4 != 3) of_a.push_back(i);

  // Forwards over a.example's ticks 25 at a time, then back again: each entry once, in order.
  Browser b = s.SignIn("root", "root-pass-123");
  const std::string filter = "/log?domain=a.example&action=test.tick&limit=25";
  Reply page = s.Page(b, "GET", filter);
  ASSERT_EQ(page.status, 200) << page.body;
  // The ">" before the number keeps a longer number ending in 128 from matching.
  EXPECT_NE(page.body.find(">128 in all<"), std::string::npos);
  EXPECT_TRUE(LinkOf(page.body, "prev").empty());
  std::vector<int> seen;
  std::vector<std::string> pages{filter};
  for (;;) {
    const std::vector<int> numbers = LoggedNumbers(page.body);
    ASSERT_LE(numbers.size(), 25u);
    seen.insert(seen.end(), numbers.begin(), numbers.end());
    const std::string next = LinkOf(page.body, "next");
    if (next.empty()) break;
    // A link that lost a filter would go on through other entries, and one that lost the limit
    // would change the page size on the way.
    for (const char* kept : {"domain=a.example", "action=test.tick", "limit=25"})
      EXPECT_NE(next.find(kept), std::string::npos) << next;
    // A stop for links that lead in a circle: six pages are expected, so reaching ten means
    // something is wrong, and the test ends instead of looping on.
    ASSERT_LT(pages.size(), 10u);
    pages.push_back(next);
    page = s.Page(b, "GET", next);
    ASSERT_EQ(page.status, 200) << next;
  }
  // One comparison covers order, gaps and repeats across the page borders.
  EXPECT_EQ(seen, of_a);
  // 128 entries at 25 a page make five full pages and a sixth with 3.
  EXPECT_EQ(pages.size(), 6u);
  // Starts from the last page, which `page` still holds after the loop above.
  std::vector<int> back;
  for (;;) {
    const std::vector<int> numbers = LoggedNumbers(page.body);
    // Each page on the way back is newer than the ones already collected, so it goes in front as a
    // block, keeping its own order.
    back.insert(back.begin(), numbers.begin(), numbers.end());
    const std::string previous = LinkOf(page.body, "prev");
    if (previous.empty()) break;
    // Each page that has one before it must also link straight to the start, with the filters but
    // without a position. Compared as raw HTML, hence the &amp;.
    EXPECT_NE(page.body.find(
                  "href=\"/log?domain=a.example&amp;action=test.tick&amp;limit=25\">First page"),
              std::string::npos);
    ASSERT_LT(back.size(), 200u);
    page = s.Page(b, "GET", previous);
    ASSERT_EQ(page.status, 200) << previous;
  }
  EXPECT_EQ(back, of_a);
  // The page sizes, each with the filters.
  for (const int size : {25, 50, 100, 500}) {
    const Reply sized =
        s.Page(b, "GET", "/log?domain=a.example&action=test.tick&limit=" + std::to_string(size));
    ASSERT_EQ(sized.status, 200) << size;
    // 25, 50 and 100 fill the page; 500 shows all 128 there are.
    EXPECT_EQ(LoggedNumbers(sized.body).size(), std::min<std::size_t>(size, 128)) << size;
  }
  // `page` is the first page again, reached by the way back with a limit of 25, and offers the
  // other sizes.
  EXPECT_NE(page.body.find("href=\"/log?domain=a.example&amp;action=test.tick&amp;limit=100\""),
            std::string::npos);
  // The page takes only the sizes it offers; another number is refused and not rounded to one of
  // them.
  EXPECT_EQ(s.Page(b, "GET", "/log?limit=30").status, 400);

  // A total counts up to a bound; a time range of the same entries counts them all.
  const nlohmann::json bulk = root("/api/v1/log?action=test.bulk").json();
  // No limit was given, so 100 is the API's default page size.
  EXPECT_EQ(bulk["items"].size(), 100u);
  // Of the 1100 entries only 1000 are counted, and total_more says that there are others.
  EXPECT_EQ(bulk["total"], 1000);
  EXPECT_EQ(bulk["total_more"], true);
  EXPECT_NE(s.Page(b, "GET", "/log?action=test.bulk").body.find(">More than 1000 in all<"),
            std::string::npos);
  const nlohmann::json minute =
      root("/api/v1/log?action=test.bulk&since=2026-10-01T00:10Z&until=2026-10-01T00:10").json();
  // Both ends name the same minute, and `until` without seconds reaches to its end: 00:10:00 to
  // 00:10:59 is 60 entries. The trailing Z may be given or left out.
  EXPECT_EQ(minute["total"], 60);
  EXPECT_EQ(minute["total_more"], false);
  EXPECT_EQ(minute["items"][0]["timestamp"], "2026-10-01T00:10:59Z");
  EXPECT_EQ(minute["items"][59]["timestamp"], "2026-10-01T00:10:00Z");

  // Time ranges: `since` from a moment's start, `until` to its end, on the API and the page.
  const struct {
    std::string range;
    int total;
    // The timestamp of the first item, or empty where the range matches nothing; the loop then
    // skips that check.
    std::string newest;
  } ranges[] = {
      {"since=2026-12-01T01:00&until=2026-12-01T01:09", 10, "2026-12-01T01:09:00Z"},
      {"since=2026-12-01T01:00:00Z&until=2026-12-01T01:09:00Z", 10, "2026-12-01T01:09:00Z"},
      {"since=2026-12-01T02:40:01", 9, "2026-12-01T02:49:00Z"},
      {"until=2026-12-01T00:02:00", 3, "2026-12-01T00:02:00Z"},
      {"since=2026-12-01&until=2026-12-01", 170, "2026-12-01T02:49:00Z"},
      {"since=2026-12-02", 0, ""},
      {"until=2026-11-30", 0, ""},
      {"since=2026-12-01T01:00&until=2026-12-01T00:59", 0, ""},
      {"since=0000-01-01&until=9999-12-31T23:59:59", 170, "2026-12-01T02:49:00Z"},
      {"since=1970-01-01&until=9999-12-31", 170, "2026-12-01T02:49:00Z"},
      {"since=2038-01-20", 0, ""},
      {"until=1969-12-31", 0, ""},
  };
  for (const auto& r : ranges) {
    const Reply api = root("/api/v1/log?action=test.tick&" + r.range);
    ASSERT_EQ(api.status, 200) << r.range << api.body;
    const nlohmann::json j = api.json();
    EXPECT_EQ(j["total"], r.total) << r.range;
    // The list stops at the default page of 100 while the total goes on, so a total of 170 comes
    // with 100 items.
    EXPECT_EQ(j["items"].size(), static_cast<std::size_t>(std::min(r.total, 100))) << r.range;
    if (!r.newest.empty()) {
      ASSERT_FALSE(j["items"].empty()) << r.range;
      EXPECT_EQ(j["items"][0]["timestamp"], r.newest) << r.range;
    }
    // The same range on the page must give the same total as on the API.
    const Reply shown = s.Page(b, "GET", "/log?action=test.tick&" + r.range);
    ASSERT_EQ(shown.status, 200) << r.range;
    EXPECT_NE(shown.body.find(">" + std::to_string(r.total) + " in all<"), std::string::npos)
        << r.range;
  }
  // The page shows the range in its inputs, and keeps it in every link.
  page = s.Page(b, "GET", "/log?action=test.tick&since=2026-12-01&until=2026-12-01&limit=25");
  // A datetime-local input needs a time as well as a day, so a bare day appears as its first
  // minute in `since` and its last in `until`.
  EXPECT_NE(page.body.find("name=\"since\" value=\"2026-12-01T00:00\""), std::string::npos);
  EXPECT_NE(page.body.find("name=\"until\" value=\"2026-12-01T23:59\""), std::string::npos);
  const std::string next = LinkOf(page.body, "next");
  // The links keep the range as it was typed, not in the form the inputs show.
  EXPECT_NE(next.find("since=2026-12-01&until=2026-12-01"), std::string::npos) << next;
  page = s.Page(b, "GET", next);
  EXPECT_NE(LinkOf(page.body, "prev").find("since=2026-12-01&until=2026-12-01"), std::string::npos);
  EXPECT_NE(page.body.find("<input type=\"hidden\" name=\"since\" value=\"2026-12-01\">"),
            std::string::npos);
  // Bad moments answer 400 naming their parameter.
  for (const std::string bad :
       {"since=yesterday", "until=2026-02-30", "from=2026-12-01T24:00", "since=2026-12-01+01:00",
        "until=2026-12-01T01:00:00.5Z", "since=26-12-01", "from=2026-12-01T01"}) {
    const Reply r = root("/api/v1/log?" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    // The part before '=' is the parameter the message must begin with. The list holds a word, a
    // day that isn't in February, an hour of 24, an offset from UTC, a fraction of a second, a
    // two-digit year and an hour without minutes.
    const std::string name = bad.substr(0, bad.find('='));
    EXPECT_EQ(
        r.json()["error"].get<std::string>().rfind(name + " must be a day or a time in UTC", 0), 0u)
        << bad << ": " << r.body;
    EXPECT_EQ(s.Page(b, "GET", "/log?" + bad).status, 400) << bad;
  }

  // The jump to a moment: from its end back, with the page before it newer.
  page = s.Page(b, "GET", "/log?action=test.tick&limit=25&from=2026-12-01T01:00");
  ASSERT_EQ(page.status, 200);
  std::vector<int> numbers = LoggedNumbers(page.body);
  ASSERT_EQ(numbers.size(), 25u);
  // 01:00 is tick 60, and the page goes back from it: 60 down to 36 makes 25.
  EXPECT_EQ(numbers.front(), 60);
  EXPECT_EQ(numbers.back(), 36);
  EXPECT_NE(page.body.find("id=\"paging-from\" name=\"from\" type=\"datetime-local\" step=\"1\" "
                           "value=\"2026-12-01T01:00\""),
            std::string::npos);
  // The next page goes on from the last entry shown. Keeping `from` in the link would jump to the
  // same moment again.
  EXPECT_EQ(LinkOf(page.body, "next").find("from="), std::string::npos);
  const Reply newer = s.Page(b, "GET", LinkOf(page.body, "prev"));
  numbers = LoggedNumbers(newer.body);
  ASSERT_EQ(numbers.size(), 25u);
  // The 25 ticks just above 60, so the two pages meet without a gap or an overlap.
  EXPECT_EQ(numbers.front(), 85);
  EXPECT_EQ(numbers.back(), 61);
  const nlohmann::json jumped =
      root("/api/v1/log?action=test.tick&from=2026-12-01T00:30:30Z").json();
  // 00:30:30 lies between two ticks; the newest not after it is the one of 00:30.
  EXPECT_EQ(jumped["items"][0]["data"]["n"], 30);
  // `from` only chooses where the list starts and doesn't filter, so all the ticks still count,
  // unlike with `until`.
  EXPECT_EQ(jumped["total"], 170);
  EXPECT_FALSE(jumped["previous"].is_null());
  const Reply earliest = s.Page(b, "GET", "/log?action=test.tick&from=2026-11-01");
  // The moment lies before the first tick, so there is nothing at or before it; the page doesn't
  // fall back to the oldest entry.
  EXPECT_TRUE(LoggedNumbers(earliest.body).empty());
  EXPECT_NE(earliest.body.find("Nothing was logged that matches."), std::string::npos);

  // A domain administrator's totals count its domain's entries only.
  const nlohmann::json ann =
      s.Api("GET", "/api/v1/log?action=test.tick", "ann", "ann-pass-123").json();
  EXPECT_EQ(ann["total"], 128);
  // Counted in the database and not written as a number, because entries other than the ticks may
  // belong to a.example too.
  const int own = Count(s,
                        "SELECT COUNT(*) FROM logentries WHERE domain_id = (SELECT id FROM "
                        "domains WHERE domain = 'a.example')");
  EXPECT_EQ(s.Api("GET", "/api/v1/log", "ann", "ann-pass-123").json()["total"], own);
  Browser as_ann = s.SignIn("ann", "ann-pass-123");
  // Ticks 0 to 9 without 3 and 7, which belong to b.example, make 8.
  EXPECT_NE(
      s.Page(as_ann, "GET", "/log?action=test.tick&until=2026-12-01T00:09").body.find(">8 in all<"),
      std::string::npos);
  // Asking for a domain that isn't ann's gets 404 and not an empty list or a 403.
  EXPECT_EQ(s.Page(as_ann, "GET", "/log?domain=b.example").status, 404);
}

TEST(Manage, TheApiAnswersJsonErrors) {
  ManageServer s("manage_api_errors");
  s.SetUp();
  const Reply unauthorized = s.Api("GET", "/api/v1/accounts", "", "");
  EXPECT_EQ(unauthorized.status, 401);
  // This header tells a client which scheme to use for its credentials.
  EXPECT_EQ(unauthorized.header("www-authenticate"), "Basic realm=\"corvale\"");
  EXPECT_EQ(unauthorized.json()["error"], "credentials are required");
  const auto basic = "Basic " + std::string("cm9vdDpyb290LXBhc3MtMTIz");  // root:root-pass-123
  const struct {
    // An empty `type` means that no Content-Type is sent. `error` is compared as a whole, so
    // rewording a message in the server means changing it here too. The case with 2 MiB of spaces
    // isn't valid JSON either, but gets 413: its size is judged before its content.
    std::string method, path, type, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/v1/accounts", "text/plain", "{}", 415, "the body must be application/json"},
      {"POST", "/api/v1/accounts", "application/json", "{nope", 400, "the body is not valid JSON"},
      {"POST", "/api/v1/accounts", "application/json", "[]", 400, "the body must be a JSON object"},
      {"POST", "/api/v1/accounts", "application/json",
       R"({"username":"x","password":"x-pass-123","role":1})", 400, "field \"role\" is unknown"},
      {"POST", "/api/v1/accounts", "application/json",
       R"({"username":"a:b","password":"x-pass-123"})", 400,
       "field \"username\" must not hold \":\""},
      {"POST", "/api/v1/accounts", "application/json",
       R"({"username":"x","password":"x-pass-123","super":"yes"})", 400,
       "field \"super\" must be true or false"},
      {"GET", "/api/v1/accounts?limit=501", "", "", 400,
       "limit must be a whole number from 1 to 500"},
      {"GET", "/api/v1/accounts?after=forged", "", "", 400, "invalid value for \"after\""},
      {"GET", "/api/v1/accounts/nobody", "", "", 404, "not found"},
      {"POST", "/api/v1/accounts", "application/json", std::string(2 << 20, ' '), 413,
       "the request body is larger than this call takes"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", basic}};
    if (!c.type.empty()) headers.emplace_back("Content-Type", c.type);
    const Reply r = s.Send(c.method, c.path, headers, c.body);
    // Only the first 60 characters of the body go into a failure's message, as one of the bodies
    // is 2 MiB long.
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 60);
    EXPECT_TRUE(r.header("content-type").starts_with("application/json")) << c.body.substr(0, 60);
    // value() gives an empty text if "error" is missing, so that case fails as a plain comparison.
    EXPECT_EQ(r.json().value("error", ""), c.error) << c.body.substr(0, 60);
  }
  // Lists: items and the cursor of the next page.
  for (const char* name : {"b1", "b2", "b3"}) {
    ASSERT_EQ(s.Api("POST", "/api/v1/accounts", "root", "root-pass-123",
                    {{"username", name}, {"password", "b-pass-1234"}})
                  .status,
              201);
  }
  // q=b finds the three accounts just made but not root; with a limit of 2, b3 is left for the
  // second page.
  const nlohmann::json first =
      s.Api("GET", "/api/v1/accounts?q=b&limit=2", "root", "root-pass-123").json();
  ASSERT_EQ(first["items"].size(), 2u);
  EXPECT_EQ(first["items"][0]["username"], "b1");
  EXPECT_FALSE(first["items"][0].contains("password"));
  // The cursor is put into the address exactly as received, so it must consist of characters that
  // need no encoding there.
  const nlohmann::json second =
      s.Api("GET", "/api/v1/accounts?q=b&limit=2&after=" + first["next"].get<std::string>(), "root",
            "root-pass-123")
          .json();
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["items"][0]["username"], "b3");
  // A null `next` marks the last page; a client stops there.
  EXPECT_TRUE(second["next"].is_null());
}

// `depth` arrays or objects one inside another as the value of `field` in a body's object, so
// that the body nests depth + 1 levels: "a" arrays, "o" objects ({"k": ...}), "m" the two in
// turn.
std::string DeepBody(const std::string& field, std::size_t depth, char shape) {
  // `close` is collected in the order of opening and reversed at the end, so that the innermost
  // closes first. DeepBody("f", 2, 'm') opens with [ and {"k": and gives {"f":[{"k":1}]}.
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    // In the shape 'm' the even levels are arrays and the odd ones objects, starting with an
    // array.
    const bool object = shape == 'o' || (shape == 'm' && i % 2 == 1);
    open += object ? "{\"k\":" : "[";
    close += object ? '}' : ']';
  }
  return "{\"" + field + "\":" + open + "1" + std::string(close.rbegin(), close.rend()) + "}";
}

// Sends bodies at the limit, just past it and far past it to three routes, and checks after each
// route that the process is still there. The setup route comes first because it is gone once there
// is an account.
TEST(Manage, DeeplyNestedJsonIsRefusedAndTheServerAnswersOn) {
  ManageServer s("manage_deep_json");
  const std::string too_deep = "the body is nested more than 32 levels deep";
  const std::vector<std::pair<std::string, std::string>> anyone = {
      {"Content-Type", "application/json"}};
  const std::vector<std::pair<std::string, std::string>> root = {
      {"Content-Type", "application/json"},
      {"Authorization", BasicAuthorization("root", "root-pass-123")}};
  // Before setup (no credentials at all), then with HTTP Basic.
  const struct {
    std::string route, field;
    bool signed_in;
  } routes[] = {
      {"/api/v1/setup", "setup_password", false},
      {"/api/v1/accounts", "username", true},
      {"/api/v1/domains", "domain", true},
  };
  for (const auto& route : routes) {
    // Runs SetUp() exactly once, on reaching the first route that needs credentials. Comparing
    // addresses works only because `route` is a reference into the array; a copy would never
    // match.
    if (route.signed_in && &route == &routes[1]) s.SetUp();
    const auto& headers = route.signed_in ? root : anyone;
    for (const char shape : {'a', 'o', 'm'}) {
      const std::string name = route.route + " " + shape;
      // 31 inside the top-level object: at the limit, read, and refused for the field's kind.
      const Reply at = s.Send("POST", route.route, headers, DeepBody(route.field, 31, shape));
      EXPECT_EQ(at.status, 400) << name;
      EXPECT_EQ(at.json()["error"], "field \"" + route.field + "\" must be a text") << name;
      // One past the limit, and as deep as the body limit lets the shape go.
      for (const std::size_t depth :
           {std::size_t{32}, shape == 'o' ? std::size_t{170000} : std::size_t{200000}}) {
        const std::string body = DeepBody(route.field, depth, shape);
        // An array level takes 2 bytes and an object level 6, so 170,000 objects come to about
        // 1,020,000 bytes, just under 1,048,576, while 200,000 would go over. A larger body would
        // be refused for its size and never reach the check of its depth.
        ASSERT_LT(body.size(), 1u << 20);  // under the body limit
        const Reply past = s.Send("POST", route.route, headers, body);
        EXPECT_EQ(past.status, 400) << name << " " << depth;
        EXPECT_EQ(past.json()["error"], too_deep) << name << " " << depth;
      }
    }
    // wait(0) gives -1 while the process is still running. A parser that recursed until the stack
    // ran out would have ended it, so the test stops here and shows what the server printed.
    ASSERT_EQ(s.process().wait(0), -1) << "the server ended: " << s.process().err();
  }
  // A stored log entry nested 200,000 deep (written by something else) is shown as its text by
  // the API and by the page.
  s.Sql(
      "INSERT INTO logentries (timestamp, action, data) VALUES (NOW(), 'other.deep', "
      "CONCAT(REPEAT('[{\"k\":', 100000), '1', REPEAT('}]', 100000)))");
  const Reply log = s.Api("GET", "/api/v1/log?action=other.deep", "root", "root-pass-123");
  ASSERT_EQ(log.status, 200) << log.body.substr(0, 200);
  // Builds the same text as the SQL above: 100,000 times an array with an object in it, which is
  // 200,000 levels.
  std::string deep_data;
  for (int i = 0; i < 100000; ++i) deep_data += "[{\"k\":";
  deep_data += "1";
  for (int i = 0; i < 100000; ++i) deep_data += "}]";
  // The comparison is with a JSON string: the entry comes back as text, not as nested values.
  EXPECT_EQ(log.json()["items"][0]["data"], deep_data);
  Browser b = s.SignIn("root", "root-pass-123");
  EXPECT_EQ(s.Page(b, "GET", "/log").status, 200);
  // And the server answers the next request.
  EXPECT_EQ(
      s.Api("POST", "/api/v1/domains", "root", "root-pass-123", {{"domain", "ok.example"}}).status,
      201);
  EXPECT_EQ(s.process().wait(0), -1) << "the server ended: " << s.process().err();
}

// For each account the first sign-in checks the imported hash and replaces it, and the second is
// then checked against the new one.
TEST(Manage, ImportedHashesSignInAndAreUpgraded) {
  ManageServer s("manage_rehash");
  s.SetUp();
  // "secret-pass" in three crypt(3) schemes, as another tool would have stored them (made with
  // the system's crypt(3)).
  s.Sql(
      "INSERT INTO accounts (created, modified, username, password, super, active) VALUES "
      "(NOW(), NOW(), 'old512', '{SHA512-CRYPT}$6$saltsalt$sCQNb0n0eItJPFL06KtUypdT1zy.VMlT/"
      "MZwElDru6Byiq4ssjsNMg6ll831lj9pOHtIwYhpn7fE2Y8VxuEET.', 1, 1),"
      "(NOW(), NOW(), 'oldblf', "
      "'{BLF-CRYPT}$2b$05$abcdefghijklmnopqrstuuwCOGMJGvW9mUhylOie71ybcMVUf/jdO', 1, 1),"
      "(NOW(), NOW(), 'old256', "
      "'{SHA256-CRYPT}$5$saltsalt$w7uvToTr9YOJHGa1THw8Zuvn9nC3g79.qmUc4W0/P.6', 0, 1)");
  for (const char* user : {"old512", "oldblf", "old256"}) {
    const Reply r = s.Api("GET", "/api/v1/session", user, "secret-pass");
    ASSERT_EQ(r.status, 200) << user << " " << r.body;
    const std::string stored =
        s.Sql(std::string("SELECT password FROM accounts WHERE username = '") + user + "'");
    // The stored value must carry the new scheme and its costs: m is Argon2's memory in KiB, 19456
    // being 19 MiB, t its passes and p its lanes.
    EXPECT_TRUE(stored.starts_with("{ARGON2ID}$argon2id$v=19$m=19456,t=2,p=1$"))
        << user << ": " << stored;
    // This sign-in goes against the upgraded hash, so it shows that the new hash was made from the
    // right password; the wrong one below must still fail.
    EXPECT_EQ(s.Api("GET", "/api/v1/session", user, "secret-pass").status, 200) << user;
    EXPECT_EQ(s.Api("GET", "/api/v1/session", user, "wrong-pass").status, 401) << user;
  }
}

// The database is stopped and started again while the same server process runs on. Its port and
// data directory stay the same, so the DSN remains valid and the accounts are there again
// afterwards.
TEST(Manage, TheDatabaseMayGoAndComeBackUnderARunningServer) {
  // Declared before the server, so it is destroyed after it; the database's files and the HOME
  // used by `install` lie in it.
  TempDir dir;
  // A server of its own, started again on the same port.
  const std::string port = std::to_string(free_port());
  // Called twice, for the first start and for the return. It throws because an ASSERT inside a
  // lambda would only leave the lambda, and the test would go on without a database.
  const auto start = [&] {
    const Outcome o = run({.args = {source_dir() + "/scripts/testdb", "start", dir.path() + "/db"},
                           .env = {{"CORVALE_TESTDB_OPTS", "--port=" + port}},
                           .program = "/bin/bash"});
    if (o.status != 0) throw std::runtime_error(o.err);
  };
  start();
  const std::string dsn = "corvale:corvale@tcp(127.0.0.1:" + port + ")/postfix";
  // The new database has to be installed before a server with management can use it, so this
  // failing ends the test.
  ASSERT_EQ(
      run({.args = {"install"}, .env = {{"DSN", dsn}, {"HOME", dir.path()}, {"UI_MANAGE", "true"}}})
          .status,
      0);
  ManageServer s("manage_db_down", {{"DSN", dsn}});
  s.SetUp();
  // Shows that the server works with this database before it is taken away, so that the 503 below
  // can be put down to the stop.
  EXPECT_EQ(s.Api("GET", "/api/v1/session", "root", "root-pass-123").status, 200);
  run({.args = {source_dir() + "/scripts/testdb", "stop", dir.path() + "/db"},
       .program = "/bin/bash"});
  const Reply down = s.Api("GET", "/api/v1/accounts", "root", "root-pass-123");
  EXPECT_EQ(down.status, 503);
  // Only the beginning is fixed; what follows describes the failure and may vary.
  EXPECT_TRUE(down.json()["error"].get<std::string>().starts_with("the database is unavailable: "))
      << down.body;
  Browser b;
  EXPECT_EQ(s.Page(b, "GET", "/login").status, 200);  // the form needs no database
  const Reply root = s.Send("GET", "/");              // nor "/", which leads there
  EXPECT_EQ(root.status, 303);
  EXPECT_EQ(root.header("location"), "/login");
  start();
  // The first request after the return must already succeed, without the server being restarted,
  // and root's account has survived.
  EXPECT_EQ(s.Api("GET", "/api/v1/accounts", "root", "root-pass-123").status, 200);
  run({.args = {source_dir() + "/scripts/testdb", "stop", dir.path() + "/db"},
       .program = "/bin/bash"});
}

TEST(Manage, DebugModeListsTheNewRoutesAfterTheDescribedOnes) {
  // The third argument adds to the command line. The routes are read from the server's output
  // before any request is made, as they are printed while it starts.
  ManageServer s("manage_debug", {}, {"--debug"});
  const std::string out = s.process().out();
  // With management on, "/" is management's own: the greeting page is not served.
  EXPECT_EQ(out.find("ui/handler.GETIndex"), std::string::npos) << out;
  const auto index =
      out.find("GET    /                         --> ui/manage.GETRoot (3 handlers)");
  const auto login =
      out.find("GET    /login                    --> ui/manage.GETLogin (3 handlers)");
  // These must be ASSERTs: npos is the largest value, so with `login` not found the comparison of
  // positions below would hold anyway.
  ASSERT_NE(index, std::string::npos) << out;
  ASSERT_NE(login, std::string::npos) << out;
  EXPECT_LT(index, login);
  EXPECT_NE(
      out.find("PATCH  /api/v1/accounts/:username --> ui/manage.APIUpdateAccount (3 handlers)"),
      std::string::npos)
      << out;
  Browser b;
  EXPECT_EQ(s.Page(b, "GET", "/login").status, 200);  // templates read from ui/manage/templates/
}

TEST(Manage, WithoutTheSettingThereIsNoManagement) {
  ManageServer s("manage_off", {{"UI_MANAGE", std::nullopt}});
  for (const char* path : {"/login", "/setup", "/api/v1/session", "/accounts"}) {
    const Reply r = s.Send("GET", path);
    // The same plain 404 for pages and API alike, with no JSON error and no redirect to a sign-in
    // page that would hint at management.
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found") << path;
  }
  // Leaving management off is an ordinary way to run, so it must cause no warning on stderr.
  EXPECT_EQ(s.process().err(), "");
}

}  // namespace
}  // namespace corvale::testing
