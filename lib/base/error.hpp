// Error: the value a failing operation returns. It carries the full message that the user reads
// and, when the error was made by wrapping another one, that cause, so callers can look through
// the layers (for instance to tell a broken connection from any other failure).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace corvale::base {

class Error {
 public:
  // An error whose text is `message`.
  explicit Error(std::string message);
  // An error whose text is `message` and that was caused by `cause`; the text is taken as given,
  // so the caller decides where the cause's text appears in it.
  Error(std::string message, Error cause);
  // An error from the operating system: the text is `message` and `code` stays readable.
  Error(std::string message, std::error_code code);

  // The whole text, as written to the user.
  const std::string& message() const { return message_; }
  // The error this one wraps, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The system error code of this error or of the first error in its chain that has one.
  std::error_code code() const;

  // An error reading "context: <this message>", with this error as its cause.
  Error wrap(std::string_view context) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::error_code code_;
};

}  // namespace corvale::base
