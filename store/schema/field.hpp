// Field descriptors of the mail entities: the one source from which the tables and the entity
// records are derived.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvale::store::schema {

enum class Kind { kInt64, kInt32, kBool, kString, kBytes, kTime };

using Time = std::chrono::system_clock::time_point;
// A default: called when a record is created (or updated) without a value for the field.
using TimeFunc = Time (*)();

// The size of a long text field: the largest signed 32-bit value.
inline constexpr std::int64_t kLongText = 2147483647;

struct Field {
  std::string_view name;
  Kind kind;
  std::int64_t size = 0;  // 0: none given
  bool optional = false;  // may be left out; its column accepts NULL
  bool nullable = false;  // held as "no value" rather than the zero value
  bool immutable = false;
  bool sensitive = false;  // never shown in text output
  TimeFunc default_fn = nullptr;
  TimeFunc update_default_fn = nullptr;
};

// The current time of the host clock: every time default of the entities.
Time Now();

}  // namespace corvale::store::schema
