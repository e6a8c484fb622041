/*
 * Times the rest of the handler chain and writes one log entry per request when its answer is
 * done. The handler made by Logger() gathers the request's data into LogParams after the chain
 * returns, then leaves a callback with the response writer. That callback adds a delivery failure,
 * if there was one, turns the errors into text and formats and writes the entry. The callback owns
 * copies of what it needs, so it does not depend on the handler still running.
 */
#include "lib/http/access_log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "lib/base/duration.hpp"
#include "lib/base/quote.hpp"
#include "lib/http/mode.hpp"

namespace corvale::http {
namespace {

constexpr std::string_view kTag = "[HTTP] ";

// Codes outside 200 to 499, including 1xx, share the last colour with server errors.
std::string_view StatusColor(int code) {
  if (code >= 200 && code < 300) return "\x1b[97;42m";
  if (code >= 300 && code < 400) return "\x1b[90;47m";
  if (code >= 400 && code < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

// The comparison is case-sensitive; any other method gets the reset sequence and so appears
// uncoloured.
std::string_view MethodColor(std::string_view m) {
  if (m == "GET") return "\x1b[97;44m";
  if (m == "POST") return "\x1b[97;46m";
  if (m == "PUT") return "\x1b[90;43m";
  if (m == "DELETE") return "\x1b[97;41m";
  if (m == "PATCH") return "\x1b[97;42m";
  if (m == "HEAD") return "\x1b[97;45m";
  if (m == "OPTIONS") return "\x1b[90;47m";
  return "\x1b[0m";
}

constexpr std::string_view kReset = "\x1b[0m";

// Number of code points, which is what the columns count.
std::size_t Width(std::string_view s) {
  std::size_t n = 0;
  // In UTF-8 every byte after the first of a character has the form 10xxxxxx and is not counted:
  // "é" is C3 A9, and only C3 adds one.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

// Text wider than the column is never cut; it pushes the rest of the line to the right. The
// comparison also keeps the unsigned subtraction from wrapping.
void PadLeft(std::string& out, std::string_view s, std::size_t width) {
  const std::size_t w = Width(s);
  if (w < width) out.append(width - w, ' ');
  out.append(s);
}

void PadRight(std::string& out, std::string_view s, std::size_t width) {
  out.append(s);
  const std::size_t w = Width(s);
  if (w < width) out.append(width - w, ' ');
}

}  // namespace

std::string LogTime(std::chrono::system_clock::time_point t) {
  // The C library takes a process-wide lock for every local-time conversion; each serving
  // thread keeps the text of the last second it formatted instead.
  thread_local std::time_t cached_secs = -1;
  thread_local std::string cached;
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (secs == cached_secs) return cached;
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so November 2023 arrives as 123 and 10.
  cached = fmt::format("{:04}/{:02}/{:02} - {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Updated after the text, so an exception while formatting cannot pair the new second with the
  // old text.
  cached_secs = secs;
  return cached;
}

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [c, len] = base::decode_utf8(text);
    // A broken byte is reported as U+FFFD with length 1. A real U+FFFD in the text takes three
    // bytes, so the length tells them apart.
    const bool invalid = c == 0xFFFD && len == 1;
    // Printable quotes and backslashes are copied unchanged here, which quoting the whole text at
    // once would not do.
    if (!invalid && (c == '\t' || base::is_printable(c))) {
      out.append(text.substr(0, len));
    } else {
      // quote() writes the escape between double quotes; keep just the escape.
      const std::string q = base::quote(text.substr(0, len));
      out.append(q.substr(1, q.size() - 2));
    }
    text.remove_prefix(len);
  }
  return out;
}

// Gives an empty text for no errors. Numbers have at least two digits: #09, #10, #100. Escaping
// keeps a line feed inside a message from starting a new line.
std::string ErrorsText(const std::vector<base::Error>& errors) {
  std::string out;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    out += fmt::format("Error #{:02}: {}\n", i + 1, EscapeForLog(errors[i].message()));
  }
  return out;
}

std::string FormatLogLine(const LogParams& p, bool color) {
  const std::string_view status_color = color ? StatusColor(p.status) : "";
  const std::string_view method_color = color ? MethodColor(p.method) : "";
  const std::string_view reset = color ? kReset : "";
  std::string out;
  out.reserve(128 + p.path.size() + p.errors.size());
  out.append(kTag).append(LogTime(p.time)).append(" |").append(status_color).append(" ");
  out.append(fmt::format("{:>3}", p.status)).append(" ").append(reset).append("| ");
  PadLeft(out, base::duration_text(p.latency), 13);
  out.append(" | ");
  PadLeft(out, p.client_ip, 15);
  out.append(" |").append(method_color).append(" ");
  PadRight(out, p.method, 7);
  out.append(" ").append(reset).append(" ").append(base::quote(p.path)).append("\n");
  out.append(p.errors);
  return out;
}

// An unset TERM does not rule colours out; only the terminal check decides then.
bool ColorsWanted(int fd) {
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return ::isatty(fd) == 1;
}

Handler Logger(LoggerConfig config) {
  const bool color = config.color == ColorMode::kAlways ||
                     (config.color == ColorMode::kAuto && ColorsWanted(config.fd));
  const int fd = config.fd;
  return Handler{"http.Logger", [fd, color](Context& c) {
                   // The steady clock measures the latency because adjusting the system time does
                   // not affect it; the system clock is used just for the time shown.
                   const auto start = std::chrono::steady_clock::now();
                   // Status and errors are read after this call, since the later handlers set
                   // them.
                   c.Next();
                   std::chrono::nanoseconds latency = std::chrono::steady_clock::now() - start;
                   // Long latencies lose their fraction: 61.9 s becomes 61 s, while exactly one
                   // minute is left as it is.
                   if (latency > std::chrono::minutes(1)) {
                     latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
                   }
                   const Request& r = c.request();
                   LogParams p;
                   p.time = std::chrono::system_clock::now();
                   p.status = c.writer().Status();
                   p.latency = latency;
                   p.client_ip = r.remote_addr;
                   p.method = r.method;
                   p.path = r.raw_query.empty() ? r.path : r.path + "?" + r.raw_query;
                   // The line is written once the answer has been handed to the client (or has
                   // failed on the way, which the line then shows), so the client never waits
                   // for the log.
                   c.writer().OnDone([fd, color, p = std::move(p),
                                      errors = c.Errors()](const base::Error* failure) mutable {
                     // The failure is null when the answer was delivered; otherwise it is listed
                     // last, after the errors the handlers recorded.
                     if (failure != nullptr) errors.push_back(*failure);
                     p.errors = ErrorsText(errors);
                     detail::WriteAll(fd, FormatLogLine(p, color));
                   });
                 }};
}

}  // namespace corvale::http
