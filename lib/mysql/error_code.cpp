/*
 * Gives MySQL error numbers an error category of their own and finds the outermost such number in
 * a chain of causes.
 */
#include "lib/mysql/error_code.hpp"

#include <fmt/format.h>

#include <string>

namespace corvale::mysql {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "mysql"; }
  std::string message(int value) const override { return fmt::format("MySQL error {}", value); }
};

}  // namespace

const std::error_category& error_category() {
  // Categories compare by address, so error_number() relies on there being this single instance.
  static const Category category;
  return category;
}

int error_number(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (const auto code = e->code(); code && code.category() == error_category()) {
      return code.value();
    }
  }
  return 0;
}

}  // namespace corvale::mysql
