/*
 * Converts between epoch seconds and the text of HTTP dates, in GMT both ways. Formatting fills a
 * fixed pattern and remembers the last result per thread, so no lock is needed. Parsing tries
 * three layouts in turn, each with a new Reader over the whole text, and a layout counts only when
 * it uses up the text to its end. The fields of the layout that fits go to ToTime, which checks
 * their ranges and converts them. The weekday has to be a known name but has no effect on the
 * result.
 */
#include "lib/http/http_date.hpp"

#include <array>
#include <cstdio>

namespace corvale::http {
namespace {

// Indexed by tm_wday, so Sunday comes first. The entries view whole literals, which end in a null
// byte; FormatHttpDate relies on that when it passes data() to "%s".
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; each reader returns false when the text does not fit.
struct Reader {
  std::string_view s;

  // Moves the cursor only on a match, so Name can try one candidate after another from the same
  // place.
  bool Literal(std::string_view lit) {
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Reads exactly `n` digits. With `allow_leading_space` a space in the first place counts as
  // zero, so " 6" gives 6. On failure the cursor stays put, but `out` may already have changed.
  bool Digits(std::size_t n, int& out, bool allow_leading_space = false) {
    if (s.size() < n) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[i];
      if (c == ' ' && allow_leading_space && i == 0) continue;
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    s.remove_prefix(n);
    return true;
  }
  template <std::size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool Time(int& h, int& m, int& sec) {
    return Digits(2, h) && Literal(":") && Digits(2, m) && Literal(":") && Digits(2, sec);
  }
};

std::optional<std::time_t> ToTime(int year, int month, int day, int h, int m, int s) {
  // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (month < 0 || month > 11 || day < 1 || day > 31 || h > 23 || m > 59 || s > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, whatever the time zone of the process; mktime would shift the
  // result by the local offset.
  return timegm(&tm);
}

}  // namespace

std::string FormatHttpDate(std::time_t t) {
  // Every answer carries the date; most answers of a thread fall in the same second.
  thread_local std::time_t cached_t = -1;
  thread_local std::string cached;
  if (t == cached_t) return cached;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[static_cast<std::size_t>(tm.tm_wday)].data(), tm.tm_mday,
                kMonths[static_cast<std::size_t>(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  cached = buf;
  cached_t = t;
  return cached;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  // Shared by the three attempts. A failed attempt may leave values behind, but a layout that fits
  // has written every field it passes on.
  int wday = 0, day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  {
    Reader r{text};
    if (r.Name(kDays, wday) && r.Literal(", ") && r.Digits(2, day) && r.Literal(" ") &&
        r.Name(kMonths, month) && r.Literal(" ") && r.Digits(4, year) && r.Literal(" ") &&
        r.Time(h, m, s) && r.Literal(" GMT") && r.s.empty()) {
      return ToTime(year, month, day, h, m, s);
    }
  }
  {
    // The year has two digits here: 70 to 99 give 1970 to 1999, and 00 to 69 give 2000 to 2069.
    Reader r{text};
    if (r.Name(kLongDays, wday) && r.Literal(", ") && r.Digits(2, day) && r.Literal("-") &&
        r.Name(kMonths, month) && r.Literal("-") && r.Digits(2, year) && r.Literal(" ") &&
        r.Time(h, m, s) && r.Literal(" GMT") && r.s.empty()) {
      // Two-digit years: the one within fifty years of now, read the common way.
      return ToTime(year < 70 ? 2000 + year : 1900 + year, month, day, h, m, s);
    }
  }
  {
    // The asctime layout pads the day with a space, puts the year last and names no zone.
    Reader r{text};
    if (r.Name(kDays, wday) && r.Literal(" ") && r.Name(kMonths, month) && r.Literal(" ") &&
        r.Digits(2, day, true) && r.Literal(" ") && r.Time(h, m, s) && r.Literal(" ") &&
        r.Digits(4, year) && r.s.empty()) {
      return ToTime(year, month, day, h, m, s);
    }
  }
  return std::nullopt;
}

}  // namespace corvale::http
