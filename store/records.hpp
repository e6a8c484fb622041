// The records of the mail entities, one type each, with the fields in declared order. A nullable
// field holds "no value" as std::nullopt; an optional field that is not nullable holds the zero
// value of its kind when the database has NULL. Text forms never show a password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/schema/field.hpp"

namespace corvale::store {

using Time = schema::Time;
using Bytes = std::vector<std::uint8_t>;

struct Account {
  std::int64_t id = 0;
  Time created{};
  Time modified{};  // optional but not nullable: NULL reads as the zero time
  std::string username;
  Bytes password;   // sensitive
  bool super = false;
  bool active = false;
};

struct Alias {
  std::int64_t id = 0;
  Time created{};
  std::optional<Time> modified;
  std::optional<std::int64_t> domain_id;
  std::string go_to;  // the column `goto`
  bool active = false;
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
};

struct Logentry {
  std::int64_t id = 0;
  Time timestamp{};
  std::string action;
  std::optional<std::string> data;
  std::optional<std::int64_t> account_id;
  std::optional<std::int64_t> domain_id;
};

struct Mailbox {
  std::int64_t id = 0;
  bool active = false;
  Time created{};
  std::optional<Time> modified;
  std::optional<std::int64_t> domain_id;
  std::string username;
  Bytes password;  // withheld from text like the account's
  std::optional<std::string> name;
  std::int64_t quota = 0;
  std::string local_part;
  std::optional<std::string> homedir;
  std::optional<std::string> maildir;
  std::optional<std::int32_t> uid;
  std::optional<std::int32_t> gid;
};

// "Account(id=1, created=..., ...)": every field but the password, in declared order.
std::string to_string(const Account& r);
std::string to_string(const Alias& r);
std::string to_string(const Domain& r);
std::string to_string(const Logentry& r);
std::string to_string(const Mailbox& r);

}  // namespace corvale::store
