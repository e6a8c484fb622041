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
// the account as it was last read. The account is read again when that was more than a second
// ago (so a changed password or a deactivated account is noticed within a second in every
// instance), and its entries are dropped at once when this instance changes the account.
class VerifiedCredentials {
 public:
  static constexpr auto kKeep = std::chrono::seconds(60);
  static constexpr auto kRecheck = std::chrono::seconds(1);
  static constexpr std::size_t kMaxEntries = 4096;

  struct Entry {
    store::Account account;   // as it was read at `checked`
    std::string fingerprint;  // of its password hash and state when the password was verified
    std::chrono::steady_clock::time_point verified;
    std::chrono::steady_clock::time_point checked;
  };
  // What was remembered for `digest` within kKeep of `now`.
  std::optional<Entry> Find(const std::string& digest, std::chrono::steady_clock::time_point now);
  void Remember(const std::string& digest, Entry entry);
  void Forget(const std::string& digest);
  // Drops every entry of the account (its password, state or rights changed).
  void ForgetAccount(std::int64_t account_id);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// Whether the mail server's look-up columns hold unique indexes, so that a list in their order
// needs no tie-break (see store::Order::unique).
struct UniqueLookups {
  bool domain = false;    // domains.domain
  bool username = false;  // mailboxes.username
};

struct App {
  explicit App(Settings s, std::unique_ptr<store::Client> client);

  // Read from the database's catalogue on first use, and again after ForgetLookups (called when
  // this instance makes one). Without an answer from the database, none is unique.
  UniqueLookups Lookups();
  void ForgetLookups();

  Settings settings;
  std::unique_ptr<store::Client> store;
  auth::Key session_key;      // signs session cookies
  auth::Key csrf_key;         // CSRF tokens of sessions and of the sign-in forms
  auth::Key fingerprint_key;  // the digest of an account's password hash and state
  // Second factors (ui/manage/factors.hpp): the key that seals TOTP secrets, the one of recovery
  // codes' digests, the one of API tokens' digests, and the one of the half-signed-in token.
  auth::Key factor_seal_key;
  auth::Key recovery_key;
  auth::Key token_key;
  auth::Key pending_key;
  auth::Hasher hasher;
  auth::Throttle throttle;
  VerifiedCredentials verified;

 private:
  std::mutex lookups_mu_;
  std::optional<UniqueLookups> lookups_;
};

}  // namespace corvale::ui::manage
