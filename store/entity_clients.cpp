/*
 * Runs the SQL for Account-Domain pairs and for a domain's mailboxes as a whole, and hands
 * look-ups and locks by name to the base's GetByText and LockText. The fixed statement text is put
 * together once from the table descriptions in migrate and then shared; only IN lists are added
 * per call. A method with its own statement describes itself in an Operation and passes its body
 * to detail::Hooked with its entity's hooks; the body runs the statement through detail::WithExec
 * with cfg and tx_. Rows come back through a callback, and a database error that is returned is
 * first wrapped with what was being done.
 */
#include "store/entity_clients.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "lib/mysql/error_code.hpp"
#include "store/entity.hpp"
#include "store/statements.hpp"

namespace corvale::store {

using base::Error;
using detail::Exec;

namespace {

// The statements of the Account-Domain pairs.
struct PairStatements {
  // `add` and `remove` bind the account id first and the domain id second. Both are integers, so
  // callers that swapped them would compile and touch the wrong pair. `domains_of` binds an
  // account id, `accounts_of` a domain id.
  mysql::Statement add, remove, domains_of, accounts_of;

  // Built on the first call. C++ runs that initialization once even when threads race to it, and
  // the object is const from then on, so callers share it without a lock.
  static const PairStatements& Get() {
    static const PairStatements s;
    return s;
  }

