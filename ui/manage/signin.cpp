/*
 * Handles signing in and out and the setup of the first administrator, as pages and as JSON. A
 * page sign-in checks the form token, asks the throttle for admission and then checks the
 * password. Without a second factor the session starts there; with one, the browser gets a signed,
 * short-lived token in a second form, and the session starts only when POSTLoginCode has accepted
 * the code. That step reads the account afresh and compares its fingerprint, so nothing is kept on
 * the server between the two steps.
 */
#include "ui/manage/signin.hpp"

#include <fmt/format.h>

#include <charconv>

#include "lib/auth/token.hpp"
#include "store/json.hpp"
#include "ui/manage/accounts_ops.hpp"
#include "ui/manage/audit.hpp"
#include "ui/manage/factors.hpp"
#include "ui/manage/names.hpp"
#include "ui/manage/pages.hpp"
#include "ui/manage/request.hpp"

namespace corvale::ui::manage {
namespace {

// Shows the form again with the username and the page asked for, but has no parameter for the
// password, so a failed attempt never sends it back. Each rendering carries a form token, without
// which the next POST would be refused.
void LoginPage(http::Context& c, App& app, int status, std::string_view username, std::string error,
               std::string_view next = {}) {
  RenderPage(c, status, nullptr,
             PageView{.page = "login",
                      .title = "Sign in",
                      .data = {{"username", username}, {"next", next}},
                      .error = std::move(error),
                      .csrf = FormCsrf(c, app)});
}

// Where to go after signing in: home, or the page asked for when it is one of ours (a page
// asked for that is not goes to the domains).
std::string NextPage(std::string_view next) {
  if (next.empty()) return "/home";
  // The value comes from the query or a form field, so it is checked before it becomes the target
  // of a redirect.
  return LocalPath(next) ? std::string(next) : std::string("/domains");
}

// The page is told whether a setup password is configured at all, because without one the setup
// refuses every attempt.
void SetupPage(http::Context& c, App& app, int status, std::string_view username,
               std::string error) {
  RenderPage(c, status, nullptr,
             PageView{.page = "setup",
                      .title = "Set up corvale",
                      .data = {{"username", username},
                               {"configured", app.settings.setup_password.has_value()}},
                      .error = std::move(error),
                      .csrf = FormCsrf(c, app)});
}

// How long the half-signed-in state lasts between the password and the code.
constexpr auto kSecondStepLifetime = std::chrono::minutes(5);

// The half-signed-in state: the account, the browser's form cookie and the account's
// fingerprint (so that a changed password or ended sessions end it too), and where to go next.
// Signed, valid for kSecondStepLifetime, carried in the code form only: no route takes it but
// the code's.
std::string PendingToken(const App& app, std::string_view form_nonce, std::int64_t account_id,
                         std::string_view fingerprint, std::string_view next) {
  // The four fields are joined by newlines, with next last because ReadPending takes everything
  // after the third newline as next. Changing the order or adding a field means changing both
  // functions.
  return auth::Sign(app.pending_key,
                    fmt::format("{}\n{}\n{}\n{}", account_id, form_nonce, fingerprint, next),
                    std::chrono::system_clock::now() + kSecondStepLifetime);
}

struct Pending {
  std::int64_t account_id = 0;
  std::string form_nonce, fingerprint, next;
};

// Undoes PendingToken. A bad signature, an expired token and malformed content all give nullopt,
// so the caller has one case to handle. For "7\nn1\nf1\n/log" the loop cuts off "7", "n1" and "f1"
// and leaves "/log" as next.
std::optional<Pending> ReadPending(const App& app, std::string_view token) {
  auto opened = auth::Open(app.pending_key, token, std::chrono::system_clock::now());
  if (!opened) return std::nullopt;
  Pending p;
  std::string_view rest = *opened;
  std::string_view parts[3];
  for (auto& part : parts) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    part = rest.substr(0, end);
    rest.remove_prefix(end + 1);
  }
  // The number must fill the whole field: for "7x" from_chars succeeds but stops before the x, and
  // the comparison of pointers rejects it.
  const auto res =
      std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), p.account_id);
  if (res.ec != std::errc() || res.ptr != parts[0].data() + parts[0].size()) return std::nullopt;
  p.form_nonce = std::string(parts[1]);
  p.fingerprint = std::string(parts[2]);
  p.next = std::string(rest);
  return p;
}

