// YAML files, read with the packaged parser and converted to our tree. Only plain (unquoted,
// untagged) scalars are typed, by the core schema: true/false in its three spellings, decimal,
// 0o octal and 0x hex integers that fit in 64 bits, decimal floats, .inf and .nan; every other
// scalar stays text. Keys that are not texts in the file (numbers, booleans) are turned into
// their text; a key that is a list or a mapping, or a key given twice, is an error. Only the
// first document of a stream is read.
#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "lib/base/quote.hpp"
#include "lib/config/readers.hpp"
#include "lib/config/source_text.hpp"

namespace corvale::config {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

std::optional<std::int64_t> parse_int(std::string_view s, int base) {
  std::int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_float_syntax(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // "1." is a float, ".5" is a float, "." alone is not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// The typed value of a plain scalar.
Value resolve_plain(const std::string& text) {
  const std::string_view s = text;
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);

  std::string_view digits = s;
  const bool negative = digits.starts_with('-');
  if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
  if (all_of(digits, is_digit)) {
    // from_chars takes a minus sign but no plus sign.
    if (auto v = parse_int(negative ? s : digits, 10)) return Value(*v);
    return Value(text);
  }
  if (s.starts_with("0o") && all_of(s.substr(2), [](char c) { return c >= '0' && c <= '7'; })) {
    if (auto v = parse_int(s.substr(2), 8)) return Value(*v);
    return Value(text);
  }
  if (s.starts_with("0x") && all_of(s.substr(2), [](char c) {
        return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    if (auto v = parse_int(s.substr(2), 16)) return Value(*v);
    return Value(text);
  }
  if (is_float_syntax(s)) {
    std::string_view f = s.starts_with('+') ? s.substr(1) : s;
    double d = 0;
    const auto r = std::from_chars(f.data(), f.data() + f.size(), d);
    if (r.ec == std::errc() && r.ptr == f.data() + f.size()) return Value(d);
    return Value(text);
  }
  for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
    if (s == inf || (s.size() == 5 && s.substr(1) == inf && s[0] == '+')) {
      return Value(std::numeric_limits<double>::infinity());
    }
    if (s.size() == 5 && s.substr(1) == inf && s[0] == '-') {
      return Value(-std::numeric_limits<double>::infinity());
    }
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return Value(std::numeric_limits<double>::quiet_NaN());
  }
  return Value(text);
}

// Whether the quoted scalar starting at text[pos] has its closing quote.
bool quote_is_closed(std::string_view text, std::size_t pos) {
  const char q = text[pos];
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (q == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == q) {
      if (q == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;  // '' stands for one quote
        continue;
      }
      return true;
    }
  }
  return false;
}

class Converter {
 public:
  // `budget` bounds the number of values built: aliases let a short file name the same subtree
  // many times over, and each use is copied into the tree.
  Converter(std::string_view text, std::size_t budget) : text_(text), budget_(budget) {}

  // The parser takes a double-quoted scalar that runs to the end of the text as if it were
  // closed there. Such a scalar is necessarily the quoted one that starts last, so checking
  // that one after conversion finds it.
  std::expected<void, base::Error> check_last_quote() const {
    if (!last_quote_ || quote_is_closed(text_, *last_quote_)) return {};
    return std::unexpected(detail::error_at(text_, *last_quote_, "unterminated quoted scalar"));
  }

  std::expected<Value, base::Error> convert(const YAML::Node& node, int depth) {
    if (budget_ == 0) {
      return fail(node, "too many values (aliases expand beyond the size of the file)");
    }
    --budget_;
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value();
      case YAML::NodeType::Scalar:
        if (node.Tag() == "?") return resolve_plain(node.Scalar());
        note_quote(node);
        return Value(node.Scalar());
      case YAML::NodeType::Sequence: {
        if (depth >= detail::kMaxDepth) return fail(node, detail::too_deep_message());
        List list;
        for (const auto& item : node) {
          auto v = convert(item, depth + 1);
          if (!v) return v;
          list.push_back(std::move(*v));
        }
        return Value(std::move(list));
      }
      case YAML::NodeType::Map: {
        if (depth >= detail::kMaxDepth) return fail(node, detail::too_deep_message());
        auto m = convert_map(node, depth);
        if (!m) return std::unexpected(m.error());
        return Value(std::move(*m));
      }
    }
    return fail(node, "unknown node");
  }

  std::expected<Map, base::Error> convert_map(const YAML::Node& node, int depth) {
    Map m;
    for (const auto& entry : node) {
      auto key = key_text(entry.first);
      if (!key) return std::unexpected(key.error());
      if (m.contains(*key)) {
        return fail(entry.first, fmt::format("duplicate key {}", base::quote(*key)));
      }
      auto v = convert(entry.second, depth + 1);
      if (!v) return std::unexpected(v.error());
      m.emplace(std::move(*key), std::move(*v));
    }
    return m;
  }

 private:
  std::expected<std::string, base::Error> key_text(const YAML::Node& key) {
    switch (key.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return std::string();
      case YAML::NodeType::Scalar:
        if (key.Tag() == "?") return to_text(resolve_plain(key.Scalar()));
        note_quote(key);
        return key.Scalar();
      default:
        return fail(key, "a mapping key must be a scalar");
    }
  }

  static std::unexpected<base::Error> fail(const YAML::Node& node, std::string_view message) {
    const YAML::Mark mark = node.Mark();
    if (mark.is_null()) return std::unexpected(base::Error(std::string(message)));
    return std::unexpected(base::Error(
        fmt::format("line {}, column {}: {}", mark.line + 1, mark.column + 1, message)));
  }

  void note_quote(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    if (mark.is_null() || mark.pos < 0) return;
    const auto pos = static_cast<std::size_t>(mark.pos);
    if (pos >= text_.size() || (text_[pos] != '"' && text_[pos] != '\'')) return;
    if (!last_quote_ || pos > *last_quote_) last_quote_ = pos;
  }

  std::string_view text_;
  std::size_t budget_;
  std::optional<std::size_t> last_quote_;
};

}  // namespace

std::expected<Map, base::Error> read_yaml(std::string_view text) {
  if (auto ok = detail::check_utf8(text); !ok) return std::unexpected(ok.error());
  // Without the byte order mark, the parser's positions are offsets into `text`.
  text = detail::strip_bom(text);
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull() || !root.IsDefined()) return Map{};
    if (!root.IsMap()) return std::unexpected(base::Error("top level is not a mapping"));
    Converter converter(text, 64 * text.size() + 1024);
    auto m = converter.convert_map(root, 0);
    if (!m) return m;
    if (auto ok = converter.check_last_quote(); !ok) return std::unexpected(ok.error());
    return m;
  } catch (const YAML::DeepRecursion& e) {
    return std::unexpected(detail::error_on_line(e.mark.line + 1, detail::too_deep_message()));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return std::unexpected(base::Error(e.msg));
    return std::unexpected(base::Error(
        fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg)));
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(e.what()));
  }
}

}  // namespace corvale::config
