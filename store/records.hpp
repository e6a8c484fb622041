// The records of the mail entities, one type each, with the fields in declared order, and the
// inputs that create and update them. A nullable field holds "no value" as std::nullopt; an
// optional field that is not nullable (Account `modified`, every `domain_id` and `account_id`)
// holds the zero value of its kind when the database has NULL: 0 for "no domain", the epoch for
// "no time". Times are UTC points in time at the precision of the columns, whole seconds. Text
// forms never show a password.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/schema/field.hpp"

namespace corvale::store {

using Time = schema::Time;
using Bytes = std::vector<std::uint8_t>;

struct Account {
  std::int64_t id = 0;
  Time created{};
  Time modified{};  // optional but not nullable: NULL reads as the zero time (the epoch)
  std::string username;
  Bytes password;  // sensitive
  bool super = false;
  bool active = false;

  friend bool operator==(const Account&, const Account&) = default;
};

struct Alias {
  std::int64_t id = 0;
  Time created{};
  std::optional<Time> modified;
  std::int64_t domain_id = 0;  // 0: no domain (NULL)
  std::string go_to;           // the column `goto`
  bool active = false;

  friend bool operator==(const Alias&, const Alias&) = default;
};

struct Domain {
  std::int64_t id = 0;
  Time created{};
  std::optional<Time> modified;
  std::string domain;
  std::optional<std::string> description;
  std::int64_t max_aliases = 0;
  std::int64_t max_mailboxes = 0;
  std::int64_t max_quota = 0;
  std::int64_t quota = 0;
  std::string transport;
  bool backup_mx = false;
  bool active = false;

  friend bool operator==(const Domain&, const Domain&) = default;
};

struct Logentry {
  std::int64_t id = 0;
  Time timestamp{};
  std::string action;
  std::optional<std::string> data;
  std::int64_t account_id = 0;  // 0: no account (NULL)
  std::int64_t domain_id = 0;   // 0: no domain (NULL)

  friend bool operator==(const Logentry&, const Logentry&) = default;
};

struct Mailbox {
  std::int64_t id = 0;
  bool active = false;
  Time created{};
  std::optional<Time> modified;
  std::int64_t domain_id = 0;  // 0: no domain (NULL)
  std::string username;
  Bytes password;  // withheld from text and JSON like the account's
  std::optional<std::string> name;
  std::int64_t quota = 0;
  std::string local_part;
  std::optional<std::string> homedir;
  std::optional<std::string> maildir;
  std::optional<std::int32_t> uid;
  std::optional<std::int32_t> gid;

  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// "Account(id=1, created=..., ...)": every field but the passwords, in declared order.
std::string to_string(const Account& r);
std::string to_string(const Alias& r);
std::string to_string(const Domain& r);
std::string to_string(const Logentry& r);
std::string to_string(const Mailbox& r);

// The value given for a field whose column accepts NULL (an optional field): not given (the
// default), NULL, or a value. Assigning std::nullopt, or a std::optional without a value, gives
// NULL; so copying a record's field into an input keeps its NULL.
template <typename T>
class Nullable {
 public:
  Nullable() = default;
  Nullable(std::nullopt_t) : given_(true) {}
  Nullable(std::optional<T> v) : given_(true), value_(std::move(v)) {}
  template <typename U>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Nullable>)&&(
      !std::is_same_v<std::remove_cvref_t<U>,
                      std::optional<T>>)&&(!std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>)
      Nullable(U&& v)
      : given_(true), value_(T(std::forward<U>(v))) {}

  // Whether a value or NULL was given.
  bool given() const { return given_; }
  // Whether NULL was given.
  bool is_null() const { return given_ && !value_; }
  // The value given, or nullopt for NULL or nothing given.
  const std::optional<T>& value() const { return value_; }

  friend bool operator==(const Nullable&, const Nullable&) = default;

 private:
  bool given_ = false;
  std::optional<T> value_;
};

// The fields a caller gives to Create or Update; a field that holds nothing is not given.
// Create fills each defaulted field left out from the entity's published default
// (store/<entity>/: DefaultCreated, DefaultModified, DefaultTimestamp), stores NULL for each
// optional field left out, and refuses an input that lacks a required field or gives `id`.
// Update changes only the fields given, sets `modified` from UpdateDefaultModified unless it is
// given, and refuses `id`, `created` and `timestamp`. "No domain" (or account) is NULL:
// std::nullopt or, in Create, leaving the field out; 0 is an id like any other, which the
// foreign key refuses.
struct AccountInput {
  std::optional<std::int64_t> id;  // never accepted: the database assigns it
  std::optional<Time> created;
  Nullable<Time> modified;
  std::optional<std::string> username;
  std::optional<Bytes> password;
  std::optional<bool> super;
  std::optional<bool> active;
};

struct AliasInput {
  std::optional<std::int64_t> id;
  std::optional<Time> created;
  Nullable<Time> modified;
  Nullable<std::int64_t> domain_id;
  std::optional<std::string> go_to;
  std::optional<bool> active;
};

struct DomainInput {
  std::optional<std::int64_t> id;
  std::optional<Time> created;
  Nullable<Time> modified;
  std::optional<std::string> domain;
  Nullable<std::string> description;
  std::optional<std::int64_t> max_aliases;
  std::optional<std::int64_t> max_mailboxes;
  std::optional<std::int64_t> max_quota;
  std::optional<std::int64_t> quota;
  std::optional<std::string> transport;
  std::optional<bool> backup_mx;
  std::optional<bool> active;
};

struct LogentryInput {
  std::optional<std::int64_t> id;
  std::optional<Time> timestamp;
  std::optional<std::string> action;
  Nullable<std::string> data;
  Nullable<std::int64_t> account_id;
  Nullable<std::int64_t> domain_id;
};

struct MailboxInput {
  std::optional<std::int64_t> id;
  std::optional<bool> active;
  std::optional<Time> created;
  Nullable<Time> modified;
  Nullable<std::int64_t> domain_id;
  std::optional<std::string> username;
  std::optional<Bytes> password;
  Nullable<std::string> name;
  std::optional<std::int64_t> quota;
  std::optional<std::string> local_part;
  Nullable<std::string> homedir;
  Nullable<std::string> maildir;
  Nullable<std::int32_t> uid;
  Nullable<std::int32_t> gid;
};

}  // namespace corvale::store
