/*
 * Supplies the pieces of SQL that do not depend on the entity type: quoted names, conditions,
 * parameter marks and column types. Definitions that cannot be used end the program through
 * Inconsistent.
 */
#include "store/statements.hpp"

#include <fmt/format.h>

namespace corvale::store::detail {

std::string Quoted(std::string_view identifier) {
  // The definitions are fixed data; a backquote in one would end the identifier early.
  if (identifier.find('`') != std::string_view::npos) Inconsistent(identifier);
  std::string out;
  out.reserve(identifier.size() + 2);
  out += '`';
  out += identifier;
  out += '`';
  return out;
}

std::string Exact(const std::string& column) {
  // For "name" the length bound is 4, which shuts out a stored "name " of 5 bytes.
  return "(" + column + " = ? AND LENGTH(" + column + ") = ?)";
}

std::string Holes(std::size_t n) {
  std::string out;
  // Zero gives an empty text, and MySQL rejects `IN ()`, so such a list needs at least one value.
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

mysql::ColumnType ColumnTypeOf(schema::Kind kind) {
  switch (kind) {
    case schema::Kind::kInt64:
      return mysql::ColumnType::kInt64;
    case schema::Kind::kInt32:
      return mysql::ColumnType::kInt32;
    case schema::Kind::kBool:
      return mysql::ColumnType::kBool;
    case schema::Kind::kTime:
      return mysql::ColumnType::kTime;
    case schema::Kind::kString:
    case schema::Kind::kBytes:
      break;
  }
  // Text and bytes share one column type.
  return mysql::ColumnType::kText;
}

void Inconsistent(std::string_view what) {
  fmt::print(stderr, "corvale: the entity definitions and the table definitions disagree on {}\n",
             what);
  std::abort();
}

}  // namespace corvale::store::detail
