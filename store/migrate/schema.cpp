#include "store/migrate/schema.hpp"

namespace corvale::store::migrate {

using schema::Kind;
using schema::kLongText;

const Column* Table::column(std::string_view n) const {
  for (const auto& c : columns) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

Column* Table::column(std::string_view n) {
  for (auto& c : columns) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

// A column holding a relation stands after the other columns of its table.
const std::vector<Column> AccountsColumns = {
    {.name = "id", .kind = Kind::kInt64, .increment = true},
    {.name = "created", .kind = Kind::kTime},
    {.name = "modified", .kind = Kind::kTime, .nullable = true},
    {.name = "username", .kind = Kind::kString},
    {.name = "password", .kind = Kind::kBytes},
    {.name = "super", .kind = Kind::kBool},
    {.name = "active", .kind = Kind::kBool},
};
const Table AccountsTable{"accounts", AccountsColumns, {"id"}, {}};

const std::vector<Column> AliasColumns = {
    {.name = "id", .kind = Kind::kInt64, .increment = true},
    {.name = "created", .kind = Kind::kTime},
    {.name = "modified", .kind = Kind::kTime, .nullable = true},
    {.name = "goto", .kind = Kind::kString, .size = kLongText},
    {.name = "active", .kind = Kind::kBool},
    {.name = "domain_id", .kind = Kind::kInt64, .nullable = true},
};
const Table AliasTable{
    "alias", AliasColumns, {"id"}, {{"alias_domains_aliases", {"domain_id"}, "domains", {"id"}, "SET NULL", ""}}};

const std::vector<Column> DomainsColumns = {
    {.name = "id", .kind = Kind::kInt64, .increment = true},
    {.name = "created", .kind = Kind::kTime},
    {.name = "modified", .kind = Kind::kTime, .nullable = true},
    {.name = "domain", .kind = Kind::kString},
    {.name = "description", .kind = Kind::kString, .nullable = true},
    {.name = "max_aliases", .kind = Kind::kInt64},
    {.name = "max_mailboxes", .kind = Kind::kInt64},
    {.name = "max_quota", .kind = Kind::kInt64},
    {.name = "quota", .kind = Kind::kInt64},
    {.name = "transport", .kind = Kind::kString},
    {.name = "backup_mx", .kind = Kind::kBool},
    {.name = "active", .kind = Kind::kBool},
};
const Table DomainsTable{"domains", DomainsColumns, {"id"}, {}};

const std::vector<Column> LogentriesColumns = {
    {.name = "id", .kind = Kind::kInt64, .increment = true},
    {.name = "timestamp", .kind = Kind::kTime},
    {.name = "action", .kind = Kind::kString},
    {.name = "data", .kind = Kind::kString, .size = kLongText, .nullable = true},
    {.name = "account_id", .kind = Kind::kInt64, .nullable = true},
    {.name = "domain_id", .kind = Kind::kInt64, .nullable = true},
};
const Table LogentriesTable{"logentries",
                            LogentriesColumns,
                            {"id"},
                            {{"logentries_accounts_logs", {"account_id"}, "accounts", {"id"}, "SET NULL", ""},
                             {"logentries_domains_logs", {"domain_id"}, "domains", {"id"}, "SET NULL", ""}}};

const std::vector<Column> MailboxesColumns = {
    {.name = "id", .kind = Kind::kInt64, .increment = true},
    {.name = "active", .kind = Kind::kBool},
    {.name = "created", .kind = Kind::kTime},
    {.name = "modified", .kind = Kind::kTime, .nullable = true},
    {.name = "username", .kind = Kind::kString},
    {.name = "password", .kind = Kind::kBytes},
    {.name = "name", .kind = Kind::kString, .nullable = true},
    {.name = "quota", .kind = Kind::kInt64},
    {.name = "local_part", .kind = Kind::kString},
    {.name = "homedir", .kind = Kind::kString, .nullable = true},
    {.name = "maildir", .kind = Kind::kString, .nullable = true},
    {.name = "uid", .kind = Kind::kInt32, .nullable = true},
    {.name = "gid", .kind = Kind::kInt32, .nullable = true},
    {.name = "domain_id", .kind = Kind::kInt64, .nullable = true},
};
const Table MailboxesTable{"mailboxes",
                           MailboxesColumns,
                           {"id"},
                           {{"mailboxes_domains_mailboxes", {"domain_id"}, "domains", {"id"}, "SET NULL", ""}}};

const std::vector<Column> AccountDomainsColumns = {
    {.name = "account_id", .kind = Kind::kInt64},
    {.name = "domain_id", .kind = Kind::kInt64},
};
const Table AccountDomainsTable{"account_domains",
                                AccountDomainsColumns,
                                {"account_id", "domain_id"},
                                {{"account_domains_account_id", {"account_id"}, "accounts", {"id"}, "CASCADE", ""},
                                 {"account_domains_domain_id", {"domain_id"}, "domains", {"id"}, "CASCADE", ""}}};

const std::vector<const Table*> Tables = {&AccountsTable,   &AliasTable,     &DomainsTable,
                                          &LogentriesTable, &MailboxesTable, &AccountDomainsTable};

}  // namespace corvale::store::migrate
