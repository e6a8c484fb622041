// Flags of the command line: a named boolean or string setting, optionally with a one-letter
// shorthand, that writes straight into a variable the program owns, and the parser that reads
// flags and positional words from a list of words.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace corvale::cli {

enum class FlagKind { kBool, kString };

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: none
  FlagKind kind = FlagKind::kBool;
  std::string usage;
  std::string default_value;  // as text: "true", "false" or the string itself
  bool* bool_target = nullptr;
  std::string* string_target = nullptr;
  bool hidden = false;
  bool changed = false;  // set at least once by a parse

  bool is_bool() const { return kind == FlagKind::kBool; }
  // The type name shown in help after the flag's name: "string", or empty for a boolean.
  std::string_view type_name() const { return is_bool() ? "" : "string"; }
  // Whether the default is the zero value of the flag's type (false, empty).
  bool default_is_zero() const;
  // Parses `value` for the flag's type and stores it. A rejected value gives the
  // "invalid argument ..." error naming the value and the flag.
  std::expected<void, base::Error> set(std::string_view value);
};

// An ordered set of flags owned by a command. Flags keep their address for their lifetime.
class FlagSet {
 public:
  // Defines a flag and writes its default into `target`, which must outlive the set.
  Flag& add_bool(std::string name, char shorthand, bool default_value, std::string usage,
                 bool* target);
  Flag& add_string(std::string name, char shorthand, std::string default_value, std::string usage,
                   std::string* target);

  Flag* lookup(std::string_view name) const;
  Flag* lookup_shorthand(char c) const;
  bool empty() const { return flags_.empty(); }
  std::vector<Flag*> all() const;

 private:
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Whether the booleans' value word `s` is one of "1 t T TRUE true True" (true) or
// "0 f F FALSE false False" (false); nullopt for anything else.
std::optional<bool> parse_bool(std::string_view s);

// Parses `words` against `flags`: long (--name, --name=v, --name v), short (-x, -x=v, -xv, -x v,
// several boolean letters in one word), "--" ending flag parsing, a lone "-" or any other word
// kept as positional. Returns the positional words in order, or the first flag error.
std::expected<std::vector<std::string>, base::Error> parse_flags(std::span<Flag* const> flags,
                                                                 std::span<const std::string> words);

// The help lines of `flags`, sorted by name: "  -x, --name type   usage (default ...)" with the
// usages of the block aligned three spaces after the longest left part; each line ends in "\n".
std::string flag_usages(std::vector<Flag*> flags);

}  // namespace corvale::cli
