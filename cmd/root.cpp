/*
 * Carries the process from argv to a finished action. Execute runs the words on the tree that
 * root_command builds on first use; parsing fills the flag variables, then the initConfig hook
 * reads cfgFile and prepares the global configuration store, from which setting answers. A setting
 * call made before the hook would miss the configuration file. An error from the run ends in
 * exit_with_error.
 */
#include "cmd/root.hpp"

#include <cstdlib>
#include <iostream>
#include <vector>

#include "lib/config/store.hpp"

namespace corvale::cmd {

std::string cfgFile;
bool toggle = false;

namespace {

constexpr const char* kLong =
    "corvale keeps the database of a mail host: its virtual domains, mailboxes,\n"
    "aliases, administrator accounts and audit log.\n"
    "\n"
    "  corvale install   brings the database to corvale's schema: missing tables,\n"
    "                    columns and keys are added in one transaction, and\n"
    "                    nothing is ever dropped.\n"
    "  corvale ui        serves the web management pages over TCP or a Unix socket.\n"
    "\n"
    "The database connection is the setting dsn, read from the DSN environment\n"
    "variable or from the configuration file ($HOME/.corvale.yaml by default).\n";

}  // namespace

cli::Command& root_command() {
  // The lambda runs on the first call alone, and later calls get the same tree. The command inside
  // is static too, because its address outlives the lambda.
  static cli::Command* root = [] {
    // Start-up order: the command records, install attached, the hook and the root's flags,
    // then ui attached.
    static cli::Command command(
        "corvale",
        "postfix corvale is a simple management UI for postfix domains, mailboxes & transports",
        kLong);
    register_install(command);
    command.add_pre_action_hook(initConfig);
    command.persistent_flags().add_string("config", 0, "",
                                          "config file (default is $HOME/.corvale.yaml)", &cfgFile);
    command.local_flags().add_bool("toggle", 't', false, "Help message for toggle", &toggle);
    register_ui(command);
    return &command;
  }();
  return *root;
}

void exit_with_error(const base::Error& error) {
  std::cerr << "Error: " << error.message() << '\n' << std::flush;
  std::exit(1);
}

void Execute(int argc, char** argv) {
  // The program name is skipped only when there is one: "corvale ui --debug" gives {"ui",
  // "--debug"}, and an argc of 0 gives an empty range instead of one that starts past its end.
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = cli::execute(root_command(), words, {std::cout, std::cerr});
  std::cout.flush();
  if (!result) exit_with_error(result.error());
}

void initConfig() {
  auto& store = config::global_store();
  // With --config given, $HOME is not consulted, so a run where it is unset still gets past this
  // point.
  if (!cfgFile.empty()) {
    store.set_config_file(cfgFile);
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') exit_with_error(base::Error("$HOME is not defined"));
    store.set_search_dir(home);
    store.set_config_type("yaml");
    store.set_config_name(".corvale");
  }
  store.enable_env_overlay();
  // Settings of a section ("ui.manage") are overridden by UI_MANAGE and the like.
  store.replace_in_env_keys('.', '_');
  if (store.read_in_config()) {
    std::cerr << "Using config file: " << store.config_file_used() << '\n';
  }
}

std::optional<std::string> setting(std::string_view key) {
  return config::global_store().get_string(key);
}

}  // namespace corvale::cmd
