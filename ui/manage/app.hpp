// App: what the management pages and the API share for the life of the server: the settings,
// the one store client (connected on first use, so a database that is down never stops the
// server from starting), the keys derived from the session key, the password hasher, the
// sign-in throttle and the short memory of verified API credentials.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "lib/auth/key.hpp"
#include "lib/auth/password.hpp"
#include "lib/auth/throttle.hpp"
#include "store/client.hpp"
#include "ui/manage/settings.hpp"

namespace corvale::ui::manage {

// API credentials verified lately, so that a script's many calls do not each pay a full hash:
// kept by the digest of username and password (never the password itself) for a minute, with
// the account's password hash as it was, so a changed password is noticed at once.
class VerifiedCredentials {
 public:
  static constexpr auto kKeep = std::chrono::seconds(60);
  static constexpr std::size_t kMaxEntries = 4096;

  // Whether `digest` was verified within kKeep against an account whose password hash was
  // `stored_hash`.
  bool Fresh(const std::string& digest, const std::string& stored_hash,
             std::chrono::steady_clock::time_point now);
  void Remember(const std::string& digest, const std::string& stored_hash,
                std::chrono::steady_clock::time_point now);

 private:
  struct Entry {
    std::string stored_hash_digest;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

struct App {
  explicit App(Settings s, std::unique_ptr<store::Client> client);

  Settings settings;
  std::unique_ptr<store::Client> store;
  auth::Key session_key;      // signs session cookies
  auth::Key csrf_key;         // CSRF tokens of sessions and of the sign-in forms
  auth::Key fingerprint_key;  // the digest of an account's password hash and state
  auth::Hasher hasher;
  auth::Throttle throttle;
  VerifiedCredentials verified;
};

}  // namespace corvale::ui::manage
