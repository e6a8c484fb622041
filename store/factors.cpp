/*
 * Runs fixed SQL for second factors, recovery codes and API tokens, and turns the rows into
 * SecondFactor and ApiToken values. The statements sit in one shared table, reached through S(); a
 * client holds only its configuration and an optional transaction, and hands both to
 * detail::WithExec, whose callback runs one or more statements. Rows come back through small
 * `read` lambdas that fill a local variable, so a variable left untouched means no row matched. An
 * error is wrapped with the failed operation before it is returned. Checks that span calls, such
 * as Get with `lock` before TakeStep, need one transaction around them.
 */
#include "store/factors.hpp"

#include <fmt/format.h>

#include <array>

#include "store/entity.hpp"

namespace corvale::store {

using base::Error;
using mysql::ColumnType;

namespace {

struct FactorStatements {
  // Each statement pairs its SQL with the types of the columns it returns, an empty list where it
  // returns no rows. The last field is true for the plain SELECTs and false for statements that
  // write or lock rows, `get_locked` among them; a new statement keeps to the same split.
  mysql::Statement get, get_locked, put, drop_codes, add_code, take_step, remove, take_code,
      codes_left, add_token, find_token, tokens, first_use, touch, token_name, remove_token,
      remove_tokens;

  static const FactorStatements& Get() {
    // Built on the first call and shared from then on; the language makes this initialisation safe
    // when several threads arrive at once. The object is const, so later readers need no lock.
    static const FactorStatements s;
    return s;
  }

 private:
  FactorStatements() {
    // These types follow the order of the columns in the SELECT lists below, and the row readers
    // use the same positions. Adding or moving a column means changing the list, the types and the
    // reader together.
    const std::vector<ColumnType> factor{ColumnType::kInt64, ColumnType::kText, ColumnType::kInt64};
    const std::vector<ColumnType> token{ColumnType::kInt64, ColumnType::kInt64, ColumnType::kText,
                                        ColumnType::kTime,  ColumnType::kTime,  ColumnType::kTime};
    const std::string factor_select =
        "SELECT `account_id`, `secret`, `last_step` FROM `account_factors` WHERE `account_id` = ?";
    // The trailing space matters: the WHERE clauses of `find_token` and `tokens` are appended
    // directly.
    const std::string token_select =
        "SELECT `id`, `account_id`, `name`, `created`, `last_used`, `expires` FROM `api_tokens` ";
    get = {factor_select, factor, true};
    get_locked = {factor_select + " FOR UPDATE", factor, false};
    // One statement both creates and replaces the row, so no look-up has to come first. A
    // replacement overwrites `last_step` too, with whatever the caller's SecondFactor holds.
    put = {
        "INSERT INTO `account_factors` (`account_id`, `secret`, `last_step`) VALUES (?, ?, ?) "
        "ON DUPLICATE KEY UPDATE `secret` = VALUES(`secret`), `last_step` = "
        "VALUES(`last_step`)",
        {},
        false};
    drop_codes = {"DELETE FROM `account_recovery_codes` WHERE `account_id` = ?", {}, false};
    add_code = {
        "INSERT INTO `account_recovery_codes` (`account_id`, `digest`) VALUES (?, ?)", {}, false};
    take_step = {"UPDATE `account_factors` SET `last_step` = ? WHERE `account_id` = ?", {}, false};
    remove = {"DELETE FROM `account_factors` WHERE `account_id` = ?", {}, false};
    take_code = {
        "DELETE FROM `account_recovery_codes` WHERE `account_id` = ? AND `digest` = ?", {}, false};
    codes_left = {"SELECT COUNT(*) FROM `account_recovery_codes` WHERE `account_id` = ?",
                  {ColumnType::kInt64},
                  true};
    add_token = {
        "INSERT INTO `api_tokens` (`account_id`, `name`, `digest`, `expires`) VALUES (?, "
        "?, ?, ?)",
        {},
        false};
    find_token = {token_select + "WHERE `digest` = ?", token, true};
    tokens = {token_select + "WHERE `account_id` = ? ORDER BY `name`", token, true};
    // The test for NULL is part of the UPDATE, so of two simultaneous first uses only one changes
    // the row.
    first_use = {"UPDATE `api_tokens` SET `last_used` = ? WHERE `id` = ? AND `last_used` IS NULL",
                 {},
                 false};
    // A NULL `last_used` never satisfies the comparison, which is why the first use has a
    // statement of its own.
    touch = {
        "UPDATE `api_tokens` SET `last_used` = ? WHERE `id` = ? AND `last_used` < ?", {}, false};
    token_name = {"SELECT `name` FROM `api_tokens` WHERE `account_id` = ? AND `id` = ?",
                  {ColumnType::kText},
                  true};
    remove_tokens = {"DELETE FROM `api_tokens` WHERE `account_id` = ?", {}, false};
    remove_token = {"DELETE FROM `api_tokens` WHERE `account_id` = ? AND `id` = ?", {}, false};
  }
};

const FactorStatements& S() { return FactorStatements::Get(); }

// Reads by position in the order of `token_select`. Columns 4 and 5 may be NULL, and then
// `last_used` or `expires` stays nullopt.
ApiToken ReadToken(const mysql::RowView& row) {
  ApiToken t;
  t.id = row.int64(0);
  t.account_id = row.int64(1);
  t.name = std::string(row.text(2));
  t.created = row.time(3);
  if (!row.is_null(4)) t.last_used = row.time(4);
  if (!row.is_null(5)) t.expires = row.time(5);
  return t;
}

}  // namespace

FactorClient::FactorClient(config cfg) : cfg_(std::move(cfg)) {}
FactorClient::FactorClient(config cfg, mysql::Tx& tx) : cfg_(std::move(cfg)), tx_(&tx) {}

std::expected<std::optional<SecondFactor>, Error> FactorClient::Get(std::int64_t account_id,
                                                                    bool lock) const {
  std::optional<SecondFactor> found;
  auto read = [&](const mysql::RowView& row) {
    found = SecondFactor{row.int64(0), std::string(row.text(1)), row.int64(2)};
  };
  const std::array<mysql::Param, 1> params{account_id};
  auto done = detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) {
    // The locking read differs only by FOR UPDATE. Outside a transaction its row lock would end
    // with the statement and protect nothing that follows.
    return e.run(lock ? S().get_locked : S().get, params, read);
  });
  if (!done) {
    return std::unexpected(
        done.error().wrap(fmt::format("read the second factor of account {}", account_id)));
  }
  return found;
}

