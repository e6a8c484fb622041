// The seam between the migration and the database: a driver that begins transactions, and a
// transaction that runs statements over its one connection. The real driver is MySQL; tests put
// a scripted fake here to check exact statement sequences.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace corvale::store::migrate {

// One result row: each column's value as text, or nullopt for NULL.
using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

class Transaction {
 public:
  virtual ~Transaction() = default;
  // Runs a statement and returns all its rows. With arguments, the statement's "?" placeholders
  // are bound to them (never pasted into the text); without, it is sent as plain text.
  virtual std::expected<Rows, base::Error> query(std::string_view sql,
                                                 std::span<const std::string> args) = 0;
  // Runs a statement that returns no rows.
  virtual std::expected<void, base::Error> exec(std::string_view sql,
                                                std::span<const std::string> args) = 0;
  virtual std::expected<void, base::Error> commit() = 0;
  virtual std::expected<void, base::Error> rollback() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // The SQL dialect: "mysql".
  virtual std::string_view dialect() const = 0;
  // Begins a transaction that holds one connection until it commits or rolls back. This is
  // where the first connection to the server is made.
  virtual std::expected<std::unique_ptr<Transaction>, base::Error> begin() = 0;
  // Closes the connection pool.
  virtual std::expected<void, base::Error> close() = 0;
};

}  // namespace corvale::store::migrate
