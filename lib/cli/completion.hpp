// Shell completion: the `completion` command, whose subcommands write a completion script for
// bash, zsh, fish or PowerShell, and the hidden candidate-request command those scripts call to
// learn which subcommands or flags fit the word being completed.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/cli/command.hpp"

namespace corvale::cli {

// The name of the hidden command the scripts call: `PROGRAM __complete WORDS... CURRENT`.
inline constexpr std::string_view kCompleteRequest = "__complete";

// The `completion` command with its four shell subcommands, for the program `program`.
std::unique_ptr<Command> make_completion_command(std::string_view program, Streams streams);

// The hidden candidate-request command. It writes one candidate a line, "word", a tab and the
// description, to `streams.out`.
std::unique_ptr<Command> make_complete_request_command(Streams streams);

// The candidates for the last of `words`, given the words before it: the flags of the command
// they name when the last word starts with "-", otherwise its available subcommands; nothing
// for the value of a flag or after a positional word. Pairs of candidate and description.
std::vector<std::pair<std::string, std::string>> complete(Command& root,
                                                          std::span<const std::string> words);

// The completion script for `shell` ("bash", "zsh", "fish", "powershell") of the program `name`.
std::string completion_script(std::string_view shell, std::string_view name, bool descriptions);

}  // namespace corvale::cli
