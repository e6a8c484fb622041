// Internal to store/: what the generic record operations know of each entity, its record and
// input members by field name, its table definition, names for messages and hooks, its name
// fields and relation filters, and its published defaults; and where an operation's statements
// go (the transaction, or a pooled session taken for the operation) and how its hooks wrap it.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/mysql/db.hpp"
#include "lib/mysql/session.hpp"
#include "lib/mysql/statement.hpp"
#include "lib/mysql/tx.hpp"
#include "store/account/account.hpp"
#include "store/alias/alias.hpp"
#include "store/config.hpp"
#include "store/domain/domain.hpp"
#include "store/logentry/logentry.hpp"
#include "store/mailbox/mailbox.hpp"
#include "store/migrate/schema.hpp"
#include "store/records.hpp"
#include "store/schema/entities.hpp"

namespace corvale::store::detail {

// One field: its name (the column's), the record member and the input member.
template <typename R, typename M, typename I, typename V>
struct FieldDef {
  std::string_view name;
  M R::*record;
  V I::*input;
};

// How Query::of_account reaches an entity.
enum class OfAccount { kNone, kById, kByDomainId };

// Only declared: a use of Entity with a type that has no specialization below fails to compile.
template <typename R>
struct Entity;

template <>
struct Entity<Account> {
  // kType opens the cursor key and names the entity to hooks; kOne and kMany go into error
  // messages, as in "create account" and "list accounts".
  static constexpr std::string_view kType = "Account", kOne = "account", kMany = "accounts";
  static const migrate::Table& Table() { return migrate::AccountsTable; }
  static std::vector<schema::Field> Fields() { return schema::Account::Fields(); }
  // The id must be at index 0, and the order must match that of the schema fields: the client uses
  // one index for the definition here, the schema field and the column it reads. In this order
  // username is 3 and active is 6.
  static constexpr std::tuple kFields{
      FieldDef{"id", &Account::id, &AccountInput::id},
      FieldDef{"created", &Account::created, &AccountInput::created},
      FieldDef{"modified", &Account::modified, &AccountInput::modified},
      FieldDef{"username", &Account::username, &AccountInput::username},
      FieldDef{"password", &Account::password, &AccountInput::password},
      FieldDef{"super", &Account::super, &AccountInput::super},
      FieldDef{"active", &Account::active, &AccountInput::active},
  };
  static constexpr std::array<std::string_view, 1> kNameFields{"username"};
  // With kNone, a query that sets of_account fails with "accounts cannot be filtered by account";
  // the branch is picked at compile time.
  static constexpr OfAccount kOfAccount = OfAccount::kNone;
  static constexpr bool kOfDomain = true;
  static std::vector<Hook>& Hooks(store::Hooks& h) { return h.Account; }
  // Every name but "created" gets the modified function, so a caller should ask only for a field
  // that has a default. The pointer is read at each call and may still be null; Create turns null
  // into an error.
  static schema::TimeFunc Default(std::string_view field) {
    return field == "created" ? account::DefaultCreated : account::DefaultModified;
  }
  static schema::TimeFunc UpdateDefault() { return account::UpdateDefaultModified; }
};

template <>
struct Entity<Alias> {
  static constexpr std::string_view kType = "Alias", kOne = "alias", kMany = "aliases";
  static const migrate::Table& Table() { return migrate::AliasTable; }
  static std::vector<schema::Field> Fields() { return schema::Alias::Fields(); }
  // The column is goto, but the member is go_to, since goto is a C++ keyword. Queries and messages
  // use the column's name.
  static constexpr std::tuple kFields{
      FieldDef{"id", &Alias::id, &AliasInput::id},
      FieldDef{"created", &Alias::created, &AliasInput::created},
      FieldDef{"modified", &Alias::modified, &AliasInput::modified},
      FieldDef{"domain_id", &Alias::domain_id, &AliasInput::domain_id},
      FieldDef{"goto", &Alias::go_to, &AliasInput::go_to},
      FieldDef{"active", &Alias::active, &AliasInput::active},
  };
  static constexpr std::array<std::string_view, 1> kNameFields{"goto"};
  static constexpr OfAccount kOfAccount = OfAccount::kByDomainId;
  static constexpr bool kOfDomain = false;
  static std::vector<Hook>& Hooks(store::Hooks& h) { return h.Alias; }
  static schema::TimeFunc Default(std::string_view field) {
    return field == "created" ? alias::DefaultCreated : alias::DefaultModified;
  }
  static schema::TimeFunc UpdateDefault() { return alias::UpdateDefaultModified; }
};

template <>
struct Entity<Domain> {
  static constexpr std::string_view kType = "Domain", kOne = "domain", kMany = "domains";
  static const migrate::Table& Table() { return migrate::DomainsTable; }
  static std::vector<schema::Field> Fields() { return schema::Domain::Fields(); }
  static constexpr std::tuple kFields{
      FieldDef{"id", &Domain::id, &DomainInput::id},
      FieldDef{"created", &Domain::created, &DomainInput::created},
      FieldDef{"modified", &Domain::modified, &DomainInput::modified},
      FieldDef{"domain", &Domain::domain, &DomainInput::domain},
      FieldDef{"description", &Domain::description, &DomainInput::description},
      FieldDef{"max_aliases", &Domain::max_aliases, &DomainInput::max_aliases},
      FieldDef{"max_mailboxes", &Domain::max_mailboxes, &DomainInput::max_mailboxes},
      FieldDef{"max_quota", &Domain::max_quota, &DomainInput::max_quota},
      FieldDef{"quota", &Domain::quota, &DomainInput::quota},
      FieldDef{"transport", &Domain::transport, &DomainInput::transport},
      FieldDef{"backup_mx", &Domain::backup_mx, &DomainInput::backup_mx},
      FieldDef{"active", &Domain::active, &DomainInput::active},
  };
  static constexpr std::array<std::string_view, 1> kNameFields{"domain"};
  static constexpr OfAccount kOfAccount = OfAccount::kById;
  static constexpr bool kOfDomain = false;
  static std::vector<Hook>& Hooks(store::Hooks& h) { return h.Domain; }
  // Both pointers start as null, so Create fails with "no default is published" if it needs one
  // before it is set.
  static schema::TimeFunc Default(std::string_view field) {
    return field == "created" ? domain::DefaultCreated : domain::DefaultModified;
  }
  static schema::TimeFunc UpdateDefault() { return domain::UpdateDefaultModified; }
};

template <>
struct Entity<Logentry> {
  static constexpr std::string_view kType = "Logentry", kOne = "log entry", kMany = "log entries";
  static const migrate::Table& Table() { return migrate::LogentriesTable; }
  static std::vector<schema::Field> Fields() { return schema::Logentry::Fields(); }
  static constexpr std::tuple kFields{
      FieldDef{"id", &Logentry::id, &LogentryInput::id},
      FieldDef{"timestamp", &Logentry::timestamp, &LogentryInput::timestamp},
      FieldDef{"action", &Logentry::action, &LogentryInput::action},
      FieldDef{"data", &Logentry::data, &LogentryInput::data},
      FieldDef{"account_id", &Logentry::account_id, &LogentryInput::account_id},
      FieldDef{"domain_id", &Logentry::domain_id, &LogentryInput::domain_id},
  };
  static constexpr std::array<std::string_view, 1> kNameFields{"action"};
  static constexpr OfAccount kOfAccount = OfAccount::kByDomainId;
  static constexpr bool kOfDomain = false;
  static std::vector<Hook>& Hooks(store::Hooks& h) { return h.Logentry; }
  // The name is ignored: whichever field asks gets the timestamp function.
  static schema::TimeFunc Default(std::string_view) { return logentry::DefaultTimestamp; }
  static schema::TimeFunc UpdateDefault() { return nullptr; }
};

template <>
struct Entity<Mailbox> {
  static constexpr std::string_view kType = "Mailbox", kOne = "mailbox", kMany = "mailboxes";
  static const migrate::Table& Table() { return migrate::MailboxesTable; }
  static std::vector<schema::Field> Fields() { return schema::Mailbox::Fields(); }
  // Here active comes before created, so the index of a field differs by entity: created is 2 here
  // and 1 in an account. Query keys and cursors carry these indexes, so a reordering changes what
  // an already issued cursor refers to.
  static constexpr std::tuple kFields{
      FieldDef{"id", &Mailbox::id, &MailboxInput::id},
      FieldDef{"active", &Mailbox::active, &MailboxInput::active},
      FieldDef{"created", &Mailbox::created, &MailboxInput::created},
      FieldDef{"modified", &Mailbox::modified, &MailboxInput::modified},
      FieldDef{"domain_id", &Mailbox::domain_id, &MailboxInput::domain_id},
      FieldDef{"username", &Mailbox::username, &MailboxInput::username},
      FieldDef{"password", &Mailbox::password, &MailboxInput::password},
      FieldDef{"name", &Mailbox::name, &MailboxInput::name},
      FieldDef{"quota", &Mailbox::quota, &MailboxInput::quota},
      FieldDef{"local_part", &Mailbox::local_part, &MailboxInput::local_part},
      FieldDef{"homedir", &Mailbox::homedir, &MailboxInput::homedir},
      FieldDef{"maildir", &Mailbox::maildir, &MailboxInput::maildir},
      FieldDef{"uid", &Mailbox::uid, &MailboxInput::uid},
      FieldDef{"gid", &Mailbox::gid, &MailboxInput::gid},
  };
  static constexpr std::array<std::string_view, 2> kNameFields{"username", "name"};
  static constexpr OfAccount kOfAccount = OfAccount::kByDomainId;
  static constexpr bool kOfDomain = false;
  static std::vector<Hook>& Hooks(store::Hooks& h) { return h.Mailbox; }
  static schema::TimeFunc Default(std::string_view field) {
    return field == "created" ? mailbox::DefaultCreated : mailbox::DefaultModified;
  }
  static schema::TimeFunc UpdateDefault() { return mailbox::UpdateDefaultModified; }
};

// Calls fn(index, def) for each field of R in declared order.
template <typename R, typename F>
void ForEachField(F&& fn) {
  // The comma fold runs left to right, so i counts 0, 1, 2 in the order of kFields. It has no
  // early exit: a callback that wants to stop must do nothing for the rest, as those in Create and
  // Update do after an error.
  std::apply(
      [&](const auto&... defs) {
        std::size_t i = 0;
        (fn(i++, defs), ...);
      },
      Entity<R>::kFields);
}

// Where an operation's statements go: the transaction, or the session taken for it.
class Exec {
 public:
  explicit Exec(mysql::Tx* tx, const StatementObserver* observer = nullptr)
      : tx_(tx), observer_(observer) {}
  explicit Exec(mysql::Session* session, const StatementObserver* observer = nullptr)
      : session_(session), observer_(observer) {}

