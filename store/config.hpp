// The settings that a client and its per-entity clients share: the migration's driver, the
// connection pool of the record operations, the hooks that run around every record operation,
// and the key that signs page cursors. Every copy of a config refers to the same of each.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/mysql/statement.hpp"
#include "store/migrate/driver.hpp"

namespace corvale::mysql {
class DB;
}

namespace corvale::store {

// One record operation, as its hooks see it.
struct Operation {
  std::string_view entity;  // "Account", "Alias", "Domain", "Logentry" or "Mailbox"
  // The client function: "Create", "Get", "GetByName", "GetByUsername", "List", "Count",
  // "Update", "Delete", "Lock", "LockName", "LockUsername", "AddDomain", "RemoveDomain",
  // "DomainIds" or "AccountIds".
  std::string_view name;
  // The id the operation was given (Get, Update, Delete, Lock; the account for the pairs, the
  // domain for AccountIds), else 0. For Create it is 0 until the record is stored, then its new
  // id: a hook sees it once `next` has returned.
  std::int64_t id = 0;
  bool in_transaction = false;  // run inside InTransaction
};

// Runs the operation (or the hooks after this one) and returns its error, none on success.
using Next = std::function<std::expected<void, base::Error>()>;

// A hook wraps every operation of its entity: it may look at the operation, call `next` to run
// it (once at most) and look at the outcome, and returns what the caller gets, as an error. A
// hook that returns an error without calling `next` stops the operation before any statement.
// Hooks run on the caller's thread, the first one added outermost. Nothing in this program adds
// one.
using Hook = std::function<std::expected<void, base::Error>(const Operation& op, const Next& next)>;

// One hook list per entity, shared by every copy of a config. Hooks are added before the client
// is used and only read afterwards.
struct Hooks {
  std::vector<Hook> Account, Alias, Domain, Logentry, Mailbox;
};

// The key that signs page cursors (a SipHash-2-4 key).
using CursorKey = std::array<std::uint8_t, 16>;

// Sees each statement of the record operations before it is sent, with its parameters (valid
// during the call only). For tests that look at what the operations send (their plans); nothing
// in this program sets one.
using StatementObserver =
    std::function<void(const mysql::Statement& statement, std::span<const mysql::Param> params)>;

// The settings shared by a client and its per-entity clients.
struct config {
  // The migration's driver; its sessions are set up as the install command always had them.
  std::shared_ptr<migrate::Driver> driver;
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  // The pool of the record operations, whose sessions also keep times in UTC; null for a
  // client built without one, whose record operations then fail.
  std::shared_ptr<mysql::DB> db;
  // Random for each client unless an option sets it: cursors of one process are refused by
  // another that has another key.
  std::shared_ptr<const CursorKey> cursor_key;
  // Null unless a test sets one.
  std::shared_ptr<const StatementObserver> observer;
};

// Changes a config; options are applied in the order given.
using Option = std::function<void(config&)>;

// The option that sets the driver.
Option Driver(std::shared_ptr<migrate::Driver> driver);
// The option that sets the pool of the record operations: one opened with RecordsConfig
// (store/connection.hpp), whose sessions keep times in UTC and whose UPDATEs report the rows
// they matched, which Update relies on to tell a record that is gone.
Option Database(std::shared_ptr<mysql::DB> db);
// The option that sets the key that signs cursors, so that several processes accept each
// other's cursors.
Option CursorSigningKey(const CursorKey& key);

}  // namespace corvale::store
