/*
 * Writes log rows through one path: Audit turns its JSON into text and hands it to AuditText,
 * which creates the row in the caller's transaction and passes an error back for that transaction
 * to fail on. RecordSignIn and UpgradeHash open transactions of their own and send database errors
 * to standard error, so a sign-in does not fail because of them.
 */
#include "ui/manage/audit.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "lib/auth/digest.hpp"
#include "lib/http/mode.hpp"
#include "ui/manage/app.hpp"

namespace corvale::ui::manage {

// The library's default handler throws on invalid UTF-8. With `replace`, a bad byte in a typed
// username becomes U+FFFD and the row can still be written.
std::string DataText(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, base::Error> Audit(store::Tx& tx, std::optional<std::int64_t> actor_id,
                                       std::string_view action, const nlohmann::json& data,
                                       std::optional<std::int64_t> domain_id) {
  return AuditText(tx, actor_id, action, DataText(data), domain_id);
}

std::expected<void, base::Error> AuditText(store::Tx& tx, std::optional<std::int64_t> actor_id,
                                           std::string_view action, std::string data,
                                           std::optional<std::int64_t> domain_id) {
  store::LogentryInput in;
  in.action = std::string(action);
  in.data = std::move(data);
  // Without an actor, as in a failed sign-in for an unknown username, account_id stays unset.
  if (actor_id) in.account_id = *actor_id;
  if (domain_id) in.domain_id = *domain_id;
  auto done = tx.Logentry.Create(in);
  if (!done) return std::unexpected(done.error());
  return {};
}

namespace {

void Report(std::string_view what, const base::Error& e) {
  http::detail::WriteAll(STDERR_FILENO, fmt::format("corvale: {}: {}\n", what, e.message()));
}

}  // namespace

void RecordSignIn(App& app, std::optional<std::int64_t> account_id, std::string_view username,
                  std::string_view address, std::string_view via, bool succeeded) {
  nlohmann::json data{{"address", address}, {"via", via}};
  if (account_id) {
    data["username"] = username;
  } else {
    // Text that names no account may be a password typed into the wrong field: only its digest
    // is kept, which still shows the same text tried again (under the same ui.session_key).
    data["username_digest"] =
        auth::Digest(app.settings.session_key.Derive(kUsernameDigestPurpose), username);
  }
  auto done = app.store->InTransaction([&](store::Tx& tx) {
    return Audit(tx, account_id, succeeded ? "account.signin" : "account.signin_failed", data);
  });
  if (!done) Report("write the sign-in's log entry", done.error());
}

std::optional<store::Account> UpgradeHash(App& app, const store::Account& account,
                                          std::string_view password) {
  // The hash is made before the transaction opens, so its deliberately slow work holds no
  // transaction open.
  auto hash = app.hasher.Hash(password);
  if (!hash) {
    Report("rehash a password", hash.error());
    return std::nullopt;
  }
  auto done = app.store->InTransaction(
      [&](store::Tx& tx) -> std::expected<std::optional<store::Account>, base::Error> {
        store::AccountInput in;
        in.password = store::Bytes(hash->begin(), hash->end());
        auto updated = tx.Account.Update(account.id, in);
        // Passes on either an error or an empty result, the latter when the update gave back no
        // account. In both cases no "account.rehash" row is written, and the empty result reaches
        // the caller as nullopt without a report.
        if (!updated || !*updated) return updated;
        auto logged = Audit(tx, account.id, "account.rehash",
                            {{"username", account.username}, {"scheme", "ARGON2ID"}});
        // Returning the error fails the whole transaction, so a new hash is not kept without its
        // log row.
        if (!logged) return std::unexpected(logged.error());
        return updated;
      });
  if (!done) {
    Report("rehash a password", done.error());
    return std::nullopt;
  }
  return *done;
}

}  // namespace corvale::ui::manage
