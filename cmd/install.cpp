#include "cmd/install.hpp"

#include <memory>

namespace corvale::cmd {

bool setupPostfix = true;
bool setupDovecot = true;

std::expected<void, base::Error> install(cli::Command&, std::span<const std::string>) {
  return {};
}

void register_install(cli::Command& root) {
  auto& cmd = root.add_command(std::make_unique<cli::Command>(
      "install", "installs the database config files for postfix and creates the database", "",
      install));
  cmd.local_flags().add_bool("setup:postfix", 0, true, "--setup:postfix=true|false", &setupPostfix);
  cmd.local_flags().add_bool("setup:dovecot", 0, true, "--setup:dovecot=true|false", &setupDovecot);
}

}  // namespace corvale::cmd
