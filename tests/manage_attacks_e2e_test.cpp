// The management mode under attack, over HTTP against the real binary and the real MariaDB:
// where a sign-in may send the browser, changes sent from another site's page, an attacker's
// failed sign-ins against an administrator who signs in elsewhere, correct credentials arriving
// all at once, what the log's filter tells about accounts, what a failed sign-in leaves in the
// log, and a setup password too short to start with.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/auth/digest.hpp"
#include "lib/auth/key.hpp"
#include "tests/manage_client.hpp"

namespace corvale::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

int Count(const ManageServer& s, const std::string& sql) { return std::stoi(s.Sql(sql)); }

// The sign-in form's fields; `next` is put in as it is (encode it first where it should be).
std::string LoginFields(const Browser& b, const std::string& user, const std::string& password,
                        const std::string& raw_next = {}) {
  std::string form = "csrf=" + FormValue(b.csrf) + "&username=" + FormValue(user) +
                     "&password=" + FormValue(password);
  if (!raw_next.empty()) form += "&next=" + raw_next;
  return form;
}

// A browser at `from` that has the sign-in form's cookie and token.
Browser AtTheSignInForm(const ManageServer& s, const std::string& from = "127.0.0.1") {
  Browser b;
  const Reply form = s.SendFrom(from, "GET", "/login");
  b.Take(form);
  b.csrf = CsrfField(form.body);
  return b;
}

