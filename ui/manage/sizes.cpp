#include "ui/manage/sizes.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <string>

namespace corvale::ui::manage {
namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr std::int64_t kKi = 1024;
constexpr std::int64_t kK = 1000;

struct Unit {
  std::string_view name;  // lower case
  std::int64_t bytes;
};

constexpr std::array<Unit, 14> kUnits{{
    {"", 1},
    {"b", 1},
    {"k", kKi},
    {"kib", kKi},
    {"kb", kK},
    {"m", kKi* kKi},
    {"mib", kKi* kKi},
    {"mb", kK* kK},
    {"g", kKi* kKi* kKi},
    {"gib", kKi* kKi* kKi},
    {"gb", kK* kK* kK},
    {"t", kKi* kKi* kKi* kKi},
    {"tib", kKi* kKi* kKi* kKi},
    {"tb", kK* kK* kK* kK},
}};

base::Error NotASize() { return base::Error("is not a size such as 500M, 10G or 1.5 GiB"); }

}  // namespace

std::expected<std::int64_t, base::Error> ParseSize(std::string_view text) {
  std::size_t i = 0;
  const auto digit = [&] { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  // The whole part, kept exact while it fits; anything larger than the largest size fails below.
  constexpr std::int64_t kMax = INT64_MAX;
  std::int64_t whole = 0;
  bool any = false, overflow = false;
  for (; digit(); ++i, any = true) {
    if (whole > (kMax - (text[i] - '0')) / 10) {
      overflow = true;
    } else {
      whole = whole * 10 + (text[i] - '0');
    }
  }
  // The fraction, as a number of billionths.
  std::int64_t billionths = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::int64_t scale = 100000000;
    bool fraction = false;
    for (; digit(); ++i, fraction = true) {
      if (scale == 0) return std::unexpected(NotASize());
      billionths += (text[i] - '0') * scale;
      scale /= 10;
    }
    if (!fraction) return std::unexpected(NotASize());
  }
  if (!any) return std::unexpected(NotASize());
  while (i < text.size() && text[i] == ' ') ++i;
  std::string unit;
  for (; i < text.size(); ++i) {
    unit += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  for (const Unit& u : kUnits) {
    if (u.name != unit) continue;
    if (overflow || whole > kMax / u.bytes) {
      return std::unexpected(base::Error("is larger than 8 EiB"));
    }
    // A unit of up to 2^40 bytes times up to 10^9 billionths needs more than 64 bits.
    const auto part = static_cast<std::int64_t>(static_cast<Wide>(u.bytes) *
                                                static_cast<Wide>(billionths) / (kK * kK * kK));
    if (whole * u.bytes > kMax - part) return std::unexpected(base::Error("is larger than 8 EiB"));
    return whole * u.bytes + part;
  }
  return std::unexpected(NotASize());
}

std::string ReadableBytes(std::int64_t bytes) {
  static constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double v = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  // Whole numbers as they are: a quota of 100 KiB is not "100.0 KiB".
  if (v == static_cast<double>(static_cast<std::int64_t>(v)))
    return fmt::format("{} {}", static_cast<std::int64_t>(v), kUnits[unit]);
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string SizeInput(std::int64_t bytes) {
  static constexpr std::array<std::pair<const char*, std::int64_t>, 4> kUnits{
      {{"T", kKi * kKi * kKi * kKi}, {"G", kKi * kKi * kKi}, {"M", kKi * kKi}, {"K", kKi}}};
  if (bytes > 0) {
    for (const auto& [unit, size] : kUnits) {
      if (bytes % size == 0) return std::to_string(bytes / size) + unit;
    }
  }
  return std::to_string(bytes);
}

void AddShownSizes(nlohmann::json& j, std::initializer_list<const char*> fields) {
  for (const char* field : fields) {
    if (!j.contains(field)) continue;
    const nlohmann::json& v = j[field];
    if (v.is_number_integer()) {
      j[std::string(field) + "_shown"] = ReadableBytes(v.get<std::int64_t>());
      j[std::string(field) + "_input"] = SizeInput(v.get<std::int64_t>());
    } else if (v.is_string()) {
      j[std::string(field) + "_input"] = v;
    }
  }
}

}  // namespace corvale::ui::manage
