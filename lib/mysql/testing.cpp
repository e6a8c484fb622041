/*
 * Edits a connection string as plain text, runs one committed statement through DB and Tx, and
 * filters a query log by connection id. The helpers share no state.
 */
#include "lib/mysql/testing.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include "lib/mysql/db.hpp"
#include "lib/mysql/tx.hpp"

namespace corvale::mysql {

std::string with_database(std::string_view dsn, std::string_view database,
                          std::string_view params) {
  // The last "/" precedes the database, so the slashes of a socket path stay in the address; dsn
  // must contain one. "u@tcp(h)/a?x=1" with "b" and "y=2" gives "u@tcp(h)/b?x=1&y=2".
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
  // Returning here leaves the transaction open, and its destructor rolls it back.
  if (!r) return r;
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return r;
}

std::vector<std::string> query_log(const std::string& dir, const std::string& db) {
  std::ifstream in(dir + "/query.log");
  std::set<std::string> connections;
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // "[date time]\t<spaces>N Command\tArgument"
    const auto command_end = line.find('\t', line.find_first_not_of("0123456789 :\t-TZ."));
    std::istringstream head(line.substr(0, command_end));
    std::vector<std::string> words;
    for (std::string w; head >> w;) words.push_back(w);
    if (words.size() < 2) continue;
    std::string command = words.back();
    std::size_t at = words.size() - 2;
    // A two-word command moves the id one place left: for "12 Close stmt", at goes from 1 to 0.
    if (command == "stmt" && words.size() >= 3) command = words[at--] + " stmt";
    const std::string& id = words[at];
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string argument =
        command_end == std::string::npos ? "" : line.substr(command_end + 1);
    // Must come before the push below, so that the Connect line that makes an id known is itself
    // kept.
    if (command == "Connect" && argument.find(" on " + db + " ") != std::string::npos)
      connections.insert(id);
    if (connections.contains(id)) out.push_back(command + "\t" + argument);
  }
  return out;
}

}  // namespace corvale::mysql
