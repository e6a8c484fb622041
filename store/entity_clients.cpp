/*
 * Runs the queries on accounts, domains, mailboxes and log entries that need SQL of their own:
 * account-domain pairs, totals per domain, searches by directory and reads of a domain's log.
 * Three private structs build their SQL once from the migrate tables; where the number of values
 * varies, the statement is completed per call with matching placeholders. These methods describe
 * the call in an Operation, run their body through detail::Hooked with the entity's hooks, and
 * reach the database through detail::WithExec with cfg and tx_. Errors come back as unexpected
 * values. Lookups and locks on a single text column go to GetByText and LockText instead.
 */
#include "store/entity_clients.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <set>

#include "lib/mysql/error_code.hpp"
#include "store/entity.hpp"
#include "store/statements.hpp"

namespace corvale::store {

using base::Error;
using detail::Exec;
using detail::Holes;

namespace {

// The statements of the Account-Domain pairs.
struct PairStatements {
  // Each statement holds its SQL, the types of the columns it returns and a flag that is true for
  // the SELECTs and false for the statements that write. A new SELECT has to list one type per
  // selected column, in the same order.
  mysql::Statement add, remove, domains_of, accounts_of;

  // The first call builds the object and later calls share it; C++ runs the initialization of a
  // local static once even if threads arrive together.
  static const PairStatements& Get() {
    static const PairStatements s;
    return s;
  }

 private:
  // Taking the column names from the migrate table makes a renamed or dropped column show up here,
  // at first use. detail::Inconsistent must not return, because the pointers are read right after
  // it.
  PairStatements() {
    const migrate::Table& pairs = migrate::AccountDomainsTable;
    const migrate::Column* a = pairs.column("account_id");
    const migrate::Column* d = pairs.column("domain_id");
    if (a == nullptr || d == nullptr) detail::Inconsistent(pairs.name);
    const std::string t = detail::Quoted(pairs.name);
    const std::string account = detail::Quoted(a->name);
    const std::string domain = detail::Quoted(d->name);
    // The placeholders stand in the order account, domain, both here and in `remove`; AddDomain
    // and RemoveDomain bind their parameters in that order.
    add = {"INSERT INTO " + t + " (" + account + ", " + domain + ") VALUES (?, ?)", {}, false};
    remove = {"DELETE FROM " + t + " WHERE " + account + " = ? AND " + domain + " = ?", {}, false};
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

// The statements over a domain's mailboxes as a whole.
struct DomainMailboxStatements {
  // The head ends inside the open parenthesis of the IN list and the tail begins by closing it, so
  // neither is valid SQL without the placeholders between them.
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
    // The columns are the domain's id, the number of mailboxes, the sum of quotas, the largest
    // quota and the number of quotas that are 0. MailboxClient::Usage reads them by position, so
    // both must change together.
    return {usage_head + Holes(n) + usage_tail,
            {mysql::ColumnType::kInt64, mysql::ColumnType::kInt64, mysql::ColumnType::kInt64,
             mysql::ColumnType::kInt64, mysql::ColumnType::kInt64},
            true};
  }
  // `n` must be at least 1, since MySQL rejects an empty IN list; the loop in TakenUsernames never
  // asks for 0.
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
    const std::string quota = detail::Quoted(q->name);
    // A comparison yields 1 or 0 in MySQL, so SUM(quota = 0) counts the zero quotas: for 100, 0
    // and 50 the row holds a count of 3, a sum of 150, a maximum of 100 and a last column of 1.
    usage_head = "SELECT " + domain + ", COUNT(*), LEAST(COALESCE(SUM(" + quota +
                 "), 0), 9223372036854775807), MAX(" + quota + "), SUM(" + quota + " = 0) FROM " +
                 t + " WHERE " + domain + " IN (";
    // Grouping yields no row at all for a domain without mailboxes, rather than a row of zeros.
    usage_tail = ") GROUP BY " + domain;
    const migrate::Column* u = mailboxes.column("username");
    if (u == nullptr) detail::Inconsistent(mailboxes.name);
    const std::string username = detail::Quoted(u->name);
    taken_head = "SELECT " + username + " FROM " + t + " WHERE " + username + " IN (";
    delete_of = {"DELETE FROM " + t + " WHERE " + domain + " = ?", {}, false};
  }
};

// The statements over the places of mailboxes and the log of a domain, which vary in the count
// of their parameters.
struct PlaceStatements {
  std::string places_head;  // up to the conditions, which are on the columns as they are stored
  std::string maildir, homedir, local, domain_id, domain_ids;  // of `m`; the ids of a name
  std::string data_head;                                       // up to the IN list of actions
  std::string data_contains, data_order;

