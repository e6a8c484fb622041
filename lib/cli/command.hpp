// Command: one node of a program's command tree, with its texts, flags, optional action and
// subcommands, and execute(), which runs a tree on the process's words: it finds the command,
// parses its flags, shows help or runs the pre-action hooks and the action, and reports errors.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/cli/flag.hpp"

namespace corvale::cli {

class Command;

// An action receives its command and the positional words, and returns an error or nothing.
using Action =
    std::function<std::expected<void, base::Error>(Command&, std::span<const std::string>)>;

class Command {
 public:
  // `use` starts with the command's name ("install", "help [command]").
  Command(std::string use, std::string short_text, std::string long_text = {},
          Action action = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string_view name() const;
  const std::string& use() const { return use_; }
  const std::string& short_text() const { return short_; }
  const std::string& long_text() const { return long_; }
  // The names from the root down, joined by spaces ("corvale install").
  std::string command_path() const;
  // The command path followed by the rest of the use line, and " [flags]" when the command has
  // flags to show.
  std::string use_line() const;

  bool runnable() const { return static_cast<bool>(action_); }
  void set_action(Action action) { action_ = std::move(action); }
  const Action& action() const { return action_; }

  // Hidden commands never show in help, suggestions or completions.
  bool hidden = false;
  // The action receives every word unparsed (flags included).
  bool disable_flag_parsing = false;

  // Attaches `child` as the last subcommand and returns it; the parent owns it.
  Command& add_command(std::unique_ptr<Command> child);
  // Detaches and destroys `child`.
  void remove_command(const Command* child);
  // The subcommands in the order they were attached.
  std::vector<Command*> commands() const;
  // The subcommands sorted by name, as help lists them.
  std::vector<Command*> sorted_commands() const;
  Command* find_child(std::string_view name) const;
  Command* parent() const { return parent_; }
  Command& root();

  bool has_subcommands() const { return !children_.empty(); }
  // Not hidden, and with an action or with available subcommands of its own.
  bool is_available() const;
  bool has_available_subcommands() const;
  // Whether this command is the `help` command of its parent.
  bool is_help_command() const;

  // Flags only this command accepts, and flags it shares with every command below it.
  FlagSet& local_flags() { return flags_; }
  FlagSet& persistent_flags() { return persistent_; }
  // Everything this command accepts: local, own persistent, then the ancestors' persistent.
  std::vector<Flag*> all_flags() const;
  // This command's own flags (local and persistent) and those it inherits from its ancestors.
  std::vector<Flag*> own_flags() const;
  std::vector<Flag*> inherited_flags() const;
  Flag* lookup_flag(std::string_view name) const;
  Flag* lookup_shorthand(char c) const;
  // Adds the local flag help/-h ("help for NAME") unless the command already has one.
  void init_help_flag();

  // Functions run in order right before any action; kept on the root for the whole tree.
  void add_pre_action_hook(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }
  const std::vector<std::function<void()>>& pre_action_hooks() const { return hooks_; }

 private:
  std::string use_;
  std::string short_;
  std::string long_;
  Action action_;
  FlagSet flags_;
  FlagSet persistent_;
  bool help_flag_value_ = false;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  std::vector<std::function<void()>> hooks_;
};

// The outcome of looking a command up in a list of words.
struct Found {
  Command* command;                // where the search stopped (never null)
  std::vector<std::string> words;  // the words less the command names that were taken
};

// Finds the command that `words` name below `root`: non-flag words are matched, in order,
// against subcommand names by exact name; flag words and the values of non-boolean flags are
// passed over, and "--" stops the search. An unmatched non-flag word left at the root fails with
// "unknown command ..." and its suggestions; `found` still holds the root then.
std::expected<Found, base::Error> find(Command& root, std::span<const std::string> words,
                                       Found* found_on_error = nullptr);

// Where execute() writes: help to `out`, errors and usage after errors to `err`.
struct Streams {
  std::ostream& out;
  std::ostream& err;
};

// Runs the tree under `root` on `words` (the words after the program's file name). Attaches
// the `help` and `completion` commands first, then finds the command, parses its flags, shows
// help when asked or when it has no action, otherwise runs the pre-action hooks and the action.
// A failure is written to `err` ("Error: ..." and the usage or the "Run ... --help" line) and
// returned, so that the caller can end the process.
std::expected<void, base::Error> execute(Command& root, std::span<const std::string> words,
                                         Streams streams);

namespace detail {
// Whether the flag word `word` takes the next word as its value while commands are looked up:
// "--name" that names no boolean flag of `cmd`, or "-x" whose letter is no boolean shorthand.
bool takes_next_word(const Command& cmd, std::string_view word);
// The non-flag words of `words` as `cmd` sees them, up to "--".
std::vector<std::string> strip_flags(const Command& cmd, std::span<const std::string> words);
}  // namespace detail

}  // namespace corvale::cli
