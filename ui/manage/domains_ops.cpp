#include "ui/manage/domains_ops.hpp"

#include <fmt/format.h>

#include "lib/base/quote.hpp"
#include "store/json.hpp"
#include "ui/manage/audit.hpp"
#include "ui/manage/names.hpp"
#include "ui/manage/ops.hpp"

namespace corvale::ui::manage {
namespace {

std::string Folded(std::string_view text) {
  std::string out;
  for (const char c : text) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

using base::Error;
using base::quote;

// Number takes an upper bound; this one sets none beyond the type's own, so only the lower bound
// of 0 restricts a field.
constexpr std::int64_t kNoMax = INT64_MAX;

// The fields a domain administrator may change on its own domains.
bool DomainAdminField(std::string_view name) { return name == "description" || name == "active"; }

// What `in` asks to change, read and checked; `creating` requires `domain`.
struct DomainFields {
  std::optional<std::string> domain;
  // The outer optional says whether the field was sent, the inner one whether it holds text: a
  // null that was sent clears the description, while an unsent field leaves it alone.
  std::optional<std::optional<std::string>> description;
  std::optional<std::int64_t> max_aliases, max_mailboxes, max_quota, quota;
  std::optional<std::string> transport;
  std::optional<bool> backup_mx, active;
};

std::expected<DomainFields, Failure> ReadFields(const Input& in, bool creating) {
  if (auto ok = in.OnlyKnown({"domain", "description", "max_aliases", "max_mailboxes", "max_quota",
                              "quota", "transport", "backup_mx", "active"});
      !ok) {
    return std::unexpected(Failure::Invalid(ok.error().message()));
  }
  auto domain = in.Text("domain");
  auto description = in.NullableText("description");
  auto max_aliases = in.Number("max_aliases", 0, kNoMax);
  auto max_mailboxes = in.Number("max_mailboxes", 0, kNoMax);
  auto max_quota = in.Size("max_quota", 0, kNoMax);
  auto quota = in.Size("quota", 0, kNoMax);
  auto transport = in.Text("transport");
  auto backup_mx = in.Bool("backup_mx");
  auto active = in.Bool("active");
  if (auto bad = FirstInvalid(domain, description, max_aliases, max_mailboxes, max_quota, quota,
                              transport, backup_mx, active)) {
    return std::unexpected(*bad);
  }
  DomainFields f;
  if (*domain) {
    if (!creating) return std::unexpected(Failure::Invalid("field \"domain\" cannot be changed"));
    auto name = NormalizeDomain(**domain);
    if (!name)
      return std::unexpected(
          Failure::Invalid(FieldError("domain", name.error().message()).message()));
    f.domain = std::move(*name);
  } else if (creating) {
    return std::unexpected(Failure::Invalid("field \"domain\" is required"));
  }
  if (*description && **description) {
    if (auto ok = CheckText("description", ***description); !ok)
      return std::unexpected(Failure::Invalid(ok.error().message()));
  }
  if (*transport) {
    auto t = CheckTransport(**transport);
    if (!t)
      return std::unexpected(
          Failure::Invalid(FieldError("transport", t.error().message()).message()));
    f.transport = std::move(*t);
  }
  f.description = *description;
  f.max_aliases = *max_aliases;
  f.max_mailboxes = *max_mailboxes;
  f.max_quota = *max_quota;
  f.quota = *quota;
  f.backup_mx = *backup_mx;
  f.active = *active;
  return f;
}

// A domain administrator may touch only some fields: the first other field it asks for.
std::optional<std::string_view> SuperOnlyField(const Input& in) {
  // `domain` is not listed, because ReadFields refuses it on an update for any actor. When several
  // such fields are sent, the first in this list is named, whatever their order in the input.
  for (const char* name :
       {"max_aliases", "max_mailboxes", "max_quota", "quota", "transport", "backup_mx"}) {
    if (in.Has(name) && !DomainAdminField(name)) return name;
  }
  return std::nullopt;
}

// A limit that `f` lowers below what the domain's mailboxes take already: the 409 that names
// the limit and the use, read under the domain's row lock that every create of a mailbox takes
// too. Only a limit that changes is compared, so that a limit already passed (by data from
// elsewhere) does not stand in the way of other changes. Nothing when every limit holds.
std::optional<Failure> BelowUse(store::Tx& tx, const store::Domain& old, const DomainFields& f) {
  const auto limits = [](const std::optional<std::int64_t>& now, std::int64_t was) {
    return now && *now != was && *now > 0;
  };
  if (limits(f.max_aliases, old.max_aliases)) {
    auto aliases = tx.Aliases.CountCounted(old.id);
    if (!aliases) return StoreFailure(aliases.error());
    if (*f.max_aliases < *aliases) {
      return Failure::Conflict(
          fmt::format("field \"max_aliases\" ({}) is below what the domain has: {} aliases",
                      *f.max_aliases, *aliases));
    }
  }
  if (!limits(f.max_mailboxes, old.max_mailboxes) && !limits(f.max_quota, old.max_quota) &&
      !limits(f.quota, old.quota)) {
    return std::nullopt;
  }
  auto usage = tx.Mailbox.Usage({old.id});
  if (!usage) return StoreFailure(usage.error());
  const store::DomainUsage used = UsageOf(*usage, old.id);
  const auto below = [](const char* field, std::int64_t limit, std::string what) {
    return Failure::Conflict(fmt::format(
        "field {} ({}) is below what the domain's mailboxes take: {}", quote(field), limit, what));
  };
  if (limits(f.max_mailboxes, old.max_mailboxes) && *f.max_mailboxes < used.mailboxes)
    return below("max_mailboxes", *f.max_mailboxes,
                 fmt::format("it has {} mailboxes", used.mailboxes));
  for (const auto& [field, limit, was] : {std::tuple{"max_quota", f.max_quota, old.max_quota},
                                          std::tuple{"quota", f.quota, old.quota}}) {
    if (!limits(limit, was)) continue;
    if (used.unlimited > 0) {
      return below(field, *limit,
                   fmt::format("{} of its mailboxes have a quota of 0 (no limit)", used.unlimited));
    }
    if (field == std::string_view("max_quota") && *limit < used.largest_quota) {
      return below(field, *limit,
                   fmt::format("its largest mailbox quota is {} bytes", used.largest_quota));
    }
    if (field == std::string_view("quota") && *limit < used.quota) {
      return below(field, *limit, fmt::format("{} bytes are given out", used.quota));
    }
  }
  return std::nullopt;
}

}  // namespace

store::DomainUsage UsageOf(const std::map<std::int64_t, store::DomainUsage>& usage,
                           std::int64_t id) {
  // A domain without mailboxes has no entry in the usage map, so a missing id means zeros.
  const auto it = usage.find(id);
  return it == usage.end() ? store::DomainUsage{} : it->second;
}

store::DomainUsage UsageFrom(const store::DomainCounts& counts) {
  return store::DomainUsage{
      .mailboxes = counts.mailboxes, .quota = counts.quota, .aliases = counts.aliases};
}

nlohmann::json DomainJson(const store::Domain& d, const std::optional<store::DomainUsage>& usage) {
  nlohmann::json j = d;
  if (usage) {
    j["mailboxes"] = usage->mailboxes;
    j["aliases"] = usage->aliases;
    j["quota_used"] = usage->quota;
  }
  return j;
}

std::expected<store::Domain, Failure> VisibleDomain(App& app, const Actor& actor,
                                                    std::string_view name) {
  auto folded = NormalizeDomain(name);
  // A malformed name, an unknown one and one the actor has no rights to give the same answer, so
  // an administrator cannot find out which other domains exist.
  if (!folded) return std::unexpected(Failure::NotFound());
  auto d = app.store->Domain.GetByName(*folded);
  if (!d) return std::unexpected(StoreFailure(d.error()));
  if (!*d || !actor.MayDomain((*d)->id)) return std::unexpected(Failure::NotFound());
  return std::move(**d);
}

std::expected<DomainList, Failure> ListDomains(App& app, const Actor& actor,
                                               std::string_view search, const Paging& paging) {
  store::Query q;
  // A search is a prefix of the stored (folded, A-label) form of the names.
  const std::string prefix = Folded(search);
  q.search = prefix;
  q.order.field = "domain";
  q.order.unique = app.Lookups().domain;
  q.limit = paging.limit;
  q.after = paging.after;
  q.before = paging.before;
  q.from = Folded(paging.from);
  if (!actor.super()) q.of_account = actor.account.id;
  auto page = app.store->Domain.List(q);
  if (!page) return std::unexpected(ListFailure(page.error()));
  std::vector<std::int64_t> ids;
  for (const auto& d : page->records) ids.push_back(d.id);
  auto counts = app.store->Counts.Of(ids);
  if (!counts) return std::unexpected(StoreFailure(counts.error()));
  DomainList list{std::move(*page), {}, {}};
  for (const auto& [id, c] : *counts) list.usage[id] = UsageFrom(c);
  // The whole list's total is kept for a super administrator; a domain administrator's domains
  // are counted by their pairs, a search up to a bound.
  std::expected<std::int64_t, base::Error> total =
      !prefix.empty() ? app.store->Domain.CountUpTo(q, kSearchCountBound + 1)
      : actor.super() ? app.store->Counts.Domains()
                      : app.store->Domain.Count(q);
  if (!total) return std::unexpected(StoreFailure(total.error()));
  list.total = prefix.empty()
                   ? ListTotal{*total, false}
                   : ListTotal{std::min(*total, kSearchCountBound), *total > kSearchCountBound};
  return list;
}

std::expected<std::pair<store::Domain, store::DomainUsage>, Failure> GetDomain(
    App& app, const Actor& actor, std::string_view name) {
  auto d = VisibleDomain(app, actor, name);
  if (!d) return std::unexpected(d.error());
  auto counts = app.store->Counts.Of({d->id});
  if (!counts) return std::unexpected(StoreFailure(counts.error()));
  const auto it = counts->find(d->id);
  const store::DomainUsage used =
      it == counts->end() ? store::DomainUsage{} : UsageFrom(it->second);
  return std::pair{std::move(*d), used};
}

std::expected<store::Domain, Failure> CreateDomain(App& app, const Actor& actor, const Input& in) {
  if (!actor.super()) {
    return std::unexpected(Failure::Forbidden("only a super administrator may create domains"));
  }
  auto f = ReadFields(in, true);
  if (!f) return std::unexpected(f.error());
  return Transaction<store::Domain>(
      app, [&](store::Tx& tx) -> std::expected<store::Domain, Failure> {
        // Names are stored folded, so the lock of the folded name keeps them unique whatever the
        // case.
        if (auto locked = tx.Domain.LockName(*f->domain); !locked) return Fail(locked.error());
        auto taken = tx.Domain.GetByName(*f->domain);
        if (!taken) return Fail(taken.error());
        if (*taken)
          return std::unexpected(
              Failure::Conflict(fmt::format("the domain {} exists already", quote(*f->domain))));
        store::DomainInput input;
        input.domain = *f->domain;
        input.description = f->description.value_or(std::nullopt);
        input.max_aliases = f->max_aliases.value_or(0);
        input.max_mailboxes = f->max_mailboxes.value_or(0);
        input.max_quota = f->max_quota.value_or(0);
        input.quota = f->quota.value_or(0);
        input.transport = f->transport.value_or("virtual");
        input.backup_mx = f->backup_mx.value_or(false);
        input.active = f->active.value_or(true);
        auto created = tx.Domain.Create(input);
        if (!created) return Fail(created.error());
        // Postfix finds a domain with A-labels also by the Unicode form an SMTPUTF8 client sends.
        if (const std::string unicode = UnicodeDomain(created->domain); !unicode.empty()) {
          auto recorded = tx.DomainUnicode.Set(created->id, unicode);
          if (!recorded) return Fail(recorded.error());
        }
        auto logged = Audit(tx, actor.account.id, "domain.create",
                            DomainJson(*created, std::nullopt), created->id);
        if (!logged) return Fail(logged.error());
        return *created;
      });
}

std::expected<std::pair<store::Domain, store::DomainUsage>, Failure> UpdateDomain(
    App& app, const Actor& actor, std::string_view name, const Input& in) {
  auto current = VisibleDomain(app, actor, name);
  if (!current) return std::unexpected(current.error());
  if (!actor.super()) {
    if (const auto field = SuperOnlyField(in)) {
      return std::unexpected(Failure::Forbidden(
          fmt::format("only a super administrator may change field {}", quote(*field))));
    }
  }
  auto f = ReadFields(in, false);
  if (!f) return std::unexpected(f.error());
  const std::int64_t id = current->id;
  using Answer = std::pair<store::Domain, store::DomainUsage>;
  return Transaction<Answer>(app, [&](store::Tx& tx) -> std::expected<Answer, Failure> {
    // The domain as the change leaves it, with what its mailboxes take, as it is read.
    const auto answer = [&](store::Domain d) -> std::expected<Answer, Failure> {
      auto counts = tx.Counts.Lock(id);
      if (!counts) return Fail(counts.error());
      return Answer{std::move(d), UsageFrom(*counts)};
    };
    auto before = tx.Domain.Lock(id);
    if (!before) return Fail(before.error());
    if (!*before) return std::unexpected(Failure::NotFound());
    const store::Domain& old = **before;
    // A domain administrator may switch its domain off, not back on: a super administrator
    // may have switched it off.
    if (!actor.super() && f->active && *f->active && !old.active) {
      return std::unexpected(Failure::Forbidden(
          "only a super administrator may activate a domain (field \"active\")"));
    }
    if (auto busy = DomainTurnRefusal(tx, id)) return std::unexpected(*busy);
    // A change of a limit meets every change of the counts it limits (see Touch).
    const bool limits = (f->max_aliases && *f->max_aliases != old.max_aliases) ||
                        (f->max_mailboxes && *f->max_mailboxes != old.max_mailboxes) ||
                        (f->max_quota && *f->max_quota != old.max_quota) ||
                        (f->quota && *f->quota != old.quota) ||
                        (f->backup_mx && *f->backup_mx != old.backup_mx);
    if (limits) {
      if (auto touched = tx.Counts.Touch(id); !touched) return Fail(touched.error());
    }
    if (auto below = BelowUse(tx, old, *f)) return std::unexpected(*below);
    store::DomainInput input;
    nlohmann::json changes = nlohmann::json::object();
    const auto change = [&](const char* field, auto& slot, const auto& was, const auto& now) {
      if (now && *now != was) {
        slot = *now;
        changes[field] = {{"old", was}, {"new", *now}};
      }
    };
    if (f->description && *f->description != old.description) {
      input.description = *f->description;
      changes["description"] = {
          {"old", old.description ? nlohmann::json(*old.description) : nlohmann::json(nullptr)},
          {"new", *f->description ? nlohmann::json(**f->description) : nlohmann::json(nullptr)}};
    }
    change("max_aliases", input.max_aliases, old.max_aliases, f->max_aliases);
    change("max_mailboxes", input.max_mailboxes, old.max_mailboxes, f->max_mailboxes);
    change("max_quota", input.max_quota, old.max_quota, f->max_quota);
    change("quota", input.quota, old.quota, f->quota);
    change("transport", input.transport, old.transport, f->transport);
    change("backup_mx", input.backup_mx, old.backup_mx, f->backup_mx);
    change("active", input.active, old.active, f->active);
    if (f->backup_mx && *f->backup_mx && !old.backup_mx) {
      // A backup MX relays for the domain and holds no mailbox of it.
      auto counts = tx.Counts.Lock(id);
      if (!counts) return Fail(counts.error());
      if (counts->mailboxes > 0) {
        return std::unexpected(
            Failure::Conflict("a domain with mailboxes cannot become a backup MX"));
      }
    }
    if (changes.empty()) return answer(old);
    auto updated = tx.Domain.Update(id, input);
    if (!updated) return Fail(updated.error());
    if (!*updated) return std::unexpected(Failure::NotFound());
    auto logged = Audit(tx, actor.account.id, "domain.update",
                        {{"domain", old.domain}, {"changes", changes}}, id);
    if (!logged) return Fail(logged.error());
    return answer(**updated);
  });
}

std::expected<std::int64_t, Failure> DeleteDomain(App& app, const Actor& actor,
                                                  std::string_view name, bool with_mailboxes) {
  auto current = VisibleDomain(app, actor, name);
  if (!current) return std::unexpected(current.error());
  if (!actor.super()) {
    return std::unexpected(Failure::Forbidden("only a super administrator may delete domains"));
  }
  const std::int64_t id = current->id;
  return Transaction<std::int64_t>(app, [&](store::Tx& tx) -> std::expected<std::int64_t, Failure> {
    // With the row locked, no mailbox can be added to the domain meanwhile (creating one locks
    // it too), so the count below stays true until the delete.
    auto locked = tx.Domain.Lock(id);
    if (!locked) return Fail(locked.error());
    if (!*locked) return std::unexpected(Failure::NotFound());
    // Counted, not read from the kept counts: what goes with the domain must be exact even if
    // the counts were not (a table emptied with TRUNCATE, which no trigger sees).
    auto usage = tx.Mailbox.Usage({id});
    if (!usage) return Fail(usage.error());
    const std::int64_t mailboxes = UsageOf(*usage, id).mailboxes;
    if (mailboxes > 0 && !with_mailboxes) {
      return std::unexpected(Failure::Conflict(fmt::format(
          "the domain still has {} mailboxes; delete them with it, or first", mailboxes)));
    }
    std::int64_t removed = 0;
    if (mailboxes > 0) {
      auto gone = tx.Mailbox.DeleteOfDomain(id);
      if (!gone) return Fail(gone.error());
      removed = *gone;
    }
    // Its aliases go with it (their addresses name it); rows without an address stay.
    auto aliases = tx.Aliases.DeleteOfDomain(id);
    if (!aliases) return Fail(aliases.error());
    // Written before the domain goes, so the row still names it (the key then clears it).
    nlohmann::json data = {{"domain", (*locked)->domain}, {"mailboxes_deleted", removed}};
    if (*aliases > 0) data["aliases_deleted"] = *aliases;
    auto logged = Audit(tx, actor.account.id, "domain.delete", data, id);
    if (!logged) return Fail(logged.error());
    auto deleted = tx.Domain.Delete(id);
    if (!deleted) return Fail(deleted.error());
    return removed;
  });
}

}  // namespace corvale::ui::manage
