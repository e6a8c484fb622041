// Feeds arbitrary column descriptions (type text, default text, extra text, separated by NUL
// bytes) through the raw-type parser, the default reader, the rendering of existing columns and
// the change set of a table holding such a column.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/migrate/changeset.hpp"
#include "store/migrate/existing.hpp"

using namespace corvale::store::migrate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && parts.size() < 4) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  parts.resize(4);
  const std::string& version = parts[3].empty() ? std::string("10.11.19-MariaDB") : parts[3];
  auto type = parse_raw_type(parts[0], version, 10, 2);
  if (!type) return 0;
  (void)read_default(*type, "c", parts[1]);
  for (const Table* def : Tables) {
    Table t = *def;
    for (auto& c : t.columns) c.key = std::find(t.primary_key.begin(), t.primary_key.end(), c.name) != t.primary_key.end();
    ExistingTable existing{.name = t.name};
    for (const auto& c : t.columns) {
      existing.columns.push_back({.name = c.name, .raw_type = parts[0], .type = *type, .nullable = parts[2].empty(),
                                  .key = c.key ? "PRI" : "", .extra = parts[2]});
    }
    existing.primary_key = t.primary_key;
    if (auto changes = change_set(existing, t, version); changes && !changes->empty()) {
      (void)alter_statement(t, *changes, version);
    }
  }
  return 0;
}
