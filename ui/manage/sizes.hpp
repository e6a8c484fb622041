// Sizes as an operator types them on a form: "500M", "10G", "1.5 GiB", "250000". The JSON API
// keeps whole bytes; only forms read units.
#pragma once

#include <cstdint>
#include <expected>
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

}  // namespace corvale::ui::manage
