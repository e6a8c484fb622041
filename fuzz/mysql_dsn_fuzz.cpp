// Feeds arbitrary bytes to the connection-string parser: it must either fail with one of its
// own messages or give a Config whose tcp address is complete and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/mysql/dsn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)corvale::mysql::parse_duration(input);

  const auto cfg = corvale::mysql::parse_dsn(input);
  if (!cfg) {
    const std::string& m = cfg.error().message();
    if (!m.starts_with("invalid DSN: ") && !m.starts_with("default addr for network '")) {
      __builtin_trap();
    }
    return 0;
  }
  if (cfg->protocol.empty() || cfg->address.empty()) __builtin_trap();
  if (cfg->protocol == "tcp") {
    // A completed address is its own completion.
    const auto again = corvale::mysql::parse_dsn("tcp(" + cfg->address + ")/");
    if (!again || again->address != cfg->address) __builtin_trap();
    const auto colon = cfg->address.rfind(':');
    if (colon == std::string::npos || colon + 1 == cfg->address.size()) __builtin_trap();
  }
  return 0;
}
