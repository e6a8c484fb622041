// A parameter of a statement: the value that stands in for one "?" placeholder. It is sent to
// the server apart from the statement text, so it needs no quoting or escaping.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvale::mysql {

namespace detail {
template <typename T>
concept Int64Compatible = std::integral<T> && !std::same_as<T, bool> &&
                          (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t));
}  // namespace detail

// SQL NULL.
struct Null {
  friend bool operator==(Null, Null) = default;
};
inline constexpr Null kNull{};

class Value {
 public:
  using Variant = std::variant<Null, std::int64_t, double, std::string, bool>;

  // NULL.
  Value() = default;
  Value(Null) {}
  Value(std::nullptr_t) {}
  // A text, or NULL for nullopt.
  Value(std::optional<std::string> s) {
    if (s) value_ = std::move(*s);
  }
  Value(bool b) : value_(b) {}
  // Any integer type whose values all fit in 64 signed bits.
  template <detail::Int64Compatible T>
  Value(T i) : value_(static_cast<std::int64_t>(i)) {}
  Value(double d) : value_(d) {}
  // A text (or any bytes); a string literal is a text, not a boolean.
  Value(std::string s) : value_(std::move(s)) {}
  Value(std::string_view s) : value_(std::string(s)) {}
  Value(const char* s) : value_(std::string(s)) {}

  const Variant& get() const { return value_; }
  bool is_null() const { return std::holds_alternative<Null>(value_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant value_;
};

}  // namespace corvale::mysql