 private:
  PairStatements() {
    const migrate::Table& pairs = migrate::AccountDomainsTable;
    const migrate::Column* a = pairs.column("account_id");
    const migrate::Column* d = pairs.column("domain_id");
    if (a == nullptr || d == nullptr) detail::Inconsistent(pairs.name);
    const std::string t = detail::Quoted(pairs.name);
    const std::string account = detail::Quoted(a->name);
    const std::string domain = detail::Quoted(d->name);
    add = {"INSERT INTO " + t + " (" + account + ", " + domain + ") VALUES (?, ?)", {}, false};
    remove = {"DELETE FROM " + t + " WHERE " + account + " = ? AND " + domain + " = ?", {}, false};
    // The ORDER BY gives DomainIds and AccountIds their increasing order; Ids keeps the rows as
    // they come.
    domains_of = {
        "SELECT " + domain + " FROM " + t + " WHERE " + account + " = ? ORDER BY " + domain,
        {mysql::ColumnType::kInt64},
        true};
    accounts_of = {
        "SELECT " + account + " FROM " + t + " WHERE " + domain + " = ? ORDER BY " + account,
        {mysql::ColumnType::kInt64},
        true};
  }
};

// The inside of an IN list: 3 gives "?, ?, ?". For 0 it is empty, and MySQL rejects `IN ()`, so
// callers need at least one value: MailboxClient::Usage returns early on an empty list, and the
// loop in TakenUsernames does not run.
std::string Holes(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// The statements over a domain's mailboxes as a whole.
struct DomainMailboxStatements {
  std::string usage_head;  // up to the IN list
  std::string usage_tail;
  std::string taken_head;  // the usernames among an IN list
  mysql::Statement delete_of;

  static const DomainMailboxStatements& Get() {
    static const DomainMailboxStatements s;
    return s;
  }

  // The usage statement for `n` domains: one placeholder each.
  mysql::Statement Usage(std::size_t n) const {
    // MailboxClient::Usage reads the columns by position: domain id, number of mailboxes, sum of
    // quotas. The text depends on `n`, so it is built anew for each call.
    return {usage_head + Holes(n) + usage_tail,
            {mysql::ColumnType::kInt64, mysql::ColumnType::kInt64, mysql::ColumnType::kInt64},
            true};
  }
  mysql::Statement Taken(std::size_t n) const {
    return {taken_head + Holes(n) + ")", {mysql::ColumnType::kText}, true};
  }

 private:
  DomainMailboxStatements() {
    const migrate::Table& mailboxes = migrate::MailboxesTable;
    const migrate::Column* d = mailboxes.column("domain_id");
    const migrate::Column* q = mailboxes.column("quota");
    if (d == nullptr || q == nullptr) detail::Inconsistent(mailboxes.name);
    const std::string t = detail::Quoted(mailboxes.name);
    const std::string domain = detail::Quoted(d->name);
    // The sum is a DECIMAL that may pass what a BIGINT holds (quotas of "no limit" in a
    // domain without one); it is read as the largest BIGINT then.
    usage_head = "SELECT " + domain + ", COUNT(*), LEAST(COALESCE(SUM(" + detail::Quoted(q->name) +
                 "), 0), 9223372036854775807) FROM " + t + " WHERE " + domain + " IN (";
    // Closes the IN list that the head opens. Grouping gives no row for a domain without
    // mailboxes; the COALESCE is for a group whose quotas are all NULL, where SUM gives NULL and 0
    // is wanted.
    usage_tail = ") GROUP BY " + domain;
    const migrate::Column* u = mailboxes.column("username");
    if (u == nullptr) detail::Inconsistent(mailboxes.name);
    const std::string username = detail::Quoted(u->name);
    taken_head = "SELECT " + username + " FROM " + t + " WHERE " + username + " IN (";
    delete_of = {"DELETE FROM " + t + " WHERE " + domain + " = ?", {}, false};
  }
};

// Shared by DomainIds and AccountIds: `statement` must have one placeholder, which `of` fills, and
// an integer first column. No rows give an empty vector, not an error; on failure the ids read so
// far are dropped.
std::expected<std::vector<std::int64_t>, Error> Ids(const config& cfg, mysql::Tx* tx,
                                                    const mysql::Statement& statement,
                                                    std::int64_t of) {
  std::vector<std::int64_t> ids;
  auto read = [&](const mysql::RowView& row) { ids.push_back(row.int64(0)); };
  const std::array<mysql::Param, 1> params{of};
  auto done =
      detail::WithExec(cfg, tx, [&](const Exec& e) { return e.run(statement, params, read); });
  if (!done) return std::unexpected(done.error());
  return ids;
}

}  // namespace

std::expected<std::optional<Account>, Error> AccountClient::GetByUsername(
    std::string_view username) const {
  return GetByText("GetByUsername", "username", username);
}

std::expected<void, Error> AccountClient::LockUsername(std::string_view username) const {
  return LockText("LockUsername", "username", username);
}

std::expected<bool, Error> AccountClient::AddDomain(std::int64_t account_id,
                                                    std::int64_t domain_id) const {
  // A pair counts as an Account operation under the account's id: the Account hooks are passed,
  // not Domain's, and the domain id shows up only in the error text.
  Operation op{"Account", "AddDomain", account_id, tx_ != nullptr};
  return detail::Hooked(cfg.hooks->Account, op, [&](Operation&) -> std::expected<bool, Error> {
    const std::array<mysql::Param, 2> params{account_id, domain_id};
    auto done = detail::WithExec(
        cfg, tx_, [&](const Exec& e) { return e.run(PairStatements::Get().add, params); });
    if (done) return true;
    // The insert is tried without a look-up first, so this error is how an existing pair is
    // noticed. Other errors, such as a foreign key that finds no such domain, go back to the
    // caller.
    if (mysql::error_number(done.error()) == mysql::kDuplicateEntry) return false;
    return std::unexpected(
        done.error().wrap(fmt::format("add domain {} to account {}", domain_id, account_id)));
  });
}

std::expected<bool, Error> AccountClient::RemoveDomain(std::int64_t account_id,
                                                       std::int64_t domain_id) const {
  Operation op{"Account", "RemoveDomain", account_id, tx_ != nullptr};
  return detail::Hooked(cfg.hooks->Account, op, [&](Operation&) -> std::expected<bool, Error> {
    const std::array<mysql::Param, 2> params{account_id, domain_id};
    auto done = detail::WithExec(
        cfg, tx_, [&](const Exec& e) { return e.run(PairStatements::Get().remove, params); });
    if (!done) {
      return std::unexpected(done.error().wrap(
          fmt::format("remove domain {} from account {}", domain_id, account_id)));
    }
    // One row for a pair that was there, none otherwise; a missing account or domain thus gives
    // false too, not an error.
    return done->affected > 0;
  });
}

std::expected<std::vector<std::int64_t>, Error> AccountClient::DomainIds(
    std::int64_t account_id) const {
  Operation op{"Account", "DomainIds", account_id, tx_ != nullptr};
  return detail::Hooked(
      cfg.hooks->Account, op, [&](Operation&) -> std::expected<std::vector<std::int64_t>, Error> {
        auto ids = Ids(cfg, tx_, PairStatements::Get().domains_of, account_id);
        if (!ids)
          return std::unexpected(
              ids.error().wrap(fmt::format("list domains of account {}", account_id)));
        return ids;
      });
}

std::expected<std::optional<Domain>, Error> DomainClient::GetByName(std::string_view name) const {
  return GetByText("GetByName", "domain", name);
}

std::expected<void, Error> DomainClient::LockName(std::string_view name) const {
  return LockText("LockName", "domain", name);
}

std::expected<std::vector<std::int64_t>, Error> DomainClient::AccountIds(
    std::int64_t domain_id) const {
  Operation op{"Domain", "AccountIds", domain_id, tx_ != nullptr};
  return detail::Hooked(
      cfg.hooks->Domain, op, [&](Operation&) -> std::expected<std::vector<std::int64_t>, Error> {
        auto ids = Ids(cfg, tx_, PairStatements::Get().accounts_of, domain_id);
        if (!ids)
          return std::unexpected(
              ids.error().wrap(fmt::format("list accounts of domain {}", domain_id)));
        return ids;
      });
}

std::expected<std::map<std::int64_t, DomainUsage>, Error> MailboxClient::Usage(
    const std::vector<std::int64_t>& domain_ids) const {
  // The call covers many domains, so the Operation carries 0 rather than one of the ids.
  Operation op{"Mailbox", "Usage", 0, tx_ != nullptr};
  using Result = std::expected<std::map<std::int64_t, DomainUsage>, Error>;
  return detail::Hooked(cfg.hooks->Mailbox, op, [&](Operation&) -> Result {
    std::map<std::int64_t, DomainUsage> usage;
    if (domain_ids.empty()) return usage;
    // Too many ids are refused, not split as in TakenUsernames, which keeps the answer one
    // statement's view of the table.
    if (domain_ids.size() > kMaxPageSize) {
      return std::unexpected(
          Error(fmt::format("mailbox usage: at most {} domains at once", kMaxPageSize)));
    }
    const mysql::Statement statement = DomainMailboxStatements::Get().Usage(domain_ids.size());
    std::vector<mysql::Param> params(domain_ids.begin(), domain_ids.end());
    // A repeated id is counted once: for {7, 7, 9}, where only 7 has mailboxes, the list is "?, ?,
    // ?", the IN matches each row of 7 once, and the map holds 7 alone.
    auto read = [&](const mysql::RowView& row) {
      usage[row.int64(0)] = DomainUsage{row.int64(1), row.int64(2)};
    };
    auto done =
        detail::WithExec(cfg, tx_, [&](const Exec& e) { return e.run(statement, params, read); });
    if (!done) return std::unexpected(done.error().wrap("mailbox usage of domains"));
    return usage;
  });
}

std::expected<std::vector<std::string>, Error> MailboxClient::TakenUsernames(
    const std::vector<std::string>& addresses) const {
  Operation op{"Mailbox", "TakenUsernames", 0, tx_ != nullptr};
  return detail::Hooked(
      cfg.hooks->Mailbox, op, [&](Operation&) -> std::expected<std::vector<std::string>, Error> {
        std::vector<std::string> taken;
        // With a page of 1,000, 2,500 addresses go in chunks of 1,000, 1,000 and 500. Each chunk
        // is its own statement, and a failure in one discards what earlier ones found. A taken
        // address repeated within a chunk is not reported again for it, but one repeated across
        // two chunks is reported by both.
        for (std::size_t from = 0; from < addresses.size(); from += kMaxPageSize) {
          const std::size_t n = std::min(kMaxPageSize, addresses.size() - from);
          const mysql::Statement statement = DomainMailboxStatements::Get().Taken(n);
          std::vector<mysql::Param> params(
              addresses.begin() + static_cast<std::ptrdiff_t>(from),
              addresses.begin() + static_cast<std::ptrdiff_t>(from + n));
          // The collation would also match a name that differs by trailing spaces: compared again.
          const std::set<std::string_view> asked(
              addresses.begin() + static_cast<std::ptrdiff_t>(from),
              addresses.begin() + static_cast<std::ptrdiff_t>(from + n));
          // Names arrive in no set order within a chunk, as the statement has no ORDER BY. The
          // row's text is copied into `taken`, while `asked` only views `addresses`.
          auto read = [&](const mysql::RowView& row) {
            const std::string_view name = row.text(0);
            if (asked.contains(name)) taken.emplace_back(name);
          };
          auto done = detail::WithExec(
              cfg, tx_, [&](const Exec& e) { return e.run(statement, params, read); });
          if (!done) return std::unexpected(done.error().wrap("look up mailbox addresses"));
        }
        return taken;
      });
}

std::expected<std::int64_t, Error> MailboxClient::DeleteOfDomain(std::int64_t domain_id) const {
  // The id is the domain's, though the entity is Mailbox: the hooks are given one operation for
  // the whole delete, not one for each mailbox.
  Operation op{"Mailbox", "DeleteOfDomain", domain_id, tx_ != nullptr};
  return detail::Hooked(
      cfg.hooks->Mailbox, op, [&](Operation&) -> std::expected<std::int64_t, Error> {
        const std::array<mysql::Param, 1> params{domain_id};
        auto done = detail::WithExec(cfg, tx_, [&](const Exec& e) {
          return e.run(DomainMailboxStatements::Get().delete_of, params);
        });
        if (!done) {
          return std::unexpected(
              done.error().wrap(fmt::format("delete the mailboxes of domain {}", domain_id)));
        }
        // 0 for a domain that has no mailboxes or does not exist; neither is an error.
        return static_cast<std::int64_t>(done->affected);
      });
}

std::expected<std::optional<Mailbox>, Error> MailboxClient::GetByUsername(
    std::string_view address) const {
  return GetByText("GetByUsername", "username", address);
}

std::expected<void, Error> MailboxClient::LockUsername(std::string_view address) const {
  return LockText("LockUsername", "username", address);
}

}  // namespace corvale::store
