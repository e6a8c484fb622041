/*
 * Turns a management request into an Actor or a Failure, and issues the cookies and form tokens
 * that later requests are judged by. Authenticate refuses a cross-site change first, then takes an
 * API request's Authorization header or else the session cookie, and each successful route ends in
 * WithPolicy. StartSession signs an account id, a nonce and an AccountFingerprint into the cookie;
 * FromSession opens it and compares that fingerprint with one made from the account as it is now.
 * The same fingerprint guards app.verified, through which FromBasic avoids repeating password
 * checks. The throttle must admit a sign-in before CheckSignIn runs.
 */
#include "ui/manage/guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "lib/auth/basic.hpp"
#include "lib/auth/csrf.hpp"
#include "lib/auth/digest.hpp"
#include "lib/auth/random.hpp"
#include "lib/auth/token.hpp"
#include "lib/http/form.hpp"
#include "lib/http/headers.hpp"
#include "ui/manage/accounts_ops.hpp"
#include "ui/manage/audit.hpp"
#include "ui/manage/factors.hpp"
#include "ui/manage/names.hpp"

namespace corvale::ui::manage {
namespace {

using Clock = std::chrono::system_clock;

std::string PasswordText(const store::Account& a) {
  return std::string(a.password.begin(), a.password.end());
}

// Any method other than these two exact spellings counts as a change, so an unusual one gets the
// origin and CSRF checks too.
bool Changes(const http::Request& r) { return r.method != "GET" && r.method != "HEAD"; }

void SetCookie(http::Context& c, const App& app, std::string_view name, std::string value,
               std::chrono::seconds max_age) {
  // Only the name, value, lifetime and Secure are decided here; the other attributes are left to
  // the defaults of http::Cookie.
  http::Cookie cookie{.name = std::string(name), .value = std::move(value), .max_age = max_age};
  cookie.secure = app.settings.secure_cookies;
  if (auto header = http::FormatSetCookie(cookie)) c.writer().header().Add("Set-Cookie", *header);
}

// The session's payload: "<account id>.<nonce>.<fingerprint>".
struct SessionPayload {
  std::int64_t account_id = 0;
  std::string nonce;
  std::string fingerprint;
};

// Splits at the first two dots: "42.abc.def" gives account 42, nonce "abc" and fingerprint "def".
// The nonce can therefore hold no dot, while the fingerprint could.
std::optional<SessionPayload> ReadPayload(std::string_view text) {
  const auto first = text.find('.');
  // When there is no first dot npos is passed on as it is, because npos + 1 wraps to 0 and would
  // search from the start again.
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  SessionPayload p;
  const auto res = std::from_chars(text.data(), text.data() + first, p.account_id);
  // The number must fill the whole part before the dot: "42x" stops early, an overflowing id sets
  // ec, and "-1" parses but is not a valid id.
  if (res.ec != std::errc() || res.ptr != text.data() + first || p.account_id <= 0) {
    return std::nullopt;
  }
  p.nonce = std::string(text.substr(first + 1, second - first - 1));
  p.fingerprint = std::string(text.substr(second + 1));
  if (p.nonce.empty() || p.fingerprint.empty()) return std::nullopt;
  return p;
}

Failure Unauthorized(std::string message) { return {401, std::move(message), {}}; }

// The account as the request finds it: active, and with its pairs read (a super administrator
// needs none: it may do everything).
std::expected<Actor, Failure> ActorFor(App& app, store::Account account) {
  // The account is taken as already checked; its active flag is not looked at here. The nonce and
  // CSRF token stay empty, and FromSession fills them in.
  Actor actor;
  if (!account.super) {
    // A super administrator's list stays empty, which is harmless because MayDomain answers from
    // account.super before it searches.
    auto domains = app.store->Account.DomainIds(account.id);
    if (!domains) return std::unexpected(StoreFailure(domains.error()));
    actor.domain_ids = std::move(*domains);
  }
  actor.account = std::move(account);
  return actor;
}

std::expected<Actor, Failure> FromSession(App& app, std::string_view cookie) {
  auto opened = auth::Open(app.session_key, cookie, Clock::now());
  // An expired or altered cookie, an unreadable payload and a changed account all get this same
  // answer, so the browser is not told which it was. A database error is reported separately.
  if (!opened) return std::unexpected(Unauthorized("the session has ended; sign in again"));
  const auto payload = ReadPayload(*opened);
  if (!payload) return std::unexpected(Unauthorized("the session has ended; sign in again"));
  auto found = app.store->Sessions.GetAccount(payload->account_id);
  if (!found) return std::unexpected(StoreFailure(found.error()));
  // An account that is gone, no longer active, whose password changed or whose sessions were
  // ended since this one began ends this session too.
  if (!*found || !(*found)->account.active ||
      AccountFingerprint(app, (*found)->account, (*found)->generation) != payload->fingerprint) {
    return std::unexpected(Unauthorized("the session has ended; sign in again"));
  }
  auto actor = ActorFor(app, std::move((*found)->account));
  if (!actor) return actor;
  actor->nonce = payload->nonce;
  // The token is derived from the nonce in the cookie, so it can be recomputed on each request and
  // needs no storage on the server.
  actor->csrf = auth::CsrfToken(app.csrf_key, payload->nonce);
  return actor;
}

// Tries app.verified first, which costs no password hash. Otherwise it looks the account up, asks
// the throttle, runs CheckSignIn and remembers the result for the next request.
std::expected<Actor, Failure> FromBasic(http::Context& c, App& app, const auth::Credentials& cred) {
  const std::string address = ClientAddress(c);
  const auto now = std::chrono::steady_clock::now();
  // The NUL keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would give the
  // same digest. It is a char on purpose, since the string literal "\0" would append nothing.
  const std::string credential_digest =
      auth::Digest(app.fingerprint_key, cred.username + '\0' + cred.password);
  const Failure busy{503, "the server is busy checking passwords; try again", {}};
  const auto throttled = [](const auth::Throttle::Decision& d) {
    return Failure{429, "too many failed sign-ins; try again later", d.retry_after};
  };
  // Credentials verified within the last minute: the account as it was read at most a second
  // ago, or read again by its id, and taken while it is the same account in the same state. A
  // client that the throttle makes wait may not use them either, or it could try guesses
  // against them at any rate.
  if (auto seen = app.verified.Find(credential_digest, now)) {
    if (const auto waits = app.throttle.Waits(FoldUsername(cred.username), address, now);
        !waits.allowed) {
      return std::unexpected(throttled(waits));
    }
    // Only the account row can be out of date here; ActorFor still reads the domain pairs afresh.
    if (now - seen->checked < VerifiedCredentials::kRecheck) return ActorFor(app, seen->account);
    auto found = app.store->Sessions.GetAccount(seen->account.id);
    if (!found) return std::unexpected(StoreFailure(found.error()));
    // The row is read by id, so the name is compared as well: after a rename, the old name must
    // not go on working from the cache.
    if (*found && (*found)->account.active &&
        seen->account.username == (*found)->account.username &&
        AccountFingerprint(app, (*found)->account, (*found)->generation) == seen->fingerprint) {
      // Only the account and the time of this recheck are renewed; the entry's other values stay
      // as they were when the password was verified. The copy must come before the move below.
      seen->account = (*found)->account;
      seen->checked = now;
      app.verified.Remember(credential_digest, *seen);
      return ActorFor(app, std::move((*found)->account));
    }
    // The entry no longer fits the account, so the request falls through to a full password check
    // under the throttle.
    app.verified.Forget(credential_digest);
  }
  auto account = FindAccount(app.store->Account, cred.username);
  if (!account) return std::unexpected(StoreFailure(account.error()));
  // The name is folded as it was for Waits above, so both look at the same count. An unknown name
  // is admitted and counted like a known one.
  auth::Throttle::Attempt attempt = app.throttle.Admit(FoldUsername(cred.username), address, now);
  if (!attempt.allowed()) {
    return std::unexpected(attempt.decision().busy ? busy : throttled(attempt.decision()));
  }
  // Read before the password is checked because CheckSignIn must know whether a match may clear
  // the counted failures. The answer is revealed only after the password has matched.
  bool second_factor = false;
  if (*account) {
    auto has = HasSecondFactor(app, (*account)->id);
    if (!has) return std::unexpected(has.error());
    second_factor = *has;
  }
  auto signed_in = CheckSignIn(app, attempt, *account, cred.username, cred.password, address,
                               "basic", second_factor);
  if (!signed_in) {
    if (signed_in.error() == auth::Verdict::kBusy) return std::unexpected(busy);
    return std::unexpected(Unauthorized("wrong username or password"));
  }
  // Nothing is remembered on this path, so a password alone cannot get such an account into
  // app.verified.
  if (second_factor) {
    return std::unexpected(
        Unauthorized("this account has a second factor: use an API token (Authorization: "
                     "Bearer) instead of its password"));
  }
  auto generation = app.store->Sessions.Generation(signed_in->id);
  if (!generation) return std::unexpected(StoreFailure(generation.error()));
  // The fingerprint is made from the account CheckSignIn returned, whose hash may just have been
  // upgraded; one made from the earlier row would fail at the next recheck.
  app.verified.Remember(credential_digest,
                        {*signed_in, AccountFingerprint(app, *signed_in, *generation), now, now});
  return ActorFor(app, std::move(*signed_in));
}

// The token of an Authorization header "Bearer TOKEN" (the scheme in any case).
std::optional<std::string_view> BearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "bearer ";
  // The scheme includes its space, so "Bearer" with nothing after it is not a match and goes on to
  // the Basic parser. Extra spaces alone give an empty token, not nullopt.
  if (header.size() <= kScheme.size() ||
      !http::EqualFold(header.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view token = header.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  // The view points into the header's text and must not outlive it.
  return token;
}

// Where ui.require_second_factor lets an administrator without a second factor go: the set-up
// itself and signing out.
bool OpenWithoutFactor(const http::Request& r) {
  // Paths are compared exactly. The set-up page is open to any method, but the API session route
  // only to DELETE, so reading the session is still held back.
  return r.path == kFactorPath || r.path == "/logout" ||
         (r.path == "/api/v1/session" && r.method == "DELETE");
}

// The actor, unless ui.require_second_factor wants it to set up a second factor first: a page
// then sends it to the set-up, the API answers 403.
std::expected<Actor, Failure> WithPolicy(http::Context& c, App& app, Kind kind, Actor actor) {
  // The database is asked about the factor only when the setting applies and the route is not one
  // of the open ones.
  if (!SecondFactorRequired(app, actor.account) || OpenWithoutFactor(c.request())) return actor;
  auto has = HasSecondFactor(app, actor.account.id);
  if (!has) return std::unexpected(has.error());
  if (*has) return actor;
  Failure f = Failure::Forbidden(
      fmt::format("a second factor is required for this account; set it up at {}", kFactorPath));
  if (kind == Kind::kPage) f.see_other = std::string(kFactorPath);
  return std::unexpected(std::move(f));
}

}  // namespace

bool Actor::MayDomain(std::int64_t domain_id) const {
  return account.super ||
         std::find(domain_ids.begin(), domain_ids.end(), domain_id) != domain_ids.end();
}

std::expected<store::Account, auth::Verdict> CheckSignIn(
    App& app, auth::Throttle::Attempt& attempt, const std::optional<store::Account>& account,
    std::string_view username, std::string_view password, std::string_view address,
    std::string_view via, bool second_factor) {
  // An inactive account is treated like an unknown one, so the time taken does not show which
  // names exist.
  const bool known = account && account->active;
  const auth::Verdict verdict = known ? app.hasher.Verify(password, PasswordText(*account))
                                      : app.hasher.VerifyDummy(password);
  // This must come before Failed, since no password was compared and a busy server must not count
  // against the user.
  if (verdict == auth::Verdict::kBusy) return std::unexpected(verdict);
  if (verdict != auth::Verdict::kMatch) {
    attempt.Failed(std::chrono::steady_clock::now());
    // The id is logged for an inactive account too; only a name that belongs to no account is
    // logged without one.
    RecordSignIn(app, account ? std::optional<std::int64_t>(account->id) : std::nullopt, username,
                 address, via, false);
    return std::unexpected(verdict);
  }
  // This relies on VerifyDummy not returning kMatch: for an unknown name the optional is empty
  // here.
  store::Account signed_in = *account;
  if (auth::NeedsRehash(PasswordText(signed_in))) {
    // A failed upgrade does not stop the sign-in; the account goes on with its old hash.
    if (auto upgraded = UpgradeHash(app, signed_in, password)) signed_in = std::move(*upgraded);
  }
  // With a second factor the sign-in is not done: the failures counted stay until the code is
  // right too, so that a known password cannot wash out the count of wrong codes.
  if (second_factor) return signed_in;
  attempt.Succeeded();
  RecordSignIn(app, signed_in.id, username, address, via, true);
  return signed_in;
}

std::string AccountFingerprint(const App& app, const store::Account& account,
                               std::int64_t generation) {
  // An active account with hash H and generation 3 digests "H\n1\n3"; raising the generation to 4
  // changes the digest and so ends its sessions. Changing this format would end every session
  // already issued.
  return auth::Digest(app.fingerprint_key, fmt::format("{}\n{}\n{}", PasswordText(account),
                                                       account.active ? 1 : 0, generation));
}

std::string ClientAddress(const http::Context& c) { return c.request().remote_addr; }

bool SameOrigin(const http::Context& c) {
  // "same-site" is not refused here; a sibling host is left to the Origin comparison below.
  if (http::EqualFold(c.request().headers.Get("Sec-Fetch-Site"), "cross-site")) return false;
  const std::string_view origin = c.request().headers.Get("Origin");
  // Has tells an absent header from an empty one: an empty Origin goes on and is refused for
  // lacking "://".
  if (!c.request().headers.Has("Origin")) return true;
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;  // "null" and the like
  const std::string_view scheme = origin.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return false;
  const std::string_view authority = origin.substr(scheme_end + 3);
  const std::string_view host = c.request().headers.Get("Host");
  return !host.empty() && http::EqualFold(authority, host);
}

std::expected<Actor, Failure> Authenticate(http::Context& c, App& app, Kind kind,
                                           std::string_view form_csrf) {
  const http::Request& r = c.request();
  // A browser sends cached HTTP Basic credentials and cookies alike to any site's requests, so
  // no change from another site's page goes ahead, whatever the credential; nor is it checked.
  if (Changes(r) && !SameOrigin(c)) {
    return std::unexpected(Failure::Forbidden("the request came from another site"));
  }
  // Once an API request has this header the cookie is not considered, even if the credentials
  // fail. Page requests ignore the header.
  if (kind == Kind::kApi && r.headers.Has("Authorization")) {
    const std::string_view header = r.headers.Get("Authorization");
    if (const auto bearer = BearerToken(header)) {
      auto account = AccountOfToken(app, *bearer);
      if (!account) return std::unexpected(account.error());
      auto actor = ActorFor(app, std::move(*account));
      if (!actor) return actor;
      return WithPolicy(c, app, kind, std::move(*actor));
    }
    const auto cred = auth::ParseBasic(header);
    if (!cred) {
      return std::unexpected(
          Unauthorized("the API takes HTTP Basic credentials or a Bearer token"));
    }
    auto actor = FromBasic(c, app, *cred);
    if (!actor) return actor;
    // A password alone does not act for an account that has a second factor; its scripts use a
    // token. Told only to whoever knows the password.
    auto has = HasSecondFactor(app, actor->account.id);
    if (!has) return std::unexpected(has.error());
    if (*has) {
      return std::unexpected(
          Unauthorized("this account has a second factor: use an API token (Authorization: "
                       "Bearer) instead of its password"));
    }
    // The account has no second factor at this point, so where the setting demands one, only the
    // routes of OpenWithoutFactor remain for a password.
    return WithPolicy(c, app, kind, std::move(*actor));
  }
  const auto cookie = http::CookieOf(r, kSessionCookie);
  if (!cookie) {
    return std::unexpected(
        Unauthorized(kind == Kind::kApi ? "credentials are required" : "sign in first"));
  }
  auto actor = FromSession(app, *cookie);
  if (!actor) return actor;
  // The session is opened first because the CSRF token can only be checked against its nonce.
  // Token and Basic requests returned above and carry no CSRF token.
  if (Changes(r)) {
    const std::string_view token = kind == Kind::kApi ? r.headers.Get("X-CSRF-Token") : form_csrf;
    if (!auth::CheckCsrf(app.csrf_key, actor->nonce, token)) {
      return std::unexpected(Failure::Forbidden(
          "the request lacks this session's CSRF token; reload the page and try again"));
    }
  }
  return WithPolicy(c, app, kind, std::move(*actor));
}

std::expected<void, Failure> StartSession(http::Context& c, App& app,
                                          const store::Account& account) {
  auto generation = app.store->Sessions.Generation(account.id);
  if (!generation) return std::unexpected(StoreFailure(generation.error()));
  // ReadPayload must be able to split this again, so RandomText may not contain a dot.
  const std::string payload = fmt::format("{}.{}.{}", account.id, auth::RandomText(),
                                          AccountFingerprint(app, account, *generation));
  const auto expires = Clock::now() + app.settings.session_lifetime;
  // The expiry is signed along with the payload as well as given to the browser, so a cookie kept
  // for longer is still refused by FromSession.
  SetCookie(c, app, kSessionCookie, auth::Sign(app.session_key, payload, expires),
            app.settings.session_lifetime);
  return {};
}

void EndSession(http::Context& c, const App& app) {
  // A lifetime of zero makes the browser drop the cookie. The session generation is untouched, so
  // the account's other sessions go on.
  SetCookie(c, app, kSessionCookie, "", std::chrono::seconds(0));
}

// Must run before the response headers are sent, as it may add a cookie. A usable cookie is kept,
// so forms open in several tabs share one nonce and all stay valid.
std::string FormCsrf(http::Context& c, const App& app) {
  auto nonce = http::CookieOf(c.request(), kFormCookie);
  // The length must be the one RandomText produces, here and in CheckFormCsrf, or a cookie just
  // set would be refused when the form comes back.
  if (!nonce || nonce->size() != 22) {
    nonce = auth::RandomText();
    // The hour runs from when the cookie was first set and is not extended by later forms; a form
    // sent after that fails its check.
    SetCookie(c, app, kFormCookie, *nonce, std::chrono::hours(1));
  }
  // The prefix keeps these tokens apart from session tokens, which use the same key with a bare
  // nonce. CheckFormCsrf must add the same one.
  return auth::CsrfToken(app.csrf_key, "form:" + *nonce);
}

bool CheckFormCsrf(const http::Context& c, const App& app, std::string_view token) {
  const auto nonce = http::CookieOf(c.request(), kFormCookie);
  return nonce && nonce->size() == 22 && SameOrigin(c) &&
         auth::CheckCsrf(app.csrf_key, "form:" + *nonce, token);
}

}  // namespace corvale::ui::manage