std::expected<void, Error> FactorClient::Put(
    const SecondFactor& factor, const std::vector<std::string>& recovery_digests) const {
  auto done = detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) -> std::expected<void, Error> {
    const std::array<mysql::Param, 3> row{factor.account_id, factor.sealed_secret,
                                          factor.last_step};
    if (auto r = e.run(S().put, row); !r) return std::unexpected(r.error());
    const std::array<mysql::Param, 1> id{factor.account_id};
    // The old codes must go before the new ones are added, or this DELETE would take the new ones
    // as well. An empty `recovery_digests` therefore leaves the account without codes.
    if (auto r = e.run(S().drop_codes, id); !r) return std::unexpected(r.error());
    for (const std::string& digest : recovery_digests) {
      const std::array<mysql::Param, 2> code{factor.account_id, digest};
      if (auto r = e.run(S().add_code, code); !r) return std::unexpected(r.error());
    }
    return {};
  });
  if (!done) {
    return std::unexpected(
        done.error().wrap(fmt::format("store the second factor of account {}", factor.account_id)));
  }
  return {};
}

// Writes the step without comparing it to the stored one, and succeeds even when the account has
// no factor row. A caller that must refuse a used step compares it with `last_step` from a locked
// Get in the same transaction.
std::expected<void, Error> FactorClient::TakeStep(std::int64_t account_id,
                                                  std::int64_t step) const {
  const std::array<mysql::Param, 2> params{step, account_id};
  auto done = detail::WithExec(cfg_, tx_,
                               [&](const detail::Exec& e) { return e.run(S().take_step, params); });
  if (!done) {
    return std::unexpected(done.error().wrap(fmt::format("take a code of account {}", account_id)));
  }
  return {};
}

std::expected<bool, Error> FactorClient::Remove(std::int64_t account_id) const {
  bool had = false;
  auto done = detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) -> std::expected<void, Error> {
    const std::array<mysql::Param, 1> id{account_id};
    if (auto r = e.run(S().drop_codes, id); !r) return std::unexpected(r.error());
    auto r = e.run(S().remove, id);
    if (!r) return std::unexpected(r.error());
    // Only the factor row decides the answer: leftover recovery codes are deleted too, but do not
    // make it true.
    had = r->affected > 0;
    return {};
  });
  if (!done) {
    return std::unexpected(
        done.error().wrap(fmt::format("remove the second factor of account {}", account_id)));
  }
  return had;
}

// The DELETE is both the check and the taking. When two callers present the same code, the row can
// be deleted only once, so only one of them sees an affected row.
std::expected<bool, Error> FactorClient::TakeRecoveryCode(std::int64_t account_id,
                                                          std::string_view digest) const {
  const std::array<mysql::Param, 2> params{account_id, digest};
  auto done = detail::WithExec(cfg_, tx_,
                               [&](const detail::Exec& e) { return e.run(S().take_code, params); });
  if (!done) {
    return std::unexpected(
        done.error().wrap(fmt::format("take a recovery code of account {}", account_id)));
  }
  return done->affected > 0;
}

