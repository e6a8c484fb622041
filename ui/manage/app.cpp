#include "ui/manage/app.hpp"

#include "lib/auth/digest.hpp"

namespace corvale::ui::manage {

App::App(Settings s, std::unique_ptr<store::Client> client)
    : settings(std::move(s)),
      store(std::move(client)),
      session_key(settings.session_key.Derive("session")),
      csrf_key(settings.session_key.Derive("csrf")),
      fingerprint_key(settings.session_key.Derive("fingerprint")) {}

bool VerifiedCredentials::Fresh(const std::string& digest, const std::string& stored_hash,
                                std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(digest);
  if (it == entries_.end()) return false;
  if (now - it->second.at >= kKeep || it->second.stored_hash_digest != stored_hash) {
    entries_.erase(it);
    return false;
  }
  return true;
}

void VerifiedCredentials::Remember(const std::string& digest, const std::string& stored_hash,
                                   std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxEntries) {
    std::erase_if(entries_, [now](const auto& e) { return now - e.second.at >= kKeep; });
    if (entries_.size() >= kMaxEntries) entries_.clear();
  }
  entries_[digest] = Entry{stored_hash, now};
}

}  // namespace corvale::ui::manage
