/*
 * Builds the constant table definitions during static initialisation. The column lists of the
 * entities come from `columns_of`, while the list of the pair table is written by hand. Each list
 * is copied into its `Table`, so it has to be defined above the table that takes it. `Tables`
 * holds pointers to these constants, so code that needs to alter a definition works on a copy.
 */
#include "store/migrate/schema.hpp"

#include "store/schema/entities.hpp"

namespace corvale::store::migrate {

using schema::Kind;

// Compares names exactly and gives null when none matches. The pointer leads into `columns` and
// lasts only until that vector is reallocated or destroyed.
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

namespace {

// The columns of an entity's table: one per field, in field order, accepting NULL exactly when
// the field is optional, with the identifier auto-incremented. A column holding a relation
// (`domain_id`, `account_id`) stands after the other columns of its table.
std::vector<Column> columns_of(const std::vector<schema::Field>& fields) {
  // The name `id` does not end in `_id`, so it stays among the table's own columns. Both groups
  // keep their field order.
  std::vector<Column> own, relations;
  for (const auto& f : fields) {
    Column c{.name = std::string(f.name), .kind = f.kind, .size = f.size, .nullable = f.optional,
             .increment = f.name == "id"};
    (f.name.ends_with("_id") ? relations : own).push_back(std::move(c));
  }
  own.insert(own.end(), relations.begin(), relations.end());
  return own;
}

// The column has to accept NULL, or the server could not carry out ON DELETE SET NULL.
ForeignKey set_null(std::string symbol, std::string column, std::string ref_table) {
  return {std::move(symbol), {std::move(column)}, std::move(ref_table), {"id"}, "SET NULL", ""};
}

}  // namespace

const std::vector<Column> AccountsColumns = columns_of(schema::Account::Fields());
const Table AccountsTable{"accounts", AccountsColumns, {"id"}, {}};

const std::vector<Column> AliasColumns = columns_of(schema::Alias::Fields());
const Table AliasTable{"alias", AliasColumns, {"id"}, {set_null("alias_domains_aliases", "domain_id", "domains")}};

const std::vector<Column> DomainsColumns = columns_of(schema::Domain::Fields());
const Table DomainsTable{"domains", DomainsColumns, {"id"}, {}};

const std::vector<Column> LogentriesColumns = columns_of(schema::Logentry::Fields());
const Table LogentriesTable{"logentries",
                            LogentriesColumns,
                            {"id"},
                            {set_null("logentries_accounts_logs", "account_id", "accounts"),
                             set_null("logentries_domains_logs", "domain_id", "domains")}};

const std::vector<Column> MailboxesColumns = columns_of(schema::Mailbox::Fields());
const Table MailboxesTable{"mailboxes",
                           MailboxesColumns,
                           {"id"},
                           {set_null("mailboxes_domains_mailboxes", "domain_id", "domains")}};

// The pairs of the Account-Domain relation: no entity of its own.
const std::vector<Column> AccountDomainsColumns = {
    {.name = "account_id", .kind = Kind::kInt64},
    {.name = "domain_id", .kind = Kind::kInt64},
};
// Both columns belong to the primary key and so cannot become NULL. Deleting an account or a
// domain therefore removes its pairs by CASCADE.
const Table AccountDomainsTable{"account_domains",
                                AccountDomainsColumns,
                                {"account_id", "domain_id"},
                                {{"account_domains_account_id", {"account_id"}, "accounts", {"id"}, "CASCADE", ""},
                                 {"account_domains_domain_id", {"domain_id"}, "domains", {"id"}, "CASCADE", ""}}};

// `alias` stands before `domains`, which it references. This order works because `create_table`
// writes no foreign keys.
const std::vector<const Table*> Tables = {&AccountsTable,   &AliasTable,     &DomainsTable,
                                          &LogentriesTable, &MailboxesTable, &AccountDomainsTable};

}  // namespace corvale::store::migrate
