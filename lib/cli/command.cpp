/*
 * Builds the command tree and runs a list of words on it. find() walks down from the root one name
 * at a time, using the flags each command accepts to tell names from flag values, and hands back
 * the command with the words left over. execute() attaches the built-in commands, calls find(),
 * then passes the result to run(), which parses flags and chooses between help and the action. A
 * parent owns its children and a child keeps a plain pointer back, which the flag lookup follows
 * upwards. Errors come back as values, and execute() prints them.
 */
#include "lib/cli/command.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/quote.hpp"
#include "lib/cli/completion.hpp"
#include "lib/cli/usage.hpp"

namespace corvale::cli {

using base::Error;

Command::Command(std::string use, std::string short_text, std::string long_text, Action action)
    : use_(std::move(use)),
      short_(std::move(short_text)),
      long_(std::move(long_text)),
      action_(std::move(action)) {}

// The view points into use_, so it lives only as long as the command. Without a space find() gives
// npos and substr() takes the whole string; "help [command]" gives "help".
std::string_view Command::name() const {
  std::string_view use = use_;
  return use.substr(0, use.find(' '));
}

std::string Command::command_path() const {
  if (parent_ == nullptr) return std::string(name());
  return parent_->command_path() + " " + std::string(name());
}

std::string Command::use_line() const {
  std::string line = parent_ != nullptr ? parent_->command_path() + " " + use_ : use_;
  const auto flags = all_flags();
  const bool visible =
      std::any_of(flags.begin(), flags.end(), [](const Flag* f) { return !f->hidden; });
  if (visible && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// The list holds pointers, so the returned reference stays valid when later children make the
// vector grow.
Command& Command::add_command(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// The child is destroyed here, so references to it, such as the one add_command() returned, end
// with this call. An address that is not among the children changes nothing.
void Command::remove_command(const Command* child) {
  std::erase_if(children_, [child](const auto& c) { return c.get() == child; });
}

std::vector<Command*> Command::commands() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (const auto& c : children_) out.push_back(c.get());
  return out;
}

std::vector<Command*> Command::sorted_commands() const {
  auto out = commands();
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

Command* Command::find_child(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->name() == name) return c.get();
  }
  return nullptr;
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

// Recursive: a command without an action counts only when something below it is available. The
// help command is left out here, so callers that want to list it test is_help_command() as well.
bool Command::is_available() const {
  if (hidden || is_help_command()) return false;
  return runnable() || has_available_subcommands();
}

bool Command::has_available_subcommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->is_available(); });
}

bool Command::is_help_command() const {
  return parent_ != nullptr && name() == "help" && parent_->find_child("help") == this;
}

std::vector<Flag*> Command::own_flags() const {
  auto out = flags_.all();
  for (Flag* f : persistent_.all()) out.push_back(f);
  return out;
}

std::vector<Flag*> Command::inherited_flags() const {
  std::vector<Flag*> out;
  // Walks from the nearest ancestor to the root, so the closest definition of a name wins and
  // farther ones are dropped. Only names are compared: two flags with different names may share a
  // letter, and lookup_shorthand() then returns the first in this order.
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (Flag* f : p->persistent_.all()) {
      const bool shadowed = flags_.lookup(f->name) != nullptr || persistent_.lookup(f->name) != nullptr ||
                            std::any_of(out.begin(), out.end(), [f](const Flag* o) { return o->name == f->name; });
      if (!shadowed) out.push_back(f);
    }
  }
  return out;
}

std::vector<Flag*> Command::all_flags() const {
  auto out = own_flags();
  for (Flag* f : inherited_flags()) out.push_back(f);
  return out;
}

Flag* Command::lookup_flag(std::string_view name) const {
  for (Flag* f : all_flags()) {
    if (f->name == name) return f;
  }
  return nullptr;
}

Flag* Command::lookup_shorthand(char c) const {
  for (Flag* f : all_flags()) {
    if (f->shorthand != 0 && f->shorthand == c) return f;
  }
  return nullptr;
}

void Command::init_help_flag() {
  // The early return lets run(), the help action and complete() each call this on the same command
  // without adding a second flag.
  if (lookup_flag("help") != nullptr) return;
  const char shorthand = lookup_shorthand('h') == nullptr ? 'h' : 0;
  flags_.add_bool("help", shorthand, false, fmt::format("help for {}", name()), &help_flag_value_);
}

namespace detail {

// Whether a flag word takes the next word as its value while commands are being looked up:
// "--name" naming no boolean flag, or "-x" whose letter is no boolean shorthand.
bool takes_next_word(const Command& cmd, std::string_view word) {
  if (word.find('=') != std::string_view::npos) return false;
  // "--" alone would look up an empty name and count as an unknown flag, so callers deal with it
  // before asking.
  if (word.starts_with("--")) {
    const Flag* f = cmd.lookup_flag(word.substr(2));
    return f == nullptr || !f->is_bool();
  }
  if (word.size() == 2 && word[0] == '-') {
    const Flag* f = cmd.lookup_shorthand(word[1]);
    return f == nullptr || !f->is_bool();
  }
  // Left over are plain words, a lone "-" and longer shorthand words such as "-p80", which take
  // nothing from the next word.
  return false;
}

// The non-flag words of `words` as seen by `cmd`.
std::vector<std::string> strip_flags(const Command& cmd, std::span<const std::string> words) {
  std::vector<std::string> commands;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (takes_next_word(cmd, w)) {
      // The value is skipped; a flag that is one of the last two words ends the scan.
      if (words.size() - i - 1 <= 1) break;
      // With "--cfg f serve" two words follow the flag, so f is passed over and serve is read
      // next; with "--cfg serve" just one follows, which is the value, and the result is empty.
      ++i;
      continue;
    }
    if (!w.empty() && w[0] != '-') commands.push_back(w);
  }
  return commands;
}

}  // namespace detail

