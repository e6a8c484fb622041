// The error numbers of the MySQL client and server, kept readable in the errors this library
// returns, so that a caller can branch on one (a missing table, a lost connection) without
// reading the message.
#pragma once

#include <system_error>

#include "lib/base/error.hpp"

namespace corvale::mysql {

// The category of error codes whose value is a MySQL error number: 1000 and up from the server,
// 2000 to 2999 from the client library.
const std::error_category& error_category();

// The MySQL error number carried by `err` or by an error in its chain of causes; 0 when none
// carries one.
int error_number(const base::Error& err);

// The server's numbers for a key name that the table has already, and for an entry that a
// unique key holds already.
inline constexpr int kDuplicateKeyName = 1061;
inline constexpr int kDuplicateEntry = 1062;

}  // namespace corvale::mysql