Reply PostForm(const ManageServer& s, const std::string& from, const Browser& b,
               const std::string& path, const std::string& form, Headers extra = {}) {
  Headers headers = {{"Cookie", b.CookieHeader()},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return s.SendFrom(from, "POST", path, headers, form);
}

Reply BasicFrom(const ManageServer& s, const std::string& from, const std::string& user,
                const std::string& password, const std::string& path = "/api/v1/session") {
  return s.SendFrom(from, "GET", path, {{"Authorization", BasicAuthorization(user, password)}});
}

TEST(ManageAttacks, SignInGoesBackOnlyToAPathOfThisServer) {
  ManageServer s("attack_next");
  s.SetUp();
  Browser signed_in = s.SignIn("root", "root-pass-123");
  const struct {
    std::string next;  // as the form or the query carries it (percent-encoded unless raw)
    std::string location;
  } cases[] = {
      {"%2F%09%2Fevil.example%2F", "/domains"},  // the tab that browsers drop
      {"/%09/evil.example/", "/domains"},
      {"/\t/evil.example/", "/domains"},  // raw, in the form
      {"/%0B/evil.example/", "/domains"},
      {"/%0C/evil.example/", "/domains"},
      {"/%0D%0A/evil.example/", "/domains"},
      {"/%0A/evil.example/", "/domains"},
      {"/%00/evil.example/", "/domains"},
      {"/%7F/evil.example/", "/domains"},
      {"/%E2%80%A8/evil.example/", "/domains"},  // a Unicode line separator
      {"//evil.example/", "/domains"},
      {"%2F%2Fevil.example%2F", "/domains"},
      {"/%5Cevil.example/", "/domains"},  // "/\evil.example/": a backslash is a slash
      {"/\\evil.example/", "/domains"},
      {"%5C%2Fevil.example/", "/domains"},
      {"/domains%5C..%5C%5Cevil.example", "/domains"},
      {"https://evil.example/", "/domains"},
      {"evil.example", "/domains"},
      {"javascript:alert(1)", "/domains"},
      {"", "/home"},  // none asked: home
      // Paths of this server are kept, with their query; escaped text stays escaped.
      {FormValue("/domains/example.com/mailboxes?q=an&limit=5"),
       "/domains/example.com/mailboxes?q=an&limit=5"},
      {"/accounts", "/accounts"},
      {"/%2509/evil.example/", "/%09/evil.example/"},
  };
  for (const auto& c : cases) {
    // Signing in with the form...
    const Browser b = AtTheSignInForm(s);
    const Reply posted =
        PostForm(s, "127.0.0.1", b, "/login", LoginFields(b, "root", "root-pass-123", c.next));
    EXPECT_EQ(posted.status, 303) << c.next;
    EXPECT_EQ(posted.header("location"), c.location) << c.next;
    // ...and coming to the sign-in page with a session.
    if (c.next.find_first_of("\t\\") != std::string::npos) continue;  // no raw text in a target
    const Reply again =
        s.Send("GET", "/login?next=" + c.next, {{"Cookie", signed_in.CookieHeader()}});
    EXPECT_EQ(again.status, 303) << c.next;
    EXPECT_EQ(again.header("location"), c.location) << c.next;
  }
}

TEST(ManageAttacks, AChangeFromAnotherSiteIsRefusedWhateverTheCredential) {
  ManageServer s("attack_origin");
  const std::string own = "http://127.0.0.1:" + std::to_string(s.port());
  const Headers foreign[] = {
      {{"Origin", "https://evil.example"}},
      {{"Origin", "null"}},
      {{"Origin", own + ".evil.example"}},
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Origin", own}, {"Sec-Fetch-Site", "cross-site"}},
  };
  const auto name = [](const Headers& h) {
    std::string out;
    for (const auto& [k, v] : h) out += k + ": " + v + "; ";
    return out;
  };
  const std::string setup_json = nlohmann::json{
      {"setup_password", ManageServer::kSetupPassword},
      {"username", "eve"},
      {"password", "eve-pass-123"}}.dump();
  // The setup, by its form and its API.
  for (const auto& h : foreign) {
    Browser b;
    const Reply page = s.Page(b, "GET", "/setup");
    const std::string form = "csrf=" + FormValue(CsrfField(page.body)) +
                             "&setup_password=" + ManageServer::kSetupPassword +
                             "&username=eve&password=eve-pass-123&password2=eve-pass-123";
    EXPECT_EQ(PostForm(s, "127.0.0.1", b, "/setup", form, h).status, 403) << name(h);
    Headers json = h;
    json.emplace_back("Content-Type", "application/json");
    EXPECT_EQ(s.Send("POST", "/api/v1/setup", json, setup_json).status, 403) << name(h);
  }
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM accounts"), 0);
  s.SetUp();

  const auto snapshot = [&] {
    return s.Sql("SELECT id, username, password, super, active FROM accounts ORDER BY id") +
           s.Sql("SELECT COUNT(*) FROM logentries") + s.Sql("SELECT COUNT(*) FROM domains");
  };
  const std::string before = snapshot();
  const std::string basic = BasicAuthorization("root", "root-pass-123");
  Browser session = s.SignIn("root", "root-pass-123");
  const std::string after_sign_in = snapshot();
  ASSERT_NE(before, after_sign_in);  // the sign-in's row
  const struct {
    std::string method, path, body;
  } changes[] = {
      {"POST", "/api/v1/accounts", R"({"username":"eve","password":"eve-pass-123","super":true})"},
      {"PATCH", "/api/v1/accounts/root", R"({"password":"eve-pass-123"})"},
      {"DELETE", "/api/v1/accounts/root", ""},
      {"POST", "/api/v1/domains", R"({"domain":"evil.example"})"},
  };
  for (const auto& h : foreign) {
    for (const auto& change : changes) {
      // HTTP Basic, as a browser that has cached the credentials would send them...
      Headers with_basic = h;
      with_basic.emplace_back("Authorization", basic);
      with_basic.emplace_back("Content-Type", "application/json");
      const Reply r = s.Send(change.method, change.path, with_basic, change.body);
      EXPECT_EQ(r.status, 403) << name(h) << change.method << " " << change.path;
      EXPECT_EQ(r.json().value("error", ""), "the request came from another site") << name(h);
      // ...and the session with its token.
      Headers with_session = h;
      with_session.emplace_back("Cookie", session.CookieHeader());
      with_session.emplace_back("X-CSRF-Token", session.csrf);
      with_session.emplace_back("Content-Type", "application/json");
      EXPECT_EQ(s.Send(change.method, change.path, with_session, change.body).status, 403)
          << name(h) << change.method << " " << change.path;
    }
    // A page's form with the session's token.
    EXPECT_EQ(PostForm(s, "127.0.0.1", session, "/accounts",
                       "username=eve&password=eve-pass-123&super=1&active=1&domains=&csrf=" +
                           FormValue(session.csrf),
                       h)
                  .status,
              403)
        << name(h);
    // The sign-in form, with its token and the right password: no session, nothing logged.
    const Browser b = AtTheSignInForm(s);
    const Reply login =
        PostForm(s, "127.0.0.1", b, "/login", LoginFields(b, "root", "root-pass-123"), h);
    EXPECT_EQ(login.status, 403) << name(h);
    EXPECT_FALSE(login.cookie("corvale_session")) << name(h);
  }
  EXPECT_EQ(snapshot(), after_sign_in);
  // From this server's own page, or from no page at all, the same change goes ahead.
  EXPECT_EQ(s.Send("POST", "/api/v1/accounts",
                   {{"Authorization", basic},
                    {"Origin", own},
                    {"Sec-Fetch-Site", "same-origin"},
                    {"Content-Type", "application/json"}},
                   R"({"username":"ann","password":"ann-pass-123"})")
                .status,
            201);
  EXPECT_EQ(s.Api("POST", "/api/v1/accounts", "root", "root-pass-123",
                  {{"username", "bob"}, {"password", "bob-pass-123"}})
                .status,
            201);
}

TEST(ManageAttacks, AnAttackerDoesNotLockTheOwnerOut) {
  ManageServer s("attack_lockout");
  s.SetUp();
  // The attacker guesses root's password from one address until it is made to wait.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(BasicFrom(s, "127.0.0.2", "root", "guess" + std::to_string(i)).status, 401) << i;
  }
  const Reply stopped = BasicFrom(s, "127.0.0.2", "root", "guess5");
  EXPECT_EQ(stopped.status, 429);
  EXPECT_EQ(stopped.header("retry-after"), "1");
  // The owner, elsewhere, signs in by the form and by HTTP Basic at once.
  const Browser owner = AtTheSignInForm(s, "127.0.0.3");
  const Reply signed_in =
      PostForm(s, "127.0.0.3", owner, "/login", LoginFields(owner, "root", "root-pass-123"));
  EXPECT_EQ(signed_in.status, 303) << signed_in.body;
  EXPECT_TRUE(signed_in.cookie("corvale_session"));
  EXPECT_EQ(BasicFrom(s, "127.0.0.4", "root", "root-pass-123").status, 200);
  // The attacker still waits, even with the right password, through the form too.
  EXPECT_EQ(BasicFrom(s, "127.0.0.2", "root", "root-pass-123").status, 429);
  const Browser attacker = AtTheSignInForm(s, "127.0.0.2");
  const Reply form =
      PostForm(s, "127.0.0.2", attacker, "/login", LoginFields(attacker, "root", "root-pass-123"));
  EXPECT_EQ(form.status, 429);
  EXPECT_FALSE(form.header("retry-after").empty());

  // Many addresses: after ten have failed, each further one gets a single try and then waits,
  // while an address that has not failed still gets in.
  for (int a = 10; a < 19; ++a) {  // with 127.0.0.2, ten addresses
    const std::string from = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(BasicFrom(s, from, "root", "guess" + std::to_string(i)).status, 401) << from;
    }
  }
  for (const auto& [from, wait] : {std::pair{"127.0.0.30", "1"}, std::pair{"127.0.0.31", "2"}}) {
    EXPECT_EQ(BasicFrom(s, from, "root", "guess").status, 401) << from;
    const Reply one_try = BasicFrom(s, from, "root", "guess");
    EXPECT_EQ(one_try.status, 429) << from;
    EXPECT_EQ(one_try.header("retry-after"), wait) << from;
  }
  EXPECT_EQ(BasicFrom(s, "127.0.0.40", "root", "root-pass-123").status, 200);
  // Other accounts are untouched by it.
  ASSERT_EQ(s.Api("POST", "/api/v1/accounts", "root", "root-pass-123",
                  {{"username", "ann"}, {"password", "ann-pass-123"}})
                .status,
            201);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(BasicFrom(s, "127.0.0.32", "ann", "guess").status, 401);
  EXPECT_EQ(BasicFrom(s, "127.0.0.32", "ann", "ann-pass-123").status, 200);
}

