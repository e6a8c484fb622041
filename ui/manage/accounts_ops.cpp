/*
 * Holds the rules for administrator accounts, shared by the pages and the API: who may act, what
 * names and passwords are allowed, and that an active super administrator remains. The operations
 * check rights first, then the input, then hash passwords, and only then open a transaction, where
 * facts that may have changed since are read again under locks. The audit row is written in the
 * same transaction as the change it records. Once that has succeeded, the credentials remembered
 * in app.verified are dropped for a changed, deleted or signed-out account.
 */
#include "ui/manage/accounts_ops.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "lib/auth/digest.hpp"
#include "lib/base/quote.hpp"
#include "store/json.hpp"
#include "ui/manage/audit.hpp"
#include "ui/manage/names.hpp"
#include "ui/manage/ops.hpp"

namespace corvale::ui::manage {
namespace {

using base::Error;
using base::quote;

Failure Invalid(const Error& e) { return Failure::Invalid(e.message()); }

// The store keeps the password hash as bytes while the hasher's Verify takes text; this is that
// hash, not the password.
std::string PasswordText(const store::Account& a) {
  return std::string(a.password.begin(), a.password.end());
}

// The ids of the domains named in `names` (folded as domain names are), in the order given.
std::expected<std::vector<std::int64_t>, Failure> DomainIdsOf(
    App& app, const std::vector<std::string>& names) {
  std::vector<std::int64_t> ids;
  for (const std::string& name : names) {
    auto folded = NormalizeDomain(name);
    if (!folded)
      return std::unexpected(Failure::Invalid("field \"domains\": " + folded.error().message()));
    auto d = app.store->Domain.GetByName(*folded);
    if (!d) return std::unexpected(StoreFailure(d.error()));
    // Three outcomes are kept apart: a store error, no such domain, and a domain found. One
    // unknown name refuses the whole list, so no account ends up with only part of what was asked.
    if (!*d)
      return std::unexpected(
          Failure::Invalid(fmt::format("field \"domains\": no domain {}", quote(name))));
    // Names that fold to the same domain give one id, so the account is not paired with it twice.
    if (std::find(ids.begin(), ids.end(), (*d)->id) == ids.end()) ids.push_back((*d)->id);
  }
  return ids;
}

std::expected<std::vector<std::string>, Failure> DomainNamesOf(
    App& app, const std::vector<std::int64_t>& ids) {
  std::vector<std::string> names;
  for (const std::int64_t id : ids) {
    auto d = app.store->Domain.Get(id);
    if (!d) return std::unexpected(StoreFailure(d.error()));
    // A domain that no longer exists is skipped without an error, so there may be fewer names than
    // ids.
    if (*d) names.push_back((*d)->domain);
  }
  // Sorted, so UpdateAccount can compare an old and a new list directly, whatever the order of
  // their ids.
  std::sort(names.begin(), names.end());
  return names;
}

// What `in` gives of an account, each field read as its kind (none is required here).
struct AccountFields {
  // An empty optional means the field was not sent, which is different from false or an empty
  // list. UpdateAccount relies on this: no "domains" leaves them alone, while an empty list
  // removes them all.
  std::optional<std::string> username, password;
  std::optional<bool> super, active;
  std::optional<std::vector<std::string>> domains;
};

std::expected<AccountFields, Failure> ReadFields(const Input& in) {
  // An unknown field is refused, not ignored, so a misspelt "actve" cannot look like a successful
  // change.
  if (auto ok = in.OnlyKnown({"username", "password", "super", "active", "domains"}); !ok) {
    return std::unexpected(Invalid(ok.error()));
  }
  auto username = in.Text("username");
  auto password = in.Text("password");
  auto super = in.Bool("super");
  auto active = in.Bool("active");
  auto domains = in.TextList("domains");
  // The fields may be dereferenced below only because this has returned for any that could not be
  // read.
  if (auto bad = FirstInvalid(username, password, super, active, domains))
    return std::unexpected(*bad);
  return AccountFields{*username, *password, *super, *active, *domains};
}

// Takes the client as a parameter so that it can count inside a transaction, where the answer must
// hold under the caller's lock, as well as outside one.
std::expected<std::int64_t, Failure> ActiveSupers(store::AccountClient& accounts) {
  store::Query q;
  q.where = {{"super", true}, {"active", true}};
  auto n = accounts.Count(q);
  if (!n) return std::unexpected(StoreFailure(n.error()));
  return *n;
}

// Ends every session of `account` (its session generation raised, with the audit row `action`)
// and forgets the credentials remembered for it.
std::expected<void, Failure> RaiseGeneration(App& app, const Actor& actor,
                                             const store::Account& account,
                                             std::string_view action) {
  // The raised generation and its audit row share one transaction, so sessions do not end without
  // a record of who ended them.
  auto done = Transaction<bool>(app, [&](store::Tx& tx) -> std::expected<bool, Failure> {
    if (auto raised = tx.Sessions.Raise(account.id); !raised)
      return std::unexpected(StoreFailure(raised.error()));
    auto logged = Audit(tx, actor.account.id, action, {{"username", account.username}});
    if (!logged) return std::unexpected(StoreFailure(logged.error()));
    return true;
  });
  if (!done) return std::unexpected(done.error());
  // Reached only when the transaction succeeded; a failed one leaves the remembered credentials in
  // place.
  app.verified.ForgetAccount(account.id);
  return {};
}

}  // namespace

// Returns the folded name, not the typed one. Callers must store and look up the returned value,
// or two spellings of one name could become two accounts.
std::expected<std::string, Error> CheckUsername(std::string_view field, std::string_view typed) {
  if (!ValidUtf8(typed)) return std::unexpected(FieldError(field, "must be UTF-8 text"));
  const std::string folded = FoldUsername(typed);
  const std::string_view v = folded;
  // The length is that of the folded name, in bytes: 255 pass, 256 do not. Ruling out the empty
  // name here also allows front() and back() below.
  if (v.empty() || v.size() > 255)
    return std::unexpected(FieldError(field, "must have 1 to 255 bytes"));
  if (HasControl(v)) return std::unexpected(FieldError(field, "must not hold control characters"));
  for (const char c : v) {
    if (c == ':') return std::unexpected(FieldError(field, "must not hold \":\""));
    // The name is a single segment of paths such as /accounts/:username, which a slash would
    // split.
    if (c == '/') return std::unexpected(FieldError(field, "must not hold \"/\""));
  }
  if (v.front() == ' ' || v.back() == ' ') {
    return std::unexpected(FieldError(field, "must not begin or end with a space"));
  }
  return folded;
}

std::expected<std::optional<store::Account>, Error> FindAccount(
    const store::AccountClient& accounts, std::string_view typed) {
  // Both are looked up whichever is found, so that the statements sent (and their time) tell
  // nothing of which accounts exist.
  auto exact = accounts.GetByUsername(typed);
  const std::string folded = FoldUsername(typed);
  // A name that is already folded needs no second lookup.
  if (!exact || folded == typed) return exact;
  auto other = accounts.GetByUsername(folded);
  // The exact spelling wins, so an account stored under an unfolded name stays reachable even if
  // another has the folded form. The second result, or its error, counts only when the first found
  // nothing.
  if (*exact) return exact;
  return other;
}

// Both limits are inclusive: sizes of 8 and 1024 pass, 7 and 1025 do not. Each operation that sets
// a password runs this before hashing it.
std::expected<void, Error> CheckPassword(std::string_view field, std::string_view v) {
  if (v.size() < 8) return std::unexpected(FieldError(field, "must have at least 8 characters"));
  if (v.size() > 1024) return std::unexpected(FieldError(field, "must have at most 1024 bytes"));
  if (v.find('\0') != std::string_view::npos) {
    return std::unexpected(FieldError(field, "must not hold a NUL byte"));
  }
  return {};
}

nlohmann::json AccountJson(const store::Account& a,
                           const std::optional<std::vector<std::string>>& domains) {
  nlohmann::json j = a;
  // Without a list this adds no "domains"; an empty list gives an empty array, which says that the
  // account has none.
  if (domains) j["domains"] = *domains;
  return j;
}

// Inactive super administrators do not count, so this is false when the only ones left are
// inactive.
std::expected<bool, Failure> SuperExists(App& app) {
  auto n = ActiveSupers(app.store->Account);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

std::expected<store::Account, Failure> SetUp(App& app, std::string_view setup_password,
                                             std::string_view username, std::string_view password,
                                             std::string_view address) {
  auto exists = SuperExists(app);
  if (!exists) return std::unexpected(exists.error());
  // Once an active super administrator exists, the setup answers as if it were not there, before
  // it looks at the password.
  if (*exists) return std::unexpected(Failure::NotFound());
  if (!app.settings.setup_password) {
    return std::unexpected(Failure::Forbidden(
        "the setup is closed: set the setting ui.setup_password (or the environment variable "
        "UI_SETUP_PASSWORD) and try again"));
  }
  const auto now = std::chrono::steady_clock::now();
  // The throttle's key for the setup starts with a control character, which CheckUsername forbids,
  // so it cannot collide with the attempts counted for a real username.
  auth::Throttle::Attempt attempt = app.throttle.Admit("\x01setup", address, now);
  if (!attempt.allowed()) {
    // Being busy and being locked out are different answers: 503 carries no waiting time, while
    // 429 passes on the one the throttle gave.
    if (attempt.decision().busy)
      return std::unexpected(Failure{503, "the server is busy; try again", {}});
    return std::unexpected(
        Failure{429, "too many failed attempts; try again later", attempt.decision().retry_after});
  }
  // Digests of the same length are compared, so the comparison says nothing of the password.
  if (auth::Digest(app.fingerprint_key, setup_password) !=
      auth::Digest(app.fingerprint_key, *app.settings.setup_password)) {
    attempt.Failed(now);
    return std::unexpected(Failure::Forbidden("wrong setup password"));
  }
  // Reported as soon as the setup password matches, so a bad username or a short new password
  // further down is not counted as a failed guess.
  attempt.Succeeded();
  auto name = CheckUsername("username", username);
  if (!name) return std::unexpected(Invalid(name.error()));
  if (auto ok = CheckPassword("password", password); !ok)
    return std::unexpected(Invalid(ok.error()));
  // Hashing is slow by design, so it is done before the transaction and no lock is held meanwhile.
  auto hash = app.hasher.Hash(password);
  if (!hash) return std::unexpected(Failure{503, hash.error().message(), {}});
  auto created = Transaction<store::Account>(
      app, [&](store::Tx& tx) -> std::expected<store::Account, Failure> {
        // One setup at a time: the empty username (which no account can have) is the setup's lock.
        if (auto locked = tx.Account.LockUsername(""); !locked)
          return std::unexpected(StoreFailure(locked.error()));
        // Counted again under the lock: two setups running at once can both pass SuperExists
        // above, but the second one to get the lock finds the first one's account and stops.
        auto supers = ActiveSupers(tx.Account);
        if (!supers) return std::unexpected(supers.error());
        if (*supers > 0) return std::unexpected(Failure::NotFound());
        // The name may still be taken although no active super administrator exists, for instance
        // by an inactive one.
        auto taken = tx.Account.GetByUsername(*name);
        if (!taken) return std::unexpected(StoreFailure(taken.error()));
        if (*taken)
          return std::unexpected(
              Failure::Conflict(fmt::format("an account named {} exists already", quote(*name))));
        store::AccountInput in;
        in.username = *name;
        in.password = store::Bytes(hash->begin(), hash->end());
        in.super = true;
        in.active = true;
        auto account = tx.Account.Create(in);
        if (!account) return std::unexpected(StoreFailure(account.error()));
        // There is no signed-in actor during the setup, so the new account is recorded as the
        // author of its own creation.
        auto logged = Audit(tx, account->id, "setup", {{"username", *name}, {"super", true}});
        if (!logged) return std::unexpected(StoreFailure(logged.error()));
        return *account;
      });
  return created;
}

std::expected<store::Page<store::Account>, Failure> ListAccounts(App& app, const Actor& actor,
                                                                 std::string_view search,
                                                                 std::string_view after,
                                                                 std::size_t limit) {
  // An actor without the right gets "not found" rather than "forbidden", the same answer as for an
  // unknown account, so it learns nothing about which accounts exist.
  if (!actor.MayAccounts()) return std::unexpected(Failure::NotFound());
  store::Query q;
  q.search = std::string(search);
  // The order must stay the same from page to page, because `after` continues from where the
  // previous page ended.
  q.order.field = "username";
  q.limit = limit;
  q.after = std::string(after);
  auto page = app.store->Account.List(q);
  if (!page) return std::unexpected(ListFailure(page.error()));
  return std::move(*page);
}

std::expected<nlohmann::json, Failure> GetAccount(App& app, const Actor& actor,
                                                  std::string_view username) {
  if (!actor.MayAccounts()) return std::unexpected(Failure::NotFound());
  auto a = FindAccount(app.store->Account, username);
  if (!a) return std::unexpected(StoreFailure(a.error()));
  if (!*a) return std::unexpected(Failure::NotFound());
  auto ids = app.store->Account.DomainIds((*a)->id);
  if (!ids) return std::unexpected(StoreFailure(ids.error()));
  auto names = DomainNamesOf(app, *ids);
  if (!names) return std::unexpected(names.error());
  return AccountJson(**a, *names);
}

std::expected<nlohmann::json, Failure> CreateAccount(App& app, const Actor& actor,
                                                     const Input& in) {
  if (!actor.MayAccounts()) return std::unexpected(Failure::NotFound());
  auto f = ReadFields(in);
  if (!f) return std::unexpected(f.error());
  // ReadFields treats each field as optional, since updates use it too; what a new account must
  // have is checked here.
  if (!f->username) return std::unexpected(Failure::Invalid("field \"username\" is required"));
  if (!f->password) return std::unexpected(Failure::Invalid("field \"password\" is required"));
  auto name = CheckUsername("username", *f->username);
  if (!name) return std::unexpected(Invalid(name.error()));
  if (auto ok = CheckPassword("password", *f->password); !ok)
    return std::unexpected(Invalid(ok.error()));
  // Resolved before the password is hashed, so a mistyped domain is refused without that cost.
  auto ids = DomainIdsOf(app, f->domains.value_or(std::vector<std::string>{}));
  if (!ids) return std::unexpected(ids.error());
  auto hash = app.hasher.Hash(*f->password);
  if (!hash) return std::unexpected(Failure{503, hash.error().message(), {}});
  return Transaction<nlohmann::json>(
      app, [&](store::Tx& tx) -> std::expected<nlohmann::json, Failure> {
        // A name not yet in use has no row to lock, so the name itself is locked. Of two requests
        // creating the same name, the second waits, then finds the first one's account and gets a
        // conflict.
        if (auto locked = tx.Account.LockUsername(*name); !locked)
          return std::unexpected(StoreFailure(locked.error()));
        auto taken = tx.Account.GetByUsername(*name);
        if (!taken) return std::unexpected(StoreFailure(taken.error()));
        if (*taken)
          return std::unexpected(
              Failure::Conflict(fmt::format("an account named {} exists already", quote(*name))));
        store::AccountInput input;
        input.username = *name;
        input.password = store::Bytes(hash->begin(), hash->end());
        // Fields left out default to the smaller right and a usable account: not super, but
        // active.
        input.super = f->super.value_or(false);
        input.active = f->active.value_or(true);
        auto account = tx.Account.Create(input);
        if (!account) return std::unexpected(StoreFailure(account.error()));
        for (const std::int64_t id : *ids) {
          if (auto paired = tx.Account.AddDomain(account->id, id); !paired)
            return std::unexpected(StoreFailure(paired.error()));
        }
        auto names = DomainNamesOf(app, *ids);
        if (!names) return std::unexpected(names.error());
        // Records the values that were stored, defaults included, and leaves the password out.
        auto logged = Audit(tx, actor.account.id, "account.create",
                            {{"username", *name},
                             {"super", account->super},
                             {"active", account->active},
                             {"domains", *names}});
        if (!logged) return std::unexpected(StoreFailure(logged.error()));
        return AccountJson(*account, *names);
      });
}

std::expected<nlohmann::json, Failure> UpdateAccount(App& app, const Actor& actor,
                                                     std::string_view username, const Input& in) {
  if (!actor.MayAccounts()) return std::unexpected(Failure::NotFound());
  auto f = ReadFields(in);
  if (!f) return std::unexpected(f.error());
  // This read only finds the id and tells whether the name changes. The decisions that depend on
  // the account's state use the row locked further down.
  auto current = FindAccount(app.store->Account, username);
  if (!current) return std::unexpected(StoreFailure(current.error()));
  if (!*current) return std::unexpected(Failure::NotFound());
  const std::int64_t id = (*current)->id;
  std::optional<std::string> rename;
  // A name sent back unchanged is not a rename and skips CheckUsername, so an account whose stored
  // name breaks today's rules can still have its other fields edited.
  if (f->username && *f->username != (*current)->username) {
    auto checked = CheckUsername("username", *f->username);
    if (!checked) return std::unexpected(Invalid(checked.error()));
    rename = *checked;
  }
  std::optional<std::string> hash;
  if (f->password) {
    if (auto ok = CheckPassword("password", *f->password); !ok)
      return std::unexpected(Invalid(ok.error()));
    auto h = app.hasher.Hash(*f->password);
    if (!h) return std::unexpected(Failure{503, h.error().message(), {}});
    hash = std::move(*h);
  }
  // Stays empty when no domains were sent, which is different from holding an empty list.
  std::optional<std::vector<std::int64_t>> new_ids;
  if (f->domains) {
    auto ids = DomainIdsOf(app, *f->domains);
    if (!ids) return std::unexpected(ids.error());
    new_ids = std::move(*ids);
  }
  auto done = Transaction<nlohmann::json>(
      app, [&](store::Tx& tx) -> std::expected<nlohmann::json, Failure> {
        // Locks are taken in a fixed order: the new name, then the super administrators' lock,
        // then the account's row. DeleteAccount takes the last two in the same order, so the two
        // cannot wait for each other.
        if (rename) {
          if (auto locked = tx.Account.LockUsername(*rename); !locked)
            return std::unexpected(StoreFailure(locked.error()));
        }
        // A change that may leave no active super administrator is decided after every other
        // such change, in any process, has been committed.
        if ((f->super && !*f->super) || (f->active && !*f->active)) {
          // Decided from the request alone, because whether the account is an active super
          // administrator is known for certain only once its row is locked below.
          if (auto locked = tx.ChangeLocks.Take(store::kSuperAdministratorsLock); !locked)
            return std::unexpected(StoreFailure(locked.error()));
        }
        // Locks the row and reads it again: the account may have been changed or deleted since
        // FindAccount, and the comparisons below need its present values.
        auto before = tx.Account.Lock(id);
        if (!before) return std::unexpected(StoreFailure(before.error()));
        if (!*before) return std::unexpected(Failure::NotFound());
        const store::Account& old = **before;
        if (rename) {
          auto taken = tx.Account.GetByUsername(*rename);
          if (!taken) return std::unexpected(StoreFailure(taken.error()));
          // Finding the account itself is no conflict; that happens when the new spelling folds to
          // the name it already has.
          if (*taken && (*taken)->id != id) {
            return std::unexpected(Failure::Conflict(
                fmt::format("an account named {} exists already", quote(*rename))));
          }
        }
        // True only if the account has these rights now and the request takes them away; changing
        // an inactive or ordinary account cannot reduce the count.
        const bool loses_rights =
            old.super && old.active && ((f->super && !*f->super) || (f->active && !*f->active));
        if (loses_rights) {
          auto supers = ActiveSupers(tx.Account);
          if (!supers) return std::unexpected(supers.error());
          // The count still includes this account. With two active super administrators the first
          // may be demoted (2), but then the other may not (1).
          if (*supers <= 1) {
            return std::unexpected(
                Failure::Conflict("the last active super administrator cannot lose its rights"));
          }
        }
        store::AccountInput input;
        // Collects what the audit row will show. Flags sent with the value they already have are
        // in neither `input` nor here.
        nlohmann::json changes = nlohmann::json::object();
        if (rename) {
          input.username = *rename;
          changes["username"] = {{"old", old.username}, {"new", *rename}};
        }
        if (hash) {
          input.password = store::Bytes(hash->begin(), hash->end());
          // The log says that the password was set, without the password or its hash.
          changes["password"] = {{"changed", true}};
        }
        if (f->super && *f->super != old.super) {
          input.super = *f->super;
          changes["super"] = {{"old", old.super}, {"new", *f->super}};
        }
        if (f->active && *f->active != old.active) {
          input.active = *f->active;
          changes["active"] = {{"old", old.active}, {"new", *f->active}};
        }
        auto updated = tx.Account.Update(id, input);
        if (!updated) return std::unexpected(StoreFailure(updated.error()));
        if (!*updated) return std::unexpected(Failure::NotFound());
        // A new password or a deactivation ends every session the account has, also once it is
        // active again.
        if (hash || (f->active && !*f->active && old.active)) {
          if (auto raised = tx.Sessions.Raise(id); !raised)
            return std::unexpected(StoreFailure(raised.error()));
        }
        // A deactivation revokes the account's API tokens too, for good.
        if (f->active && !*f->active && old.active) {
          auto revoked = tx.Factors.RemoveTokens(id);
          if (!revoked) return std::unexpected(StoreFailure(revoked.error()));
          // No tokens, no row: the log does not claim a revocation that had nothing to revoke.
          if (*revoked > 0) {
            auto logged = Audit(
                tx, actor.account.id, "token.revoke",
                {{"username", old.username}, {"tokens", *revoked}, {"reason", "deactivated"}});
            if (!logged) return std::unexpected(StoreFailure(logged.error()));
          }
        }
        auto ids = tx.Account.DomainIds(id);
        if (!ids) return std::unexpected(StoreFailure(ids.error()));
        if (new_ids) {
          // Only the differences are written: with domains 1 and 2 before and 2 and 3 wanted, 1 is
          // removed, 3 is added and 2 is not touched.
          for (const std::int64_t d : *ids) {
            if (std::find(new_ids->begin(), new_ids->end(), d) == new_ids->end()) {
              if (auto r = tx.Account.RemoveDomain(id, d); !r)
                return std::unexpected(StoreFailure(r.error()));
            }
          }
          for (const std::int64_t d : *new_ids) {
            if (std::find(ids->begin(), ids->end(), d) == ids->end()) {
              if (auto r = tx.Account.AddDomain(id, d); !r)
                return std::unexpected(StoreFailure(r.error()));
            }
          }
        }
        // The reply always carries the domains: the new list if one was sent, otherwise those the
        // account has.
        auto names = DomainNamesOf(app, new_ids ? *new_ids : *ids);
        if (!names) return std::unexpected(names.error());
        if (new_ids) {
          auto old_names = DomainNamesOf(app, *ids);
          if (!old_names) return std::unexpected(old_names.error());
          // Both lists are sorted by DomainNamesOf, so sending the same domains in another order
          // is not logged as a change.
          if (*old_names != *names) changes["domains"] = {{"old", *old_names}, {"new", *names}};
        }
        // The username is the one after the update; on a rename the old one is found under
        // "changes". The row is written even when nothing differed.
        auto logged = Audit(tx, actor.account.id, "account.update",
                            {{"username", (*updated)->username}, {"changes", changes}});
        if (!logged) return std::unexpected(StoreFailure(logged.error()));
        return AccountJson(**updated, *names);
      });
  // Credentials remembered for the account are checked against it anew.
  if (done) app.verified.ForgetAccount(id);
  return done;
}

std::expected<void, Failure> DeleteAccount(App& app, const Actor& actor,
                                           std::string_view username) {
  if (!actor.MayAccounts()) return std::unexpected(Failure::NotFound());
  auto current = FindAccount(app.store->Account, username);
  if (!current) return std::unexpected(StoreFailure(current.error()));
  if (!*current) return std::unexpected(Failure::NotFound());
  const std::int64_t id = (*current)->id;
  auto done = Transaction<bool>(app, [&](store::Tx& tx) -> std::expected<bool, Failure> {
    // Taken whatever kind of account it is, since its rights are known only after the row is read.
    // Two super administrators deleted at once are thus counted one after the other, and the
    // second deletion is refused.
    if (auto locked = tx.ChangeLocks.Take(store::kSuperAdministratorsLock); !locked)
      return std::unexpected(StoreFailure(locked.error()));
    auto before = tx.Account.Lock(id);
    if (!before) return std::unexpected(StoreFailure(before.error()));
    if (!*before) return std::unexpected(Failure::NotFound());
    // Only an active super administrator is part of the count, so other accounts can be deleted
    // without counting.
    if ((*before)->super && (*before)->active) {
      auto supers = ActiveSupers(tx.Account);
      if (!supers) return std::unexpected(supers.error());
      if (*supers <= 1) {
        return std::unexpected(
            Failure::Conflict("the last active super administrator cannot be deleted"));
      }
    }
    auto deleted = tx.Account.Delete(id);
    if (!deleted) return std::unexpected(StoreFailure(deleted.error()));
    // The name is taken from the row locked before the deletion, as the account can no longer be
    // read afterwards.
    auto logged =
        Audit(tx, actor.account.id, "account.delete", {{"username", (*before)->username}});
    if (!logged) return std::unexpected(StoreFailure(logged.error()));
    return true;
  });
  if (!done) return std::unexpected(done.error());
  app.verified.ForgetAccount(id);
  return {};
}

std::expected<void, Failure> EndSessions(App& app, const Actor& actor, std::string_view username) {
  if (!actor.MayAccounts()) return std::unexpected(Failure::NotFound());
  auto current = FindAccount(app.store->Account, username);
  if (!current) return std::unexpected(StoreFailure(current.error()));
  if (!*current) return std::unexpected(Failure::NotFound());
  // The account stays active with its password, so its owner can sign in again.
  return RaiseGeneration(app, actor, **current, "account.sessions_end");
}

// Needs no right to accounts, because it acts only on the actor itself. It ends all of that
// account's sessions, not just the one the request came with.
std::expected<void, Failure> SignOut(App& app, const Actor& actor) {
  return RaiseGeneration(app, actor, actor.account, "account.signout");
}

// Open to any signed-in administrator, with the current password as the proof instead of a right
// to accounts. It returns the updated account, from which POSTPassword starts a new session.
std::expected<store::Account, Failure> ChangeOwnPassword(App& app, const Actor& actor,
                                                         std::string_view current,
                                                         std::string_view next) {
  const auto now = std::chrono::steady_clock::now();
  // Counted under the username with an empty address, so guesses at one account's password add up
  // wherever they are sent from.
  auth::Throttle::Attempt attempt = app.throttle.Admit(actor.account.username, "", now);
  const Failure busy{503, "the server is busy checking passwords; try again", {}};
  if (!attempt.allowed()) {
    if (attempt.decision().busy) return std::unexpected(busy);
    return std::unexpected(
        Failure{429, "too many failed attempts; try again later", attempt.decision().retry_after});
  }
  const auth::Verdict verdict = app.hasher.Verify(current, PasswordText(actor.account));
  // A busy hasher has not compared anything, so this is not reported as a failed attempt.
  if (verdict == auth::Verdict::kBusy) return std::unexpected(busy);
  if (verdict != auth::Verdict::kMatch) {
    // The time is taken anew because the check itself may have taken a while since `now`.
    attempt.Failed(std::chrono::steady_clock::now());
    return std::unexpected(Failure::Invalid("field \"current\" is not your current password"));
  }
  // Comes before the new password is checked: the current one was right, so a new one that is too
  // short must not count as a guess.
  attempt.Succeeded();
  if (auto ok = CheckPassword("password", next); !ok) return std::unexpected(Invalid(ok.error()));
  auto hash = app.hasher.Hash(next);
  if (!hash) return std::unexpected(Failure{503, hash.error().message(), {}});
  auto changed = Transaction<store::Account>(
      app, [&](store::Tx& tx) -> std::expected<store::Account, Failure> {
        store::AccountInput input;
        input.password = store::Bytes(hash->begin(), hash->end());
        auto updated = tx.Account.Update(actor.account.id, input);
        if (!updated) return std::unexpected(StoreFailure(updated.error()));
        if (!*updated) return std::unexpected(Failure::NotFound());
        // Ends the session this request came with as well, so the caller has to start a new one to
        // stay signed in.
        if (auto raised = tx.Sessions.Raise(actor.account.id); !raised)
          return std::unexpected(StoreFailure(raised.error()));
        auto logged =
            Audit(tx, actor.account.id, "account.password", {{"username", actor.account.username}});
        if (!logged) return std::unexpected(StoreFailure(logged.error()));
        return **updated;
      });
  // Otherwise the old password could still be accepted from memory after the change.
  if (changed) app.verified.ForgetAccount(actor.account.id);
  return changed;
}

}  // namespace corvale::ui::manage
