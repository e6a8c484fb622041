/*
 * Runs three fixed statements on the `account_sessions` table, one of which also selects the
 * account's own columns. A call sets up its parameter and, where it expects a row, a reader that
 * fills a local, then hands both to detail::WithExec together with the config and the transaction
 * pointer, which stays null in a client made without a transaction. Failures come back wrapped
 * with the account id.
 */
#include "store/sessions.hpp"

#include <fmt/format.h>

#include <array>

#include "store/entity.hpp"
#include "store/rows.hpp"
#include "store/statements.hpp"

namespace corvale::store {

using base::Error;

namespace {

// One set for the process, built on the first call of Get; C++ runs that initialiser once even if
// several threads arrive together.
struct SessionStatements {
  mysql::Statement account, generation, raise;

  static const SessionStatements& Get() {
    static const SessionStatements s;
    return s;
  }

 private:
  SessionStatements() {
    const auto& a = detail::Statements<Account>::Get();
    // A copy, because the generation's type is added at the end and the shared list of the entity
    // must keep matching its own SELECT.
    std::vector<mysql::ColumnType> types = a.types;
    types.push_back(mysql::ColumnType::kInt64);
    std::string columns;
    // The last column gets its comma too, since the generation subquery follows directly in the
    // SELECT list.
    for (const std::string& c : a.columns) columns += c + ", ";
    const std::string accounts = detail::Quoted(migrate::AccountsTable.name);
    // The generation of the account in the same statement, so that a request pays one round
    // trip for its session.
    account = {fmt::format("SELECT {}(SELECT `generation` FROM `account_sessions` WHERE "
                           "`account_id` = {}.{}) FROM {}{}",
                           columns, accounts, a.columns[0], accounts, a.where_id),
               types, true};
    generation = {"SELECT `generation` FROM `account_sessions` WHERE `account_id` = ?",
                  {mysql::ColumnType::kInt64},
                  true};
    // A first raise inserts 1, one above the 0 that a missing row stands for; the next finds the
    // row and makes it 2. This rests on `account_id` being a unique key.
    raise = {
        "INSERT INTO `account_sessions` (`account_id`, `generation`) VALUES (?, 1) ON "
        "DUPLICATE KEY UPDATE `generation` = `generation` + 1",
        {},
        false};
  }
};

}  // namespace

SessionClient::SessionClient(config cfg) : cfg_(std::move(cfg)) {}
SessionClient::SessionClient(config cfg, mysql::Tx& tx) : cfg_(std::move(cfg)), tx_(&tx) {}

std::expected<std::optional<AccountSession>, Error> SessionClient::GetAccount(
    std::int64_t id) const {
  std::optional<AccountSession> found;
  // With n account columns at positions 0 to n-1, the generation stands at n.
  const std::size_t last = detail::Statements<Account>::Get().columns.size();
  auto read = [&](const mysql::RowView& row) {
    // Filled only when a row arrives, so an unknown id gives nullopt and not an error.
    AccountSession& s = found.emplace();
    detail::ReadInto(row, s.account);
    s.generation = row.int64(last);
  };
  const std::array<mysql::Param, 1> params{id};
  auto done = detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) {
    return e.run(SessionStatements::Get().account, params, read);
  });
  if (!done) return std::unexpected(done.error().wrap(fmt::format("get account {}", id)));
  return found;
}

std::expected<std::int64_t, Error> SessionClient::Generation(std::int64_t account_id) const {
  // Stays 0 if the statement returns no row.
  std::int64_t generation = 0;
  auto read = [&](const mysql::RowView& row) { generation = row.int64(0); };
  const std::array<mysql::Param, 1> params{account_id};
  auto done = detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) {
    return e.run(SessionStatements::Get().generation, params, read);
  });
  if (!done) {
    return std::unexpected(
        done.error().wrap(fmt::format("read the session generation of account {}", account_id)));
  }
  return generation;
}

std::expected<std::int64_t, Error> SessionClient::Raise(std::int64_t account_id) const {
  const std::array<mysql::Param, 1> params{account_id};
  auto done = detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) {
    return e.run(SessionStatements::Get().raise, params);
  });
  if (!done) {
    return std::unexpected(
        done.error().wrap(fmt::format("end the sessions of account {}", account_id)));
  }
  // The upsert returns no row, so the new number takes a second statement.
  return Generation(account_id);
}

}  // namespace corvale::store
