/*
 * Sets up, checks and removes second factors, and makes, lists, revokes and resolves API tokens. A
 * set-up spans two requests: OfferSecondFactor seals a new secret for the form, and
 * SetUpSecondFactor unseals it, checks a code against it and stores it sealed under another
 * context. CheckSecondFactor later accepts either a TOTP code or a recovery code and uses it up.
 * Recovery codes and tokens are kept as keyed digests, so a presented text is digested the same
 * way and looked up. Inside a transaction store errors go through Fail, outside through
 * StoreFailure.
 */
#include "ui/manage/factors.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "lib/auth/digest.hpp"
#include "lib/auth/random.hpp"
#include "lib/auth/seal.hpp"
#include "lib/auth/totp.hpp"
#include "store/json.hpp"
#include "ui/manage/accounts_ops.hpp"
#include "ui/manage/audit.hpp"
#include "ui/manage/ops.hpp"

namespace corvale::ui::manage {
namespace {

using Clock = std::chrono::system_clock;

// Seal and Unseal must get the same context, which ties a sealed secret to one account and one
// purpose: account 7 has "offer:7" in the form and "factor:7" in the store. Changing the stored
// form would make the secrets already kept unreadable.
std::string StoredContext(std::int64_t account_id) { return fmt::format("factor:{}", account_id); }
std::string OfferContext(std::int64_t account_id) { return fmt::format("offer:{}", account_id); }

std::int64_t StepNow() {
  return auth::TotpStep(std::chrono::floor<std::chrono::seconds>(Clock::now()));
}

// A recovery code as typed, reduced to what counts: letters folded, spaces and dashes dropped.
std::string RecoveryForm(std::string_view typed) {
  // "ABCDE-23 fgh" becomes "abcde23fgh". Other characters stay, so a code with a stray one does
  // not match.
  std::string out;
  for (char ch : typed) {
    if (ch == ' ' || ch == '-') continue;
    out += ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  return out;
}

// Both set-up and check come through here, so a code gives the same digest with or without its
// dash. The account id makes equal codes of two accounts differ, and the newline keeps the parts
// apart: without it, account 1 with "2abc" and account 12 with "abc" would be digested as the same
// text.
std::string RecoveryDigest(const App& app, std::int64_t account_id, std::string_view code) {
  return auth::Digest(app.recovery_key, fmt::format("{}\n{}", account_id, RecoveryForm(code)));
}

// Ten characters of base32 (50 bits) written as two groups of five.
std::string NewRecoveryCode() {
  std::string code;
  // Characters outside a-z and 2-7 are skipped, so one draw of 16 may yield fewer than ten. The
  // loop then draws again, and the size check drops what is left over once ten are there.
  while (code.size() < 10) {
    const std::string random = auth::RandomText(16);
    for (char ch : random) {
      const char lower = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
      if (((lower >= 'a' && lower <= 'z') || (lower >= '2' && lower <= '7')) && code.size() < 10)
        code += lower;
    }
  }
  return code.substr(0, 5) + "-" + code.substr(5);
}

bool SixDigits(std::string_view code) {
  return code.size() == 6 &&
         std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

std::string TokenDigest(const App& app, std::string_view text) {
  return auth::Digest(app.token_key, text);
}

// One answer for an unknown token, an expired one and an inactive account, so the caller cannot
// tell which it was.
Failure TokenRefused() { return {401, "the token is not valid", {}}; }

}  // namespace

// Reads without a lock, so the answer may be outdated by the time it is used; SetUpSecondFactor
// checks again in its transaction.
std::expected<bool, Failure> HasSecondFactor(App& app, std::int64_t account_id) {
  auto found = app.store->Factors.Get(account_id);
  if (!found) return std::unexpected(StoreFailure(found.error()));
  return found->has_value();
}

bool SecondFactorRequired(const App& app, const store::Account& account) {
  switch (app.settings.require_second_factor) {
    case SecondFactorPolicy::kNone:
      return false;
    case SecondFactorPolicy::kSuper:
      return account.super;
    case SecondFactorPolicy::kAll:
      return true;
  }
  return false;
}

// The same secret in three forms: the URI for the QR code, base32 for typing by hand, and sealed
// for the way through the form. Nothing is written to the store.
FactorOffer OfferSecondFactor(const App& app, const store::Account& account) {
  const auto secret = auth::NewTotpSecret();
  return {auth::TotpUri("corvale", account.username, secret), auth::Base32(secret),
          auth::Seal(app.factor_seal_key, secret, OfferContext(account.id))};
}

std::expected<std::vector<std::string>, Failure> SetUpSecondFactor(App& app, const Actor& actor,
                                                                   std::string_view sealed,
                                                                   std::string_view code) {
  // A stored secret opens only with the key that sealed it. If that key did not last,
  // CheckSecondFactor could no longer read the factor and would answer 500, so the set-up stops
  // before anything is written.
  if (app.settings.random_key && !app.settings.second_factor_key) {
    return std::unexpected(Failure{503,
                                   "second factors need a lasting key: set ui.session_key (or "
                                   "ui.second_factor_key) first",
                                   {}});
  }
  const std::int64_t id = actor.account.id;
  // The actor's own id goes into the context, so a form offered to another account does not open
  // here.
  const auto secret = auth::Unseal(app.factor_seal_key, sealed, OfferContext(id));
  if (!secret) {
    return std::unexpected(Failure::Invalid("the set-up form is not valid; reload the page"));
  }
  const auto step = auth::MatchTotp(*secret, code, StepNow());
  if (!step) {
    return std::unexpected(
        Failure::Invalid("the code does not match; check the app's clock and try the next code"));
  }
  std::vector<std::string> codes;
  std::vector<std::string> digests;
  // The plain codes go back to the caller for showing, and only the digests go to the store.
  for (int i = 0; i < kRecoveryCodes; ++i) {
    codes.push_back(NewRecoveryCode());
    digests.push_back(RecoveryDigest(app, id, codes.back()));
  }
  // The step of the confirming code is stored as the last one taken, so that code cannot be used
  // again to sign in.
  const store::SecondFactor factor{id, auth::Seal(app.factor_seal_key, *secret, StoredContext(id)),
                                   *step};
  auto done = Transaction<bool>(app, [&](store::Tx& tx) -> std::expected<bool, Failure> {
    auto existing = tx.Factors.Get(id, true);
    if (!existing) return Fail(existing.error());
    // An existing factor is not replaced; it has to be removed before another can be set up.
    if (*existing) return std::unexpected(Failure::Conflict("a second factor is set up already"));
    if (auto put = tx.Factors.Put(factor, digests); !put) return Fail(put.error());
    auto logged = Audit(tx, id, "account.factor_setup",
                        {{"username", actor.account.username}, {"recovery_codes", kRecoveryCodes}});
    if (!logged) return Fail(logged.error());
    return true;
  });
  if (!done) return std::unexpected(done.error());
  // Basic credentials remembered for the account no longer act.
  app.verified.ForgetAccount(id);
  return codes;
}

std::expected<CodeCheck, Failure> CheckSecondFactor(App& app, const store::Account& account,
                                                    std::string_view code) {
  const std::int64_t id = account.id;
  // Six digits are tried as TOTP, anything else as a recovery code. A recovery code has ten
  // characters, so the two cannot be confused.
  const bool totp = SixDigits(code);
  const std::string digest = totp ? std::string() : RecoveryDigest(app, id, code);
  return Transaction<CodeCheck>(app, [&](store::Tx& tx) -> std::expected<CodeCheck, Failure> {
    CodeCheck check;
    // The row stays locked until the end, so two instances cannot both take one step's code.
    auto factor = tx.Factors.Get(id, true);
    if (!factor) return Fail(factor.error());
    // A missing factor, like a wrong code, is no Failure: the caller gets a CodeCheck in which
    // `matched` was not set.
    if (!*factor) return check;
    if (totp) {
      const auto secret =
          auth::Unseal(app.factor_seal_key, (*factor)->sealed_secret, StoredContext(id));
      if (!secret) {
        return std::unexpected(Failure{500,
                                       "the second factor cannot be read with this server's key; "
                                       "a super administrator can remove it",
                                       {}});
      }
      // The last step taken limits what may match, and TakeStep records the new one in the same
      // transaction. Once step 1000 is taken, its code is refused even while the clock would still
      // allow it, and the code of step 1001 works.
      const auto step = auth::MatchTotp(*secret, code, StepNow(), (*factor)->last_step);
      if (!step) return check;
      if (auto taken = tx.Factors.TakeStep(id, *step); !taken) return Fail(taken.error());
      check.matched = true;
      return check;
    }
    auto taken = tx.Factors.TakeRecoveryCode(id, digest);
    if (!taken) return Fail(taken.error());
    if (!*taken) return check;
    // Counted after the code was taken, so with eight codes before, `recovery_left` is seven.
    auto left = tx.Factors.RecoveryCodesLeft(id);
    if (!left) return Fail(left.error());
    auto logged = Audit(tx, id, "account.recovery_code",
                        {{"username", account.username}, {"recovery_codes_left", *left}});
    if (!logged) return Fail(logged.error());
    check.matched = true;
    check.recovery = true;
    check.recovery_left = *left;
    return check;
  });
}

std::expected<void, Failure> RemoveSecondFactor(App& app, const Actor& actor,
                                                std::string_view username) {
  // An actor without the right gets the same 404 as for an unknown username, and so does not learn
  // which accounts exist.
  if (!actor.MayAccounts()) return std::unexpected(Failure::NotFound());
  auto target = FindAccount(app.store->Account, username);
  if (!target) return std::unexpected(StoreFailure(target.error()));
  if (!*target) return std::unexpected(Failure::NotFound());
  const std::int64_t id = (*target)->id;
  auto done = Transaction<bool>(app, [&](store::Tx& tx) -> std::expected<bool, Failure> {
    auto removed = tx.Factors.Remove(id);
    if (!removed) return Fail(removed.error());
    if (!*removed) {
      return std::unexpected(Failure::Conflict("the account has no second factor"));
    }
    // The audit row names the account as stored, not as typed in the request.
    auto logged =
        Audit(tx, actor.account.id, "account.factor_remove", {{"username", (*target)->username}});
    if (!logged) return Fail(logged.error());
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<MadeToken, Failure> MakeToken(App& app, const Actor& actor, std::string_view name,
                                            std::optional<int> days) {
  // The cast lets the bytes of UTF-8 letters pass: where char is signed they are negative, and
  // without it they would count as control characters.
  if (name.empty() || name.size() > kMaxTokenName ||
      !std::all_of(name.begin(), name.end(),
                   [](char ch) { return static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f; })) {
    return std::unexpected(Failure::Invalid(
        fmt::format("field \"name\" must have 1 to {} characters, none of them a control character",
                    kMaxTokenName)));
  }
  // No `days` means no expiry. The -1 that POSTTokens passes for unreadable text ends here as
  // well.
  if (days && (*days < 1 || *days > 3650)) {
    return std::unexpected(
        Failure::Invalid("field \"days\" must be a whole number from 1 to 3650"));
  }
  MadeToken made;
  // The full text exists only in `made`; the store gets its digest. The prefix lets AccountOfToken
  // turn away other texts without a query.
  made.text = std::string(kTokenPrefix) + auth::RandomText(32);
  const std::string digest = TokenDigest(app, made.text);
  const auto now = std::chrono::floor<std::chrono::seconds>(Clock::now());
  std::optional<mysql::Seconds> expires;
  if (days) expires = now + std::chrono::days(*days);
  const std::int64_t account_id = actor.account.id;
  auto id =
      Transaction<std::int64_t>(app, [&](store::Tx& tx) -> std::expected<std::int64_t, Failure> {
        // The account's row first, so two tokens of one name made at once meet there.
        auto locked = tx.Account.Lock(account_id);
        if (!locked) return Fail(locked.error());
        auto tokens = tx.Factors.Tokens(account_id);
        if (!tokens) return Fail(tokens.error());
        // Names are compared byte by byte here, so "CI" and "ci" are two names.
        for (const auto& t : *tokens) {
          if (t.name == name) {
            return std::unexpected(Failure::Conflict("a token of this name exists already"));
          }
        }
        // Counted while the account's row is locked, so two requests cannot both take the last
        // free place.
        if (tokens->size() >= kMaxTokens) {
          return std::unexpected(Failure::Conflict(fmt::format(
              "an administrator keeps at most {} API tokens; revoke one first", kMaxTokens)));
        }
        auto added = tx.Factors.AddToken(account_id, name, digest, expires);
        if (!added) return Fail(added.error());
        nlohmann::json data{{"username", actor.account.username}, {"name", name}};
        if (expires) data["expires"] = store::Rfc3339(*expires);
        auto logged = Audit(tx, account_id, "token.create", data);
        if (!logged) return Fail(logged.error());
        return *added;
      });
  if (!id) return std::unexpected(id.error());
  // Put together from the values at hand, not read back from the store; the creation time is this
  // process's clock.
  made.token = {*id, account_id, std::string(name), now, std::nullopt, expires};
  return made;
}

std::expected<std::vector<store::ApiToken>, Failure> ListTokens(App& app, const Actor& actor) {
  auto tokens = app.store->Factors.Tokens(actor.account.id);
  if (!tokens) return std::unexpected(StoreFailure(tokens.error()));
  return std::move(*tokens);
}

std::expected<void, Failure> RevokeToken(App& app, const Actor& actor, std::int64_t id) {
  auto done = Transaction<bool>(app, [&](store::Tx& tx) -> std::expected<bool, Failure> {
    // The account id goes along with the token id, so another administrator's token is answered
    // with 404 like a missing one. The result carries the removed token's name, which the audit
    // row needs.
    auto removed = tx.Factors.RemoveToken(actor.account.id, id);
    if (!removed) return Fail(removed.error());
    if (!*removed) return std::unexpected(Failure::NotFound());
    auto logged = Audit(tx, actor.account.id, "token.revoke",
                        {{"username", actor.account.username}, {"name", **removed}});
    if (!logged) return Fail(logged.error());
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<store::Account, Failure> AccountOfToken(App& app, std::string_view text) {
  // Texts without the prefix or of excessive length are refused before any digest or query is
  // spent on them.
  if (!text.starts_with(kTokenPrefix) || text.size() > 128) {
    return std::unexpected(TokenRefused());
  }
  auto token = app.store->Factors.FindToken(TokenDigest(app, text));
  if (!token) return std::unexpected(StoreFailure(token.error()));
  if (!*token) return std::unexpected(TokenRefused());
  const auto now = std::chrono::floor<std::chrono::seconds>(Clock::now());
  // The moment of expiry is already too late: a token that expires at 12:00:00 is refused at
  // 12:00:00.
  if ((*token)->expires && *(*token)->expires <= now) return std::unexpected(TokenRefused());
  auto found = app.store->Account.Get((*token)->account_id);
  if (!found) return std::unexpected(StoreFailure(found.error()));
  // The account is read again at each use, so deactivating it stops its tokens without revoking
  // them.
  if (!*found || !(*found)->active) return std::unexpected(TokenRefused());
  // Saves a write on most requests of a busy token. With a last use noted at 12:00:00, a request
  // at 12:01:00 writes nothing and one at 12:01:01 does.
  if (!(*token)->last_used || *(*token)->last_used < now - std::chrono::seconds(60)) {
    const std::int64_t id = (*token)->id;
    auto noted = Transaction<bool>(app, [&](store::Tx& tx) -> std::expected<bool, Failure> {
      auto first = tx.Factors.TouchToken(id, now);
      if (!first) return Fail(first.error());
      // TouchToken's answer decides whether this was the first use, not the row read above, which
      // a request at the same time may have outdated.
      if (*first) {
        auto logged = Audit(tx, (*token)->account_id, "token.first_use",
                            {{"username", (*found)->username}, {"name", (*token)->name}});
        if (!logged) return Fail(logged.error());
      }
      return *first;
    });
    // If the use cannot be noted, the token is not accepted either, so a first use does not pass
    // without its audit row.
    if (!noted) return std::unexpected(noted.error());
  }
  return std::move(**found);
}

}  // namespace corvale::ui::manage
