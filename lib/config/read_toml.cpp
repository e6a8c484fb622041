// TOML files, read with the packaged parser and converted to our tree. Dates and times become
// their TOML text ("1979-05-27T07:32:00Z").
#include <fmt/format.h>
#include <toml++/toml.h>

#include <sstream>
#include <string>
#include <vector>

#include "lib/base/quote.hpp"
#include "lib/config/readers.hpp"
#include "lib/config/source_text.hpp"

namespace corvale::config {

namespace {

// A pass over the text before the parser sees it, for two faults of the parser:
//  - It builds tables of any depth from dotted keys and headers ("a.a.a...") and walks and
//    destroys them recursively. The pass follows strings, comments, brackets and key/value
//    positions well enough to bound from above the depth of every table and array the text can
//    create, and fails when the bound exceeds the limit.
//  - Its test for non-ASCII whitespace has undefined behaviour for many code points. It runs on
//    characters outside strings and comments, where TOML allows only ASCII, so the pass rejects
//    any other byte there; on the character after a backslash and blanks in a multi-line basic
//    string, where anything but ASCII is a bad escape anyway; and on the first character after
//    a line-ending backslash, which the pass writes as an equivalent \U escape instead.
class Prescan {
 public:
  explicit Prescan(std::string_view s) : s_(s) {}

  // The text to parse (the input, or a copy with the rewrites), or the error.
  std::expected<std::string_view, base::Error> run() {
    if (auto ok = scan(); !ok) return std::unexpected(ok.error());
    if (rewrite_at_.empty()) return s_;
    std::size_t from = 0;
    for (std::size_t at : rewrite_at_) {
      rewritten_.append(s_.substr(from, at - from));
      const auto [c, len] = base::decode_utf8(s_.substr(at));
      rewritten_ += fmt::format("\\U{:08X}", static_cast<std::uint32_t>(c));
      from = at + len;
    }
    rewritten_.append(s_.substr(from));
    return std::string_view(rewritten_);
  }

 private:
  std::unexpected<base::Error> fail(std::size_t at, std::string_view message) const {
    return std::unexpected(detail::error_at(s_, at, message));
  }

  static bool non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

  // The offset just past the string that starts at s_[i] (a quote character). An unterminated
  // string ends at the end of its line (or of the text, for a multi-line one); the parser
  // reports those itself.
  std::expected<std::size_t, base::Error> skip_string(std::size_t i) {
    const std::string_view s = s_;
    const char q = s[i];
    const std::string_view triple = q == '"' ? "\"\"\"" : "'''";
    if (s.substr(i, 3) == triple) {
      i += 3;
      while (i < s.size()) {
        if (q == '"' && s[i] == '\\') {
          auto next = after_escape(i);
          if (!next) return next;
          i = *next;
          continue;
        }
        if (s.substr(i, 3) == triple) {
          i += 3;
          // Up to two more quotes right before the closing three belong to the text.
          for (int extra = 0; extra < 2 && i < s.size() && s[i] == q; ++extra) ++i;
          return i;
        }
        ++i;
      }
      return s.size();
    }
    ++i;
    while (i < s.size() && s[i] != '\n') {
      if (q == '"' && s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s[i] == q) return i + 1;
      ++i;
    }
    return std::min(i, s.size());
  }

  // For the backslash at s_[i] inside a multi-line basic string: the offset to go on from.
  std::expected<std::size_t, base::Error> after_escape(std::size_t i) {
    const std::string_view s = s_;
    ++i;
    if (i == s.size()) return i;
    if (non_ascii(s[i])) return fail(i - 1, "invalid escape sequence");
    std::size_t j = i;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\r')) ++j;
    if (j == s.size()) return j;
    if (s[j] != '\n') {
      // A backslash before blanks must end the line; the parser tests the character after the
      // blanks for being one.
      if (j > i && non_ascii(s[j])) return fail(i - 1, "invalid escape sequence");
      return i + 1;  // an ordinary escape
    }
    // A line-ending backslash: blanks and line breaks up to the next character are dropped.
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\r' || s[j] == '\n')) ++j;
    if (j < s.size() && non_ascii(s[j])) rewrite_at_.push_back(j);
    return j;
  }

  static bool ends_bare_value(char c) {
    return c == ' ' || c == '\t' || (c >= '\n' && c <= '\r') || c == ']' || c == '}' || c == ',' ||
           c == '#';
  }

