#include "lib/base/duration.hpp"

#include <cstdint>

namespace corvale::base {
namespace {

// Appends `v` with `prec` decimals (v counted in units of 10^-prec), dropping trailing zeros of
// the decimals and the point when none are left.
void append_fraction(std::string& out, std::uint64_t v, int prec) {
  std::string frac;
  bool significant = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    if (significant || digit != '0') {
      significant = true;
      frac.insert(frac.begin(), digit);
    }
    v /= 10;
  }
  out += std::to_string(v);
  if (!frac.empty()) out.append(".").append(frac);
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  // The magnitude as unsigned, so the most negative value does not overflow.
  std::uint64_t u = n < 0 ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string out = n < 0 ? "-" : "";

  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kMicro) return out + std::to_string(u) + "ns";
  if (u < kMilli) {
    append_fraction(out, u, 3);
    return out + "\xc2\xb5s";
  }
  if (u < kSecond) {
    append_fraction(out, u, 6);
    return out + "ms";
  }

  const std::uint64_t seconds_part = u % (60 * kSecond);
  const std::uint64_t minutes = u / (60 * kSecond);
  if (minutes > 0) {
    const std::uint64_t hours = minutes / 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    out += std::to_string(minutes % 60) + "m";
  }
  append_fraction(out, seconds_part, 9);
  return out + "s";
}

}  // namespace corvale::base
