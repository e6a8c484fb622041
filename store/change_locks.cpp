/*
 * Keeps two kinds of lock in the table `change_locks`, whose column `version` has a meaning for
 * each. For a rule or a place, an upsert inside the caller's transaction makes it a counter, and
 * the row lock does the work. For a turn, statements run on their own make it the Unix time of
 * taking, from which the age is computed. TakeTurn inserts that row, ReleaseTurn deletes it, and
 * Held looks at it from within a transaction.
 */
#include "store/change_locks.hpp"

#include <fmt/format.h>

#include <array>
#include <thread>

#include "lib/base/quote.hpp"
#include "lib/mysql/error_code.hpp"
#include "store/client.hpp"
#include "store/entity.hpp"

namespace corvale::store {

ChangeLockClient::ChangeLockClient(config cfg, mysql::Tx& tx) : cfg_(std::move(cfg)), tx_(&tx) {}

namespace {

// How old a lock's row is, in seconds (no row: none).
const mysql::Statement kAge{
    "SELECT UNIX_TIMESTAMP() - `version` FROM `change_locks` WHERE `name` = ?",
    {mysql::ColumnType::kInt64},
    true};

// The write of a lock's row, whose name the statement makes of `value`.
std::expected<void, base::Error> WriteRow(const config& cfg, mysql::Tx* tx,
                                          const mysql::Statement& statement, std::string_view value,
                                          std::string_view what) {
  const std::array<mysql::Param, 1> params{value};
  auto done =
      detail::WithExec(cfg, tx, [&](const detail::Exec& e) { return e.run(statement, params); });
  if (!done) return std::unexpected(done.error().wrap("lock " + std::string(what)));
  return {};
}

}  // namespace

std::expected<void, base::Error> ChangeLockClient::Take(std::string_view rule) const {
  // Raising `version` really changes an existing row, where setting an equal value would write
  // nothing: the first take stores 1, the next 2.
  static const mysql::Statement statement{
      "INSERT INTO `change_locks` (`name`, `version`) VALUES (?, 1) ON DUPLICATE KEY UPDATE "
      "`version` = `version` + 1",
      {},
      false};
  return WriteRow(cfg_, tx_, statement, rule, base::quote(rule));
}

std::expected<void, base::Error> ChangeLockClient::TakePlace(std::string_view directory) const {
  // The digest gives a name of fixed length for a directory of any length: 6 characters of prefix
  // and the first 40 of 64 hex digits.
  static const mysql::Statement statement{
      "INSERT INTO `change_locks` (`name`, `version`) VALUES (CONCAT('place:', LEFT(SHA2(?, "
      "256), 40)), 1) ON DUPLICATE KEY UPDATE `version` = `version` + 1",
      {},
      false};
  return WriteRow(cfg_, tx_, statement, directory, "the places in " + base::quote(directory));
}

std::expected<bool, base::Error> ChangeLockClient::Held(std::string_view name,
                                                        std::chrono::seconds stale) const {
  std::optional<std::int64_t> age;
  auto keep = [&](const mysql::RowView& row) { age = row.int64(0); };
  const std::array<mysql::Param, 1> params{name};
  auto done =
      detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) { return e.run(kAge, params, keep); });
  if (!done) return std::unexpected(done.error().wrap("look for the turn " + base::quote(name)));
  // Without a row `age` stays empty and the answer is false. The bound agrees with TakeTurn's
  // strict `>`: with a `stale` of 300, a row aged 300 is held and one aged 301 is not.
  return age && *age <= stale.count();
}

std::expected<bool, base::Error> TakeTurn(Client& client, std::string_view name,
                                          std::chrono::milliseconds wait,
                                          std::chrono::seconds stale, std::int64_t* held_for) {
  static const mysql::Statement insert{
      "INSERT INTO `change_locks` (`name`, `version`) VALUES (?, UNIX_TIMESTAMP())", {}, false};
  static const mysql::Statement drop_stale{
      "DELETE FROM `change_locks` WHERE `name` = ? AND UNIX_TIMESTAMP() - `version` > ?",
      {},
      false};
  const auto fail = [&](const base::Error& e) {
    return std::unexpected(e.wrap("take the turn " + base::quote(name)));
  };
  const std::array<mysql::Param, 1> key{name};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto taken = detail::RunAlone(client.cfg, insert, key);
    if (taken) return true;
    const int number = mysql::error_number(taken.error());
    // Held by another (1062), or taken by another at the same moment on another node (1213).
    if (number != mysql::kDuplicateEntry && number != 1213) return fail(taken.error());
    // Stays 0 when the holder gave the turn back after the failed insert; unless the deadline has
    // passed, the next pass inserts again.
    std::int64_t held = 0;
    auto keep = [&](const mysql::RowView& row) { held = row.int64(0); };
    auto read = detail::RunAlone(client.cfg, kAge, key, keep);
    if (!read) return fail(read.error());
    if (held > stale.count()) {
      // The delete tests the age again, so a row that another taker has renewed since the read is
      // kept. The loop then returns to the insert without sleeping.
      const std::array<mysql::Param, 2> old{name, static_cast<std::int64_t>(stale.count())};
      if (auto dropped = detail::RunAlone(client.cfg, drop_stale, old); !dropped)
        return fail(dropped.error());
      continue;
    }
    // Checked after an attempt, so a `wait` of zero still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (held_for != nullptr) *held_for = held;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Deletes by name alone, so call it only after TakeTurn returned true. A row already gone is no
// error.
std::expected<void, base::Error> ReleaseTurn(Client& client, std::string_view name) {
  static const mysql::Statement release{"DELETE FROM `change_locks` WHERE `name` = ?", {}, false};
  const std::array<mysql::Param, 1> key{name};
  auto done = detail::RunAlone(client.cfg, release, key);
  if (!done) return std::unexpected(done.error().wrap("give back the turn " + base::quote(name)));
  return {};
}

// The prefix keeps these names apart from the rules' and places' in the same table: domain 42
// gives "domain-turn:42".
std::string DomainTurn(std::int64_t domain_id) { return fmt::format("domain-turn:{}", domain_id); }

}  // namespace corvale::store
