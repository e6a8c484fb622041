// Input: the fields of a change request, from a JSON object (the API) or from a form (the
// pages), read the same way so that both go through one operation. A field is given or not;
// reading it checks its kind and names the field in the error ("field \"quota\" must be a whole
// number"). Unknown fields are refused.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/http/form.hpp"

namespace corvale::ui::manage {

class Input {
 public:
  // The members of a JSON object (taken over, not copied). Fails for anything that is not an
  // object.
  static std::expected<Input, base::Error> FromJson(nlohmann::json body);
  // The form's pairs, less `csrf`. A name given twice keeps its last value (a hidden "0" before
  // a checkbox "1" reads as the checkbox), except that list fields keep all of them.
  static Input FromForm(const http::Values& form);

  // Fails naming the first field that is not in `allowed`.
  std::expected<void, base::Error> OnlyKnown(std::initializer_list<std::string_view> allowed) const;

  bool Has(std::string_view name) const { return fields_.contains(std::string(name)); }
  // A text field: a JSON string (a form value is always one).
  std::expected<std::optional<std::string>, base::Error> Text(std::string_view name) const;
  // A text field that may be null (JSON null, or an empty form value).
  std::expected<std::optional<std::optional<std::string>>, base::Error> NullableText(
      std::string_view name) const;
  // A true/false field: a JSON boolean, or a form value "1"/"0", "true"/"false", "on"/"off".
  std::expected<std::optional<bool>, base::Error> Bool(std::string_view name) const;
  // A whole number in [min, max]: a JSON integer, or a form value of decimal digits.
  std::expected<std::optional<std::int64_t>, base::Error> Number(std::string_view name,
                                                                 std::int64_t min,
                                                                 std::int64_t max) const;
  // A size in bytes in [min, max]: a JSON integer (bytes), or a form value with or without a unit
  // ("500M", "10G", "1.5 GiB", "250000"; see ParseSize).
  std::expected<std::optional<std::int64_t>, base::Error> Size(std::string_view name,
                                                               std::int64_t min,
                                                               std::int64_t max) const;
  // A whole number that may be null.
  std::expected<std::optional<std::optional<std::int64_t>>, base::Error> NullableNumber(
      std::string_view name, std::int64_t min, std::int64_t max) const;
  // A list of texts: a JSON array of strings, or every form value of the name (each may also
  // hold several, separated by commas or white space).
  std::expected<std::optional<std::vector<std::string>>, base::Error> TextList(
      std::string_view name) const;

 private:
  struct Field {
    nlohmann::json json;              // from the API
    std::vector<std::string> values;  // from a form, in order
    bool from_form = false;
  };
  std::map<std::string, Field, std::less<>> fields_;
};

// "field \"NAME\" WHAT", the error of an invalid field.
base::Error FieldError(std::string_view name, std::string_view what);

}  // namespace corvale::ui::manage
