// Locks for the rules that changes must decide one at a time, in every process and on every
// node of a database cluster: a rule is a row of the management mode's table `change_locks`,
// and every change that the rule concerns writes that row as the first statement of its
// transaction. On one server the row's lock makes such changes wait for each other, and what a
// change reads afterwards includes what the one before it committed; on a cluster whose nodes
// certify write sets, two changes on different nodes both write the row, so the later one
// fails at commit and is run again (see ui/manage/ops.hpp) against the other's result.
#pragma once

#include <expected>
#include <string_view>

#include "lib/base/error.hpp"
#include "store/config.hpp"

namespace corvale::mysql {
class Tx;
}

namespace corvale::store {

// The rule that at least one active super administrator remains: taken by every change that
// could deactivate, delete or demote one.
inline constexpr std::string_view kSuperAdministratorsLock = "super-administrators";

class ChangeLockClient {
 public:
  // Bound to the transaction `tx`, which must outlive it.
  ChangeLockClient(config cfg, mysql::Tx& tx);

  // Writes the rule's row, which stays locked until the transaction ends. Take it before the
  // transaction reads anything else, so that what it reads is no older than the lock.
  std::expected<void, base::Error> Take(std::string_view rule) const;

 private:
  config cfg_;
  mysql::Tx* tx_;
};

}  // namespace corvale::store
