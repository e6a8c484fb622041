/*
 * Finds the reader for a format name by walking a constant table of function pointers, in which
 * several names share one reader.
 */
#include "lib/config/readers.hpp"

namespace corvale::config {

Reader reader_for(std::string_view format) {
  struct Entry {
    std::string_view format;
    Reader reader;
  };
  static constexpr Entry kReaders[] = {
      {"json", read_json},
      {"toml", read_toml},
      {"yaml", read_yaml},
      {"yml", read_yaml},
      {"properties", read_properties},
      {"props", read_properties},
      {"prop", read_properties},
      {"hcl", read_hcl},
      {"tfvars", read_hcl},
      {"dotenv", read_dotenv},
      {"env", read_dotenv},
      {"ini", read_ini},
  };
  // This compares the counts only: a renamed extension still compiles, so change both lists
  // together.
  static_assert(std::size(kReaders) == std::size(kExtensions));
  for (const Entry& e : kReaders) {
    if (e.format == format) return e.reader;
  }
  return nullptr;
}

}  // namespace corvale::config
