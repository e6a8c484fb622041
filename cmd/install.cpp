#include "cmd/install.hpp"

#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <thread>

#include "lib/mysql/error_code.hpp"
#include "store/additions.hpp"
#include "store/client.hpp"
#include "store/lookup_indexes.hpp"
#include "ui/manage/settings.hpp"

namespace corvale::cmd {

bool setupPostfix = true;

namespace {

// The unique indexes of the name columns (the mail server's look-ups and the administrators'
// usernames), made where the column's values allow one. Where rows share a value, the index is
// left out, with a line saying so: the mail server page lists a look-up column's shared values
// to be mended, and offers the index again; for the usernames the line names them.
std::expected<void, base::Error> AddLookupIndexes(store::Client& client) {
  auto present = store::ReadLookupIndexes(client, store::NameColumns());
  if (!present) return std::unexpected(present.error());
  const auto lookups = store::LookupColumns();
  for (std::size_t i = 0; i < present->size(); ++i) {
    const store::LookupIndex& index = (*present)[i];
    if (!index.name.empty()) continue;
    auto made = store::CreateLookupIndex(client, index.of);
    if (!made) return std::unexpected(made.error());
    if (*made != store::IndexOutcome::kDuplicates) continue;
    std::cerr << "install: no " << (i < lookups.size() ? "look-up" : "unique") << " index on "
              << index.of.table << "." << index.of.column
              << ": some of its values are held by more than one row";
    if (i < lookups.size()) {
      std::cerr << " (the mail server page lists them)\n";
      continue;
    }
    auto shared = store::Duplicates(client, index.of, 5);
    if (!shared) return std::unexpected(shared.error());
    std::cerr << " (";
    for (std::size_t k = 0; k < shared->size(); ++k) {
      std::cerr << (k == 0 ? "" : ", ") << "\"" << (*shared)[k].value << "\" " << (*shared)[k].rows
                << " times";
    }
    std::cerr << "; rename all but one of each and run install again)\n";
  }
  return {};
}

}  // namespace
bool setupDovecot = true;

namespace {

// How many times the migration runs in all when another install meets it.
constexpr int kInstallAttempts = 5;

// Whether `e` is how a migration fails when another one works on the same database at the same
// moment: a table, key, column or foreign key it was about to add is there first (the other's),
// or the two met on a lock. Run again, the migration finds what the other made and completes
// the rest, so two installs at once both end with the schema made.
bool MetAnotherInstall(const base::Error& e) {
  switch (mysql::error_number(e)) {
    case 1005:  // can't create table: errno 121, a foreign key's name is taken
    case 1050:  // the table exists
    case 1060:  // the column exists
    case 1061:  // the key exists
    case 1826:  // the foreign key exists
    case 1359:  // the trigger exists
    case 2013:  // on a cluster, the other's change of the same table ended this connection
    case 1205:  // lock wait timeout
    case 1213:  // deadlock, or a cluster's certification conflict
      return true;
    default:
      return false;
  }
}

// The migration, and when `manage` management's additions, its counts made anew and the
// look-up indexes.
std::expected<void, base::Error> Migrate(store::Client& client, bool manage) {
  auto result = client.Schema.Create(store::migrate::Context::Background());
  if (result && manage) {
    if (auto added = store::ApplyAdditions(client); !added) {
      result = std::unexpected(added.error().wrap("manage"));
    } else if (auto counted = store::RecountDomains(client); !counted) {
      result = std::unexpected(counted.error().wrap("manage"));
    } else if (auto indexed = AddLookupIndexes(client); !indexed) {
      result = std::unexpected(indexed.error().wrap("manage"));
    }
  }
  return result;
}

// The number of a cluster node's refusal while it is not part of its cluster's primary
// component or is still joining.
constexpr int kNodeNotReady = 1047;

}  // namespace

std::expected<void, base::Error> install(cli::Command&, std::span<const std::string>) {
  const auto dsn = setting("dsn");
  // With management on, its own tables and indexes follow the described schema; without it,
  // install is exactly the described migration and leaves them as they are.
  auto manage = ui::manage::BoolSetting(setting, "ui.manage", false);
  if (!manage) return std::unexpected(manage.error());
  auto client = store::Open("mysql", dsn && !dsn->empty() ? *dsn : std::string(kDefaultDsn));
  if (!client) return std::unexpected(client.error());
  // A cluster node that is not ready says so in the server's words only: say what it means.
  const auto explained = [](base::Error e) {
    if (mysql::error_number(e) != kNodeNotReady) return e;
    return e.wrap(
        "the database server is a cluster node that is not ready for use (outside its "
        "cluster's primary component, or still joining it); install through a node that is "
        "synced");
  };
  // With management on, one install at a time, also across a cluster's nodes: two nodes
  // changing the same tables at once (a trigger, an index) stall each other's appliers. Without
  // it, install sends exactly the described statements and meets another by running again.
  if (*manage) {
    if (auto turn =
            store::TakeInstallLock(**client, std::chrono::seconds(300), std::chrono::seconds(600));
        !turn) {
      (void)(*client)->Close();
      return std::unexpected(explained(turn.error().wrap("manage")));
    }
  }
  auto result = Migrate(**client, *manage);
  std::minstd_rand random(std::random_device{}());
  for (int attempt = 2; attempt <= kInstallAttempts && !result && MetAnotherInstall(result.error());
       ++attempt) {
    // A short random wait, so that two installs that met do not meet again at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt + random() % 200));
    result = Migrate(**client, *manage);
  }
  if (!result) result = std::unexpected(explained(result.error()));
  if (*manage) {
    if (auto released = store::ReleaseInstallLock(**client); !released && result) {
      result = std::unexpected(released.error().wrap("manage"));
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
