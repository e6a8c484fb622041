#include "store/connection.hpp"

#include <string>

namespace corvale::store {

std::expected<mysql::Config, base::Error> ConnectionConfig(std::string_view data_source_name) {
  auto cfg = mysql::parse_dsn(data_source_name);
  if (!cfg) return std::unexpected(cfg.error());
  cfg->sql_mode = std::string(kSqlMode);
  if (cfg->timeout.count() == 0) cfg->timeout = kConnectTimeout;
  if (cfg->lock_wait_timeout.count() == 0) cfg->lock_wait_timeout = kLockWaitTimeout;
  return cfg;
}

}  // namespace corvale::store
