#include "store/change_locks.hpp"

#include <array>

#include "lib/base/quote.hpp"
#include "store/entity.hpp"

namespace corvale::store {

ChangeLockClient::ChangeLockClient(config cfg, mysql::Tx& tx) : cfg_(std::move(cfg)), tx_(&tx) {}

std::expected<void, base::Error> ChangeLockClient::Take(std::string_view rule) const {
  static const mysql::Statement statement{
      "INSERT INTO `change_locks` (`name`, `version`) VALUES (?, 1) ON DUPLICATE KEY UPDATE "
      "`version` = `version` + 1",
      {},
      false};
  const std::array<mysql::Param, 1> params{rule};
  auto done =
      detail::WithExec(cfg_, tx_, [&](const detail::Exec& e) { return e.run(statement, params); });
  if (!done) return std::unexpected(done.error().wrap("lock " + base::quote(rule)));
  return {};
}

}  // namespace corvale::store
