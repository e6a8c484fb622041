#include "lib/mysql/testing.hpp"

#include "lib/mysql/db.hpp"
#include "lib/mysql/tx.hpp"

namespace corvale::mysql {

std::string with_database(std::string_view dsn, std::string_view database,
                          std::string_view params) {
  const auto slash = dsn.rfind('/');
  const auto q = dsn.find('?', slash);
  std::string out(dsn.substr(0, slash + 1));
  out += database;
  if (q != std::string_view::npos) {
    out += dsn.substr(q);
    if (!params.empty()) out += "&";
  } else if (!params.empty()) {
    out += "?";
  }
  out += params;
  return out;
}

std::expected<Result, base::Error> run_once(std::string_view dsn, std::string_view sql,
                                            const std::vector<Value>& params) {
  auto db = DB::open(dsn);
  if (!db) return std::unexpected(db.error());
  auto tx = db->begin();
  if (!tx) return std::unexpected(tx.error());
  auto r = tx->query(sql, params);
  if (!r) return r;
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return r;
}

}  // namespace corvale::mysql
