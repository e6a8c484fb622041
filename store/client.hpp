// The database client: an open driver with its connection pool, the migration entry `Schema`
// bound to it, and one client per entity. The code that opens a Client owns it and closes it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "store/migrate/driver.hpp"
#include "store/migrate/migrate.hpp"

namespace corvale::store {

// A hook runs around an entity operation. Nothing in this program adds one.
using Hook = std::function<void()>;

// One hook list per entity, shared by every copy of a config.
struct Hooks {
  std::vector<Hook> Account, Alias, Domain, Logentry, Mailbox;
};

// The settings shared by a client and its per-entity clients.
struct config {
  std::shared_ptr<migrate::Driver> driver;
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
};

// Changes a config; options are applied in the order given.
using Option = std::function<void(config&)>;

// The per-entity clients, each with its own copy of the config (same driver, same hooks).
struct AccountClient { config cfg; };
struct AliasClient { config cfg; };
struct DomainClient { config cfg; };
struct LogentryClient { config cfg; };
struct MailboxClient { config cfg; };

class Client {
 public:
  explicit Client(config cfg);

  config cfg;
  migrate::Schema Schema;
  AccountClient Account;
  AliasClient Alias;
  DomainClient Domain;
  LogentryClient Logentry;
  MailboxClient Mailbox;

  // Closes the driver's connection pool. The client must not be used afterwards.
  std::expected<void, base::Error> Close();
};

// Opens a client on the driver `driver_name` ("mysql"; "postgres" and "sqlite3" are accepted
// names without a client in this program) and the connection string. Checks the string only:
// no connection is made until the first transaction. Every connection is made with the settings
// of ConnectionConfig (store/connection.hpp).
std::expected<std::unique_ptr<Client>, base::Error> Open(std::string_view driver_name,
                                                         std::string_view data_source_name,
                                                         const std::vector<Option>& options = {});

// A client built from the options.
std::unique_ptr<Client> NewClient(const std::vector<Option>& options);

// The option that sets the driver.
Option Driver(std::shared_ptr<migrate::Driver> driver);

}  // namespace corvale::store
