// Shorthands for writing expected configuration trees in tests, and a readable dump of a tree
// for failure messages.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>

#include "lib/config/value.hpp"

namespace corvale::config {

namespace test {

inline Value N() { return Value(); }
inline Value B(bool v) { return Value(v); }
inline Value I(std::int64_t v) { return Value(v); }
inline Value F(double v) { return Value(v); }
inline Value S(std::string v) { return Value(std::move(v)); }
inline Value L(std::initializer_list<Value> items) { return Value(List(items)); }
inline Value M(std::initializer_list<std::pair<const std::string, Value>> entries) {
  return Value(Map(entries));
}

// The tree in a JSON-like notation; texts longer than 60 bytes are cut.
inline std::string Dump(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return to_text(Value(x)) + "(float)";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return "\"" + (x.size() > 60 ? x.substr(0, 60) + "..." : x) + "\"";
        } else if constexpr (std::is_same_v<T, List>) {
          std::string out = "[";
          for (std::size_t i = 0; i < x.size(); ++i) out += (i ? ", " : "") + Dump(x[i]);
          return out + "]";
        } else {
          std::string out = "{";
          bool first = true;
          for (const auto& [k, child] : x) {
            out += (first ? "" : ", ") + ("\"" + k + "\": ") + Dump(child);
            first = false;
          }
          return out + "}";
        }
      },
      v.data);
}

}  // namespace test

// Lets GoogleTest print values in its own messages.
inline void PrintTo(const Value& v, std::ostream* os) { *os << test::Dump(v); }

}  // namespace corvale::config