void CodePage(http::Context& c, App& app, int status, std::string_view pending, std::string error) {
  // The page holds the half-signed-in token: no cache keeps it.
  c.Header("Cache-Control", "no-store");
  RenderPage(c, status, nullptr,
             PageView{.page = "login_code",
                      .title = "Second step",
                      .data = {{"pending", pending}},
                      .error = std::move(error),
                      .csrf = FormCsrf(c, app)});
}

}  // namespace

void GETRoot(http::Context& c, App& app) {
  // A cookie may belong to a session that has ended. PageActor then fails without naming a page to
  // go to, and the request falls through to the sign-in page.
  if (http::CookieOf(c.request(), kSessionCookie)) {
    auto actor = PageActor(c, app, nullptr);
    if (actor) return SeeOther(c, NextPage(""));
    // Signed in, but sent to set up a second factor first.
    if (!actor.error().see_other.empty()) return SeeOther(c, actor.error().see_other);
  }
  SeeOther(c, "/login");
}

void GETLogin(http::Context& c, App& app) {
  auto query = Query(c);
  // A query that cannot be read is treated as empty instead of failing the page.
  const std::string next = query ? std::string(query->GetOr("next")) : std::string();
  if (http::CookieOf(c.request(), kSessionCookie)) {
    auto actor = PageActor(c, app, nullptr);
    // Someone already signed in goes straight to the page asked for, without seeing the form.
    if (actor) return SeeOther(c, NextPage(next));
    if (!actor.error().see_other.empty()) return SeeOther(c, actor.error().see_other);
  }
  LoginPage(c, app, 200, query ? query->GetOr("username") : "", "", next);
}

void POSTLogin(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  const std::string username(form->GetOr("username"));
  const std::string next(form->GetOr("next"));
  // Comes before the throttle, so a form sent from another site cannot use up the attempts of an
  // account.
  if (!CheckFormCsrf(c, app, form->GetOr("csrf"))) {
    return LoginPage(c, app, 403, username,
                     "The form has expired or came from another site; please sign in again.", next);
  }
  const std::string password(form->GetOr("password"));
  const std::string address = ClientAddress(c);
  auth::Throttle::Attempt attempt =
      app.throttle.Admit(FoldUsername(username), address, std::chrono::steady_clock::now());
  // Admission comes before the account is looked up or the password checked. Busy is tested first
  // because it is answered differently: 503 with no waiting time, whereas a refused attempt gets
  // 429 and the seconds to wait.
  if (attempt.decision().busy) {
    return LoginPage(c, app, 503, username, "The server is busy; please try again.", next);
  }
  if (!attempt.allowed()) {
    const auto retry_after = attempt.decision().retry_after;
    c.Header("Retry-After", std::to_string(retry_after.count()));
    return LoginPage(c, app, 429, username,
                     "Too many failed sign-ins; try again in " +
                         std::to_string(retry_after.count()) + " seconds.",
                     next);
  }
  auto account = FindAccount(app.store->Account, username);
  if (!account) return PageFailure(c, nullptr, StoreFailure(account.error()));
  bool second_factor = false;
  // An unknown username does not end the request here. It goes on to CheckSignIn with an empty
  // account, so that it gets the same 401 and the same words as a wrong password.
  if (*account) {
    auto has = HasSecondFactor(app, (*account)->id);
    if (!has) return PageFailure(c, nullptr, has.error());
    second_factor = *has;
  }
  auto signed_in =
      CheckSignIn(app, attempt, *account, username, password, address, "page", second_factor);
  if (!signed_in) {
    // Busy can also come up during the check itself, after admission, and must not be reported as
    // a wrong password.
    if (signed_in.error() == auth::Verdict::kBusy) {
      return LoginPage(c, app, 503, username, "The server is busy; please try again.", next);
    }
    return LoginPage(c, app, 401, username, "Wrong username or password.", next);
  }
  if (second_factor) {
    // The generation goes into the fingerprint, so ending the account's sessions before the code
    // is entered makes the token useless.
    auto generation = app.store->Sessions.Generation(signed_in->id);
    if (!generation) return PageFailure(c, nullptr, StoreFailure(generation.error()));
    // Ties the token to this browser: POSTLoginCode compares the nonce with the same cookie and
    // refuses a request that has none.
    const auto nonce = http::CookieOf(c.request(), kFormCookie);
    return CodePage(c, app, 200,
                    PendingToken(app, nonce.value_or(""), signed_in->id,
                                 AccountFingerprint(app, *signed_in, *generation), next),
                    "");
  }
  if (auto started = StartSession(c, app, *signed_in); !started)
    return PageFailure(c, nullptr, started.error());
  SeeOther(c, NextPage(next));
}

