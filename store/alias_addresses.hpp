// The management mode's view of the `alias` table: rows that carry an address of their own (the
// column `address` that store/additions.cpp adds), "ann@example.com" for an alias or a mailbox's
// forwarding, "@example.com" for a domain's catch-all or an alias domain, with `goto` holding
// the targets as Postfix reads them (comma-separated). Rows without an address (written before
// management, or by another program) are never changed here; they are only counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "store/config.hpp"
#include "store/records.hpp"

namespace corvale::mysql {
class Tx;
}

namespace corvale::store {

struct AddressedAlias {
  std::int64_t id = 0;
  Time created{};
  std::optional<Time> modified;
  std::int64_t domain_id = 0;
  std::string address;
  std::string go_to;  // the column `goto`
  bool active = false;

  friend bool operator==(const AddressedAlias&, const AddressedAlias&) = default;
};

// One page of a domain's aliases in address order, and the cursor of the next (empty: last).
struct AliasPage {
  std::vector<AddressedAlias> records;
  std::string next;
};

class AliasAddressClient {
 public:
  // On the pool of `cfg`, each call one autocommit statement.
  explicit AliasAddressClient(config cfg);
  // Bound to the transaction `tx`, which must outlive it.
  AliasAddressClient(config cfg, mysql::Tx& tx);

  // The row of `address`, or nullopt.
  std::expected<std::optional<AddressedAlias>, base::Error> GetByAddress(
      std::string_view address) const;
  // The same, with the row locked for the rest of the transaction.
  std::expected<std::optional<AddressedAlias>, base::Error> LockByAddress(
      std::string_view address) const;

  // At most `limit` (1 to kMaxPageSize) of the domain's rows whose address starts with
  // `prefix` byte for byte ("%", "_" and "\" stand for themselves), in address order, after the
  // cursor `after` (empty: from the start). A cursor made for another domain or prefix, or
  // altered, fails with "invalid cursor".
  std::expected<AliasPage, base::Error> List(std::int64_t domain_id, std::string_view prefix,
                                             std::string_view after, std::size_t limit) const;

  // The next at most `batch` rows of the domain that have an address, in the order they were
  // made, after the row `after_id` (0: from the first), each handed to `each`; how many.
  std::expected<std::size_t, base::Error> Batch(
      std::int64_t domain_id, std::int64_t after_id, std::size_t batch,
      const std::function<void(const AddressedAlias&)>& each) const;

  // The domain's aliases that count against its max_aliases: rows with an address that is no
  // mailbox's (a mailbox's forwarding is a row of the mailbox's own address). Read through the
  // index of (domain_id, address) and the unique index of `address`.
  std::expected<std::int64_t, base::Error> CountCounted(std::int64_t domain_id) const;
  // The domain's rows without an address.
  std::expected<std::int64_t, base::Error> CountWithoutAddress(std::int64_t domain_id) const;
  // How many of the domain's rows have an address.
  std::expected<std::int64_t, base::Error> CountAddressed(std::int64_t domain_id) const;

  // Which of `addresses` (at most kMaxPageSize) have a row.
  std::expected<std::vector<std::string>, base::Error> Taken(
      const std::vector<std::string>& addresses) const;

  // Stores a new row (created now) and returns it. A taken address fails with the server's
  // duplicate-key error.
  std::expected<AddressedAlias, base::Error> Create(std::int64_t domain_id,
                                                    std::string_view address,
                                                    std::string_view go_to, bool active) const;
  // Sets `goto` and `active` of the row `id` (and `modified` to now); nullopt when it is gone.
  std::expected<std::optional<AddressedAlias>, base::Error> Update(std::int64_t id,
                                                                   std::string_view go_to,
                                                                   bool active) const;
  // Deletes the row `id`; whether there was one.
  std::expected<bool, base::Error> Delete(std::int64_t id) const;
  // Deletes the row of `address`, if any; whether there was one.
  std::expected<bool, base::Error> DeleteAddress(std::string_view address) const;
  // Deletes every row of the domain that has an address; how many.
  std::expected<std::int64_t, base::Error> DeleteOfDomain(std::int64_t domain_id) const;

 private:
  config cfg_;
  mysql::Tx* tx_ = nullptr;
};

}  // namespace corvale::store
