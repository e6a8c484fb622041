/*
 * Builds errors as a chain of shared, constant causes that code() walks from the outside in.
 */
#include "lib/base/error.hpp"

#include <utility>

namespace corvale::base {

Error::Error(std::string message) : message_(std::move(message)) {}

// Copies of this error share the one cause, which lives as long as any of them.
Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error::Error(std::string message, std::error_code code)
    : message_(std::move(message)), code_(code) {}

std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // An error_code of value 0 tests false, so the search passes over it.
    if (e->code_) return e->code_;
  }
  return {};
}

Error Error::wrap(std::string_view context) const {
  std::string text;
  text.reserve(context.size() + 2 + message_.size());
  text.append(context).append(": ").append(message_);
  // Copies this error into the new one, which can therefore outlive it.
  return Error(std::move(text), *this);
}

}  // namespace corvale::base
