// Second factors and API tokens against the real `corvale ui` with management on: the set-up
// from the page's otpauth:// URI with codes that oathtool computes, the sign-in's second step
// (a replayed code, a code of another window, a recovery code used once, the throttle on
// codes, the half-signed-in token refused everywhere else), HTTP Basic refused for an account
// with a second factor, ui.require_second_factor, a super administrator's removal, and API
// tokens with their maker's rights, revoked at once in two instances.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/manage_client.hpp"
#include "tests/process.hpp"
#include "tests/totp_codes.hpp"

namespace corvale::testing {
namespace {

constexpr const char* kRoot = "root";
constexpr const char* kRootPass = "root-pass-123";

std::int64_t StepNow() { return TotpStepNow(); }
std::string Code(const std::string& secret, std::int64_t step) {
  return OathtoolCode(secret, step);
}

std::string Unescape(std::string s) {
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"&amp;", "&"}, {"&#39;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}}) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
      s.replace(at, from.size(), to);
  }
  return s;
}

// The first match of `pattern`'s group 1 in `text`, or empty.
std::string Find(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? Unescape(m[1].str()) : std::string();
}

// The secret of the otpauth:// URI a set-up page shows as text.
std::string SecretOf(const std::string& page) {
  const std::string uri = Find(page, R"(id="factor-uri"[^>]*>([^<]*)<)");
  return Find(uri, R"(secret=([A-Z2-7]+))");
}

struct Enrolled {
  std::string secret;
  std::vector<std::string> recovery;
  std::int64_t step = 0;  // the step of the code that confirmed it
};

// Sets up a second factor for the browser's account from its page, confirming with the code of
// the present step.
Enrolled Enroll(const ManageServer& s, Browser& b) {
  const Reply page = s.Page(b, "GET", "/account/factor");
  EXPECT_EQ(page.status, 200);
  Enrolled e;
  e.secret = SecretOf(page.body);
  EXPECT_EQ(e.secret.size(), 32u) << page.body;
  e.step = StepNow();
  // The page's own token: under a policy the session's cannot be asked for before the set-up.
  if (b.csrf.empty()) b.csrf = CsrfField(page.body);
  const Reply done = s.Page(b, "POST", "/account/factor",
                            "csrf=" + FormValue(b.csrf) + "&sealed=" +
                                FormValue(Find(page.body, R"(name="sealed" value="([^"]*)\")")) +
                                "&code=" + Code(e.secret, e.step));
  EXPECT_EQ(done.status, 200) << done.body;
  const std::string list = Find(done.body, R"(id="recovery-codes">([\s\S]*?)</ul>)");
  const std::regex item(R"(<li>([a-z2-7]{5}-[a-z2-7]{5})</li>)");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator();
       ++it) {
    e.recovery.push_back((*it)[1].str());
  }
  EXPECT_EQ(e.recovery.size(), 10u) << done.body;
  return e;
}

// The first step of a sign-in: the password. The code's form (its half-signed-in token) comes
// back for an account with a second factor.
struct FirstStep {
  Reply reply;
  std::string pending;
};
FirstStep Password(const ManageServer& s, Browser& b, const std::string& user,
                   const std::string& password, const std::string& from = "127.0.0.1") {
  const Reply form = s.Page(b, "GET", "/login");
  const std::string body = "csrf=" + FormValue(CsrfField(form.body)) +
                           "&username=" + FormValue(user) + "&password=" + FormValue(password);
  Reply r = from == "127.0.0.1"
                ? s.Page(b, "POST", "/login", body)
                : s.SendFrom(from, "POST", "/login",
                             {{"Cookie", b.CookieHeader()},
                              {"Content-Type", "application/x-www-form-urlencoded"}},
                             body);
  b.Take(r);
  return {r, Find(r.body, R"(name="pending" value="([^"]*)\")")};
}

Reply SendCode(const ManageServer& s, Browser& b, const std::string& pending,
               const std::string& code) {
  const Reply form = s.Page(b, "GET", "/login");
  return s.Page(b, "POST", "/login/code",
                "csrf=" + FormValue(CsrfField(form.body)) + "&pending=" + FormValue(pending) +
                    "&code=" + FormValue(code));
}

// A code of a step far outside the window of now that is not by chance a code inside it.
std::string FarCode(const std::string& secret, std::int64_t now) {
  std::vector<std::string> near;
  for (std::int64_t s = now - 2; s <= now + 3; ++s) near.push_back(Code(secret, s));
  for (std::int64_t far = now - 4;; --far) {
    const std::string c = Code(secret, far);
    if (std::find(near.begin(), near.end(), c) == near.end()) return c;
  }
}

TEST(ManageFactor, SetUpSignInReplayAndRecoveryCodes) {
  ManageServer s("factor_signin");
  s.SetUp();
  Browser b = s.SignIn(kRoot, kRootPass);
  const Reply offer = s.Page(b, "GET", "/account/factor");
  ASSERT_EQ(offer.status, 200);
  EXPECT_NE(offer.body.find("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"corvale-qr\""),
            std::string::npos);
  EXPECT_NE(offer.body.find("otpauth://totp/corvale:root?secret="), std::string::npos);
  // A wrong code sets nothing up; a form of this account's secret is its own.
  const std::string sealed = Find(offer.body, R"(name="sealed" value="([^"]*)\")");
  const Reply wrong = s.Page(b, "POST", "/account/factor",
                             "csrf=" + FormValue(b.csrf) + "&sealed=" + FormValue(sealed) +
                                 "&code=" + FarCode(SecretOf(offer.body), StepNow()));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM account_factors"), "0\n");

  const Enrolled e = Enroll(s, b);
  ASSERT_EQ(e.recovery.size(), 10u);
  // Shown once: the page no longer has the secret or the codes, nor has the database or the log.
  const Reply after = s.Page(b, "GET", "/account/factor");
  EXPECT_EQ(after.body.find(e.secret), std::string::npos);
  EXPECT_EQ(after.body.find(e.recovery[0]), std::string::npos);
  EXPECT_NE(after.body.find("Recovery codes left: <span id=\"recovery-left\">10</span>"),
            std::string::npos);
  const std::string stored = s.Sql(
      "SELECT secret FROM account_factors; SELECT digest FROM account_recovery_codes; "
      "SELECT data FROM logentries");
  EXPECT_EQ(stored.find(e.secret), std::string::npos);
  for (const auto& code : e.recovery) {
    EXPECT_EQ(stored.find(code), std::string::npos) << code;
    std::string bare = code;
    bare.erase(5, 1);
    EXPECT_EQ(stored.find(bare), std::string::npos) << code;
  }
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM logentries WHERE action = 'account.factor_setup'"), "1\n");

  // The password alone gives no session, only the code's form; its token is no session
  // anywhere else.
  Browser c;
  FirstStep first = Password(s, c, kRoot, kRootPass);
  ASSERT_EQ(first.reply.status, 200) << first.reply.body;
  ASSERT_FALSE(first.pending.empty());
  EXPECT_EQ(first.reply.header("cache-control"), "no-store");
  EXPECT_FALSE(first.reply.cookie("corvale_session"));
  for (const std::string path : {"/domains", "/accounts", "/account/factor", "/account/tokens"}) {
    EXPECT_EQ(s.Page(c, "GET", path).status, 303) << path;
    const Reply as_cookie = s.Send("GET", path, {{"Cookie", "corvale_session=" + first.pending}});
    EXPECT_EQ(as_cookie.status, 303) << path;
    EXPECT_EQ(as_cookie.header("location").rfind("/login", 0), 0u) << path;
  }
  const Reply change =
      s.Send("POST", "/api/v1/domains",
             {{"Authorization", "Bearer " + first.pending}, {"Content-Type", "application/json"}},
             R"({"domain":"pending.example"})");
  EXPECT_EQ(change.status, 401);
  for (const std::string path : {"/api/v1/session", "/api/v1/domains", "/api/v1/accounts"}) {
    EXPECT_EQ(s.Send("GET", path, {{"Cookie", "corvale_session=" + first.pending}}).status, 401)
        << path;
    EXPECT_EQ(s.Send("GET", path, {{"Authorization", "Bearer " + first.pending}}).status, 401)
        << path;
  }
  // Wrong codes and a code of another window are refused; the right one signs in.
  EXPECT_EQ(SendCode(s, c, first.pending, "000000x").status, 401);
  EXPECT_EQ(SendCode(s, c, first.pending, FarCode(e.secret, StepNow())).status, 401);
  const std::string next_code = Code(e.secret, e.step + 1);
  const Reply signed_in = SendCode(s, c, first.pending, next_code);
  ASSERT_EQ(signed_in.status, 303) << signed_in.body;
  EXPECT_EQ(signed_in.header("location"), "/home");
  EXPECT_EQ(s.Page(c, "GET", "/domains").status, 200);

  // The same code again, and the set-up's code, are refused: each is taken once.
  Browser d;
  first = Password(s, d, kRoot, kRootPass);
  EXPECT_EQ(SendCode(s, d, first.pending, next_code).status, 401);
  EXPECT_EQ(SendCode(s, d, first.pending, Code(e.secret, e.step)).status, 401);
  // A recovery code signs in once (typed in capitals without its dash) and says what is left.
  std::string typed = e.recovery[3];
  typed.erase(5, 1);
  for (char& ch : typed) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Reply recovered = SendCode(s, d, first.pending, typed);
  ASSERT_EQ(recovered.status, 303) << recovered.body;
  EXPECT_EQ(recovered.header("location"), "/account/factor?used=recovery");
  EXPECT_NE(s.Page(d, "GET", recovered.header("location")).body.find("9 remain"),
            std::string::npos);
  Browser again;
  first = Password(s, again, kRoot, kRootPass);
  EXPECT_EQ(SendCode(s, again, first.pending, e.recovery[3]).status, 401);
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM account_recovery_codes"), "9\n");
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM logentries WHERE action = 'account.recovery_code'"), "1\n");
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM logentries WHERE action = 'account.signin_failed' AND "
                  "data LIKE '%\"via\":\"code\"%'"),
            "5\n");
  // A token signed for the code's form of another browser does not serve this one.
  Browser other;
  s.Page(other, "GET", "/login");
  EXPECT_EQ(SendCode(s, other, first.pending, e.recovery[4]).status, 401);

  // The password no longer opens the API.
  const Reply basic = s.Api("GET", "/api/v1/session", kRoot, kRootPass);
  EXPECT_EQ(basic.status, 401);
  EXPECT_NE(basic.body.find("use an API token"), std::string::npos) << basic.body;
  EXPECT_EQ(s.Api("GET", "/api/v1/session", kRoot, "wrong-pass-123").json()["error"],
            "wrong username or password");
}

// A secret sealed with a key that lives only as long as the process would be lost at the next
// start, and the account locked out with it.
TEST(ManageFactor, SetUpNeedsALastingKey) {
  ManageServer s("factor_random_key", {{"UI_SESSION_KEY", std::nullopt}});
  s.SetUp();
  Browser b = s.SignIn(kRoot, kRootPass);
  const Reply page = s.Page(b, "GET", "/account/factor");
  const std::string secret = SecretOf(page.body);
  ASSERT_FALSE(secret.empty());
  const Reply done = s.Page(b, "POST", "/account/factor",
                            "csrf=" + FormValue(b.csrf) + "&sealed=" +
                                FormValue(Find(page.body, R"(name="sealed" value="([^"]*)\")")) +
                                "&code=" + Code(secret, StepNow()));
  EXPECT_EQ(done.status, 503);
  EXPECT_NE(done.body.find("set ui.session_key"), std::string::npos) << done.body;
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM account_factors"), "0\n");
}

TEST(ManageFactor, WrongCodesAreThrottledLikeWrongPasswords) {
  ManageServer s("factor_throttle");
  s.SetUp();
  Browser b = s.SignIn(kRoot, kRootPass);
  const Enrolled e = Enroll(s, b);
  Browser c;
  FirstStep first = Password(s, c, kRoot, kRootPass);
  ASSERT_FALSE(first.pending.empty());
  int status = 0;
  int tries = 0;
  // Five failures are free; then each waits twice as long as the one before.
  while (tries < 12 && (status = SendCode(s, c, first.pending, "12345x").status) == 401) ++tries;
  EXPECT_EQ(status, 429);
  EXPECT_GE(tries, 5);
  // The right code waits too, and the right password does not wash the failures out.
  EXPECT_EQ(SendCode(s, c, first.pending, Code(e.secret, e.step + 1)).status, 429);
  EXPECT_EQ(Password(s, c, kRoot, kRootPass).reply.status, 429);
  // Another client address is not held back by these failures.
  Browser elsewhere;
  EXPECT_EQ(Password(s, elsewhere, kRoot, kRootPass, "127.0.0.2").reply.status, 200);
}

TEST(ManageFactor, PolicySendsToSetUpAndASuperAdministratorRemovesAFactor) {
  ManageServer s("factor_policy", {{"UI_REQUIRE_SECOND_FACTOR", "super"}});
  s.SetUp();
  ASSERT_EQ(s.Api("POST", "/api/v1/accounts", kRoot, kRootPass,
                  {{"username", "dom"}, {"password", "dom-pass-123"}})
                .status,
            403)
      << "the policy holds for the API too";
  Browser b = s.SignIn(kRoot, kRootPass);
  for (const std::string path : {"/home", "/domains", "/accounts", "/log", "/account/tokens"}) {
    const Reply r = s.Page(b, "GET", path);
    EXPECT_EQ(r.status, 303) << path;
    EXPECT_EQ(r.header("location"), "/account/factor") << path;
  }
  for (const std::string path : {"/", "/login"}) {
    EXPECT_EQ(s.Page(b, "GET", path).header("location"), "/account/factor") << path;
  }
  const Reply api = s.Page(b, "GET", "/api/v1/domains");
  EXPECT_EQ(api.status, 403);
  EXPECT_NE(api.body.find("set it up at /account/factor"), std::string::npos) << api.body;
  const Reply page = s.Page(b, "GET", "/account/factor");
  EXPECT_NE(page.body.find("requires a second factor"), std::string::npos);
  const Enrolled e = Enroll(s, b);
  ASSERT_FALSE(e.secret.empty());
  EXPECT_EQ(s.Page(b, "GET", "/domains").status, 200);

  // A domain administrator is not bound by "super"; another super administrator is.
  const std::string csrf = "csrf=" + FormValue(b.csrf);
  for (const auto& [user, super] :
       std::vector<std::pair<std::string, bool>>{{"dom", false}, {"sue", true}}) {
    const Reply made = s.Send(
        "POST", "/api/v1/accounts",
        {{"Cookie", b.CookieHeader()},
         {"X-CSRF-Token", b.csrf},
         {"Content-Type", "application/json"}},
        nlohmann::json{{"username", user}, {"password", user + "-pass-123"}, {"super", super}}
            .dump());
    ASSERT_EQ(made.status, 201) << made.body;
  }
  Browser dom = s.SignIn("dom", "dom-pass-123");
  EXPECT_EQ(s.Page(dom, "GET", "/domains").status, 200);
  Browser sue = s.SignIn("sue", "sue-pass-123");
  EXPECT_EQ(s.Page(sue, "GET", "/domains").header("location"), "/account/factor");
  const Enrolled sue_factor = Enroll(s, sue);
  ASSERT_FALSE(sue_factor.secret.empty());

  // sue lost the app: root removes the factor (without ever seeing it), and sue signs in with
  // the password, to be sent to a new set-up.
  const Reply account = s.Page(b, "GET", "/accounts/sue");
  EXPECT_NE(account.body.find("Remove its second factor"), std::string::npos);
  EXPECT_EQ(account.body.find(sue_factor.secret), std::string::npos);
  // Not for a domain administrator, and not across sites.
  EXPECT_EQ(
      s.Page(dom, "POST", "/accounts/sue/factor/delete", "csrf=" + FormValue(dom.csrf)).status,
      404);
  EXPECT_EQ(s.Page(b, "POST", "/accounts/sue/factor/delete", "csrf=wrong").status, 403);
  const Reply removed = s.Page(b, "POST", "/accounts/sue/factor/delete", csrf);
  EXPECT_EQ(removed.status, 303);
  EXPECT_EQ(removed.header("location"), "/accounts/sue?factor_removed=1");
  EXPECT_EQ(s.Page(b, "POST", "/accounts/sue/factor/delete", csrf).status, 409);
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM account_factors f JOIN accounts a ON a.id = "
                  "f.account_id WHERE a.username = 'sue'"),
            "0\n");
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM account_recovery_codes r JOIN accounts a ON a.id = "
                  "r.account_id WHERE a.username = 'sue'"),
            "0\n");
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM logentries WHERE action = 'account.factor_remove' AND "
                  "data LIKE '%\"username\":\"sue\"%'"),
            "1\n");
  Browser sue_again = s.SignIn("sue", "sue-pass-123");
  EXPECT_EQ(s.Page(sue_again, "GET", "/domains").header("location"), "/account/factor");
}

