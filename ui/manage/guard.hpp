// The guard: the one place where a management request is tied to an administrator and where
// that administrator's rights are decided. Every management handler goes through it: it reads
// the session cookie (or, for the API, HTTP Basic credentials), checks that the account is still
// active and that neither its password nor its session generation has changed since the session
// began, refuses every change sent from another site's page whatever its credentials, checks the
// CSRF token of every change made with a browser session, and answers what the account may do.
// Sessions are signed cookies and nothing of them is kept on the server, so any number of
// `corvale ui` sharing the session key accept each other's.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "lib/http/context.hpp"
#include "store/records.hpp"
#include "ui/manage/app.hpp"
#include "ui/manage/respond.hpp"

namespace corvale::ui::manage {

inline constexpr std::string_view kSessionCookie = "corvale_session";
// The cookie behind the CSRF token of the forms shown before there is a session (sign-in and
// setup).
inline constexpr std::string_view kFormCookie = "corvale_form";
// The page of the signed-in administrator's second factor (set-up, recovery codes left).
inline constexpr std::string_view kFactorPath = "/account/factor";

// The administrator a request acts for, and what it may do.
struct Actor {
  store::Account account;
  std::vector<std::int64_t> domain_ids;  // the domains paired with it (not read for a super)
  std::string nonce;                     // the session's nonce; empty for HTTP Basic
  std::string csrf;                      // the session's CSRF token; empty for HTTP Basic

  bool super() const { return account.super; }
  // A super administrator may do everything; any other only what concerns its own domains.
  bool MayDomain(std::int64_t domain_id) const;
  // Administrator accounts are for super administrators only.
  bool MayAccounts() const { return account.super; }
};

enum class Kind { kPage, kApi };

// The actor of the request. A page request needs a session; an API request a session, an API
// token (Authorization: Bearer, see factors.hpp) or HTTP Basic credentials (checked against the
// password, throttled like a sign-in; refused with 401 for an account with a second factor).
// When ui.require_second_factor wants the account to have a second factor and it has none,
// every route but its set-up and signing out fails with 403 (for a page, sending the browser to
// kFactorPath). A request that
// changes something (any method but GET and HEAD) must come from this server's own pages or
// from no browser page at all (SameOrigin), whatever its credentials, and when made with a
// session it must carry the session's CSRF token (the form field `csrf` of `form_csrf`, or the
// header X-CSRF-Token). Fails with 401 without credentials or with a session that is invalid,
// expired or no longer matches its account, 403 for a foreign Origin or a missing or wrong
// CSRF token, 429 for throttled credentials, 503 when the database is down or the server is
// too busy to check a password.
std::expected<Actor, Failure> Authenticate(http::Context& c, App& app, Kind kind,
                                           std::string_view form_csrf = {});

// Checks `password` for a sign-in by `username` from `address` (`via` "page" or "basic"),
// against `account` as it was read by that username: one that is absent or inactive gets a
// dummy check that takes as long, and never matches. `attempt` is the throttle's admission of
// this sign-in (allowed), which the check resolves. On a match the throttle forgets the
// failures, a hash of an older scheme is upgraded, the sign-in is logged, and the account comes
// back as it is now. Otherwise kBusy (nothing was checked, nothing counted) or another verdict,
// counted by the throttle and logged as a failed sign-in. For an account with a
// `second_factor` a match is only the first step: the throttle forgets nothing and nothing is
// logged until the code is checked too (CheckCode).
std::expected<store::Account, auth::Verdict> CheckSignIn(
    App& app, auth::Throttle::Attempt& attempt, const std::optional<store::Account>& account,
    std::string_view username, std::string_view password, std::string_view address,
    std::string_view via, bool second_factor = false);

// Starts a session for `account`: sets the session cookie (HttpOnly, SameSite=Lax, Secure when
// ui.secure_cookies is set, expiring after the session lifetime), bound to the account's present
// session generation. Fails (setting nothing) when the generation cannot be read.
std::expected<void, Failure> StartSession(http::Context& c, App& app,
                                          const store::Account& account);
// Ends the browser's session: the cookie is removed.
void EndSession(http::Context& c, const App& app);

// The CSRF token for a form shown before there is a session, bound to a cookie that is set now
// when the browser has none.
std::string FormCsrf(http::Context& c, const App& app);
// Whether a form shown before there is a session came back with its token, from this server.
bool CheckFormCsrf(const http::Context& c, const App& app, std::string_view token);

// Whether the request may come from this server's own pages: a present Origin header names the
// server the request was sent to (its Host), and Sec-Fetch-Site, when present, is not
// "cross-site". A request without either (a script, an older browser) passes.
bool SameOrigin(const http::Context& c);

// The address the throttle counts the request under: the connection's peer.
std::string ClientAddress(const http::Context& c);

// The digest of an account's password hash, active state and session generation, which a
// session carries: a change of any of them ends the session.
std::string AccountFingerprint(const App& app, const store::Account& account,
                               std::int64_t generation);

}  // namespace corvale::ui::manage
