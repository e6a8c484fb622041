/*
 * Keeps the fields of a request in one map by name, filled by FromJson or FromForm, and lets typed
 * readers take them out. Each stored field remembers which source it came from, and the readers
 * choose their rules by that flag. A reader has three outcomes: an error for a bad value, an empty
 * optional for a field not given, or the value; the nullable readers add an inner optional, empty
 * when the field was given as null. Unknown names are refused only when the caller runs OnlyKnown.
 */
#include "ui/manage/input.hpp"

#include <fmt/format.h>

#include <charconv>

#include "lib/base/quote.hpp"
#include "ui/manage/sizes.hpp"

namespace corvale::ui::manage {

base::Error FieldError(std::string_view name, std::string_view what) {
  return base::Error(fmt::format("field {} {}", base::quote(name), what));
}

std::expected<Input, base::Error> Input::FromJson(nlohmann::json body) {
  // Later steps take the body as an object, so arrays, plain values and null are refused first. A
  // member whose value is null is still stored and counts as given.
  if (!body.is_object()) return std::unexpected(base::Error("the body must be a JSON object"));
  Input in;
  // Moved, not copied: a copy of a JSON value walks it recursively.
  for (auto& [k, v] : body.get_ref<nlohmann::json::object_t&>()) {
    in.fields_[k] = Field{std::move(v), {}, false};
  }
  return in;
}

Input Input::FromForm(const http::Values& form) {
  Input in;
  for (const auto& [k, v] : form.pairs()) {
    // Left out here so that OnlyKnown does not report it as an unknown field.
    if (k == "csrf") continue;
    // The entry is made on the first pair of a name and gets a value at once, so a form field has
    // at least one; the readers rely on this when they call `values.back()` unchecked.
    Field& f = in.fields_[k];
    f.from_form = true;
    f.values.push_back(v);
  }
  return in;
}

std::expected<void, base::Error> Input::OnlyKnown(
    std::initializer_list<std::string_view> allowed) const {
  // The map is sorted, so with several unknown fields the error names the first in name order, not
  // in the order sent.
  for (const auto& [name, f] : fields_) {
    bool known = false;
    for (const auto a : allowed) known = known || a == name;
    if (!known) return std::unexpected(FieldError(name, "is unknown"));
  }
  return {};
}

std::expected<std::optional<std::string>, base::Error> Input::Text(std::string_view name) const {
  const auto it = fields_.find(name);
  if (it == fields_.end()) return std::nullopt;
  // An empty form value comes back as a given, empty text, not as a missing field.
  if (it->second.from_form) return it->second.values.back();
  if (!it->second.json.is_string()) return std::unexpected(FieldError(name, "must be a text"));
  return it->second.json.get<std::string>();
}

std::expected<std::optional<std::optional<std::string>>, base::Error> Input::NullableText(
    std::string_view name) const {
  const auto it = fields_.find(name);
  if (it == fields_.end()) return std::nullopt;
  const Field& f = it->second;
  if (f.from_form) {
    // The outer optional must be built in place around an empty inner one: returning a bare
    // nullopt would mean "not given", and the caller could not tell a cleared field from an absent
    // one.
    if (f.values.back().empty())
      return std::optional<std::optional<std::string>>(std::in_place, std::nullopt);
    return std::optional<std::optional<std::string>>(f.values.back());
  }
  if (f.json.is_null())
    return std::optional<std::optional<std::string>>(std::in_place, std::nullopt);
  if (!f.json.is_string()) return std::unexpected(FieldError(name, "must be a text or null"));
  return std::optional<std::optional<std::string>>(f.json.get<std::string>());
}

std::expected<std::optional<bool>, base::Error> Input::Bool(std::string_view name) const {
  const auto it = fields_.find(name);
  if (it == fields_.end()) return std::nullopt;
  const Field& f = it->second;
  if (f.from_form) {
    const std::string& v = f.values.back();
    if (v == "1" || v == "true" || v == "on") return true;
    // An empty form value reads as false. The comparisons are exact, so "True" or "yes" is an
    // error.
    if (v == "0" || v == "false" || v == "off" || v.empty()) return false;
    return std::unexpected(FieldError(name, "must be true or false"));
  }
  if (!f.json.is_boolean()) return std::unexpected(FieldError(name, "must be true or false"));
  return f.json.get<bool>();
}

namespace {

std::expected<std::int64_t, base::Error> InRange(std::string_view name, std::int64_t v,
                                                 std::int64_t min, std::int64_t max) {
  // Both ends are allowed: with 0 to 10, 10 passes and 11 fails.
  if (v < min || v > max) {
    return std::unexpected(FieldError(name, fmt::format("must be from {} to {}", min, max)));
  }
  return v;
}

}  // namespace

std::expected<std::optional<std::int64_t>, base::Error> Input::Number(std::string_view name,
                                                                      std::int64_t min,
                                                                      std::int64_t max) const {
  const auto it = fields_.find(name);
  if (it == fields_.end()) return std::nullopt;
  const Field& f = it->second;
  std::int64_t v = 0;
  if (f.from_form) {
    const std::string& text = f.values.back();
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use, so the end pointer must be checked
    // too: "12x" parses as 12 but stops at the x and is refused. Leading spaces and a plus sign
    // are refused, a minus sign is read, and a number too large for 64 bits gets this same error.
    if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) {
      return std::unexpected(FieldError(name, "must be a whole number"));
    }
  } else if (f.json.is_number_integer()) {
    // Checked before the conversion to a signed number, which would wrap: 18446744073709551615
    // would become -1 and could pass a range that includes it.
    if (f.json.is_number_unsigned() && f.json.get<std::uint64_t>() > INT64_MAX) {
      return std::unexpected(FieldError(name, fmt::format("must be from {} to {}", min, max)));
    }
    v = f.json.get<std::int64_t>();
  } else {
    return std::unexpected(FieldError(name, "must be a whole number"));
  }
  auto checked = InRange(name, v, min, max);
  if (!checked) return std::unexpected(checked.error());
  return *checked;
}

