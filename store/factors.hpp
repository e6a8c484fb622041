// The management mode's second factors and API tokens, in three tables that it adds
// (store/additions.cpp): `account_factors` (an administrator's sealed TOTP secret and the last
// step a code of it was taken for, so a code is taken once only, in every instance),
// `account_recovery_codes` (the keyed digests of its one-time recovery codes) and `api_tokens`
// (the keyed digests of its API tokens, with name, last use and expiry). Every row goes with its
// account. Nothing here knows a secret in the clear: the callers seal and digest.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/mysql/statement.hpp"
#include "store/config.hpp"

namespace corvale::mysql {
class Tx;
}

namespace corvale::store {

// An account's second factor as stored.
struct SecondFactor {
  std::int64_t account_id = 0;
  std::string sealed_secret;
  std::int64_t last_step = 0;  // the step of the last code taken
};

// An API token as stored (its text is never kept, only its digest).
struct ApiToken {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::string name;
  mysql::Seconds created{};
  std::optional<mysql::Seconds> last_used;
  std::optional<mysql::Seconds> expires;
};

class FactorClient {
 public:
  // Bound to the pool of `cfg`, or to the transaction `tx` (which must outlive it).
  explicit FactorClient(config cfg);
  FactorClient(config cfg, mysql::Tx& tx);

  // The account's second factor, or nullopt. With `lock` (inside a transaction) its row stays
  // locked until the transaction ends, so that two codes cannot be taken at once.
  std::expected<std::optional<SecondFactor>, base::Error> Get(std::int64_t account_id,
                                                              bool lock = false) const;
  // Stores the account's second factor (replacing one it had) and `recovery_digests` as its
  // recovery codes (replacing those it had).
  std::expected<void, base::Error> Put(const SecondFactor& factor,
                                       const std::vector<std::string>& recovery_digests) const;
  // Records that a code of `step` was taken.
  std::expected<void, base::Error> TakeStep(std::int64_t account_id, std::int64_t step) const;
  // Removes the account's second factor and recovery codes; whether it had one.
  std::expected<bool, base::Error> Remove(std::int64_t account_id) const;

  // Takes the recovery code of `digest` (it is removed): false when the account has no such
  // code. Inside a transaction.
  std::expected<bool, base::Error> TakeRecoveryCode(std::int64_t account_id,
                                                    std::string_view digest) const;
  // How many recovery codes the account has left.
  std::expected<std::int64_t, base::Error> RecoveryCodesLeft(std::int64_t account_id) const;

  // Stores a token of the account by its digest; its id. A name the account uses already fails
  // (the database's duplicate-key error).
  std::expected<std::int64_t, base::Error> AddToken(std::int64_t account_id, std::string_view name,
                                                    std::string_view digest,
                                                    std::optional<mysql::Seconds> expires) const;
  // The token whose digest is `digest`, or nullopt.
  std::expected<std::optional<ApiToken>, base::Error> FindToken(std::string_view digest) const;
  // The account's tokens, by name.
  std::expected<std::vector<ApiToken>, base::Error> Tokens(std::int64_t account_id) const;
  // Sets the token's last use to `now` when it was never used or last used before
  // `now - 60 s` (so a busy script does not write on every call); whether it had never been
  // used.
  std::expected<bool, base::Error> TouchToken(std::int64_t id, mysql::Seconds now) const;
  // Removes every token of the account; how many there were.
  std::expected<std::int64_t, base::Error> RemoveTokens(std::int64_t account_id) const;
  // Removes the account's token `id`: its name, or nullopt when the account has no such token.
  std::expected<std::optional<std::string>, base::Error> RemoveToken(std::int64_t account_id,
                                                                     std::int64_t id) const;

 private:
  config cfg_;
  mysql::Tx* tx_ = nullptr;
};

}  // namespace corvale::store