namespace {

using detail::strip_flags;
using detail::takes_next_word;

// `words` without the first non-flag occurrence of `name`.
std::vector<std::string> without_first(const Command& cmd, std::span<const std::string> words,
                                       std::string_view name) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    // Flags are stepped over as in strip_flags(), so a value that equals the name stays: "--cfg
    // serve serve" becomes "--cfg serve".
    if (takes_next_word(cmd, w)) {
      ++i;
      continue;
    }
    if (!w.starts_with("-") && w == name) {
      std::vector<std::string> out(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
      out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      return out;
    }
  }
  return {words.begin(), words.end()};
}

}  // namespace

std::expected<Found, Error> find(Command& root, std::span<const std::string> words,
                                 Found* found_on_error) {
  Found found{&root, {words.begin(), words.end()}};
  for (;;) {
    const auto names = strip_flags(*found.command, found.words);
    if (names.empty()) break;
    Command* next = found.command->find_child(names.front());
    if (next == nullptr) break;
    // The words are cut while found.command is still the parent, because the name was picked out
    // with the parent's flags. Each turn removes one word and goes one level down, so the loop
    // ends.
    found.words = without_first(*found.command, found.words, names.front());
    found.command = next;
  }
  // Only the root rejects a word it cannot place; below it, such words are positional.
  if (found.command->parent() == nullptr && found.command->has_subcommands()) {
    const auto rest = strip_flags(*found.command, found.words);
    if (!rest.empty()) {
      std::string text = fmt::format("unknown command {} for {}", base::quote(rest.front()),
                                     base::quote(found.command->command_path()));
      if (auto s = suggestions_for(*found.command, rest.front()); !s.empty()) {
        text += "\n\nDid you mean this?\n";
        for (const auto& name : s) text += fmt::format("\t{}\n", name);
      }
      if (found_on_error != nullptr) *found_on_error = std::move(found);
      return std::unexpected(Error(std::move(text)));
    }
  }
  return found;
}

namespace {

std::unique_ptr<Command> make_help_command(Command& root, Streams streams) {
  auto help = std::make_unique<Command>(
      "help [command]", "Help about any command",
      fmt::format("Help provides help for any command in the application.\n"
                  "Simply type {} help [path to command] for full details.",
                  root.name()));
  // The action keeps a reference to the root, which owns this command and so outlives it. An
  // unknown topic is reported here and still returns success, so execute() adds no error of its
  // own.
  help->set_action([&root, streams](Command&, std::span<const std::string> words)
                       -> std::expected<void, Error> {
    auto found = find(root, words);
    if (!found) {
      streams.err << "Unknown help topic "
                  << base::quote_backquoted_list(std::vector<std::string>(words.begin(), words.end()))
                  << "\n";
      streams.err << usage_text(root);
      return {};
    }
    found->command->init_help_flag();
    streams.out << help_text(*found->command);
    return {};
  });
  return help;
}

// Parses the flags of `cmd` from `words`, shows help or runs the hooks and the action.
std::expected<void, Error> run(Command& cmd, std::span<const std::string> words, Streams streams) {
  // Must come before the flag list is taken, or the help flag would be missing from it.
  cmd.init_help_flag();
  // With flag parsing disabled these raw words go to the action as they are, and even --help is
  // not looked at.
  std::vector<std::string> positional(words.begin(), words.end());
  if (!cmd.disable_flag_parsing) {
    const auto flags = cmd.all_flags();
    auto parsed = parse_flags(flags, words);
    if (!parsed) return std::unexpected(parsed.error());
    positional = std::move(*parsed);
    const Flag* help = cmd.lookup_flag("help");
    if (help != nullptr && help->bool_target != nullptr && *help->bool_target) {
      streams.out << help_text(cmd);
      return {};
    }
  }
  if (!cmd.runnable()) {
    streams.out << help_text(cmd);
    return {};
  }
  for (const auto& hook : cmd.root().pre_action_hooks()) hook();
  return cmd.action()(cmd, positional);
}

}  // namespace

std::expected<void, Error> execute(Command& root, std::span<const std::string> words,
                                   Streams streams) {
  if (root.find_child("help") == nullptr) root.add_command(make_help_command(root, streams));
  if (root.find_child("completion") == nullptr) root.add_command(make_completion_command(root.name(), streams));

  // The candidate-request command exists only while it is the command being run.
  Command& request = root.add_command(make_complete_request_command(streams));
  // After removal `request` refers to a destroyed command and must not be used.
  if (auto f = find(root, words); !f || f->command != &request) root.remove_command(&request);

  Found where{&root, {}};
  auto found = find(root, words, &where);
  if (!found) {
    streams.err << "Error: " << found.error().message() << "\n";
    streams.err << fmt::format("Run '{} --help' for usage.\n", where.command->command_path());
    return std::unexpected(found.error());
  }
  Command& cmd = *found->command;
  auto result = run(cmd, found->words, streams);
  if (!result) {
    streams.err << "Error: " << result.error().message() << "\n";
    streams.err << usage_text(cmd) << "\n";
  }
  return result;
}

}  // namespace corvale::cli