  std::expected<mysql::Outcome, base::Error> run(const mysql::Statement& statement,
                                                 std::span<const mysql::Param> params,
                                                 mysql::RowSink sink = {}) const {
    if (observer_ != nullptr) (*observer_)(statement, params);
    return tx_ != nullptr ? tx_->run(statement, params, sink)
                          : session_->run(statement, params, sink);
  }

 private:
  mysql::Tx* tx_ = nullptr;
  mysql::Session* session_ = nullptr;
  const StatementObserver* observer_ = nullptr;
};

base::Error NoDatabase();

// Builds the statements of every entity now rather than at their first use.
void BuildStatements();

// Runs fn(exec) in `tx`, or else on a session taken from the pool of `cfg` for the call.
template <typename F>
auto WithExec(const config& cfg, mysql::Tx* tx, F&& fn) -> decltype(fn(std::declval<Exec&>())) {
  if (tx != nullptr) {
    Exec exec(tx, cfg.observer.get());
    return fn(exec);
  }
  if (!cfg.db) return std::unexpected(NoDatabase());
  auto session = cfg.db->session();
  if (!session) return std::unexpected(session.error());
  Exec exec(&*session, cfg.observer.get());
  return fn(exec);
}

// Runs one statement of `cfg` on a session of its own, outside any transaction.
inline std::expected<mysql::Outcome, base::Error> RunAlone(const config& cfg,
                                                           const mysql::Statement& statement,
                                                           std::span<const mysql::Param> params,
                                                           mysql::RowSink sink = {}) {
  return WithExec(cfg, nullptr,
                  [&](const Exec& e) { return e.run(statement, params, std::move(sink)); });
}

base::Error HookSkipped();

// Runs body(op) inside the hooks of `hooks`, the first one outermost.
template <typename F>
auto Hooked(const std::vector<Hook>& hooks, Operation& op, F&& body) -> decltype(body(op)) {
  if (hooks.empty()) return body(op);
  using Result = decltype(body(op));
  // Hooks pass on only success or an error, so the body's full result is kept here, beside the
  // chain.
  std::optional<Result> out;
  // Each link calls the next by index through a reference to this vector, so it gets its full size
  // first. With two hooks, chain[2] runs the body, chain[1] calls hooks[1] and chain[0] calls
  // hooks[0].
  std::vector<Next> chain(hooks.size() + 1);
  chain[hooks.size()] = [&]() -> std::expected<void, base::Error> {
    // emplace lets a hook call its next more than once: the body runs again and the last result
    // replaces the earlier one.
    out.emplace(body(op));
    if (!*out) return std::unexpected(out->error());
    return {};
  };
  // The test sees i before it is lowered, so the loop ends after i = 0 without needing a negative
  // index, which an unsigned count cannot hold.
  for (std::size_t i = hooks.size(); i-- > 0;) {
    chain[i] = [&hooks, &op, &chain, i] { return hooks[i](op, chain[i + 1]); };
  }
  // An error from a hook wins over a body that succeeded, whose work may already be done. If a
  // hook hides the body's error and returns success, the failed result in out is still returned.
  auto r = chain[0]();
  if (!r) return std::unexpected(r.error());
  // Empty here means that a hook returned success and never called its next, so there is no result
  // to give.
  if (!out) return std::unexpected(HookSkipped());
  return std::move(*out);
}

}  // namespace corvale::store::detail
