/*
 * Completes a parsed connection string in two layers: RecordsConfig starts from ConnectionConfig's
 * result and adds what record operations need.
 */
#include "store/connection.hpp"

#include <string>

namespace corvale::store {

std::expected<mysql::Config, base::Error> ConnectionConfig(std::string_view data_source_name) {
  auto cfg = mysql::parse_dsn(data_source_name);
  if (!cfg) return std::unexpected(cfg.error());
  // Overwrites any mode given in the string, unlike the timeouts, where a given 3 seconds stays.
  cfg->sql_mode = std::string(kSqlMode);
  if (cfg->timeout.count() == 0) cfg->timeout = kConnectTimeout;
  if (cfg->lock_wait_timeout.count() == 0) cfg->lock_wait_timeout = kLockWaitTimeout;
  return cfg;
}

std::expected<mysql::Config, base::Error> RecordsConfig(std::string_view data_source_name) {
  auto cfg = ConnectionConfig(data_source_name);
  if (!cfg) return std::unexpected(cfg.error());
  cfg->time_zone = std::string(kRecordsTimeZone);
  // With this, an UPDATE that leaves a row's values unchanged still reports 1, not 0.
  cfg->found_rows = true;
  if (cfg->read_timeout.count() == 0) cfg->read_timeout = kRecordsIoTimeout;
  if (cfg->write_timeout.count() == 0) cfg->write_timeout = kRecordsIoTimeout;
  cfg->max_idle = kRecordsMaxIdle;
  return cfg;
}

}  // namespace corvale::store
