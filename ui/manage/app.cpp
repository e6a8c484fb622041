/*
 * Derives the server's keys once, at construction, and keeps two in-memory caches, each behind its
 * own mutex. Lookups asks the database until a read succeeds, then answers from memory until
 * ForgetLookups. No timer removes expired credentials: they go when looked up or when a full map
 * is pruned.
 */
#include "ui/manage/app.hpp"

#include "lib/auth/digest.hpp"
#include "store/lookup_indexes.hpp"

namespace corvale::ui::manage {

// The keys are derived from the member `settings`, not from the moved-from `s`, which works
// because App declares `settings` before them. Without a second_factor_key, the session key takes
// its place, kept apart by the purpose strings.
App::App(Settings s, std::unique_ptr<store::Client> client)
    : settings(std::move(s)),
      store(std::move(client)),
      session_key(settings.session_key.Derive("session")),
      csrf_key(settings.session_key.Derive("csrf")),
      fingerprint_key(settings.session_key.Derive("fingerprint")),
      factor_seal_key(settings.second_factor_key.value_or(settings.session_key).Derive("totp")),
      recovery_key(settings.second_factor_key.value_or(settings.session_key).Derive("recovery")),
      token_key(settings.second_factor_key.value_or(settings.session_key).Derive("api-token")),
      pending_key(settings.session_key.Derive("second-step")) {}

UniqueLookups App::Lookups() {
  std::lock_guard lock(lookups_mu_);
  if (lookups_) return *lookups_;
  auto indexes = store::ReadLookupIndexes(*store);
  // A failed read is not stored, so the next call asks the database again.
  if (!indexes) return {};
  UniqueLookups found;
  for (const store::LookupIndex& index : *indexes) {
    if (index.name.empty() || !index.unique) continue;
    (index.of.column == "domain" ? found.domain : found.username) = true;
  }
  lookups_ = found;
  return found;
}

void App::ForgetLookups() {
  std::lock_guard lock(lookups_mu_);
  lookups_.reset();
}

std::optional<VerifiedCredentials::Entry> VerifiedCredentials::Find(
    const std::string& digest, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(digest);
  if (it == entries_.end()) return std::nullopt;
  if (now - it->second.verified >= kKeep) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void VerifiedCredentials::Remember(const std::string& digest, Entry entry) {
  std::lock_guard lock(mu_);
  // A full map first loses its expired entries, with the new entry's `checked` taken as the
  // present. If 4096 or more are still fresh, all go, which costs their users one more full hash
  // each.
  if (entries_.size() >= kMaxEntries) {
    std::erase_if(entries_,
                  [&](const auto& e) { return entry.checked - e.second.verified >= kKeep; });
    if (entries_.size() >= kMaxEntries) entries_.clear();
  }
  entries_[digest] = std::move(entry);
}

void VerifiedCredentials::Forget(const std::string& digest) {
  std::lock_guard lock(mu_);
  entries_.erase(digest);
}

void VerifiedCredentials::ForgetAccount(std::int64_t account_id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_,
                [account_id](const auto& e) { return e.second.account.id == account_id; });
}

}  // namespace corvale::ui::manage
