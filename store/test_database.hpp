// For the store's tests: a database of its own for each test, on one of the servers that
// scripts/test starts, with the schema installed by the migration and dropped again at the end,
// so that tests run in parallel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mysql/db.hpp"
#include "lib/mysql/value.hpp"
#include "store/client.hpp"

namespace corvale::store {

// The servers of scripts/test by the prefix of their variables: the MariaDB as installed, and
// the one that reports a MySQL 8 version.
inline const char* const kServers[] = {"CORVALE_TEST", "CORVALE_TEST8"};

class TestDatabase {
 public:
  // Creates the database on the server whose variables start with `prefix` and installs the
  // schema. Check ok() before use.
  explicit TestDatabase(std::string_view prefix);
  // Closes the client and drops the database.
  ~TestDatabase();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  Client& client() { return *client_; }
  // The connection string of the database.
  const std::string& dsn() const { return dsn_; }
  const std::string& name() const { return name_; }
  // The server's directory (its query log is query.log there).
  const std::string& server_dir() const { return dir_; }

  // Runs `sql` on a connection of its own (outside the store), committed; fails the test on
  // error.
  mysql::Result Raw(std::string_view sql, const std::vector<mysql::Value>& params = {});

 private:
  std::string admin_dsn_, dsn_, name_, dir_, error_;
  std::unique_ptr<Client> client_;
};

// A test run on each server.
class StoreTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override;
  void TearDown() override;

  Client& client() { return db_->client(); }
  TestDatabase& db() { return *db_; }

  std::unique_ptr<TestDatabase> db_;
};

// A point in time from its UTC text "YYYY-MM-DD HH:MM:SS".
Time At(std::string_view text);

// An active domain named `name` with limits and the "virtual" transport.
DomainInput NewDomain(std::string name, std::int64_t max_mailboxes = 20);
// An active mailbox at `address`, of the domain `domain_id` unless that is 0.
MailboxInput NewMailbox(std::string address, std::int64_t domain_id = 0);

}  // namespace corvale::store