  std::expected<void, base::Error> scan() {
    const std::string_view s = s_;
    struct Level {
      char kind;         // 'T' the current table, '{' an inline table, '[' an array
      int depth;         // depth of this container below the root
      bool key_mode;     // reading a key (before '=') rather than a value
      int dots;          // dots in the key read so far
      int value_depth;   // depth of the value after '='
      bool value_start;  // where a value may start
      bool bare;         // inside a value that is not a string, array or table
    };
    constexpr int kMax = detail::kMaxDepth;
    std::vector<Level> stack{{'T', 0, true, 0, 0, false, false}};
    auto too_deep = [&](std::size_t at) { return fail(at, detail::too_deep_message()); };
    auto outside = [&](std::size_t at) {
      return fail(at, "non-ASCII character outside a string or comment");
    };
    std::size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      Level& top = stack.back();
      const bool in_key = top.kind != '[' && top.key_mode;
      // The parser reads a number, date or word, or whatever malformed text stands in a value's
      // place, up to a blank or a delimiter: quotes and brackets in it start nothing.
      if (!in_key && top.bare) {
        if (!ends_bare_value(c)) {
          if (non_ascii(c)) return outside(i);
          ++i;
          continue;
        }
        top.bare = false;
      }
      if (c == '#') {
        while (i < s.size() && s[i] != '\n') ++i;
        continue;
      }
      if (c == '"' || c == '\'') {
        if (in_key || top.value_start) {
          auto next = skip_string(i);
          if (!next) return std::unexpected(next.error());
          i = *next;
          top.value_start = false;
        } else {
          top.bare = true;
          ++i;
        }
        continue;
      }
      if (non_ascii(c)) return outside(i);
      if (c == '\n') {
        if (stack.size() == 1) top.key_mode = true, top.dots = 0;
        ++i;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
        continue;
      }
      if (in_key) {
        if (stack.size() == 1 && c == '[') {
          const bool array_of_tables = i + 1 < s.size() && s[i + 1] == '[';
          i += array_of_tables ? 2 : 1;
          int dots = 0;
          while (i < s.size() && s[i] != ']' && s[i] != '\n') {
            if (s[i] == '"' || s[i] == '\'') {
              auto next = skip_string(i);
              if (!next) return std::unexpected(next.error());
              i = *next;
              continue;
            }
            if (non_ascii(s[i])) return outside(i);
            if (s[i] == '.' && ++dots + 2 > kMax) return too_deep(i);
            ++i;
          }
          top.depth = dots + 1 + (array_of_tables ? 1 : 0);
          continue;
        }
        if (c == '.') {
          if (top.depth + ++top.dots > kMax) return too_deep(i);
        } else if (c == '=') {
          top.key_mode = false;
          top.value_start = true;
          top.value_depth = top.depth + top.dots + 1;
          top.dots = 0;
        } else if (c == '}' && top.kind == '{') {
          stack.pop_back();
        }
        ++i;
        continue;
      }
      const int value_depth = top.kind == '[' ? top.depth + 1 : top.value_depth;
      const bool value_start = top.value_start;
      top.value_start = false;
      if (value_start && (c == '[' || c == '{')) {
        if (value_depth > kMax) return too_deep(i);
        stack.push_back(Level{c, value_depth, c == '{', 0, 0, c == '[', false});
      } else if ((c == ']' && top.kind == '[') || (c == '}' && top.kind == '{')) {
        stack.pop_back();
      } else if (c == ',' && top.kind == '{') {
        top.key_mode = true;
        top.dots = 0;
      } else if (c == ',' && top.kind == '[') {
        top.value_start = true;
      } else if (!ends_bare_value(c)) {
        top.bare = true;
      }
      ++i;
    }
    return {};
  }

  std::string_view s_;
  std::vector<std::size_t> rewrite_at_;
  std::string rewritten_;
};

template <typename T>
std::string stream_text(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

std::expected<Value, base::Error> convert(const toml::node& node, int depth) {
  if (const toml::table* t = node.as_table()) {
    if (depth >= detail::kMaxDepth) return std::unexpected(base::Error(detail::too_deep_message()));
    Map m;
    for (auto&& [key, child] : *t) {
      auto v = convert(child, depth + 1);
      if (!v) return v;
      m.insert_or_assign(std::string(key.str()), std::move(*v));
    }
    return Value(std::move(m));
  }
  if (const toml::array* a = node.as_array()) {
    if (depth >= detail::kMaxDepth) return std::unexpected(base::Error(detail::too_deep_message()));
    List list;
    list.reserve(a->size());
    for (const toml::node& child : *a) {
      auto v = convert(child, depth + 1);
      if (!v) return v;
      list.push_back(std::move(*v));
    }
    return Value(std::move(list));
  }
  if (const auto* v = node.as_string()) return Value(v->get());
  if (const auto* v = node.as_integer()) return Value(std::int64_t{v->get()});
  if (const auto* v = node.as_floating_point()) return Value(double{v->get()});
  if (const auto* v = node.as_boolean()) return Value(bool{v->get()});
  if (const auto* v = node.as_date()) return Value(stream_text(v->get()));
  if (const auto* v = node.as_time()) return Value(stream_text(v->get()));
  if (const auto* v = node.as_date_time()) return Value(stream_text(v->get()));
  return Value();
}

}  // namespace

std::expected<Map, base::Error> read_toml(std::string_view text) {
  // The parser checks UTF-8 too, but only after the pass, whose rewrites must not turn a bad
  // byte into a character. The parser accepts a byte order mark; the pass need not know it.
  if (auto ok = detail::check_utf8(text); !ok) return std::unexpected(ok.error());
  text = detail::strip_bom(text);
  Prescan prescan(text);
  auto checked = prescan.run();
  if (!checked) return std::unexpected(checked.error());
  try {
    const toml::table table = toml::parse(*checked);
    auto v = convert(table, 0);
    if (!v) return std::unexpected(v.error());
    return std::move(*v->map());
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    std::string description(e.description());
    if (!description.empty()) description[0] = detail::ascii_lower(description.substr(0, 1))[0];
    return std::unexpected(
        base::Error(fmt::format("line {}, column {}: {}", where.line, where.column, description)));
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(e.what()));
  }
}

}  // namespace corvale::config
