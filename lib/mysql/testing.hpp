// For tests that meet a real server, in the library corvale_mysql_testing: the database of a
// connection string swapped for another, one statement run and committed on a connection of its
// own, as a test sets up and tears down the database it works in, and the server's query log.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/mysql/result.hpp"
#include "lib/mysql/value.hpp"

namespace corvale::mysql {

// `dsn` with its database replaced by `database` and `params` ("name=value&...") appended to
// its own.
std::string with_database(std::string_view dsn, std::string_view database,
                          std::string_view params = "");

// Runs `sql` in a transaction of its own on a new DB for `dsn`, and commits.
std::expected<Result, base::Error> run_once(std::string_view dsn, std::string_view sql,
                                            const std::vector<Value>& params = {});

// What each connection that logged in to `db` sent, as "Command\tArgument" (its Connect line
// first), read from query.log in the data directory `dir` of a server that keeps one.
std::vector<std::string> query_log(const std::string& dir, const std::string& db);

}  // namespace corvale::mysql
