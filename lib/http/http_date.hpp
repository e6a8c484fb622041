// HTTP dates: the fixed form of Date and Last-Modified ("Sun, 06 Nov 1994 08:49:37 GMT"), and
// reading the three forms a client may send in If-Modified-Since and its kin.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::http {

// `t` (seconds since the epoch) in the fixed HTTP date form, in GMT.
std::string FormatHttpDate(std::time_t t);

// The time a date text names: the fixed form, the obsolete RFC 850 form ("Sunday, 06-Nov-94
// 08:49:37 GMT") or the asctime form ("Sun Nov  6 08:49:37 1994"). Nothing for any other text.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace corvale::http
