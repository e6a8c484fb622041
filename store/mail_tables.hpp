// The management mode's tables that the mail daemons read and write beside the described ones:
// `quota_usage`, where Dovecot's quota dict keeps each mailbox's usage (bytes and messages, one
// row per address, written by Dovecot only), and `domain_unicode`, the Unicode form of each
// domain whose stored name has A-labels, which lets Postfix with SMTPUTF8 find the domain by
// either form. Both are listed in store/additions.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "store/config.hpp"

namespace corvale::mysql {
class Tx;
}

namespace corvale::store {

class Client;

// What a mailbox's mail takes, as Dovecot counted it.
struct QuotaUse {
  std::int64_t bytes = 0;
  std::int64_t messages = 0;
};

// The usage Dovecot recorded for each of `addresses` (at most kMaxPageSize); an address with no
// row yet (no mail delivered or read since the quota was switched on) is left out.
std::expected<std::map<std::string, QuotaUse>, base::Error> QuotaUsage(
    Client& client, const std::vector<std::string>& addresses);

// The sum of the usage of the domain's mailboxes, summed by the database.
std::expected<QuotaUse, base::Error> DomainQuotaUsage(Client& client, std::int64_t domain_id);

// The sum of the usage of every mailbox Dovecot counted (one pass over its small rows), or with
// `account_id` of the mailboxes of the domains paired with that account.
std::expected<QuotaUse, base::Error> TotalQuotaUsage(Client& client,
                                                     std::optional<std::int64_t> account_id);

class DomainUnicodeClient {
 public:
  // Bound to the transaction `tx`, which must outlive it.
  DomainUnicodeClient(config cfg, mysql::Tx& tx);

  // Records `unicode` as the Unicode form of the domain `domain_id` (replacing one recorded).
  std::expected<void, base::Error> Set(std::int64_t domain_id, std::string_view unicode) const;

 private:
  config cfg_;
  mysql::Tx* tx_;
};

// Records the Unicode form of every domain that has A-labels and none recorded yet (domains
// made before the table, or by another program): `unicode_of` turns a stored name into its
// Unicode form, empty when it has none. Returns how many were recorded.
std::expected<std::int64_t, base::Error> FillDomainUnicode(
    Client& client, const std::function<std::string(std::string_view)>& unicode_of);

}  // namespace corvale::store