// Usernames are one name whatever their letter case: made in one case, refused in another, and
// signed in with any; the throttle counts the guesses of every spelling together; an account
// stored before usernames were folded keeps its spelling.
TEST(ManageAttacks, UsernamesDifferingInLetterCaseAreOneAccount) {
  ManageServer s("attack_username_case");
  s.SetUp();
  const auto create = [&](const std::string& name) {
    return s.Api("POST", "/api/v1/accounts", "root", "root-pass-123",
                 {{"username", name}, {"password", "ops-pass-123"}});
  };
  const Reply made = create("Ops.Ärger");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json()["username"], "ops.ärger");
  for (const std::string variant : {"ops.ärger", "OPS.ÄRGER", "ops.a\xCC\x88rger"}) {
    const Reply again = create(variant);
    EXPECT_EQ(again.status, 409) << variant << ": " << again.body;
  }
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM accounts WHERE username LIKE 'ops%'"), 1);
  for (const std::string variant : {"ops.ärger", "OPS.ÄRGER", "Ops.Ärger"}) {
    EXPECT_EQ(BasicFrom(s, "127.0.0.5", variant, "ops-pass-123").status, 200) << variant;
  }
  EXPECT_EQ(s.Api("GET", "/api/v1/accounts/OPS.%C3%84RGER", "root", "root-pass-123").status, 200);

  // Five wrong guesses, each in another spelling, and the sixth waits.
  for (const std::string variant : {"ROOT", "Root", "rOOT", "root", "RoOt"}) {
    EXPECT_EQ(BasicFrom(s, "127.0.0.6", variant, "guess").status, 401) << variant;
  }
  EXPECT_EQ(BasicFrom(s, "127.0.0.6", "rooT", "guess").status, 429);

  // An account stored with capitals (by an earlier version, or by hand) signs in as spelled.
  s.Sql("UPDATE accounts SET username = 'Legacy' WHERE username = 'ops.ärger'");
  EXPECT_EQ(BasicFrom(s, "127.0.0.7", "Legacy", "ops-pass-123").status, 200);
}

