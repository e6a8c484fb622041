// The connection settings of the database client: what the connection string says, completed
// with the session that a migration needs, so that it never changes a stored value without a
// word and never waits on the server without end.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/mysql/dsn.hpp"

namespace corvale::store {

// The sql_mode of every session. In strict mode the server refuses a change that would alter a
// stored value (NULL into a NOT NULL column, a number out of the new type's range, a date
// outside a timestamp's) with an error, where a lax server would store a substitute and warn.
// The zero-date modes are left out: with them, any ALTER TABLE of a table that already holds a
// zero default fails, although it would change no value.
inline constexpr std::string_view kSqlMode = "STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION";
// How long connecting may take (the handshake included) when the string sets no "timeout".
inline constexpr std::chrono::seconds kConnectTimeout{10};
// How long a statement waits for a lock that another session holds when the string sets no
// "lockWaitTimeout"; the server's own default is a day, while every other look-up on the table
// queues behind the waiting statement.
inline constexpr std::chrono::seconds kLockWaitTimeout{10};

// Reads `data_source_name` (see mysql::parse_dsn) and completes it: the session's sql_mode is
// always kSqlMode, and the connect timeout and the lock wait are kConnectTimeout and
// kLockWaitTimeout unless the string sets them (a zero counts as not set). Fails with the parse
// error.
std::expected<mysql::Config, base::Error> ConnectionConfig(std::string_view data_source_name);

// The session time zone of the record operations: UTC, so that the server stores and returns
// TIMESTAMP values without converting them.
inline constexpr std::string_view kRecordsTimeZone = "+00:00";
// How long one read from or write to the server may take in a record operation when the string
// sets no "readTimeout" or "writeTimeout": a server that stops answering fails the operation.
inline constexpr std::chrono::seconds kRecordsIoTimeout{30};
// How many idle connections the record operations keep for the next taker.
inline constexpr std::size_t kRecordsMaxIdle = 64;

// ConnectionConfig, completed for the record operations: the session time zone is
// kRecordsTimeZone, an UPDATE reports the rows it matched, reads and writes are bounded by
// kRecordsIoTimeout unless the string says otherwise, and up to kRecordsMaxIdle connections are
// kept idle.
std::expected<mysql::Config, base::Error> RecordsConfig(std::string_view data_source_name);

}  // namespace corvale::store
