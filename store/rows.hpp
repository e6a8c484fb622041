// Internal to store/: reading the columns of a result row into a record, in the order of the
// entity's fields, so that every statement that selects an entity's columns first reads its
// records the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/mysql/statement.hpp"
#include "store/entity.hpp"
#include "store/records.hpp"

namespace corvale::store::detail {

// Reading a column into a record member; NULL reads as the zero value or as no value.
inline void ReadValue(const mysql::RowView& row, std::size_t i, std::int64_t& v) {
  v = row.int64(i);
}
inline void ReadValue(const mysql::RowView& row, std::size_t i, std::int32_t& v) {
  v = row.int32(i);
}
inline void ReadValue(const mysql::RowView& row, std::size_t i, bool& v) { v = row.boolean(i); }
inline void ReadValue(const mysql::RowView& row, std::size_t i, std::string& v) {
  v.assign(row.text(i));
}
inline void ReadValue(const mysql::RowView& row, std::size_t i, Bytes& v) {
  const std::string_view t = row.text(i);
  v.assign(t.begin(), t.end());
}
inline void ReadValue(const mysql::RowView& row, std::size_t i, Time& v) { v = Time(row.time(i)); }
template <typename T>
void ReadValue(const mysql::RowView& row, std::size_t i, std::optional<T>& v) {
  if (row.is_null(i)) {
    v.reset();
  } else {
    ReadValue(row, i, v.emplace());
  }
}

// The record whose fields are the row's first columns, in declared order.
template <typename R>
void ReadInto(const mysql::RowView& row, R& r) {
  ForEachField<R>([&](std::size_t i, const auto& def) { ReadValue(row, i, r.*(def.record)); });
}

}  // namespace corvale::store::detail