TEST(ManageAttacks, CorrectCredentialsArrivingTogetherAreNeverCountedAsFailures) {
  ManageServer s("attack_together");
  s.SetUp();
  constexpr int kClients = 20;
  // Twenty scripts with HTTP Basic, and twenty browsers with the form, all at once.
  std::vector<Browser> browsers;
  for (int i = 0; i < kClients; ++i) browsers.push_back(AtTheSignInForm(s));
  std::vector<int> basic(kClients), form(kClients);
  std::atomic<bool> go = false;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        basic[i] = s.Api("GET", "/api/v1/session", "root", "root-pass-123").status;
      });
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        form[i] = PostForm(s, "127.0.0.1", browsers[i], "/login",
                           LoginFields(browsers[i], "root", "root-pass-123"))
                      .status;
      });
    }
    go = true;
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(basic[i], 200) << i;
    EXPECT_EQ(form[i], 303) << i;
  }
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM logentries WHERE action = 'account.signin_failed'"), 0);
  // Nothing was counted: five wrong tries are still free.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s.Api("GET", "/api/v1/session", "root", "guess").status, 401) << i;
  }
  EXPECT_EQ(s.Api("GET", "/api/v1/session", "root", "guess").status, 429);
}

TEST(ManageAttacks, TheLogFilterTellsNobodyWhichAccountsExist) {
  ManageServer s("attack_log_filter");
  s.SetUp();
  const auto root = [&](const std::string& m, const std::string& p,
                        const nlohmann::json& b = nullptr) {
    return s.Api(m, p, "root", "root-pass-123", b);
  };
  ASSERT_EQ(root("POST", "/api/v1/domains", {{"domain", "example.com"}}).status, 201);
  ASSERT_EQ(root("POST", "/api/v1/domains", {{"domain", "other.example"}}).status, 201);
  ASSERT_EQ(root("POST", "/api/v1/accounts",
                 {{"username", "ann"}, {"password", "ann-pass-123"}, {"domains", {"example.com"}}})
                .status,
            201);
  ASSERT_EQ(
      root("POST", "/api/v1/accounts",
           {{"username", "bob"}, {"password", "bob-pass-123"}, {"domains", {"other.example"}}})
          .status,
      201);
  ASSERT_EQ(s.Api("PATCH", "/api/v1/domains/other.example", "bob", "bob-pass-123",
                  {{"description", "bob's"}})
                .status,
            200);
  // A domain administrator: an account that exists and one that does not answer alike.
  const auto as_ann = [&](const std::string& filter) {
    return s.Api("GET", "/api/v1/log?account=" + filter, "ann", "ann-pass-123");
  };
  for (const char* name : {"bob", "nobody", "BOB", "nobody%20"}) {
    const Reply r = as_ann(name);
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.json(), (nlohmann::json{{"items", nlohmann::json::array()},
                                        {"next", nullptr},
                                        {"previous", nullptr},
                                        {"total", 0},
                                        {"total_more", false}}))
        << name;
  }
  Browser ann = s.SignIn("ann", "ann-pass-123");
  EXPECT_EQ(s.Page(ann, "GET", "/log?account=nobody").status, 200);
  EXPECT_EQ(s.Page(ann, "GET", "/log?account=bob").status, 200);
  // A super administrator finds no entries for a name nobody has, and bob's for bob.
  const Reply nobody = root("GET", "/api/v1/log?account=nobody");
  EXPECT_EQ(nobody.status, 200);
  EXPECT_EQ(nobody.json()["items"].size(), 0u);
  const Reply bob = root("GET", "/api/v1/log?account=bob&action=domain.update");
  ASSERT_EQ(bob.status, 200);
  ASSERT_EQ(bob.json()["items"].size(), 1u);
  EXPECT_EQ(bob.json()["items"][0]["account"], "bob");
  Browser super = s.SignIn("root", "root-pass-123");
  EXPECT_EQ(s.Page(super, "GET", "/log?account=nobody").status, 200);
  // A domain stays 404 when it is unknown or not the caller's, alike.
  EXPECT_EQ(as_ann("ann&domain=other.example").status, 404);
  EXPECT_EQ(as_ann("ann&domain=nowhere.example").status, 404);
}

