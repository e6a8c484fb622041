// The audit log: every change writes a `logentries` row in the same transaction as the change
// (so a change that fails leaves no row, and no change goes unlogged), and every sign-in and
// failed sign-in writes one of its own. `action` names what was done ("account.create"), `data`
// is a JSON description of it (the fields that changed, with old and new values; never a
// password or a hash), `account_id` the actor, `domain_id` the domain concerned.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "store/records.hpp"
#include "store/tx.hpp"

namespace corvale::ui::manage {

struct App;

// Every action the log holds, for the log page's filter: a new kind of change adds its own.
// clang-format off
inline constexpr std::string_view kAuditActions[] = {
    "account.create", "account.delete", "account.factor_remove", "account.factor_setup",
    "account.password", "account.recovery_code", "account.rehash", "account.sessions_end",
    "account.signin", "account.signin_failed", "account.signout", "account.update",
    "alias.create", "alias.delete", "alias.import", "alias.update",
    "domain.create", "domain.delete", "domain.update",
    "mailbox.create", "mailbox.delete", "mailbox.import", "mailbox.update",
    "mailserver.index", "setup",
    "token.create", "token.first_use", "token.revoke",
};
// clang-format on

// Writes the row inside `tx`.
std::expected<void, base::Error> Audit(store::Tx& tx, std::optional<std::int64_t> actor_id,
                                       std::string_view action, const nlohmann::json& data,
                                       std::optional<std::int64_t> domain_id = std::nullopt);
// The same with `data` as a JSON text the caller made (for data too large to build as a JSON
// value first).
std::expected<void, base::Error> AuditText(store::Tx& tx, std::optional<std::int64_t> actor_id,
                                           std::string_view action, std::string data,
                                           std::optional<std::int64_t> domain_id = std::nullopt);

// The purpose (auth::Key::Derive of ui.session_key) of the key of a username digest.
inline constexpr std::string_view kUsernameDigestPurpose = "signin-username";

// Writes the row of a sign-in ("account.signin") or a failed one ("account.signin_failed") with
// the client's address, the way (`via`: "page" or "basic") and the username tried: as typed
// when it is that of the account `account_id` (which the caller found by it), else only as
// `username_digest`, the keyed digest of the text (auth::Digest), since a password typed into
// the username field must never land in the log. In a transaction of its own; a failure to
// write it is reported on standard error, not to the user.
void RecordSignIn(App& app, std::optional<std::int64_t> account_id, std::string_view username,
                  std::string_view address, std::string_view via, bool succeeded);

// After a successful sign-in with a hash of an older scheme: stores an Argon2id hash of
// `password` instead (audited as "account.rehash") and returns the account as it is now, or
// nullopt when that did not work (the old hash then stays; reported on standard error).
std::optional<store::Account> UpgradeHash(App& app, const store::Account& account,
                                          std::string_view password);

// The text of `v` for a log entry's data (invalid UTF-8 replaced, not refused).
std::string DataText(const nlohmann::json& v);

}  // namespace corvale::ui::manage