std::expected<std::int64_t, Error> FactorClient::RecoveryCodesLeft(std::int64_t account_id) const {
  std::int64_t left = 0;
  // COUNT(*) returns one row even when nothing matches, so an account without codes reads as 0.
  auto read = [&](const mysql::RowView& row) { left = row.int64(0); };
  const std::array<mysql::Param, 1> params{account_id};
  auto done = detail::WithExec(
      cfg_, tx_, [&](const detail::Exec& e) { return e.run(S().codes_left, params, read); });
  if (!done) {
    return std::unexpected(
        done.error().wrap(fmt::format("count the recovery codes of account {}", account_id)));
  }
  return left;
}

std::expected<std::int64_t, Error> FactorClient::AddToken(
    std::int64_t account_id, std::string_view name, std::string_view digest,
    std::optional<mysql::Seconds> expires) const {
  const std::array<mysql::Param, 4> params{account_id, name, digest, expires};
  auto done = detail::WithExec(cfg_, tx_,
                               [&](const detail::Exec& e) { return e.run(S().add_token, params); });
  if (!done) {
    return std::unexpected(done.error().wrap(fmt::format("add a token of account {}", account_id)));
  }
  // The id the database generated for the inserted row. The INSERT names no `last_used`;
  // TouchToken recognises a first use by that column being NULL.
  return static_cast<std::int64_t>(done->insert_id);
}

// Expiry is not tested here: an expired token is returned like any other, and the caller has to
// compare `expires` with the current time.
std::expected<std::optional<ApiToken>, Error> FactorClient::FindToken(
    std::string_view digest) const {
  std::optional<ApiToken> found;
  auto read = [&](const mysql::RowView& row) { found = ReadToken(row); };
  const std::array<mysql::Param, 1> params{digest};
  auto done = detail::WithExec(
      cfg_, tx_, [&](const detail::Exec& e) { return e.run(S().find_token, params, read); });
  if (!done) return std::unexpected(done.error().wrap("find a token"));
  return found;
}

std::expected<std::vector<ApiToken>, Error> FactorClient::Tokens(std::int64_t account_id) const {
  std::vector<ApiToken> out;
  auto read = [&](const mysql::RowView& row) { out.push_back(ReadToken(row)); };
  const std::array<mysql::Param, 1> params{account_id};
  auto done = detail::WithExec(
      cfg_, tx_, [&](const detail::Exec& e) { return e.run(S().tokens, params, read); });
  if (!done) {
    return std::unexpected(
        done.error().wrap(fmt::format("list the tokens of account {}", account_id)));
  }
  return out;
}

// Tries the first-use update, then the throttled one only if that changed nothing. An unknown id
// matches neither and gives false, the same answer as a token used before.
std::expected<bool, Error> FactorClient::TouchToken(std::int64_t id, mysql::Seconds now) const {
  bool first = false;
  auto done = detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) -> std::expected<void, Error> {
    const std::array<mysql::Param, 2> once{now, id};
    auto r = e.run(S().first_use, once);
    if (!r) return std::unexpected(r.error());
    first = r->affected > 0;
    if (first) return {};
    // The comparison is strict: with a last use at second 1000, a call at 1060 gives the limit
    // 1000 and writes nothing, while one at 1061 gives 1001 and stores 1061.
    const std::array<mysql::Param, 3> again{now, id, now - std::chrono::seconds(60)};
    if (auto t = e.run(S().touch, again); !t) return std::unexpected(t.error());
    return {};
  });
  if (!done) return std::unexpected(done.error().wrap(fmt::format("note the use of token {}", id)));
  return first;
}

std::expected<std::int64_t, Error> FactorClient::RemoveTokens(std::int64_t account_id) const {
  const std::array<mysql::Param, 1> params{account_id};
  auto done = detail::WithExec(
      cfg_, tx_, [&](const detail::Exec& e) { return e.run(S().remove_tokens, params); });
  if (!done) {
    return std::unexpected(
        done.error().wrap(fmt::format("remove the tokens of account {}", account_id)));
  }
  return static_cast<std::int64_t>(done->affected);
}

// Reads the name first, because the DELETE does not return it. Both statements filter by account
// as well as id, so another account's token id gives nullopt and removes nothing.
std::expected<std::optional<std::string>, Error> FactorClient::RemoveToken(std::int64_t account_id,
                                                                           std::int64_t id) const {
  std::optional<std::string> name;
  auto read = [&](const mysql::RowView& row) { name = std::string(row.text(0)); };
  auto done = detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) -> std::expected<void, Error> {
    const std::array<mysql::Param, 2> params{account_id, id};
    if (auto r = e.run(S().token_name, params, read); !r) return std::unexpected(r.error());
    // `read` has filled `name` by now if the token exists; otherwise there is nothing to delete,
    // and the empty result is a success, not an error.
    if (!name) return {};
    if (auto r = e.run(S().remove_token, params); !r) return std::unexpected(r.error());
    return {};
  });
  if (!done) return std::unexpected(done.error().wrap(fmt::format("remove token {}", id)));
  return name;
}

}  // namespace corvale::store
