/*
 * Builds the text of a template error from whichever details are known, then makes a base::Error
 * of it.
 */
#include "lib/tmpl/error.hpp"

#include <fmt/format.h>

#include <utility>

namespace corvale::tmpl {

std::string ErrorInfo::Text() const {
  std::string out = "[Error";
  if (!stage.empty()) out += fmt::format(" (where: {})", stage);
  if (!file.empty()) out += fmt::format(" in {}", file);
  if (line > 0) {
    out += fmt::format(" | Line {} Col {}", line, column);
    if (!token.empty()) out += fmt::format(" near '{}'", token);
  }
  // Closes the prefix even when no detail is known: a cause "x" alone gives "[Error] x".
  out += "] ";
  out += cause;
  return out;
}

base::Error MakeError(const ErrorInfo& info, std::optional<base::Error> cause) {
  if (cause) return base::Error(info.Text(), std::move(*cause));
  return base::Error(info.Text());
}

}  // namespace corvale::tmpl
