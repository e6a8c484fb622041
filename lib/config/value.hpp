// Value: one entry of a configuration tree as read from a file: nothing, a boolean, a number, a
// text, a list or a mapping from text keys to values. Every reader produces this one shape.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace corvale::config {

struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

struct Value {
  using Data = std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map>;
  Data data;

  Value() = default;
  template <typename T>
    requires std::is_constructible_v<Data, T&&>
  Value(T&& v) : data(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
  Value(const char* s) : data(std::string(s)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(data); }
  const Map* map() const { return std::get_if<Map>(&data); }
  Map* map() { return std::get_if<Map>(&data); }
  const List* list() const { return std::get_if<List>(&data); }
  const std::string* string() const { return std::get_if<std::string>(&data); }

  bool operator==(const Value&) const = default;
};

// The value as a setting's text: a text as it is, a boolean as "true"/"false", a number in its
// shortest decimal form; nothing, a list or a mapping gives an empty text.
std::string to_text(const Value& v);

}  // namespace corvale::config