// The second step of a sign-in. It trusts nothing from the first but the signed token, and checks
// in order the form token, the pending token, the account as it is now, the throttle and the code.
void POSTLoginCode(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  const std::string pending_text(form->GetOr("pending"));
  // One answer for every way the pending state can be invalid. It passes no next, so the page
  // first asked for is forgotten and a new sign-in leads to /home.
  const auto expired = [&] {
    LoginPage(c, app, 401, "",
              "The sign-in took too long or is no longer valid; please sign in again.");
  };
  if (!CheckFormCsrf(c, app, form->GetOr("csrf"))) {
    return LoginPage(c, app, 403, "",
                     "The form has expired or came from another site; please sign in again.");
  }
  const auto pending = ReadPending(app, pending_text);
  const auto nonce = http::CookieOf(c.request(), kFormCookie);
  if (!pending || !nonce || *nonce != pending->form_nonce) return expired();
  auto found = app.store->Sessions.GetAccount(pending->account_id);
  if (!found) return PageFailure(c, nullptr, StoreFailure(found.error()));
  // The account may have been deleted, disabled or changed since the password was accepted. The
  // test for an empty result must come first, as the other two read through it.
  if (!*found || !(*found)->account.active ||
      AccountFingerprint(app, (*found)->account, (*found)->generation) != pending->fingerprint) {
    return expired();
  }
  const store::Account& account = (*found)->account;
  const std::string address = ClientAddress(c);
  // Wrong codes count as wrong passwords do, for the account from this address.
  auth::Throttle::Attempt attempt =
      app.throttle.Admit(FoldUsername(account.username), address, std::chrono::steady_clock::now());
  // The throttle key is the folded username with the address, as in POSTLogin, so wrong passwords
  // and wrong codes add up against the same limit.
  if (attempt.decision().busy) {
    return CodePage(c, app, 503, pending_text, "The server is busy; please try again.");
  }
  if (!attempt.allowed()) {
    const auto retry_after = attempt.decision().retry_after;
    c.Header("Retry-After", std::to_string(retry_after.count()));
    return CodePage(c, app, 429, pending_text,
                    "Too many failed sign-ins; try again in " +
                        std::to_string(retry_after.count()) + " seconds.");
  }
  auto check = CheckSecondFactor(app, account, form->GetOr("code"));
  if (!check) return PageFailure(c, nullptr, check.error());
  if (!check->matched) {
    // The attempt is counted and recorded before the page is shown again. The page gets the same
    // token back, not a newly signed one, so retrying does not extend the five minutes.
    attempt.Failed(std::chrono::steady_clock::now());
    RecordSignIn(app, account.id, account.username, address, "code", false);
    return CodePage(c, app, 401, pending_text, "Wrong code.");
  }
  // Reached only with a matching code. The record tells a recovery code from an ordinary one, as
  // "recovery" or "page".
  attempt.Succeeded();
  RecordSignIn(app, account.id, account.username, address, check->recovery ? "recovery" : "page",
               true);
  if (auto started = StartSession(c, app, account); !started)
    return PageFailure(c, nullptr, started.error());
  // After a recovery code, the factor's page says how many remain.
  SeeOther(c,
           check->recovery ? std::string(kFactorPath) + "?used=recovery" : NextPage(pending->next));
}

void POSTLogout(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  auto actor = PageActor(c, app, &*form);
  // PageActor gets the form here, where the GET handlers pass nullptr. A 403 stops the sign-out;
  // after any other failure there is no actor, so SignOut is skipped, but the browser's session is
  // still ended and the visitor sent to the sign-in page.
  if (!actor && actor.error().status == 403) return PageFailure(c, nullptr, actor.error());
  // Signing out ends every session of the account, wherever it was started; a session that had
  // ended already has nothing left to end.
  if (actor) {
    if (auto out = SignOut(app, *actor); !out) return PageFailure(c, nullptr, out.error());
  }
  EndSession(c, app);
  SeeOther(c, "/login");
}

