// The texts a command shows: its help (description and usage), its usage (the sections Usage,
// Available Commands, Flags, Global Flags and the closing hint), and the suggestions offered for
// a mistyped command word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvale::cli {

class Command;

// The long description (or the one-line one when there is none) without trailing white space,
// an empty line, then the usage text for a command with an action or with subcommands.
std::string help_text(const Command& cmd);

// The usage text; ends with one line end.
std::string usage_text(const Command& cmd);

// The available subcommands of `parent`, in the order they were attached, whose name is within
// Levenshtein distance 2 of `word` or starts with it (both compared in lower case).
std::vector<std::string> suggestions_for(const Command& parent, std::string_view word);

// The edit distance between `a` and `b`, byte by byte, optionally ignoring ASCII case.
std::size_t levenshtein(std::string_view a, std::string_view b, bool ignore_case);

}  // namespace corvale::cli
