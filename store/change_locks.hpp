// Locks for the rules that changes must decide one at a time, in every process and on every
// node of a database cluster: a rule is a row of the management mode's table `change_locks`,
// and every change that the rule concerns writes that row as the first statement of its
// transaction. On one server the row's lock makes such changes wait for each other, and what a
// change reads afterwards includes what the one before it committed; on a cluster whose nodes
// certify write sets, two changes on different nodes both write the row, so the later one
// fails at commit and is run again (see ui/manage/ops.hpp) against the other's result.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "store/config.hpp"

namespace corvale::mysql {
class Tx;
}

namespace corvale::store {

class Client;

// The rule that at least one active super administrator remains: taken by every change that
// could deactivate, delete or demote one.
inline constexpr std::string_view kSuperAdministratorsLock = "super-administrators";
// The rule that no alias domain is an alias domain of another (no chain, no loop): taken by
// every change that makes a domain an alias domain.
inline constexpr std::string_view kAliasDomainsLock = "alias-domains";

class ChangeLockClient {
 public:
  // Bound to the transaction `tx`, which must outlive it.
  ChangeLockClient(config cfg, mysql::Tx& tx);

  // Writes the rule's row, which stays locked until the transaction ends. Take it before the
  // transaction reads anything else, so that what it reads is no older than the lock.
  std::expected<void, base::Error> Take(std::string_view rule) const;

  // Writes the row of the directory `directory` of mailboxes' places ("place:" and a digest of
  // it), which stays locked until the transaction ends: two changes that could give two
  // mailboxes one place write the same row, and on a cluster meet at certification where the
  // server's named lock of the directory holds on one node only.
  std::expected<void, base::Error> TakePlace(std::string_view directory) const;

  // Whether the turn `name` (see TakeTurn) is held and younger than `stale`: read as the
  // transaction sees it, locking nothing.
  std::expected<bool, base::Error> Held(std::string_view name, std::chrono::seconds stale) const;

 private:
  config cfg_;
  mysql::Tx* tx_;
};

// A turn: a row of `change_locks` written and committed on its own, outside any transaction,
// so that every process and every node of a cluster sees it at once, and deleted when its
// holder is done. Unlike a rule's lock above it makes no one wait by itself: those it concerns
// look for it (Held) and step back. A holder that died leaves it behind; one older than `stale`
// counts as given back.
//
// Takes the turn `name`, waiting at most `wait` (checking every 100 ms) while another holds it:
// false when it was still held after that, with `held_for` set to its age in seconds.
std::expected<bool, base::Error> TakeTurn(Client& client, std::string_view name,
                                          std::chrono::milliseconds wait,
                                          std::chrono::seconds stale,
                                          std::int64_t* held_for = nullptr);
std::expected<void, base::Error> ReleaseTurn(Client& client, std::string_view name);

// The turn of a domain that an import takes when other changes of the domain keep it from
// committing (see BulkTransaction in ui/manage/ops.hpp), and how old it may grow.
std::string DomainTurn(std::int64_t domain_id);
inline constexpr std::chrono::seconds kDomainTurnStale{300};

}  // namespace corvale::store
