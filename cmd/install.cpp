#include "cmd/install.hpp"

#include <memory>

#include "store/additions.hpp"
#include "store/client.hpp"
#include "ui/manage/settings.hpp"

namespace corvale::cmd {

bool setupPostfix = true;
bool setupDovecot = true;

std::expected<void, base::Error> install(cli::Command&, std::span<const std::string>) {
  const auto dsn = setting("dsn");
  // With management on, its own tables and indexes follow the described schema; without it,
  // install is exactly the described migration and leaves them as they are.
  auto manage = ui::manage::BoolSetting(setting, "ui.manage", false);
  if (!manage) return std::unexpected(manage.error());
  auto client = store::Open("mysql", dsn && !dsn->empty() ? *dsn : std::string(kDefaultDsn));
  if (!client) return std::unexpected(client.error());
  auto result = (*client)->Schema.Create(store::migrate::Context::Background());
  if (result && *manage) {
    if (auto added = store::ApplyAdditions(**client); !added) {
      result = std::unexpected(added.error().wrap("manage"));
    }
  }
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
