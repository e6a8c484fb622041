// The schema migration: brings the database that a driver is connected to up to `Tables`, in one
// transaction, creating missing tables and adding missing foreign keys, never dropping anything.
#pragma once

#include <expected>
#include <vector>

#include "lib/base/error.hpp"
#include "store/migrate/driver.hpp"
#include "store/migrate/schema.hpp"

namespace corvale::store::migrate {

// What accompanies every statement of a migration. The install action passes one without
// deadline or cancellation, which is all this program uses.
struct Context {
  static Context Background() { return {}; }
};

class Schema {
 public:
  explicit Schema(Driver* drv) : drv_(drv) {}

  // Runs the migration over `Tables`. A failure to begin the transaction or to commit comes
  // back unchanged; any other failure is rolled back and comes back as "migrate: <cause>".
  std::expected<void, base::Error> Create(const Context& ctx) const;

 private:
  Driver* drv_;  // owned by the client; never closed here
};

// The migration itself over the given table definitions (a copy, which the run may change).
std::expected<void, base::Error> migrate(Transaction& tx, std::vector<Table> tables);

}  // namespace corvale::store::migrate