TEST(ManageAttacks, AFailedSignInLogsNoTextThatNamesNoAccount) {
  ManageServer s("attack_log_username");
  s.SetUp();
  const auto key = auth::Key::FromBase64(ManageServer::kSessionKey)->Derive("signin-username");
  // Passwords typed into the username field, by the form and by HTTP Basic.
  const Browser b = AtTheSignInForm(s);
  EXPECT_EQ(
      PostForm(s, "127.0.0.1", b, "/login", LoginFields(b, "correct-horse-battery", "x")).status,
      401);
  EXPECT_EQ(s.Api("GET", "/api/v1/session", "Tr0ub4dor&3", "x").status, 401);
  // A username that names an account is kept as typed, in any letter case.
  EXPECT_EQ(s.Api("GET", "/api/v1/session", "root", "not-it").status, 401);
  EXPECT_EQ(s.Api("GET", "/api/v1/session", "ROOT", "not-it").status, 401);
  EXPECT_EQ(Count(s,
                  "SELECT COUNT(*) FROM logentries WHERE data LIKE '%horse%' OR data LIKE "
                  "'%Tr0ub4dor%'"),
            0);
  const nlohmann::json log =
      s.Api("GET", "/api/v1/log?action=account.signin_failed", "root", "root-pass-123").json();
  ASSERT_EQ(log["items"].size(), 4u) << log.dump();
  const struct {
    std::string key, value, via;
  } want[] = {
      // newest first
      {"username", "ROOT", "basic"},
      {"username", "root", "basic"},
      {"username_digest", auth::Digest(key, "Tr0ub4dor&3"), "basic"},
      {"username_digest", auth::Digest(key, "correct-horse-battery"), "page"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const nlohmann::json& data = log["items"][i]["data"];
    EXPECT_EQ(data.value(want[i].key, ""), want[i].value) << data.dump();
    EXPECT_EQ(data["via"], want[i].via) << data.dump();
    EXPECT_EQ(data["address"], "127.0.0.1") << data.dump();
    EXPECT_EQ(data.size(), 3u) << data.dump();
  }
  const std::string all = log.dump();
  EXPECT_EQ(all.find("horse"), std::string::npos);
  EXPECT_EQ(all.find("Tr0ub4dor"), std::string::npos);
  // The same text tried again gives the same digest.
  EXPECT_EQ(s.Api("GET", "/api/v1/session", "Tr0ub4dor&3", "y").status, 401);
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM logentries WHERE data LIKE '%" +
                         auth::Digest(key, "Tr0ub4dor&3") + "%'"),
            2);
}

TEST(ManageAttacks, ASetupPasswordTooShortStopsTheStart) {
  TempDir home;
  for (const std::string pw : {"tiny-pw", "eleven-char"}) {
    // A server that starts anyway is stopped when `ui` goes.
    Background ui(corvale::testing::Run{
        .args = {"ui", "--addr", "tcp:127.0.0.1:" + std::to_string(free_port())},
        .env = {{"HOME", home.path()},
                {"UI_MANAGE", "true"},
                {"UI_SETUP_PASSWORD", pw},
                {"DSN", "nobody@tcp(127.0.0.1:1)/none"}}});
    EXPECT_EQ(ui.wait(20), 1) << pw << ": " << ui.out();
    const std::string err = ui.err();
    EXPECT_NE(err.find("Error: ui.setup_password: has " + std::to_string(pw.size()) +
                       " characters; at least 12 are needed\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find(pw), std::string::npos) << err;  // the password is never shown
    EXPECT_EQ(ui.out(), "") << pw;
  }
}

}  // namespace
}  // namespace corvale::testing
