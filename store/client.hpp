// The database client: an open driver with its connection pools, the migration entry `Schema`
// bound to it, one client per entity for the record operations, and transactions over several
// of them. The code that opens a Client owns it and closes it; in between, any number of
// threads may use it at once.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "store/config.hpp"
#include "store/domain_counts.hpp"
#include "store/entity_clients.hpp"
#include "store/migrate/driver.hpp"
#include "store/migrate/migrate.hpp"
#include "store/tx.hpp"

namespace corvale::store {

class Client {
 public:
  // Builds the per-entity clients on the pool of `cfg` and prepares (in memory) the statements
  // of every entity from the table definitions.
  explicit Client(config cfg);

  config cfg;
  migrate::Schema Schema;
  // Each operation on these runs on its own, without a transaction (see entity_client.hpp).
  AccountClient Account;
  AliasClient Alias;
  DomainClient Domain;
  LogentryClient Logentry;
  MailboxClient Mailbox;
  // The management mode's session generations (store/sessions.hpp).
  SessionClient Sessions;
  // The management mode's kept counts of the domains (store/domain_counts.hpp).
  DomainCountsClient Counts;
  // Second factors and API tokens (store/factors.hpp).
  FactorClient Factors;

  // Runs `fn` with a Tx whose clients share one transaction, and commits when `fn` returns a
  // value; rolls back when it returns an error or throws (the exception then goes on to the
  // caller). `fn` returns std::expected<T, base::Error> and so does InTransaction: `fn`'s
  // value, `fn`'s error (followed by ": rollback: <error>" if the rollback fails too), or
  // "begin transaction: <error>" / "commit: <error>". Nothing is retried. The transaction holds
  // one pooled connection for its whole life; keep it short.
  template <typename F>
  std::invoke_result_t<F&, Tx&> InTransaction(F&& fn) {
    using Result = std::invoke_result_t<F&, Tx&>;
    std::optional<Result> out;
    auto done = RunTransaction([&](Tx& tx) -> std::expected<void, base::Error> {
      out.emplace(fn(tx));
      if (!*out) return std::unexpected(out->error());
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*out);
  }

  // Closes the driver's connection pools. The client must not be used afterwards.
  std::expected<void, base::Error> Close();

 private:
  std::expected<void, base::Error> RunTransaction(
      const std::function<std::expected<void, base::Error>(Tx&)>& body);
};

// Opens a client on the driver `driver_name` ("mysql"; "postgres" and "sqlite3" are accepted
// names without a client in this program) and the connection string. Checks the string only:
// no connection is made until the first statement. The migration's connections are made with
// the settings of ConnectionConfig (store/connection.hpp), the record operations' with
// RecordsConfig.
std::expected<std::unique_ptr<Client>, base::Error> Open(std::string_view driver_name,
                                                         std::string_view data_source_name,
                                                         const std::vector<Option>& options = {});

// A client built from the options.
std::unique_ptr<Client> NewClient(const std::vector<Option>& options);

}  // namespace corvale::store