  static const PlaceStatements& Get() {
    static const PlaceStatements s;
    return s;
  }

  // The head already holds two placeholders, both before WHERE, so their values must be bound
  // ahead of those in `where`. An empty `where` would leave the SQL unfinished.
  mysql::Statement Places(std::string where) const {
    return {places_head + where,
            {mysql::ColumnType::kInt64, mysql::ColumnType::kText, mysql::ColumnType::kText,
             mysql::ColumnType::kText},
            true};
  }
  // Parameters are bound as the domain's id, then the actions, then the LIKE pattern if `contains`
  // is true. The caller must pass the pattern exactly in that case.
  mysql::Statement Data(std::size_t actions, bool contains) const {
    return {data_head + Holes(actions) + ")" + (contains ? data_contains : "") + data_order,
            {mysql::ColumnType::kText},
            true};
  }

 private:
  PlaceStatements() {
    const migrate::Table& mailboxes = migrate::MailboxesTable;
    const migrate::Table& domains = migrate::DomainsTable;
    const migrate::Table& log = migrate::LogentriesTable;
    const auto column = [](const migrate::Table& t, std::string_view name) {
      const migrate::Column* c = t.column(name);
      if (c == nullptr) detail::Inconsistent(t.name);
      return detail::Quoted(c->name);
    };
    const std::string id = column(mailboxes, "id"), username = column(mailboxes, "username"),
                      did = column(domains, "id"), dname = column(domains, "domain");
    maildir = "m." + column(mailboxes, "maildir");
    homedir = "m." + column(mailboxes, "homedir");
    local = "m." + column(mailboxes, "local_part");
    domain_id = "m." + column(mailboxes, "domain_id");
    domain_ids =
        "SELECT " + did + " FROM " + detail::Quoted(domains.name) + " WHERE " + dname + " = ?";
    // The places as the mail server's files read them (a maildir under the root; a record that
    // names none has DOMAIN/LOCALPART for both), less a trailing "/": made only for the rows
    // the conditions select, which compare the stored columns. The root comes twice.
    const std::string mine = "CONCAT(d." + dname + ", '/', " + local + ")";
    // A home of "/" becomes empty when trimmed, which the CASE below turns back into "/".
    const std::string trimmed_home = "TRIM(TRAILING '/' FROM " + homedir + ")";
    // With the prefix "/srv/mail/", a stored maildir "a.org/ann/" comes out as
    // "/srv/mail/a.org/ann". The LEFT JOIN keeps mailboxes whose domain row is missing; their
    // default is NULL, as CONCAT with a NULL is NULL, and PlacesNear has to expect that.
    places_head = "SELECT m." + id + ", m." + username + ", CONCAT(?, TRIM(TRAILING '/' FROM " +
                  "COALESCE(" + maildir + ", " + mine + "))), CASE WHEN " + homedir +
                  " IS NULL THEN CONCAT(?, " + mine + ") WHEN " + trimmed_home +
                  " = '' THEN '/' ELSE " + trimmed_home + " END FROM " +
                  detail::Quoted(mailboxes.name) + " m LEFT JOIN " + detail::Quoted(domains.name) +
                  " d ON d." + did + " = " + domain_id + " WHERE ";
    data_head = "SELECT " + column(log, "data") + " FROM " + detail::Quoted(log.name) + " WHERE " +
                column(log, "domain_id") + " = ? AND " + column(log, "action") + " IN (";
    // Four backslashes in the source are two in the SQL, which MySQL reads as a single one unless
    // NO_BACKSLASH_ESCAPES is set. It is the character LikeLiteral escapes with, so the two belong
    // together.
    data_contains = " AND " + column(log, "data") + " LIKE ? ESCAPE '\\\\'";
    data_order = " ORDER BY " + column(log, "id");
  }
};

// `text` as a LIKE pattern that matches itself alone (escaped with a backslash).
std::string LikeLiteral(std::string_view text) {
  // For example, a_b% becomes a\_b\%. The backslash itself is escaped too, or it would swallow the
  // character after it.
  std::string out;
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Binds `of` to the statement's single placeholder and collects column 0 of each row in the order
// the SQL gives. No rows means an empty vector, not an error; ids read before a failure are
// dropped.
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

// Returns true if the pair was inserted and false if it was there already. The database decides
// through its duplicate-key error, so there is no gap between a check and the insert; this relies
// on a unique key over the pair.
std::expected<bool, Error> AccountClient::AddDomain(std::int64_t account_id,
                                                    std::int64_t domain_id) const {
  Operation op{"Account", "AddDomain", account_id, tx_ != nullptr};
  return detail::Hooked(cfg.hooks->Account, op, [&](Operation&) -> std::expected<bool, Error> {
    const std::array<mysql::Param, 2> params{account_id, domain_id};
    auto done = detail::WithExec(
        cfg, tx_, [&](const Exec& e) { return e.run(PairStatements::Get().add, params); });
    if (done) return true;
    // Only a duplicate counts as an ordinary answer; other failures are passed on with both ids in
    // the message.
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
    // Removing a pair that does not exist is no error: nothing is affected and the result is
    // false.
    return done->affected > 0;
  });
}

// The ids come in ascending order. An account without domains and an account that does not exist
// both give an empty list.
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

// The mirror of AccountClient::DomainIds, reading the same pairs from the domain's side, also in
// ascending order.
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
  Operation op{"Mailbox", "Usage", 0, tx_ != nullptr};
  using Result = std::expected<std::map<std::int64_t, DomainUsage>, Error>;
  return detail::Hooked(cfg.hooks->Mailbox, op, [&](Operation&) -> Result {
    std::map<std::int64_t, DomainUsage> usage;
    // An empty IN list is a syntax error in MySQL, so no statement is run. The check sits inside
    // the hooked body, which makes this an operation like the others.
    if (domain_ids.empty()) return usage;
    // A longer list is refused rather than split, unlike in TakenUsernames.
    if (domain_ids.size() > kMaxPageSize) {
      return std::unexpected(
          Error(fmt::format("mailbox usage: at most {} domains at once", kMaxPageSize)));
    }
    const mysql::Statement statement = DomainMailboxStatements::Get().Usage(domain_ids.size());
    std::vector<mysql::Param> params(domain_ids.begin(), domain_ids.end());
    auto read = [&](const mysql::RowView& row) {
      // Domains without mailboxes have no row and so no entry in the map; callers must take a
      // missing key as no usage. An id given twice still yields one entry.
      usage[row.int64(0)] = DomainUsage{row.int64(1), row.int64(2), row.int64(3), row.int64(4)};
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
        // Long lists are split: with a page size of 100, 250 addresses take three statements of
        // 100, 100 and 50. An empty list runs none. Outside a transaction the statements stand
        // apart, so writes may fall between them.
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
          // The set compares bytes, so a row that differs in letter case is dropped as well, and
          // addresses must be given in the spelling the table stores. A taken address that appears
          // in two chunks is returned twice.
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

// Returns how many mailboxes were deleted, 0 if the domain had none.
std::expected<std::int64_t, Error> MailboxClient::DeleteOfDomain(std::int64_t domain_id) const {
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
        return static_cast<std::int64_t>(done->affected);
      });
}

// Calls `take` with the maildir and home of each mailbox that may overlap one of `paths`: equal to
// it, above it or within it. It is not told which path matched. `root` and `paths` are expected to
// be absolute and, except for "/", without a trailing slash, because the code below adds slashes
// itself.
std::expected<void, Error> MailboxClient::PlacesNear(
    std::string_view root, const std::vector<std::string>& paths,
    const std::function<void(const MailboxPlaces&)>& take) const {
  Operation op{"Mailbox", "PlacesNear", 0, tx_ != nullptr};
  return detail::Hooked(cfg.hooks->Mailbox, op, [&](Operation&) -> std::expected<void, Error> {
    if (paths.empty() || paths.size() > kMaxPageSize) {
      return std::unexpected(
          Error(fmt::format("mailbox places: 1 to {} paths at once", kMaxPageSize)));
    }
    const PlaceStatements& st = PlaceStatements::Get();
    // The closing slash keeps "/srv/mailbox" from counting as within "/srv/mail". For "/" it must
    // not be doubled.
    const std::string prefix = root == "/" ? std::string("/") : std::string(root) + "/";
    // The conditions compare the columns as they are stored, so that the server reads each row
    // cheaply and makes the places of the few that may clash: a stored maildir or home that is
    // one of the directories of a path (with or without a trailing "/") or lies within it, and
    // a record naming none whose default (ROOT/DOMAIN/LOCALPART) is one of them or lies within.
    std::deque<std::string> texts;  // the parameters after the root's two, which they outlive
    std::string where;
    // Stores a value and returns its placeholder. Values are bound in the order of these calls, so
    // each call must be made in the order its "?" appears in the finished SQL; only inside one IN
    // list is the order free.
    const auto hole = [&](std::string v) {
      texts.push_back(std::move(v));
      return std::string("?");
    };
    const auto like = [](std::string_view column) {
      return std::string(column) + " LIKE ? ESCAPE '\\\\'";
    };
    const auto below = [&](std::string_view p) {  // within the root, not the root itself
      return p.size() > prefix.size() && p.starts_with(prefix);
    };
    for (const std::string& p : paths) {
      // True if the path is the root or a directory above it. "/" is tested apart because adding a
      // slash to it gives "//", which no root begins with.
      const bool holds_root = p == root || p == "/" || root.starts_with(p + "/");
      // "/srv/mail/a.org" gives itself, "/srv/mail" and "/srv"; the loop stops at the leading
      // slash, so "/" is added after it, unless the path is "/" already.
      std::vector<std::string> dirs{p};  // the path and every directory above it
      for (auto slash = p.rfind('/'); slash != std::string::npos && slash > 0;
           slash = p.rfind('/', slash - 1)) {
        dirs.push_back(p.substr(0, slash));
      }
      if (p != "/") dirs.push_back("/");
      std::vector<std::string> conditions;
      std::string homes;
      for (const std::string& d : dirs) {
        homes += (homes.empty() ? "" : ", ") + hole(d);
        if (d != "/") homes += ", " + hole(d + "/");
      }
      conditions.push_back(st.homedir + " IN (" + homes + ")");
      // The result is not used because like() writes the "?" itself; the call only stores the
      // value. For "/" the pattern is "/%", as "//%" would miss ordinary homes.
      hole(LikeLiteral(p == "/" ? "" : p) + "/%");
      conditions.push_back(like(st.homedir));
      // Maildirs and defaults lie under the root and therefore within this path. Together the two
      // conditions select every mailbox. A path neither above nor below the root gets only the
      // conditions on homes.
      if (holds_root) {
        conditions.push_back(st.maildir + " IS NOT NULL");
        conditions.push_back(st.maildir + " IS NULL OR " + st.homedir + " IS NULL");
      } else if (below(p)) {
        // Maildirs are stored relative to the root, so the prefix is cut off: with the root
        // "/srv/mail", "/srv/mail/a.org/ann" is compared as "a.org/ann" and "a.org", each also
        // with a trailing slash. The list is never empty, as the path itself is below the root.
        std::string maildirs;
        for (const std::string& d : dirs) {
          if (!below(d)) continue;
          const std::string rel = d.substr(prefix.size());
          maildirs += (maildirs.empty() ? "" : ", ") + hole(rel) + ", " + hole(rel + "/");
        }
        conditions.push_back(st.maildir + " IN (" + maildirs + ")");
        hole(LikeLiteral(p.substr(prefix.size())) + "/%");
        conditions.push_back(like(st.maildir));
        // A default is two directories below the root: the domain's, then the local part's.
        const std::string_view rel = std::string_view(p).substr(prefix.size());
        const auto slash = rel.find('/');
        // One missing column is enough, since maildir and home fall back to the default
        // separately.
        std::string defaults = "(" + st.maildir + " IS NULL OR " + st.homedir + " IS NULL) AND " +
                               st.domain_id + " IN (" + st.domain_ids + ")";
        // The domain's name is stored before the local part, matching the order of their
        // placeholders in `defaults`.
        hole(std::string(rel.substr(0, slash)));
        // "a.org" alone takes in the defaults of the whole domain. "a.org/ann/sub" names the local
        // part "ann", whose default directory lies above the path.
        if (slash != std::string_view::npos) {
          const std::string_view after = rel.substr(slash + 1);
          defaults +=
              " AND " + st.local + " = " + hole(std::string(after.substr(0, after.find('/'))));
        }
        conditions.push_back(defaults);
      }
      // All paths share one WHERE joined by OR, so a mailbox near several of them is still
      // selected once.
      for (const std::string& c : conditions) where += (where.empty() ? "(" : " OR (") + c + ")";
    }
    // The root's two placeholders stand in the SELECT list, ahead of WHERE, so their values go
    // first.
    std::vector<mysql::Param> params{std::string_view(prefix), std::string_view(prefix)};
    // The parameters are made from views into `texts`, which is complete by now and must stay
    // unchanged until the statement has run.
    for (const std::string& t : texts) params.emplace_back(std::string_view(t));
    const mysql::Statement statement = st.Places(std::move(where));
    // The same object is refilled for each row, so `take` must copy whatever it wants to keep
    // after it returns.
    MailboxPlaces places;
    auto read = [&](const mysql::RowView& row) {
      places.id = row.int64(0);
      places.username = row.text(1);
      // The place is NULL if the record names none and its domain row is missing; it is passed on
      // as an empty view.
      places.maildir = row.is_null(2) ? std::string_view() : row.text(2);
      places.home = row.is_null(3) ? std::string_view() : row.text(3);
      take(places);
    };
    auto done =
        detail::WithExec(cfg, tx_, [&](const Exec& e) { return e.run(statement, params, read); });
    if (!done) return std::unexpected(done.error().wrap("look up the places of mailboxes"));
    return {};
  });
}

// The directory goes to the maildir column as given: no root is cut off and no slash trimmed here,
// so callers have to agree on one spelling.
std::expected<void, Error> MailboxClient::LockPlace(std::string_view directory) const {
  return LockText("LockPlace", "maildir", directory);
}

// Hands over the data of the domain's log entries with one of `actions`, in ascending order of id.
// An empty `contains` means no filter on the text. Rows are passed on as they are read, so `take`
// may have seen some even if the call returns an error.
std::expected<void, Error> LogentryClient::EachDataOfDomain(
    std::int64_t domain_id, const std::vector<std::string>& actions, std::string_view contains,
    const std::function<void(std::string_view data)>& take) const {
  Operation op{"Logentry", "EachDataOfDomain", domain_id, tx_ != nullptr};
  return detail::Hooked(cfg.hooks->Logentry, op, [&](Operation&) -> std::expected<void, Error> {
    if (actions.empty() || actions.size() > kMaxPageSize) {
      return std::unexpected(
          Error(fmt::format("log of domain {}: 1 to {} actions at once", domain_id, kMaxPageSize)));
    }
    // The outer "%" signs are wildcards while those in `contains` are escaped: "50%" becomes
    // "%50\%%" and matches only text with a literal "50%".
    const std::string like = "%" + LikeLiteral(contains) + "%";
    std::vector<mysql::Param> params{domain_id};
    for (const std::string& a : actions) params.emplace_back(std::string_view(a));
    // The same test decides the parameter here and the LIKE clause in Data() below; if they
    // differed, the number of values would not match the placeholders.
    if (!contains.empty()) params.emplace_back(std::string_view(like));
    const mysql::Statement statement =
        PlaceStatements::Get().Data(actions.size(), !contains.empty());
    auto read = [&](const mysql::RowView& row) {
      // Entries without data arrive as empty text. They come only without a filter, because NULL
      // never matches LIKE.
      take(row.is_null(0) ? std::string_view() : row.text(0));
    };
    auto done =
        detail::WithExec(cfg, tx_, [&](const Exec& e) { return e.run(statement, params, read); });
    if (!done)
      return std::unexpected(
          done.error().wrap(fmt::format("read the log of domain {}", domain_id)));
    return {};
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
