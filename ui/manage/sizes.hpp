// Sizes as an operator types them on a form: "500M", "10G", "1.5 GiB", "250000". The JSON API
// keeps whole bytes; only forms read units.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace corvale::ui::manage {

// The bytes of a size: a number (digits, and perhaps a "." and up to 9 more) and then, after
// optional spaces, an optional unit, letter case aside: none or "B" for bytes; "K", "M", "G", "T"
// or "KiB", "MiB", "GiB", "TiB" for powers of 1024 (as Dovecot reads its quota rules); "kB",
// "MB", "GB", "TB" for powers of 1000. A fraction of a byte is dropped ("1.5K" is 1536, "0.5B"
// is 0). Fails with what is wrong ("is not a size such as 500M, 10G or 1.5 GiB", "is larger than
// 8 EiB").
std::expected<std::int64_t, base::Error> ParseSize(std::string_view text);

// A size as a person reads it, in powers of 1024: "250000 bytes" below 1 KiB... "1 GiB",
// "78.7 KiB" (one decimal where it is not whole).
std::string ReadableBytes(std::int64_t bytes);

// A size as a form field shows it so that sending it back gives the same bytes: the largest of
// "T", "G", "M", "K" that divides it whole ("10G", "500M"), else the bytes ("250000").
std::string SizeInput(std::int64_t bytes);

// For each of `fields` that `j` holds: FIELD_shown (ReadableBytes) and FIELD_input (SizeInput)
// beside a number; beside a text (a form sent back with an error) FIELD_input is that text.
void AddShownSizes(nlohmann::json& j, std::initializer_list<const char*> fields);

}  // namespace corvale::ui::manage
