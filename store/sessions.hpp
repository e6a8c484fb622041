// The session generation of each administrator account, kept in the management mode's table
// `account_sessions`: a number that every session's fingerprint includes, so that raising it
// ends all the account's sessions at once, in every instance, with nothing of the sessions kept
// on the server. An account whose generation was never raised has generation 0.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "lib/base/error.hpp"
#include "store/config.hpp"
#include "store/records.hpp"

namespace corvale::mysql {
class Tx;
}

namespace corvale::store {

// An account as a session sees it.
struct AccountSession {
  Account account;
  std::int64_t generation = 0;
};

class SessionClient {
 public:
  // Bound to the pool of `cfg`, or to the transaction `tx` (which must outlive it).
  explicit SessionClient(config cfg);
  SessionClient(config cfg, mysql::Tx& tx);

  // The account with this id and its generation, read with one statement, or nullopt.
  std::expected<std::optional<AccountSession>, base::Error> GetAccount(std::int64_t id) const;
  // The account's generation (0 for an account that has none yet, or none at all).
  std::expected<std::int64_t, base::Error> Generation(std::int64_t account_id) const;
  // Raises the account's generation by one and returns the new one. Inside a transaction the
  // account's row of `account_sessions` stays locked until it ends.
  std::expected<std::int64_t, base::Error> Raise(std::int64_t account_id) const;

 private:
  config cfg_;
  mysql::Tx* tx_ = nullptr;
};

}  // namespace corvale::store
