// Second factors and API tokens: an administrator's TOTP set-up (a fresh secret shown once as a
// QR code and otpauth:// URI, stored sealed once a code of it is confirmed) with ten one-time
// recovery codes, the check of a code at sign-in (each step's code taken once only, in every
// instance, by the step kept in the factor's row), a super administrator's removal of another's
// factor, and named API tokens (shown once, kept as keyed digests) that act with their maker's
// rights. Every change is audited; no secret, code or token is ever logged or returned again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/factors.hpp"
#include "store/records.hpp"
#include "ui/manage/app.hpp"
#include "ui/manage/guard.hpp"
#include "ui/manage/respond.hpp"

namespace corvale::ui::manage {

inline constexpr int kRecoveryCodes = 10;
// The prefix of every API token's text, so that a leaked one is easy to recognise.
inline constexpr std::string_view kTokenPrefix = "cvt_";
inline constexpr std::size_t kMaxTokenName = 64;
// The most API tokens one administrator keeps at once.
inline constexpr std::size_t kMaxTokens = 100;

// Whether the account has a second factor.
std::expected<bool, Failure> HasSecondFactor(App& app, std::int64_t account_id);

// Whether `account` must have a second factor under ui.require_second_factor.
bool SecondFactorRequired(const App& app, const store::Account& account);

// A secret offered for set-up: the otpauth:// URI (and the secret's base32 text) for the app,
// and the secret sealed for the confirming form (bound to the account: a form of one account
// is worthless to another).
struct FactorOffer {
  std::string uri;
  std::string secret_text;
  std::string sealed;
};
FactorOffer OfferSecondFactor(const App& app, const store::Account& account);

// Sets up the offered secret when `code` is its code now (±1 step): stores it sealed, makes
// kRecoveryCodes recovery codes and returns them (the only time they are seen), audited as
// "account.factor_setup". 400 for a code that does not match or a form that is not this
// account's, 409 when the account has a second factor already, 503 when the server's key is
// one made at random for this process (a secret sealed with it would be lost at restart).
std::expected<std::vector<std::string>, Failure> SetUpSecondFactor(App& app, const Actor& actor,
                                                                   std::string_view sealed,
                                                                   std::string_view code);

// How a code at sign-in went.
struct CodeCheck {
  bool matched = false;
  bool recovery = false;           // a recovery code was taken
  std::int64_t recovery_left = 0;  // how many remain then
};
// Checks `code` for the account: a six-digit TOTP code of a step not yet taken (one step either
// side of now), which is then taken, or one of its recovery codes (case, spaces and dashes
// ignored), which is then used up (audited as "account.recovery_code" with the number left).
// Not matched for an account without a second factor. 500 when the stored secret cannot be
// opened with this server's key.
std::expected<CodeCheck, Failure> CheckSecondFactor(App& app, const store::Account& account,
                                                    std::string_view code);

// A super administrator removes the second factor (and recovery codes) of the account
// `username`, audited as "account.factor_remove"; the account signs in with its password only
// from then on. 404 for anyone else or an unknown account, 409 when it has none.
std::expected<void, Failure> RemoveSecondFactor(App& app, const Actor& actor,
                                                std::string_view username);

// A token made for the actor: its text (shown once) and its row.
struct MadeToken {
  std::string text;
  store::ApiToken token;
};
// Makes a token named `name` (1 to kMaxTokenName printable characters, unique among the actor's
// tokens), valid for `days` days when given (1 to 3650), audited as "token.create". 400 for a
// bad name or number of days, 409 for a name in use or when the actor has kMaxTokens already.
std::expected<MadeToken, Failure> MakeToken(App& app, const Actor& actor, std::string_view name,
                                            std::optional<int> days);
// The actor's tokens.
std::expected<std::vector<store::ApiToken>, Failure> ListTokens(App& app, const Actor& actor);
// Revokes the actor's token `id`, audited as "token.revoke"; 404 when it has no such token.
std::expected<void, Failure> RevokeToken(App& app, const Actor& actor, std::int64_t id);

// The account a Bearer token acts for: read from the database on every request (so a revoked
// token, or one of an account deactivated (which revokes its tokens) or deleted, is refused at
// once in every instance), refused once expired. Its use is noted at most once a minute; the
// first use is audited as "token.first_use". 401 for any token that does not act.
std::expected<store::Account, Failure> AccountOfToken(App& app, std::string_view text);

}  // namespace corvale::ui::manage
