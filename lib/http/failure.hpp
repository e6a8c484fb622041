// RequestError: how a failure is raised inside a request. It carries the Error and the stack
// where it was raised, for the recovery log. Handlers may also throw any std::exception; the
// recovery then shows the stack where it caught it.
#pragma once

#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "lib/base/error.hpp"

namespace corvale::http {

class RequestError : public std::exception {
 public:
  // Captures the current stack.
  explicit RequestError(base::Error error);
  const char* what() const noexcept override { return error_.message().c_str(); }
  const base::Error& error() const { return error_; }
  // The return addresses of the stack where the error was raised, innermost first.
  const std::vector<const void*>& frames() const { return frames_; }

 private:
  base::Error error_;
  std::vector<const void*> frames_;
};

// Throws RequestError(error).
[[noreturn]] void Raise(base::Error error);

// Whether the failure is a broken connection: a system error (directly or as the code of a
// RequestError's Error) whose text, in lower case, contains "broken pipe" or "connection reset
// by peer".
bool IsBrokenConnection(const std::exception& e);
// The same for an error value: its system error code reads so.
bool IsBrokenConnection(const base::Error& error);

namespace detail {
// The return addresses of the calling stack, innermost first, skipping `skip` frames.
std::vector<const void*> CaptureStack(std::size_t skip);
// The frames as text, two lines each: "file:line (0xaddress)", then a tab, the function's name,
// ": " and the text of that source line; "???" for what cannot be found.
std::string FormatStack(const std::vector<const void*>& frames);
}  // namespace detail

}  // namespace corvale::http
