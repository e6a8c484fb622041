// Reading a table that already exists: the server's description of its columns, primary key
// and indexes, turned into columns with kinds and sizes that can be compared with a definition.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "store/migrate/driver.hpp"

namespace corvale::store::migrate {

// The kinds a column of an existing table can have; wider than the entities' kinds.
enum class ExistingKind {
  kBool, kInt8, kInt16, kInt32, kInt64, kUint8, kUint16, kUint32, kUint64,
  kFloat64, kString, kBytes, kTime, kJson, kUuid, kEnum, kOther
};

// What the raw type of a column says about it.
struct RawType {
  std::string base;  // the first piece: "varchar", "int", ...
  ExistingKind kind = ExistingKind::kOther;
  std::int64_t size = 0;
  bool is_unsigned = false;
  std::vector<std::string> enum_values;
  std::string written;  // "decimal(10,2)" for a decimal with a precision, else empty
};

struct ExistingColumn {
  std::string name;
  std::string raw_type;
  RawType type;
  bool nullable = false;
  std::string key;  // "PRI", "UNI" or another value
  bool unique = false;
  std::string extra;
  std::optional<std::string> default_value;  // the text of a default that was read
};

struct ExistingIndex {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;
  std::vector<std::int64_t> prefix_lengths;  // per column, 0 for none
};

struct ExistingTable {
  std::string name;
  std::vector<ExistingColumn> columns;
  std::vector<std::string> primary_key;
  std::vector<ExistingIndex> indexes;

  const ExistingColumn* column(std::string_view name) const;
  const ExistingIndex* index(std::string_view name) const;
};

// Kind, size and sign from the server's type text. `precision` and `scale` are the column's
// numeric precision and scale, when the server gave them. Fails for a type this program does
// not know ("unknown column type ..."), a size that is no number, or an empty enumeration.
std::expected<RawType, base::Error> parse_raw_type(std::string_view raw, std::string_view version,
                                                   std::optional<std::int64_t> precision = {},
                                                   std::optional<std::int64_t> scale = {});

// Checks the default text `value` of column `column` against its kind and returns the default
// to keep: nullopt for a NULL default (in any case) or a time column, else the text.
std::expected<std::optional<std::string>, base::Error> read_default(const RawType& type,
                                                                    std::string_view column,
                                                                    std::string_view value);

// Reads the table `name` through `tx`: its columns, its indexes and, on MariaDB for a table with
// a longtext column, which of those hold JSON. Errors are phrased for the migration's log.
std::expected<ExistingTable, base::Error> read_table(Transaction& tx, std::string_view version,
                                                     std::string_view name);

}  // namespace corvale::store::migrate
