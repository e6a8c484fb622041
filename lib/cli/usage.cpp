/*
 * Builds help, usage and suggestion texts as strings from a Command and its place in the tree,
 * printing nothing itself. help_text puts the description before usage_text, which adds a section
 * only when it has something to show. The suggestions rest on an edit distance computed in a
 * single row.
 */
#include "lib/cli/usage.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/cli/command.hpp"

namespace corvale::cli {

namespace {

// The least width of the name column; a longer sibling name widens it.
constexpr std::size_t kMinNamePadding = 11;

std::string trim_right(std::string s) {
  while (!s.empty() && std::string_view(" \t\n\r\v\f").find(s.back()) != std::string_view::npos) {
    s.pop_back();
  }
  return s;
}

// Changes only A to Z, so bytes of non-ASCII characters pass through untouched and the length
// stays the same.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Measures all siblings without checking availability, so a command left out of the list can still
// widen the column.
std::size_t name_padding(const Command& cmd) {
  std::size_t widest = kMinNamePadding;
  if (const Command* parent = cmd.parent()) {
    for (const Command* sibling : parent->commands()) widest = std::max(widest, sibling->name().size());
  }
  return widest;
}

bool has_visible(const std::vector<Flag*>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const Flag* f) { return !f->hidden; });
}

}  // namespace

std::string usage_text(const Command& cmd) {
  // No line end here: each section brings its own leading ones, so a skipped section leaves no
  // gap.
  std::string out = "Usage:";
  const bool subcommands = cmd.has_available_subcommands();
  if (cmd.runnable()) out += "\n  " + cmd.use_line();
  if (subcommands) out += "\n  " + cmd.command_path() + " [command]";
  if (subcommands) {
    out += "\n\nAvailable Commands:";
    for (const Command* sub : cmd.sorted_commands()) {
      // "help" is listed even when it does not count as available.
      if (!sub->is_available() && sub->name() != "help") continue;
      out += fmt::format("\n  {:<{}} {}", sub->name(), name_padding(*sub), sub->short_text());
    }
  }
  if (auto local = cmd.own_flags(); has_visible(local)) {
    // flag_usages ends with a line end; trimming it leaves exactly one empty line before the next
    // section.
    out += "\n\nFlags:\n" + trim_right(flag_usages(local));
  }
  if (auto inherited = cmd.inherited_flags(); has_visible(inherited)) {
    out += "\n\nGlobal Flags:\n" + trim_right(flag_usages(inherited));
  }
  if (subcommands) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                       cmd.command_path());
  }
  out += '\n';
  return out;
}

std::string help_text(const Command& cmd) {
  std::string out;
  const std::string& description = cmd.long_text().empty() ? cmd.short_text() : cmd.long_text();
  if (!description.empty()) out = trim_right(description) + "\n\n";
  if (cmd.runnable() || cmd.has_subcommands()) out += usage_text(cmd);
  return out;
}

std::size_t levenshtein(std::string_view a, std::string_view b, bool ignore_case) {
  std::string x = ignore_case ? lower(a) : std::string(a);
  std::string y = ignore_case ? lower(b) : std::string(b);
  // After round i, row[j] is the distance between the first i bytes of x and the first j of y. For
  // "ab" and "b", the row goes from 0 1 to 1 1 to 2 1, giving 1.
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      // Saved before being overwritten, because the next column needs the previous round's value
      // as its diagonal.
      const std::size_t above = row[j];
      const std::size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[y.size()];
}

std::vector<std::string> suggestions_for(const Command& parent, std::string_view word) {
  std::vector<std::string> out;
  const std::string lowered = lower(word);
  for (const Command* sub : parent.commands()) {
    if (!sub->is_available()) continue;
    const std::string name(sub->name());
    // "hlep" reaches "help" with two substitutions; "comp" is 6 edits from "completion" but
    // matches as a prefix. An empty word is a prefix of every name, so it returns all available
    // subcommands.
    if (levenshtein(word, name, true) <= 2 || lower(name).starts_with(lowered)) {
      out.push_back(name);
    }
  }
  return out;
}

}  // namespace corvale::cli
