// The five per-entity clients: the operations of EntityClient, and the look-ups and locks a mail
// host needs by name (a domain by its name, a mailbox or an account by its username), and the
// Account-Domain pairs.
//
// The tables have no unique index on `domains.domain`, `mailboxes.username` or
// `accounts.username`: a look-up by name returns the first match by id. Writers keep names
// unique with the named locks below: a transaction that creates a record, or changes its name,
// takes the lock of the new name as its first step, looks the name up, and writes only when it
// is free. The lock is the server's (GET_LOCK), so it holds between processes and hosts that
// share the database; it is released right after COMMIT or ROLLBACK, so the next holder's
// look-up sees the committed row. Row locks by name would not do: without an index, a locking
// read by name scans and locks every row of the table and the gaps between them, which blocks
// every other writer of the table, and two creates of the same new name, both holding the gap
// where it would go, deadlock as they insert.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/entity_client.hpp"

namespace corvale::store {

class AccountClient : public EntityClient<Account> {
 public:
  using EntityClient::EntityClient;

  // The first account, by id, whose `username` is `username` byte for byte, or nullopt.
  std::expected<std::optional<Account>, base::Error> GetByUsername(std::string_view username) const;
  // Inside a transaction, before its first statement: the named lock of this account username.
  std::expected<void, base::Error> LockUsername(std::string_view username) const;

  // Pairs the account with the domain; false when they were paired already. Fails with the
  // server's error when either does not exist.
  std::expected<bool, base::Error> AddDomain(std::int64_t account_id, std::int64_t domain_id) const;
  // Removes the pair; false when there was none.
  std::expected<bool, base::Error> RemoveDomain(std::int64_t account_id,
                                                std::int64_t domain_id) const;
  // The ids of the domains paired with the account, in increasing order (empty for an account
  // that does not exist).
  std::expected<std::vector<std::int64_t>, base::Error> DomainIds(std::int64_t account_id) const;
};

class AliasClient : public EntityClient<Alias> {
 public:
  using EntityClient::EntityClient;
};

class DomainClient : public EntityClient<Domain> {
 public:
  using EntityClient::EntityClient;

  // The first domain, by id, whose `domain` is `name` byte for byte, or nullopt. The
  // collation is binary: callers fold names to lower case before they store or look them up.
  std::expected<std::optional<Domain>, base::Error> GetByName(std::string_view name) const;
  // Inside a transaction, before its first statement (else it fails with "lock ... must come
  // first in the transaction"): the server's named lock of this domain name in this database,
  // held until the transaction ends. Waits at most the lock wait of the connection string.
  std::expected<void, base::Error> LockName(std::string_view name) const;

  // The ids of the accounts paired with the domain, in increasing order.
  std::expected<std::vector<std::int64_t>, base::Error> AccountIds(std::int64_t domain_id) const;
};

class LogentryClient : public EntityClient<Logentry> {
 public:
  using EntityClient::EntityClient;

  // Hands to `take` the `data` of each row of the domain whose `action` is one of `actions` (1
  // to kMaxPageSize of them) and whose data holds `contains` byte for byte (empty: any), in the
  // order they were written, one row at a time as the server sends them: the text is valid
  // during the call only, and `take` runs no statement of this client's connection.
  std::expected<void, base::Error> EachDataOfDomain(
      std::int64_t domain_id, const std::vector<std::string>& actions, std::string_view contains,
      const std::function<void(std::string_view data)>& take) const;
};

// What a domain's mailboxes take: how many there are, the sum of their quotas, the largest
// quota and how many have none (a quota of 0, no limit).
struct DomainUsage {
  std::int64_t mailboxes = 0;
  std::int64_t quota = 0;
  std::int64_t largest_quota = 0;
  std::int64_t unlimited = 0;
  std::int64_t aliases = 0;  // not counted by MailboxClient::Usage
};

// Where a mailbox's mail lies on disk, as the mail server's files read the record under a mail
// root: its maildir (ROOT/MAILDIR, or ROOT/DOMAIN/LOCALPART when the record names none) and
// its home (HOMEDIR, or ROOT/DOMAIN/LOCALPART), each an absolute path without a trailing "/";
// empty where the record has no domain to make it from.
struct MailboxPlaces {
  std::int64_t id = 0;
  std::string username;
  std::string maildir;
  std::string home;
};

class MailboxClient : public EntityClient<Mailbox> {
 public:
  using EntityClient::EntityClient;

  // The usage of each of the domains (at most kMaxPageSize ids), counted and summed by the
  // database in one statement; a domain without mailboxes is left out of the map.
  std::expected<std::map<std::int64_t, DomainUsage>, base::Error> Usage(
      const std::vector<std::int64_t>& domain_ids) const;
  // Which of `addresses` a mailbox has already (byte for byte), looked up a thousand at a time:
  // one pass over the table for each thousand, where a look-up each would be one each.
  std::expected<std::vector<std::string>, base::Error> TakenUsernames(
      const std::vector<std::string>& addresses) const;
  // Deletes every mailbox of the domain; how many there were.
  std::expected<std::int64_t, base::Error> DeleteOfDomain(std::int64_t domain_id) const;

  // Hands to `take`, one at a time as the server sends them, the places of each mailbox with a
  // place (its maildir or its home) that is one of `paths`, lies within one of them or holds one
  // of them, the places read under the mail root `root` (an absolute path). `paths` are 1 to
  // kMaxPageSize absolute paths without a trailing "/". `take` runs no statement of this
  // client's connection. One pass over the table where the schema alone is there (no index of
  // it serves a place); with management's indexes of `maildir`, `homedir` and `local_part`, a
  // read of the few rows that match, comparing the stored columns; a stored maildir or home is
  // taken for its directory with at most one "/" at its end (as corvale stores them).
  std::expected<void, base::Error> PlacesNear(
      std::string_view root, const std::vector<std::string>& paths,
      const std::function<void(const MailboxPlaces&)>& take) const;
  // Inside a transaction, before its first statement: the named lock of a directory where
  // mailboxes' mail may lie (see LockName of DomainClient).
  std::expected<void, base::Error> LockPlace(std::string_view directory) const;

  // The first mailbox, by id, whose `username` (its address) is `address`, or nullopt.
  std::expected<std::optional<Mailbox>, base::Error> GetByUsername(std::string_view address) const;
  // Inside a transaction, before its first statement: the named lock of this address.
  std::expected<void, base::Error> LockUsername(std::string_view address) const;
};

}  // namespace corvale::store