void GETSetup(http::Context& c, App& app) {
  auto exists = SuperExists(app);
  if (!exists) return PageFailure(c, nullptr, exists.error());
  // Once a super administrator exists the setup answers 404, as if there were no such page.
  if (*exists) return PageFailure(c, nullptr, Failure::NotFound());
  SetupPage(c, app, 200, "", "");
}

void POSTSetup(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  const std::string username(form->GetOr("username"));
  if (!CheckFormCsrf(c, app, form->GetOr("csrf"))) {
    return SetupPage(c, app, 403, username,
                     "The form has expired or came from another site; please try again.");
  }
  // Compared before SetUp is called, so a typing slip does not reach the check of the setup
  // password.
  if (form->GetOr("password") != form->GetOr("password2")) {
    return SetupPage(c, app, 400, username, "The two passwords differ.");
  }
  auto account = SetUp(app, form->GetOr("setup_password"), username, form->GetOr("password"),
                       ClientAddress(c));
  if (!account) {
    // A form opened earlier can arrive when the setup is no longer available. It then gets the
    // plain 404 page, while other failures show the form again with their own status and message.
    if (account.error().status == 404) return PageFailure(c, nullptr, account.error());
    if (account.error().retry_after) {
      c.Header("Retry-After", std::to_string(account.error().retry_after->count()));
    }
    return SetupPage(c, app, account.error().status, username, account.error().message);
  }
  if (auto started = StartSession(c, app, *account); !started)
    return PageFailure(c, nullptr, started.error());
  SeeOther(c, "/home");
}

void APISetup(http::Context& c, App& app) {
  SecurityHeaders(c, false);
  // There is no account yet and so no actor to check; the origin test stands where the page has
  // its form token.
  if (!SameOrigin(c))
    return JsonFailure(c, Failure::Forbidden("the request came from another site"));
  auto in = JsonInput(c);
  if (!in) return JsonFailure(c, in.error());
  // A misspelled field is reported by name instead of being ignored.
  if (auto ok = in->OnlyKnown({"setup_password", "username", "password"}); !ok) {
    return JsonFailure(c, Failure::Invalid(ok.error().message()));
  }
  auto setup_password = in->Text("setup_password");
  auto username = in->Text("username");
  auto password = in->Text("password");
  // Text gives two layers: an error, tested here for all three fields, and an optional that is
  // empty when the field is absent, tested next. Only after both is the double dereference in the
  // call to SetUp valid.
  for (const auto* field : {&setup_password, &username, &password}) {
    if (!*field) return JsonFailure(c, Failure::Invalid(field->error().message()));
  }
  if (!*setup_password)
    return JsonFailure(c, Failure::Invalid("field \"setup_password\" is required"));
  if (!*username) return JsonFailure(c, Failure::Invalid("field \"username\" is required"));
  if (!*password) return JsonFailure(c, Failure::Invalid("field \"password\" is required"));
  auto account = SetUp(app, **setup_password, **username, **password, ClientAddress(c));
  if (!account) return JsonFailure(c, account.error());
  // Unlike POSTSetup this starts no session; the caller gets the new account and must sign in
  // separately.
  Json(c, 201, AccountJson(*account, std::vector<std::string>{}));
}

void APISignOut(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  if (auto out = SignOut(app, *actor); !out) return JsonFailure(c, out.error());
  // SignOut runs for every accepted actor, but the browser's session is ended only for one that
  // has a nonce.
  if (!actor->nonce.empty()) EndSession(c, app);
  c.Status(204);
  // A 204 has no body whose writing would send the header, so it is sent explicitly.
  c.writer().WriteHeaderNow();
}

void APISession(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  nlohmann::json j = AccountJson(actor->account, std::nullopt);
  // The field is left out when the actor has no token, so a client can test for its presence.
  if (!actor->csrf.empty()) j["csrf"] = actor->csrf;
  Json(c, 200, j);
}

}  // namespace corvale::ui::manage
