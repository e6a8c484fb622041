// Headers: the header fields of a request or a response, in the order they were added, with
// names compared without regard to case. Names keep the spelling they were given.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvale::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The value of the first field named `name`, or an empty view when there is none.
  std::string_view Get(std::string_view name) const;
  // Whether a field named `name` exists (even with an empty value).
  bool Has(std::string_view name) const;
  // How many fields are named `name`.
  std::size_t Count(std::string_view name) const;
  // Replaces every field named `name` with one field holding `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping the ones of the same name.
  void Add(std::string_view name, std::string_view value);
  // Removes every field named `name`.
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace corvale::http
