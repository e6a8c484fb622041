// The access logger: middleware that runs the rest of the chain and then writes one line per
// request, in one write, with the time, status, latency, client address, method and path, and
// the errors recorded on the request. Lines are tagged "[HTTP]". The line is written when the
// answer is done: handed to the client whole, or failed on the way (the line then shows why).
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>

#include "lib/http/context.hpp"

namespace corvale::http {

enum class ColorMode {
  kAuto,  // colours when the output is a terminal and TERM is not "dumb"
  kAlways,
  kNever,
};

struct LoggerConfig {
  int fd = STDOUT_FILENO;  // where the lines go; must stay open while serving
  ColorMode color = ColorMode::kAuto;
};

// What one access-log line shows.
struct LogParams {
  std::chrono::system_clock::time_point time;  // when the request finished
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string client_ip;  // empty on a Unix socket
  std::string method;
  std::string path;    // decoded path, then "?" and the raw query when there is one
  std::string errors;  // the recorded errors, as ErrorsText gives them
};

// The access logger. With ColorMode::kAuto the choice is made here, once.
Handler Logger(LoggerConfig config = {});

// The line for `p`, ending with a line feed and the error text.
std::string FormatLogLine(const LogParams& p, bool color);

// The recorded errors, one per line: "Error #01: <text>\n" and so on.
std::string ErrorsText(const std::vector<base::Error>& errors);

// Whether an access log on `fd` gets colours: `fd` is a terminal and TERM is not "dumb".
bool ColorsWanted(int fd);

// A time in the access log's layout, local time: "2023/11/05 - 09:41:27".
std::string LogTime(std::chrono::system_clock::time_point t);

// `text` with control and non-printable characters (other than tab) escaped as in quoted
// strings, so it cannot break or forge log lines.
std::string EscapeForLog(std::string_view text);

}  // namespace corvale::http