std::expected<std::optional<std::int64_t>, base::Error> Input::Size(std::string_view name,
                                                                    std::int64_t min,
                                                                    std::int64_t max) const {
  const auto it = fields_.find(name);
  // JSON sizes are plain byte counts, so Number reads them, and it also answers for a missing
  // field. Only form values go through ParseSize, and their range is checked on the resulting
  // bytes.
  if (it == fields_.end() || !it->second.from_form) return Number(name, min, max);
  auto bytes = ParseSize(it->second.values.back());
  if (!bytes) return std::unexpected(FieldError(name, bytes.error().message()));
  auto checked = InRange(name, *bytes, min, max);
  if (!checked) return std::unexpected(checked.error());
  return *checked;
}

std::expected<std::optional<std::optional<std::int64_t>>, base::Error> Input::NullableNumber(
    std::string_view name, std::int64_t min, std::int64_t max) const {
  const auto it = fields_.find(name);
  if (it == fields_.end()) return std::nullopt;
  const Field& f = it->second;
  // Null is handled before Number, which would refuse both an empty form value and a JSON null. It
  // skips the range check.
  if ((f.from_form && f.values.back().empty()) || (!f.from_form && f.json.is_null())) {
    return std::optional<std::optional<std::int64_t>>(std::in_place, std::nullopt);
  }
  auto v = Number(name, min, max);
  if (!v) return std::unexpected(v.error());
  // The inner optional of Number is empty only for a missing field, which was ruled out above, so
  // it can be dereferenced here.
  return std::optional<std::optional<std::int64_t>>(**v);
}

std::expected<std::optional<std::vector<std::string>>, base::Error> Input::TextList(
    std::string_view name) const {
  const auto it = fields_.find(name);
  if (it == fields_.end()) return std::nullopt;
  const Field& f = it->second;
  std::vector<std::string> out;
  if (f.from_form) {
    for (const std::string& v : f.values) {
      std::string word;
      // The added space ends the last word. In "a, b" the comma stores "a", the space after it
      // finds no word, and the added space stores "b". A blank value adds nothing, so the list can
      // be given and yet empty.
      for (const char c : v + " ") {
        if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
          if (!word.empty()) out.push_back(std::move(word));
          word.clear();
        } else {
          word += c;
        }
      }
    }
    return out;
  }
  if (!f.json.is_array()) return std::unexpected(FieldError(name, "must be a list of texts"));
  for (const auto& e : f.json) {
    if (!e.is_string()) return std::unexpected(FieldError(name, "must be a list of texts"));
    // JSON texts are kept whole: "a, b" stays one entry here, where a form value would be split in
    // two.
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace corvale::ui::manage
