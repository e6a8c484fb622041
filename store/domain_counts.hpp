// What each domain's mailboxes and aliases take, kept rather than counted: how many there are and
// the sum of the mailboxes' quotas, in the table `domain_counts`, and the number of domains in
// `kept_counts`. Triggers on the described tables keep them in the statement that moves them, so
// they hold for every writer of the database, corvale or another program, in the writer's own
// transaction; `corvale install` with management on counts them anew (RecountDomains). Read in
// place of a count, a list costs its page, however large its domain.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/mysql/statement.hpp"
#include "store/config.hpp"

namespace corvale::mysql {
class Tx;
}

namespace corvale::store {

class Client;

struct DomainCounts {
  std::int64_t mailboxes = 0;
  std::int64_t aliases = 0;
  std::int64_t quota = 0;  // given out to its mailboxes; INT64_MAX when the sum is larger
  std::int64_t active_mailboxes = 0;
  std::int64_t active_aliases = 0;
};

// The counts of many domains together: how many domains, how many of them active, and the sums
// of their counts.
struct CountsTotal {
  std::int64_t domains = 0;
  std::int64_t active_domains = 0;
  DomainCounts sum;  // quota: INT64_MAX when the sum is larger
};

// A domain near one of its limits: what it holds against what it may hold.
struct DomainNearLimit {
  std::string domain;
  std::int64_t mailboxes = 0, max_mailboxes = 0;  // max 0: no limit
  std::int64_t quota = 0, max_quota = 0;          // given out, against the domain's `quota`
};

class DomainCountsClient {
 public:
  // A client on the pool of `cfg`, or one bound to the transaction `tx` (which must outlive it).
  explicit DomainCountsClient(config cfg);
  DomainCountsClient(config cfg, mysql::Tx& tx);

  // The counts of each of `domain_ids` (at most kMaxPageSize), one primary-key read each; a
  // domain without a row (nothing counted yet) is left out.
  std::expected<std::map<std::int64_t, DomainCounts>, base::Error> Of(
      const std::vector<std::int64_t>& domain_ids) const;

  // Inside a transaction: the domain's counts, their row locked until the transaction ends, so
  // that no other writer (whose triggers write the row) moves them meanwhile. Zero counts for a
  // domain without a row.
  std::expected<DomainCounts, base::Error> Lock(std::int64_t domain_id) const;

  // Inside a transaction: writes the domain's counts row (made when missing) and leaves its
  // counts as they were, for a change of the domain's limits. On a cluster whose nodes certify
  // write sets, only rows written conflict: a change of the limits and a create of a mailbox or
  // an alias through another node (whose triggers write the row) then meet, and the later one
  // runs again against the other's result, where otherwise a limit could be lowered below a
  // count that grew meanwhile.
  std::expected<void, base::Error> Touch(std::int64_t domain_id) const;

  // How many domains there are.
  std::expected<std::int64_t, base::Error> Domains() const;

  // The counts of every domain together, or with `account_id` of the domains paired with that
  // account: one read of the domains and their counts rows (a row each, not of their mailboxes).
  std::expected<CountsTotal, base::Error> Total(std::optional<std::int64_t> account_id) const;

  // The `limit` domains (of the account, with `account_id`) that have used the most of a limit
  // (most mailboxes or quota of all mailboxes), the fullest first; domains without limits are
  // left out.
  std::expected<std::vector<DomainNearLimit>, base::Error> NearestTheirLimits(
      std::optional<std::int64_t> account_id, std::size_t limit) const;

 private:
  friend std::expected<void, base::Error> RecountDomains(Client& client);
  std::expected<void, base::Error> Run(const std::vector<mysql::Statement>& statements) const;

  config cfg_;
  mysql::Tx* tx_ = nullptr;
};

// Counts every domain's mailboxes and aliases, and the domains, anew and stores the counts, in
// one transaction whose reads lock what they count (so a writer meanwhile waits for it).
std::expected<void, base::Error> RecountDomains(Client& client);

namespace detail {

// A table whose rows the counts follow: which of its rows count (a condition over `{row}`, NEW or
// OLD, beside a domain), what each adds to which column, and the names of its triggers.
struct CountedColumn {
  std::string_view column;  // of domain_counts
  std::string_view value;   // what one row adds, over `{row}`
};
struct CountedTable {
  std::string_view table;
  std::string_view counted;
  std::vector<CountedColumn> columns;
  std::array<std::string_view, 3> triggers;  // AFTER INSERT, UPDATE, DELETE
};

// `mailboxes` and `alias`.
const std::vector<CountedTable>& CountedTables();

// The CREATE TRIGGER statement of `t` for its event `event` (0 insert, 1 update, 2 delete).
std::string CountTrigger(const CountedTable& t, std::size_t event);

}  // namespace detail

}  // namespace corvale::store
