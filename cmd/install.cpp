#include "cmd/install.hpp"

#include <iostream>
#include <memory>

#include "store/additions.hpp"
#include "store/client.hpp"
#include "store/lookup_indexes.hpp"
#include "ui/manage/settings.hpp"

namespace corvale::cmd {

bool setupPostfix = true;

namespace {

// The mail server's look-up indexes, made where the column's values allow a unique index. Where
// rows share a value, the index is left out (with a line saying so): the mail server page lists
// those values to be mended, and offers the index again.
std::expected<void, base::Error> AddLookupIndexes(store::Client& client) {
  auto present = store::ReadLookupIndexes(client);
  if (!present) return std::unexpected(present.error());
  for (const store::LookupIndex& index : *present) {
    if (!index.name.empty()) continue;
    auto made = store::CreateLookupIndex(client, index.of);
    if (!made) return std::unexpected(made.error());
    if (*made == store::IndexOutcome::kDuplicates) {
      std::cerr << "install: no look-up index on " << index.of.table << "." << index.of.column
                << ": some of its values are held by more than one row (the mail server page "
                   "lists them)\n";
    }
  }
  return {};
}

}  // namespace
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
    } else if (auto counted = store::RecountDomains(**client); !counted) {
      result = std::unexpected(counted.error().wrap("manage"));
    } else if (auto indexed = AddLookupIndexes(**client); !indexed) {
      result = std::unexpected(indexed.error().wrap("manage"));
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
