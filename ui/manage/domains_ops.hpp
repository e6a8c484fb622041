// The operations on domains, shared by the pages and the API. A super administrator may do
// everything; a domain administrator sees only its own domains (any other answers 404) and may
// change their `description` and `active` (the limits, the transport and the backup-MX flag are a
// super administrator's, so nobody raises their own limits). Every change runs in one
// transaction with its audit row ("domain.create", "domain.update", "domain.delete").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "store/entity_clients.hpp"
#include "store/query.hpp"
#include "store/records.hpp"
#include "ui/manage/app.hpp"
#include "ui/manage/guard.hpp"
#include "ui/manage/input.hpp"
#include "ui/manage/request.hpp"
#include "ui/manage/respond.hpp"

namespace corvale::ui::manage {

// The domain named `name` (as it comes in: folded and turned to its A-label first) when the
// actor may see it; 404 otherwise, also for a name that is not a domain name at all.
std::expected<store::Domain, Failure> VisibleDomain(App& app, const Actor& actor,
                                                    std::string_view name);

// A page of the domains the actor may see whose name starts with `search` (folded), in name
// order, with the mailbox and alias counts and the quota given out of each, as kept (see
// store/domain_counts.hpp), and how many domains the list holds.
struct DomainList {
  store::Page<store::Domain> page;
  std::map<std::int64_t, store::DomainUsage> usage;
  ListTotal total;
};
std::expected<DomainList, Failure> ListDomains(App& app, const Actor& actor,
                                               std::string_view search, const Paging& paging);

// The kept counts of the domains as usage (mailboxes, aliases, quota given out).
store::DomainUsage UsageFrom(const store::DomainCounts& counts);

// The usage of the domain `id` in `usage`: nothing counted when it has no entry (a domain
// without mailboxes).
store::DomainUsage UsageOf(const std::map<std::int64_t, store::DomainUsage>& usage,
                           std::int64_t id);

// One domain with its usage.
std::expected<std::pair<store::Domain, store::DomainUsage>, Failure> GetDomain(
    App& app, const Actor& actor, std::string_view name);

// Creates a domain (super administrators only) from `in`: `domain` (required), `description`,
// `max_aliases`, `max_mailboxes`, `max_quota`, `quota` (0 or more; 0: no limit; 0 by default),
// `transport` ("virtual" by default), `backup_mx` (false), `active` (true). Unique whatever the
// case, also under concurrent creates by any number of instances.
std::expected<store::Domain, Failure> CreateDomain(App& app, const Actor& actor, const Input& in);

// Changes the fields of `in` (all but `domain`, which is never changed). Returns the domain as it
// is afterwards, with what its mailboxes take (as GetDomain does).
std::expected<std::pair<store::Domain, store::DomainUsage>, Failure> UpdateDomain(
    App& app, const Actor& actor, std::string_view name, const Input& in);

// Deletes the domain (super administrators only). A domain that has mailboxes is deleted only
// with `with_mailboxes`, and they go in the same transaction; otherwise 409 and nothing changes.
// Returns how many mailboxes went.
std::expected<std::int64_t, Failure> DeleteDomain(App& app, const Actor& actor,
                                                  std::string_view name, bool with_mailboxes);

// The domain's JSON form, with `mailboxes` and `aliases` (their counts) and `quota_used` (the sum
// of its mailboxes' quotas) when its usage is given.
nlohmann::json DomainJson(const store::Domain& d, const std::optional<store::DomainUsage>& usage);

}  // namespace corvale::ui::manage
