/*
 * Flag values travel as text. parse_flags walks the words once, finds each named flag by a linear
 * scan of the pointers it is given, and hands the value to Flag::set, which converts it and writes
 * through the flag's target pointer. Those pointers usually come from FlagSet::all and stay owned
 * by the set, so the set must outlive the list. Storing happens during the walk, so when parsing
 * stops at an error, the flags set before it keep their new values.
 */
#include "lib/cli/flag.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/quote.hpp"

namespace corvale::cli {

using base::Error;

std::optional<bool> parse_bool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

bool Flag::default_is_zero() const {
  // Compares text, relying on add_bool storing exactly "true" or "false".
  return is_bool() ? default_value == "false" : default_value.empty();
}

std::expected<void, Error> Flag::set(std::string_view value) {
  if (is_bool()) {
    auto b = parse_bool(value);
    if (!b) {
      // The message names the flag in full, so "-a=maybe" and "--all=maybe" are both reported for
      // "-a, --all".
      const std::string flag_name =
          shorthand != 0 ? fmt::format("-{}, --{}", shorthand, name) : fmt::format("--{}", name);
      return std::unexpected(Error(fmt::format("invalid argument {} for {} flag: {}",
                                               base::quote(value), base::quote(flag_name),
                                               "expected a boolean (true or false)")));
    }
    // A flag without a target still has its value checked and is still marked as changed.
    if (bool_target) *bool_target = *b;
  } else if (string_target) {
    *string_target = std::string(value);
  }
  // Reached only for an accepted value; a rejected one leaves both the target and this mark as
  // they were.
  changed = true;
  return {};
}

Flag& FlagSet::add_bool(std::string name, char shorthand, bool default_value, std::string usage,
                        bool* target) {
  // Each flag gets its own heap allocation, so the returned reference and the pointers from all()
  // stay valid when flags_ grows and reallocates.
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->shorthand = shorthand;
  flag->kind = FlagKind::kBool;
  flag->usage = std::move(usage);
  flag->default_value = default_value ? "true" : "false";
  flag->bool_target = target;
  // Defining the flag overwrites whatever the variable held, without marking the flag as changed.
  if (target) *target = default_value;
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

Flag& FlagSet::add_string(std::string name, char shorthand, std::string default_value,
                          std::string usage, std::string* target) {
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->shorthand = shorthand;
  flag->kind = FlagKind::kString;
  flag->usage = std::move(usage);
  flag->default_value = std::move(default_value);
  flag->string_target = target;
  // Reads the flag's copy because the parameter was moved from just above.
  if (target) *target = flag->default_value;
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

Flag* FlagSet::lookup(std::string_view name) const {
  // Names are not checked for duplicates when added; the first flag defined under a name is the
  // one found.
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::lookup_shorthand(char c) const {
  for (const auto& f : flags_) {
    if (f->shorthand != 0 && f->shorthand == c) return f.get();
  }
  return nullptr;
}

std::vector<Flag*> FlagSet::all() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

namespace {

Flag* find_long(std::span<Flag* const> flags, std::string_view name) {
  for (Flag* f : flags) {
    if (f->name == name) return f;
  }
  return nullptr;
}

Flag* find_short(std::span<Flag* const> flags, char c) {
  for (Flag* f : flags) {
    // Flags without a shorthand store 0, so without the first test a zero byte in a word would
    // match one of them.
    if (f->shorthand != 0 && f->shorthand == c) return f;
  }
  return nullptr;
}

// A shorthand letter in a message: the byte read as a code point, between single quotes.
std::string quote_letter(char c) { return base::quote_rune(static_cast<unsigned char>(c)); }

}  // namespace

std::expected<std::vector<std::string>, Error> parse_flags(std::span<Flag* const> flags,
                                                           std::span<const std::string> words) {
  std::vector<std::string> positional;
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string& word = words[i++];
    // The size test covers "" and "-", and also makes reading word[1] below valid.
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    if (word[1] == '-') {
      if (word.size() == 2) {  // "--": everything after it is positional
        positional.insert(positional.end(), words.begin() + i, words.end());
        break;
      }
      std::string_view name = std::string_view(word).substr(2);
      // At least one character follows the dashes here, so name[0] exists. Rejecting a leading "="
      // keeps the name from being empty after the split.
      if (name[0] == '-' || name[0] == '=') {
        return std::unexpected(Error(fmt::format("bad flag syntax: {}", word)));
      }
      std::optional<std::string_view> value;
      // Splits at the first "=" only: "--out=a=b" gives the name "out" and the value "a=b".
      // "--name=" yields a present but empty value, so no further word is taken.
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      Flag* flag = find_long(flags, name);
      if (flag == nullptr) {
        return std::unexpected(Error(fmt::format("unknown flag: --{}", name)));
      }
      if (!value) {
        // A boolean never consumes the next word: in "--verbose false", the flag becomes true and
        // "false" is positional.
        if (flag->is_bool()) {
          value = "true";
        } else if (i < words.size()) {
          // The next word is taken whatever it looks like, so "--name --verbose" stores
          // "--verbose" as the name.
          value = words[i++];
        } else {
          return std::unexpected(Error(fmt::format("flag needs an argument: {}", word)));
        }
      }
      if (auto r = flag->set(*value); !r) return std::unexpected(r.error());
      continue;
    }
    // One word of shorthand letters: each boolean letter is set; a string letter takes the
    // rest of the word ("-avalue", "-a=value") or the next word.
    std::string_view letters = std::string_view(word).substr(1);
    // With "-vn bob", the first round sets v and leaves "n"; the second finds no letters after n
    // and takes "bob". Errors quote only the letters still left, so "-vx" is reported as "in -x".
    while (!letters.empty()) {
      const char c = letters[0];
      Flag* flag = find_short(flags, c);
      if (flag == nullptr) {
        return std::unexpected(Error(
            fmt::format("unknown shorthand flag: {} in -{}", quote_letter(c), letters)));
      }
      std::string_view value;
      std::string_view rest = letters.substr(1);
      // Needs at least one character after "=". For "-v=" the test fails, v is set to true, and
      // "=" is then looked up as a letter and rejected.
      if (letters.size() > 2 && letters[1] == '=') {
        value = letters.substr(2);
        rest = {};
      } else if (flag->is_bool()) {
        value = "true";
      } else if (letters.size() > 1) {
        value = letters.substr(1);
        rest = {};
      } else if (i < words.size()) {
        value = words[i++];
      } else {
        return std::unexpected(Error(
            fmt::format("flag needs an argument: {} in -{}", quote_letter(c), letters)));
      }
      if (auto r = flag->set(value); !r) return std::unexpected(r.error());
      letters = rest;
    }
  }
  return positional;
}

std::string flag_usages(std::vector<Flag*> flags) {
  // The vector was passed by value, so sorting leaves the caller's order alone.
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t widest = 0;
  for (const Flag* f : flags) {
    // Skipped before measuring, so a hidden flag cannot widen the column.
    if (f->hidden) continue;
    // Without a shorthand, six spaces fill the width of "  -x, ", which keeps the long names
    // aligned.
    std::string left = f->shorthand != 0 ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                                         : fmt::format("      --{}", f->name);
    if (!f->type_name().empty()) left.append(" ").append(f->type_name());
    std::string right = f->usage;
    if (!f->default_is_zero()) {
      right += f->is_bool() ? fmt::format(" (default {})", f->default_value)
                            : fmt::format(" (default {})", base::quote(f->default_value));
    }
    widest = std::max(widest, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    out += left;
    // If the widest left part is "  -n, --name string" (19 bytes), "  -a, --all" (11) gets 19 - 11
    // + 3 = 11 spaces.
    out.append(widest - left.size() + 3, ' ');
    out += right;
    out += '\n';
  }
  return out;
}

}  // namespace corvale::cli
