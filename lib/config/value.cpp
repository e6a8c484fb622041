#include "lib/config/value.hpp"

#include <charconv>
#include <cmath>
#include <type_traits>

namespace corvale::config {

namespace {

std::string double_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Plain decimal notation with the fewest digits that read back as the same number; the
  // largest double needs 309 digits before the point.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string to_text(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return double_text(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else {
          return std::string();
        }
      },
      v.data);
}

}  // namespace corvale::config