// An administrator keeps at most a hundred tokens at once; a revoked one makes room again.
TEST(ManageFactor, AnAdministratorKeepsAtMostAHundredTokens) {
  ManageServer s("factor_token_cap");
  s.SetUp();
  Browser b = s.SignIn(kRoot, kRootPass);
  const auto make = [&](const std::string& name) {
    return s.Page(b, "POST", "/account/tokens",
                  "csrf=" + FormValue(b.csrf) + "&name=" + FormValue(name));
  };
  for (int i = 0; i < 100; ++i) ASSERT_EQ(make("script " + std::to_string(i)).status, 201) << i;
  const Reply past = make("one too many");
  EXPECT_EQ(past.status, 409);
  EXPECT_NE(past.body.find("at most 100 API tokens; revoke one first"), std::string::npos)
      << past.body;
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM api_tokens"), "100\n");
  const std::string id = s.Sql("SELECT id FROM api_tokens ORDER BY id LIMIT 1");
  EXPECT_EQ(s.Page(b, "POST", "/account/tokens/" + id.substr(0, id.size() - 1) + "/delete",
                   "csrf=" + FormValue(b.csrf))
                .status,
            303);
  EXPECT_EQ(make("one too many").status, 201);
}

TEST(ManageFactor, TokensActWithTheirMakersRightsAndAreRevokedAtOnceEverywhere) {
  ManageServer s("factor_tokens");
  s.SetUp();
  for (const char* domain : {"mine.example", "theirs.example"}) {
    ASSERT_EQ(s.Api("POST", "/api/v1/domains", kRoot, kRootPass, {{"domain", domain}}).status, 201);
  }
  ASSERT_EQ(
      s.Api("POST", "/api/v1/accounts", kRoot, kRootPass,
            {{"username", "dom"}, {"password", "dom-pass-123"}, {"domains", {"mine.example"}}})
          .status,
      201);
  auto beside = ManageServer::Beside(s);
  Browser dom = s.SignIn("dom", "dom-pass-123");
  const auto make = [&](const std::string& name, const std::string& days) {
    const Reply r =
        s.Page(dom, "POST", "/account/tokens",
               "csrf=" + FormValue(dom.csrf) + "&name=" + FormValue(name) + "&days=" + days);
    EXPECT_EQ(r.status, 201) << r.body;
    return Find(r.body, R"(id="new-token">([^<]*)<)");
  };
  const std::string token = make("backup script", "");
  ASSERT_EQ(token.rfind("cvt_", 0), 0u) << token;
  EXPECT_EQ(
      s.Page(dom, "POST", "/account/tokens", "csrf=" + FormValue(dom.csrf) + "&name=backup+script")
          .status,
      409);
  for (const std::string days : {"0", "x", "3651"}) {
    EXPECT_EQ(s.Page(dom, "POST", "/account/tokens",
                     "csrf=" + FormValue(dom.csrf) + "&name=n" + days + "&days=" + days)
                  .status,
              400)
        << days;
  }
  // Shown once: the list has its name, never its text; the database has its digest only.
  const Reply list = s.Page(dom, "GET", "/account/tokens");
  EXPECT_NE(list.body.find("backup script"), std::string::npos);
  EXPECT_EQ(list.body.find(token), std::string::npos);
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM api_tokens WHERE digest = '" + token + "'"), "0\n");
  EXPECT_EQ(s.Sql("SELECT data FROM logentries").find(token), std::string::npos);

  const auto bearer = [&](const ManageServer& on, const std::string& t, const std::string& method,
                          const std::string& path) {
    return on.Send(method, path, {{"Authorization", "Bearer " + t}});
  };
  EXPECT_EQ(bearer(s, token, "GET", "/api/v1/domains/mine.example").status, 200);
  EXPECT_EQ(bearer(s, token, "GET", "/api/v1/domains/theirs.example").status, 404);
  EXPECT_EQ(bearer(s, token, "GET", "/api/v1/accounts/root").status, 404);
  EXPECT_EQ(bearer(*beside, token, "GET", "/api/v1/session").json()["username"], "dom");
  EXPECT_EQ(bearer(s, token + "x", "GET", "/api/v1/session").status, 401);
  EXPECT_EQ(bearer(s, "", "GET", "/api/v1/session").status, 401);
  // A change needs no CSRF token with a Bearer token, but is still refused from another site.
  const Reply changed =
      s.Send("PATCH", "/api/v1/domains/mine.example",
             {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
             R"({"description":"by token"})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(s.Send("PATCH", "/api/v1/domains/mine.example",
                   {{"Authorization", "Bearer " + token},
                    {"Origin", "http://evil.example"},
                    {"Content-Type", "application/json"}},
                   R"({"description":"evil"})")
                .status,
            403);
  EXPECT_NE(s.Sql("SELECT last_used FROM api_tokens WHERE name = 'backup script'"), "NULL\n");
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM logentries WHERE action = 'token.first_use'"), "1\n");

  // Revoked on the first instance's page: refused at once by both.
  const std::string id = s.Sql("SELECT id FROM api_tokens WHERE name = 'backup script'");
  const std::string id_text = id.substr(0, id.size() - 1);
  Browser root = s.SignIn(kRoot, kRootPass);
  EXPECT_EQ(
      s.Page(root, "POST", "/account/tokens/" + id_text + "/delete", "csrf=" + FormValue(root.csrf))
          .status,
      404)
      << "another administrator's token is not root's to revoke";
  EXPECT_EQ(
      s.Page(dom, "POST", "/account/tokens/" + id_text + "/delete", "csrf=" + FormValue(dom.csrf))
          .status,
      303);
  EXPECT_EQ(bearer(s, token, "GET", "/api/v1/session").status, 401);
  EXPECT_EQ(bearer(*beside, token, "GET", "/api/v1/session").status, 401);

  // An expired token is refused; deactivating the maker revokes its tokens at once, in both
  // instances, for good.
  const std::string second = make("cron", "30");
  EXPECT_EQ(bearer(*beside, second, "GET", "/api/v1/session").status, 200);
  s.Sql("UPDATE api_tokens SET expires = UTC_TIMESTAMP() - INTERVAL 1 SECOND WHERE name = 'cron'");
  EXPECT_EQ(bearer(s, second, "GET", "/api/v1/session").status, 401);
  const std::string third = make("nightly", "");
  EXPECT_EQ(bearer(*beside, third, "GET", "/api/v1/session").status, 200);
  ASSERT_EQ(s.Api("PATCH", "/api/v1/accounts/dom", kRoot, kRootPass, {{"active", false}}).status,
            200);
  EXPECT_EQ(bearer(s, third, "GET", "/api/v1/session").status, 401);
  EXPECT_EQ(bearer(*beside, third, "GET", "/api/v1/session").status, 401);
  ASSERT_EQ(s.Api("PATCH", "/api/v1/accounts/dom", kRoot, kRootPass, {{"active", true}}).status,
            200);
  EXPECT_EQ(bearer(s, third, "GET", "/api/v1/session").status, 401);
  EXPECT_EQ(s.Sql("SELECT COUNT(*) FROM api_tokens"), "0\n");
  for (const char* action : {"token.create", "token.revoke"}) {
    EXPECT_EQ(s.Sql(std::string("SELECT COUNT(*) FROM logentries WHERE action = '") + action + "'"),
              std::string(action) == "token.create" ? "3\n" : "2\n")
        << action;
  }
}

}  // namespace
}  // namespace corvale::testing
