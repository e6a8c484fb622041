/*
 * Opens a store client on the configured database, creates the schema through it and hands back
 * that outcome. The dsn is looked up when the action runs, so initConfig must have filled the
 * configuration store first.
 */
#include "cmd/install.hpp"

#include <memory>

#include "store/client.hpp"

namespace corvale::cmd {

bool setupPostfix = true;
bool setupDovecot = true;

std::expected<void, base::Error> install(cli::Command&, std::span<const std::string>) {
  const auto dsn = setting("dsn");
  auto client = store::Open("mysql", dsn && !dsn->empty() ? *dsn : std::string(kDefaultDsn));
  if (!client) return std::unexpected(client.error());
  // The outcome is held rather than returned at once, so the client is closed after a failed
  // creation too.
  auto result = (*client)->Schema.Create(store::migrate::Context::Background());
  (void)(*client)->Close();  // a failure to close changes nothing for the operator
  return result;
}

void register_install(cli::Command& root) {
  auto& cmd = root.add_command(std::make_unique<cli::Command>(
      "install", "installs the database config files for postfix and creates the database", "",
      install));
  cmd.local_flags().add_bool("setup:postfix", 0, true, "--setup:postfix=true|false", &setupPostfix);
  cmd.local_flags().add_bool("setup:dovecot", 0, true, "--setup:dovecot=true|false", &setupDovecot);
}

}  // namespace corvale::cmd
