// The command tree of corvale: the root command and its flag variables, the entry that runs the
// tree on the process's words, the configuration loader that runs before every action, and the
// error exit.
#pragma once

#include <optional>
#include <string>

#include "lib/base/error.hpp"
#include "lib/cli/command.hpp"

namespace corvale::cmd {

// Flag variables, written only while the command line is parsed.
extern std::string cfgFile;  // --config
extern bool toggle;          // --toggle / -t, accepted and read by nothing
extern bool setupPostfix;    // install --setup:postfix
extern bool setupDovecot;    // install --setup:dovecot
extern bool uiDebug;         // ui --debug
extern std::string uiAddr;   // ui --addr

// Runs the command tree on the words after the program's file name; returns normally after a
// completed action or a help text, and ends the process with status 1 after an error.
void Execute(int argc, char** argv);

// Loads the configuration file (the --config path, or one found in $HOME) into the process's
// configuration store. Ends the process through the error exit when $HOME is needed and unset.
void initConfig();

// The setting `key` from the environment overlay or the configuration file; nullopt when
// neither has it (or has it empty), so the caller uses its own default.
std::optional<std::string> setting(std::string_view key);

// The database when the setting `dsn` is absent or empty.
inline constexpr std::string_view kDefaultDsn = "dev@tcp(localhost:3306)/postfix";

// Writes "Error: " and the message to standard error and ends the process with status 1.
[[noreturn]] void exit_with_error(const base::Error& error);

// Builds the tree once: the root with `install` and `ui` attached and initConfig hooked in.
cli::Command& root_command();

// Registration of the subcommands, called by root_command() in start-up order.
void register_install(cli::Command& root);
void register_ui(cli::Command& root);

}  // namespace corvale::cmd
