/*
 * Implements the template filters and the table that finds them by name. A filter gets the input
 * value and its arguments and returns a value or an error text. Default reads args[0] unchecked,
 * so the argument count must be held against the table's limits before a filter is called.
 */
#include "lib/tmpl/filters.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace corvale::tmpl::detail {

namespace {

using Result = std::expected<Value, std::string>;

// Nothing passes through unchanged, so a later default filter still sees it as empty.
Result Safe(const Value& in, std::span<const Value>) {
  if (in.is_nothing() || in.is_safe()) return in;
  if (in.is_text()) return Value::Safe(std::string(in.as_text()));
  return Value::Safe(in.ToString());
}

// The safe mark of the input is not consulted, so safe text is escaped as well.
Result Escape(const Value& in, std::span<const Value>) {
  std::string out;
  if (in.is_text()) {
    AppendEscaped(out, in.as_text());
  } else {
    AppendEscaped(out, in.ToString());
  }
  return Value::Safe(std::move(out));
}

bool Empty(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNothing:
      return true;
    case Value::Kind::kBool:
      return !v.as_bool();
    case Value::Kind::kText:
      return v.as_text().empty();
    case Value::Kind::kList:
      return v.as_list().empty();
    case Value::Kind::kMap:
      return v.as_map().empty();
    // Other kinds count as filled, so default keeps the number 0 although it replaces false.
    default:
      return false;
  }
}

Result Default(const Value& in, std::span<const Value> args) { return Empty(in) ? args[0] : in; }

Result Length(const Value& in, std::span<const Value>) {
  switch (in.kind()) {
    case Value::Kind::kNothing:
      return Value(0);
    case Value::Kind::kText: {
      std::int64_t n = 0;
      for (char c : in.as_text()) {
        // UTF-8 continuation bytes look like 10xxxxxx. Skipping them counts characters, so "é" (C3
        // A9) gives 1, not 2.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
      }
      return Value(n);
    }
    case Value::Kind::kList:
      return Value(in.as_list().size());
    case Value::Kind::kMap:
      return Value(in.as_map().size());
    default:
      return std::unexpected(fmt::format("a value of kind {} has no length", in.KindName()));
  }
}

template <char (*Map)(char)>
Result MapChars(const Value& in, std::span<const Value>) {
  if (in.is_nothing()) return in;
  std::string s = in.is_text() ? std::string(in.as_text()) : in.ToString();
  // Only ASCII letters change; the bytes of multibyte characters pass through, which keeps the
  // UTF-8 intact.
  for (char& c : s) c = Map(c);
  return in.is_safe() ? Value::Safe(std::move(s)) : Value(std::move(s));
}

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

Result Join(const Value& in, std::span<const Value> args) {
  const std::string sep = args.empty() ? std::string() : args[0].ToString();
  std::string out;
  bool first = true;
  const auto add = [&](const Value& e) {
    // A flag is used because out may still be empty after the first element: joining "" and "a"
    // with "," must give ",a".
    if (!first) out += sep;
    first = false;
    e.AppendTo(out);
  };
  switch (in.kind()) {
    case Value::Kind::kNothing:
      return Value("");
    case Value::Kind::kText:
      return in;
    case Value::Kind::kList:
      for (const Value& e : in.as_list()) add(e);
      return Value(std::move(out));
    case Value::Kind::kMap:
      // A map contributes its keys, not its values.
      for (const auto& [k, v] : in.as_map()) add(Value::Borrowed(k));
      return Value(std::move(out));
    default:
      return std::unexpected(fmt::format("cannot join a value of kind {}", in.KindName()));
  }
}

struct Named {
  std::string_view name;
  FilterInfo info;
};

constexpr std::array kFilters = {
    Named{"safe", {Safe, 0, 0}},
    Named{"escape", {Escape, 0, 0}},
    Named{"e", {Escape, 0, 0}},
    Named{"default", {Default, 1, 1}},
    Named{"length", {Length, 0, 0}},
    Named{"lower", {MapChars<ToLower>, 0, 0}},
    Named{"upper", {MapChars<ToUpper>, 0, 0}},
    Named{"join", {Join, 0, 1}},
};

}  // namespace

const FilterInfo* FindFilter(std::string_view name) {
  for (const Named& f : kFilters) {
    if (f.name == name) return &f.info;
  }
  // Names are matched exactly, so "Safe" finds nothing.
  return nullptr;
}

}  // namespace corvale::tmpl::detail
