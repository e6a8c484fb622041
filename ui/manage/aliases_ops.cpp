/*
 * Reads, checks and writes the alias rows of a domain, a mailbox's forwarding among them, and
 * lists, imports and exports them. Input is brought into stored form first, outside the
 * transaction; a create or change then locks the domain, tests the rules in CheckRow against the
 * rows as they stand, and writes the row with its audit entry in the same transaction. WriteRow
 * serves a single create and each row of an import, and SetForwarding goes through the same
 * create, update and delete. The four kinds share one row type and are told apart by the address,
 * the target and whether a mailbox has the address.
 */
#include "ui/manage/aliases_ops.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "lib/base/quote.hpp"
#include "store/json.hpp"
#include "ui/manage/audit.hpp"
#include "ui/manage/csv.hpp"
#include "ui/manage/domains_ops.hpp"
#include "ui/manage/names.hpp"
#include "ui/manage/ops.hpp"

namespace corvale::ui::manage {
namespace {

using base::quote;

std::string DomainOf(std::string_view address) {
  return std::string(address.substr(address.rfind('@') + 1));
}

// "@old.example": the one target of an alias domain.
bool DomainTarget(std::string_view go_to) { return go_to.starts_with('@'); }

// The stored form of go_to: the targets in the order given, with bare commas between them.
// AliasTargets reads it back. UpdateAlias compares these texts, so the same targets in another
// order count as a change.
std::string Joined(const std::vector<std::string>& targets) {
  std::string out;
  for (const std::string& t : targets) out += (out.empty() ? "" : ",") + t;
  return out;
}

// What the row of `address` is, given whether a mailbox has that address.
std::string KindOf(const store::AddressedAlias& a, bool mailbox) {
  // The leading '@' is tested first, so the mailbox flag has no say in the kind of a whole-domain
  // row.
  if (a.address.starts_with('@')) return DomainTarget(a.go_to) ? "alias domain" : "catch-all";
  return mailbox ? "forwarding" : "alias";
}

// The stored form of an alias address as it comes in: "LOCAL@DOMAIN", or "@DOMAIN".
std::optional<std::string> StoredAliasAddress(std::string_view address) {
  // The empty local part of "@DOMAIN" is handled here: the domain alone is normalized and the '@'
  // put back. A domain that cannot be normalized gives nothing, which callers turn into their own
  // failure.
  if (address.starts_with('@')) {
    auto d = NormalizeDomain(address.substr(1));
    if (!d) return std::nullopt;
    return "@" + *d;
  }
  return StoredAddress(address);
}

// The targets as given, each checked and in its stored form; `catch_all` lets the one target
// "@OTHER" of an alias domain through.
std::expected<std::vector<std::string>, Failure> ReadTargets(const std::vector<std::string>& given,
                                                             bool catch_all) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : given) {
    // Empty entries are skipped rather than refused, so a blank form field does no harm. A list of
    // nothing but empty entries ends at the "at least one address" failure below.
    if (raw.empty()) continue;
    std::optional<std::string> stored;
    if (raw.starts_with('@')) {
      if (!catch_all) {
        return std::unexpected(Failure::Invalid(fmt::format(
            "field \"goto\": {} is a whole domain, which only the catch-all address (an empty "
            "local part) may go to, as an alias domain",
            quote(raw))));
      }
      auto d = NormalizeDomain(std::string_view(raw).substr(1));
      if (d) stored = "@" + *d;
    } else {
      stored = StoredAddress(raw);
    }
    if (!stored) {
      return std::unexpected(
          Failure::Invalid(fmt::format("field \"goto\": {} is not an address", quote(raw))));
    }
    if (stored->size() > 255) {
      return std::unexpected(Failure::Invalid(
          fmt::format("field \"goto\": {} is longer than 255 bytes", quote(*stored))));
    }
    // Duplicates are looked for in the stored form, so two spellings that normalize to one address
    // are caught as well.
    if (!seen.insert(*stored).second) {
      return std::unexpected(
          Failure::Invalid(fmt::format("field \"goto\": {} comes twice", quote(*stored))));
    }
    // Refused at the first one too many, before the rest is read.
    if (out.size() == kMaxTargets) {
      return std::unexpected(Failure::Invalid(
          fmt::format("field \"goto\" has more than {} addresses", kMaxTargets)));
    }
    out.push_back(std::move(*stored));
  }
  if (out.empty())
    return std::unexpected(Failure::Invalid("field \"goto\" needs at least one address"));
  for (const std::string& t : out) {
    if (DomainTarget(t) && out.size() > 1) {
      return std::unexpected(Failure::Invalid(
          "field \"goto\": an alias domain has one target, the other domain (\"@new.example\")"));
    }
  }
  return out;
}

// The alias-domain row of the domain, if it is one.
std::expected<std::optional<store::AddressedAlias>, Failure> AliasDomainRow(
    store::Tx& tx, std::string_view domain) {
  // A catch-all and an alias domain are both stored under "@DOMAIN", so the lookup may find
  // either, and go_to decides. A plain catch-all gives the same empty result as no row at all.
  auto row = tx.Aliases.GetByAddress("@" + std::string(domain));
  if (!row) return Fail(row.error());
  if (*row && DomainTarget((*row)->go_to)) return std::move(*row);
  return std::optional<store::AddressedAlias>();
}

// Whether mail to `target`, an address of the domain `d` of this database, is delivered there:
// an active mailbox or alias of it, the active catch-all of its domain, or through an alias
// domain an address of the other domain that is so. Nothing when it is, else why not. Only what
// `actor` may see is told: through an alias domain into a domain of another administrator the
// address is taken as it is.
std::expected<std::optional<std::string>, Failure> Undeliverable(store::Tx& tx, const Actor& actor,
                                                                 const store::Domain& d,
                                                                 const std::string& target,
                                                                 int depth = 0) {
  if (!d.active)
    return fmt::format("{} is an address of the inactive domain {}", quote(target), d.domain);
  if (d.backup_mx) return std::optional<std::string>();  // relayed on to its own mail host
  auto m = tx.Mailbox.GetByUsername(target);
  if (!m) return Fail(m.error());
  // The first row found for the exact address settles it. An inactive mailbox is reported as such
  // even if the domain has an active catch-all, and the same holds for an inactive alias below.
  if (*m) {
    if ((*m)->active) return std::optional<std::string>();
    return fmt::format("{} is an inactive mailbox", quote(target));
  }
  auto a = tx.Aliases.GetByAddress(target);
  if (!a) return Fail(a.error());
  if (*a) {
    if ((*a)->active) return std::optional<std::string>();
    return fmt::format("{} is an inactive alias", quote(target));
  }
  auto all = tx.Aliases.GetByAddress("@" + d.domain);
  if (!all) return Fail(all.error());
  if (*all && (*all)->active) {
    if (!DomainTarget((*all)->go_to)) return std::optional<std::string>();
    // One step through an alias domain is followed. At depth 1 a second alias domain falls through
    // to the message at the end, so the recursion stops even if the rows formed a loop.
    if (depth == 0) {
      const std::string other = (*all)->go_to.substr(1);
      auto od = tx.Domain.GetByName(other);
      if (!od) return Fail(od.error());
      if (*od && !actor.MayDomain((*od)->id)) return std::optional<std::string>();
      if (*od) {
        const std::string there = target.substr(0, target.rfind('@')) + "@" + other;
        auto why = Undeliverable(tx, actor, **od, there, depth + 1);
        // Success and a store failure are passed on as they are. A reason why not is dropped, so
        // that the message below names the address that was asked about and not the one in the
        // other domain.
        if (!why || !*why) return why;
      }
    }
  }
  return fmt::format("{} is no mailbox or alias of the domain {}", quote(target), d.domain);
}

// The row as it should become, handed to CheckRow and WriteRow. The targets are in stored form,
// and for a catch-all the list must not be empty, because CheckRow reads its first entry.
struct Wanted {
  std::string address;
  std::vector<std::string> targets;
  bool mailbox = false;  // the address is a mailbox's: its forwarding
  std::int64_t id = 0;   // the row being changed, 0 for a new one
};

// The rules of a row of `domain` (locked by the caller), read in `tx`: nothing when it may be
// written, else the failure. The targets are checked in the domains `actor` may see only: of a
// domain that another administrator keeps, it learns nothing (neither which addresses it has
// nor, for an alias domain, whether it exists).
std::optional<Failure> CheckRow(store::Tx& tx, const Actor& actor, const store::Domain& domain,
                                const Wanted& w) {
  const auto store_failure = [](const Failure& f) { return std::optional<Failure>(f); };
  if (domain.backup_mx)
    return Failure::Conflict("a backup MX domain holds no aliases: its mail is relayed");
  const bool catch_all = w.address.starts_with('@');
  auto alias_domain = AliasDomainRow(tx, domain.domain);
  if (!alias_domain) return store_failure(alias_domain.error());
  // The alias domain row itself may still be changed, since its id equals w.id then. A new row
  // carries id 0 and is refused beside it.
  if (*alias_domain && (*alias_domain)->id != w.id) {
    return Failure::Conflict(
        fmt::format("the domain is an alias domain of {}: it holds no other alias",
                    (*alias_domain)->go_to.substr(1)));
  }
  // An alias domain is settled entirely in this branch, which returns before the loop below: that
  // loop judges single addresses, and "@other.example" is not one.
  if (catch_all && DomainTarget(w.targets.front())) {
    const std::string other = w.targets.front().substr(1);
    if (other == domain.domain)
      return Failure::Invalid("field \"goto\": a domain cannot be an alias domain of itself");
    auto od = tx.Domain.GetByName(other);
    if (!od) return StoreFailure(od.error());
    if (!*od || !actor.MayDomain((*od)->id)) {
      return Failure::Conflict(fmt::format(
          "field \"goto\": the domain {} is not one of this mail host's that you manage",
          quote(other)));
    }
    // Domains become alias domains one at a time, also across a cluster's nodes: two changes
    // that would make a loop or a chain (this one of that, that one of this) meet at the
    // rule's row, and the other domain's row is read locked, as the one before left it. The
    // domain's counts row is written too, so that a mailbox or an alias made in it meanwhile
    // through another node meets this change.
    if (auto locked = tx.ChangeLocks.Take(store::kAliasDomainsLock); !locked)
      return StoreFailure(locked.error());
    if (auto touched = tx.Counts.Touch(domain.id); !touched) return StoreFailure(touched.error());
    auto chained = tx.Aliases.LockByAddress("@" + other);
    if (!chained) return StoreFailure(chained.error());
    // With "b.example" already going to "@c.example", making "a.example" an alias domain of
    // "b.example" stops here. A plain catch-all in "b.example" does not, because its go_to has no
    // leading '@'.
    if (*chained && DomainTarget((*chained)->go_to)) {
      return Failure::Conflict(
          fmt::format("field \"goto\": the domain {} is itself an alias domain (of {})",
                      quote(other), (*chained)->go_to.substr(1)));
    }
    auto usage = tx.Mailbox.Usage({domain.id});
    if (!usage) return StoreFailure(usage.error());
    if (UsageOf(*usage, domain.id).mailboxes > 0)
      return Failure::Conflict("a domain with mailboxes cannot become an alias domain");
    auto rows = tx.Aliases.CountAddressed(domain.id);
    if (!rows) return StoreFailure(rows.error());
    // When a catch-all is turned into an alias domain, the row being changed is itself in the
    // count, so one row is allowed. For a new row the domain must have none.
    if (*rows > (w.id != 0 ? 1 : 0))
      return Failure::Conflict("a domain with aliases cannot become an alias domain");
    return std::nullopt;
  }
  bool self = false;
  // Each domain is read once however many targets lie in it. A domain that is not in the database
  // is remembered too, as an empty value.
  std::map<std::string, std::optional<store::Domain>> domains;
  for (const std::string& t : w.targets) {
    // A mailbox's own address among its targets means that it keeps a copy, so it is noted and not
    // tested for delivery. For an alias that no mailbox stands behind, the same entry would be
    // mail going round to itself.
    if (t == w.address) {
      if (!w.mailbox) {
        return Failure::Invalid(
            fmt::format("field \"goto\": an alias cannot go to itself ({})", quote(w.address)));
      }
      self = true;
      continue;
    }
    const std::string name = DomainOf(t);
    auto found = domains.find(name);
    if (found == domains.end()) {
      auto d = tx.Domain.GetByName(name);
      if (!d) return StoreFailure(d.error());
      found = domains.emplace(name, std::move(*d)).first;
    }
    // Another host's address, or one of a domain another administrator keeps.
    if (!found->second || !actor.MayDomain(found->second->id)) continue;
    auto why = Undeliverable(tx, actor, *found->second, t);
    if (!why) return why.error();
    if (*why) {
      return Failure::Conflict(
          fmt::format("field \"goto\": {}: mail to it would be taken and then returned", **why));
    }
  }
  if (self && w.targets.size() == 1) {
    return Failure::Invalid(
        "field \"goto\": forwarding only to the mailbox itself is no forwarding; remove it "
        "instead");
  }
  return std::nullopt;
}

// The 409 of a domain whose max_aliases `added` new aliases would pass, counted under its row
// lock.
std::optional<Failure> PastMaxAliases(store::Tx& tx, const store::Domain& d, std::int64_t added) {
  // A max_aliases of 0 or less means no limit. With nothing to add, as in an import made up of
  // forwardings, the counts row is not locked here either.
  if (d.max_aliases <= 0 || added == 0) return std::nullopt;
  // The kept count, its row locked like a create of a mailbox locks it: no recount of the
  // domain's aliases for each one made.
  auto counts = tx.Counts.Lock(d.id);
  if (!counts) return StoreFailure(counts.error());
  const std::int64_t counted = counts->aliases;
  // Reaching the limit exactly is allowed: with max_aliases 10 and 8 counted, adding 2 passes (10
  // <= 10) and adding 3 is refused (11).
  if (counted + added <= d.max_aliases) return std::nullopt;
  if (added == 1)
    return Failure::Conflict(
        fmt::format("the domain's max_aliases ({}) is reached", d.max_aliases));
  return Failure::Conflict(
      fmt::format("the domain's max_aliases ({}) would be passed: it has {}, the file adds {}",
                  d.max_aliases, counted, added));
}

// What a delete leaves in the audit log: the address, its targets and whether it was active,
// without the id, kind and times that AliasJson has.
nlohmann::json RowJson(const store::AddressedAlias& a) {
  return {{"address", a.address}, {"goto", AliasTargets(a.go_to)}, {"active", a.active}};
}

// Writes the row of `w` in `domain` with its rules. `alone`: a single create, which locks the
// domain's row first, checks max_aliases and writes its audit row; otherwise a row of an
// import, whose caller has locked the domain, checks the limit for all its rows at once and
// writes one audit row. `known` tells whether the address is a mailbox's when the caller looked
// it up already.
std::expected<AliasView, Failure> WriteRow(store::Tx& tx, const Actor& actor,
                                           const store::Domain& domain, Wanted w, bool active,
                                           bool alone = true,
                                           std::optional<bool> known = std::nullopt) {
  // A single create replaces this copy by the row read under the lock, so the rules see backup_mx
  // and max_aliases as they are at the time of writing, not as they were when the caller loaded
  // the domain. An import passes the row it has locked itself.
  store::Domain locked = domain;
  if (alone) {
    auto d = tx.Domain.Lock(domain.id);
    if (!d) return Fail(d.error());
    if (!*d) return std::unexpected(Failure::NotFound());
    if (auto busy = DomainTurnRefusal(tx, domain.id)) return std::unexpected(*busy);
    locked = std::move(**d);
  }
  if (known) {
    w.mailbox = *known;
  } else if (!w.address.starts_with('@')) {
    auto m = tx.Mailbox.GetByUsername(w.address);
    if (!m) return Fail(m.error());
    // A mailbox with this address makes the row a forwarding if it belongs to the same domain. The
    // flag matters further on: it lets the address be its own target and keeps the row out of the
    // max_aliases count.
    w.mailbox = m->has_value() && (**m).domain_id == domain.id;
  }
  // Tested before the rules, so that an address already in use is reported as that. A second
  // "@DOMAIN" row on an alias domain, for instance, answers "exists already" and not that the
  // domain holds no other alias.
  auto taken = tx.Aliases.LockByAddress(w.address);
  if (!taken) return Fail(taken.error());
  if (*taken) {
    return std::unexpected(
        Failure::Conflict(fmt::format("the alias {} exists already", quote(w.address))));
  }
  if (auto bad = CheckRow(tx, actor, locked, w)) return std::unexpected(*bad);
  if (alone && !w.mailbox) {
    if (auto past = PastMaxAliases(tx, locked, 1)) return std::unexpected(*past);
  }
  // A mailbox's forwarding is not counted, so it writes no counts row of its own: it writes
  // the domain's, which a delete of the mailbox through another node writes too, so that the
  // two meet rather than leave an alias that was taken for forwarding. (An import writes it
  // once for all its rows.)
  if (alone && w.mailbox) {
    if (auto touched = tx.Counts.Touch(domain.id); !touched) return Fail(touched.error());
  }
  auto created = tx.Aliases.Create(domain.id, w.address, Joined(w.targets), active);
  if (!created) return Fail(created.error());
  AliasView view{*created, KindOf(*created, w.mailbox)};
  if (alone) {
    auto logged = Audit(tx, actor.account.id, "alias.create", AliasJson(view), domain.id);
    if (!logged) return Fail(logged.error());
  }
  return view;
}

// The fields as sent. An empty optional means the field was left out, which differs from an empty
// value: local_part "" asks for the catch-all. The go_to entries are still raw here and go through
// ReadTargets next.
struct AliasFields {
  std::optional<std::string> local_part;
  std::optional<std::vector<std::string>> go_to;
  std::optional<bool> active;
};

// Reads the fields of a create and of a change, which differ in two ways: local_part and goto are
// required for a create, while a change refuses local_part and may leave goto out. A change that
// sends nothing but "active" is therefore complete.
std::expected<AliasFields, Failure> ReadFields(const Input& in, bool creating) {
  if (auto ok = in.OnlyKnown({"local_part", "goto", "active"}); !ok)
    return std::unexpected(Failure::Invalid(ok.error().message()));
  auto local_part = in.Text("local_part");
  auto go_to = in.TextList("goto");
  auto active = in.Bool("active");
  if (auto bad = FirstInvalid(local_part, go_to, active)) return std::unexpected(*bad);
  AliasFields f;
  if (*local_part) {
    if (!creating)
      return std::unexpected(Failure::Invalid("field \"local_part\" cannot be changed"));
    // The empty local part stands for the catch-all and goes round NormalizeLocalPart, which
    // judges real local parts.
    if ((*local_part)->empty()) {
      f.local_part = "";
    } else {
      auto l = NormalizeLocalPart(**local_part);
      if (!l) {
        return std::unexpected(
            Failure::Invalid(FieldError("local_part", l.error().message()).message()));
      }
      f.local_part = std::move(*l);
    }
  } else if (creating) {
    return std::unexpected(
        Failure::Invalid("field \"local_part\" is required (empty for the catch-all)"));
  }
  if (creating && !*go_to) return std::unexpected(Failure::Invalid("field \"goto\" is required"));
  f.go_to = *go_to;
  f.active = *active;
  return f;
}

}  // namespace

std::vector<std::string> AliasTargets(std::string_view go_to) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= go_to.size()) {
    const auto comma = go_to.find(',', start);
    const std::string_view part =
        go_to.substr(start, comma == std::string_view::npos ? go_to.npos : comma - start);
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Writes a page's JSON straight into one string instead of building an object for each alias. It
// has to be kept in step with AliasJson: a member added there belongs here too, at its
// alphabetical place, since nlohmann::json sorts its keys. The reserved size is an estimate, and
// the string grows past it if need be.
std::string AliasListText(const AliasList& list) {
  std::string out;
  out.reserve(64 + list.items.size() * 256);
  out += "{\"items\":[";
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const store::AddressedAlias& a = list.items[i].alias;
    // For "@x.example" this is 0, which gives an empty local_part and the domain "x.example"
    // without a special case.
    const auto at = a.address.rfind('@');
    if (i > 0) out += ',';
    // The members in the order AliasJson's object has them.
    out += "{\"active\":";
    out += a.active ? "true" : "false";
    out += ",\"address\":";
    store::AppendJsonString(out, a.address);
    out += ",\"created\":\"";
    store::AppendRfc3339(out, a.created);
    out += "\",\"domain\":";
    store::AppendJsonString(out, std::string_view(a.address).substr(at + 1));
    out += ",\"goto\":[";
    bool first = true;
    for (const std::string& t : AliasTargets(a.go_to)) {
      if (!first) out += ',';
      first = false;
      store::AppendJsonString(out, t);
    }
    out += "],\"id\":";
    out += std::to_string(a.id);
    out += ",\"kind\":";
    store::AppendJsonString(out, list.items[i].kind);
    out += ",\"local_part\":";
    store::AppendJsonString(out, std::string_view(a.address).substr(0, at));
    out += ",\"modified\":";
    if (a.modified) {
      out += '"';
      store::AppendRfc3339(out, *a.modified);
      out += '"';
    } else {
      out += "null";
    }
    out += '}';
  }
  out += "],\"next\":";
  // An empty `next` is given to the client as null, not as an empty string.
  if (list.next.empty()) {
    out += "null";
  } else {
    store::AppendJsonString(out, list.next);
  }
  out += '}';
  return out;
}

// The JSON of a single alias, also stored as the audit data of a create. AliasListText writes the
// same members by hand.
nlohmann::json AliasJson(const AliasView& v) {
  const store::AddressedAlias& a = v.alias;
  const auto at = a.address.rfind('@');
  nlohmann::json j = {{"id", a.id},
                      {"address", a.address},
                      {"local_part", a.address.substr(0, at)},
                      {"domain", a.address.substr(at + 1)},
                      {"goto", AliasTargets(a.go_to)},
                      {"active", a.active},
                      {"kind", v.kind},
                      {"created", store::Rfc3339(a.created)},
                      {"modified", a.modified ? nlohmann::json(store::Rfc3339(*a.modified))
                                              : nlohmann::json(nullptr)}};
  return j;
}

// Reads one page of rows and then asks in a single query which of their addresses are mailboxes,
// as that is what separates "forwarding" from "alias". A domain the actor may not see answers like
// one that does not exist.
std::expected<AliasList, Failure> ListAliases(App& app, const Actor& actor,
                                              const store::Domain& domain, std::string_view search,
                                              std::string_view after, std::size_t limit) {
  if (!actor.MayDomain(domain.id)) return std::unexpected(Failure::NotFound());
  std::string prefix;
  // Lowers ASCII letters and leaves other bytes alone, independent of the locale: "Info" searches
  // for "info".
  for (const char c : search) prefix += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  store::AliasAddressClient aliases(app.store->cfg);
  auto page = aliases.List(domain.id, prefix, after, limit);
  if (!page) return std::unexpected(ListFailure(page.error()));
  std::vector<std::string> addresses;
  // Whole-domain rows are left out of the mailbox query, since KindOf does not use the answer for
  // them.
  for (const auto& a : page->records)
    if (!a.address.starts_with('@')) addresses.push_back(a.address);
  auto mailboxes = app.store->Mailbox.TakenUsernames(addresses);
  if (!mailboxes) return std::unexpected(StoreFailure(mailboxes.error()));
  const std::set<std::string> owned(mailboxes->begin(), mailboxes->end());
  AliasList out;
  for (auto& a : page->records) {
    // Has to come before the move below, after which a.address can no longer be relied on. The
    // kind is then worked out from the record in its new place.
    const bool mailbox = owned.contains(a.address);
    out.items.push_back({std::move(a), ""});
    out.items.back().kind = KindOf(out.items.back().alias, mailbox);
  }
  out.next = std::move(page->next);
  return out;
}

// An address that cannot be read, a missing row, a row without a domain and a row of a domain the
// actor may not see all answer NotFound, so the reply does not tell which it was. Update and
// delete begin with this call and get their permission check from it.
std::expected<AliasView, Failure> GetAlias(App& app, const Actor& actor, std::string_view address) {
  const auto stored = StoredAliasAddress(address);
  if (!stored) return std::unexpected(Failure::NotFound());
  store::AliasAddressClient aliases(app.store->cfg);
  auto a = aliases.GetByAddress(*stored);
  if (!a) return std::unexpected(StoreFailure(a.error()));
  if (!*a || (*a)->domain_id == 0 || !actor.MayDomain((*a)->domain_id))
    return std::unexpected(Failure::NotFound());
  bool mailbox = false;
  if (!stored->starts_with('@')) {
    auto m = app.store->Mailbox.GetByUsername(*stored);
    if (!m) return std::unexpected(StoreFailure(m.error()));
    mailbox = m->has_value();
  }
  AliasView v{std::move(**a), ""};
  v.kind = KindOf(v.alias, mailbox);
  return v;
}

// Whatever can be judged from the input alone is refused before the transaction opens. WriteRow
// takes `w` by value, so the captured one stays whole if the function is run again. Without
// "active" a new alias is active.
std::expected<AliasView, Failure> CreateAlias(App& app, const Actor& actor,
                                              const store::Domain& domain, const Input& in) {
  if (!actor.MayDomain(domain.id)) return std::unexpected(Failure::NotFound());
  auto f = ReadFields(in, true);
  if (!f) return std::unexpected(f.error());
  Wanted w;
  w.address = *f->local_part + "@" + domain.domain;
  if (w.address.size() > 255)
    return std::unexpected(Failure::Invalid("the address is longer than 255 bytes"));
  auto targets = ReadTargets(*f->go_to, f->local_part->empty());
  if (!targets) return std::unexpected(targets.error());
  w.targets = std::move(*targets);
  return Transaction<AliasView>(app, [&](store::Tx& tx) -> std::expected<AliasView, Failure> {
    return WriteRow(tx, actor, domain, w, f->active.value_or(true));
  });
}

// The alias is read twice. The first read, without a lock, settles whether the actor may see it
// and what kind it is. The second, under the locks of the domain and the row, supplies the old
// values, so that a field left out of the request keeps what another change may have stored in
// between.
std::expected<AliasView, Failure> UpdateAlias(App& app, const Actor& actor,
                                              std::string_view address, const Input& in) {
  auto current = GetAlias(app, actor, address);
  if (!current) return std::unexpected(current.error());
  auto f = ReadFields(in, false);
  if (!f) return std::unexpected(f.error());
  std::optional<std::vector<std::string>> targets;
  if (f->go_to) {
    auto t = ReadTargets(*f->go_to, current->alias.address.starts_with('@'));
    if (!t) return std::unexpected(t.error());
    targets = std::move(*t);
  }
  const store::AddressedAlias was = current->alias;
  return Transaction<AliasView>(app, [&](store::Tx& tx) -> std::expected<AliasView, Failure> {
    auto d = tx.Domain.Lock(was.domain_id);
    if (!d) return Fail(d.error());
    if (!*d) return std::unexpected(Failure::NotFound());
    if (auto busy = DomainTurnRefusal(tx, was.domain_id)) return std::unexpected(*busy);
    auto before = tx.Aliases.LockByAddress(was.address);
    if (!before) return Fail(before.error());
    // Between the two reads the alias may have been deleted, or its address taken by a row of
    // another domain; both count as not found.
    if (!*before || (*before)->domain_id != was.domain_id)
      return std::unexpected(Failure::NotFound());
    const store::AddressedAlias& old = **before;
    Wanted w;
    w.address = old.address;
    w.id = old.id;
    w.mailbox = current->kind == "forwarding";
    w.targets = targets ? *targets : AliasTargets(old.go_to);
    const bool active = f->active.value_or(old.active);
    const std::string go_to = Joined(w.targets);
    // Nothing differs, so neither the row nor the audit log is written, and the caller gets the
    // row as it stands.
    if (go_to == old.go_to && active == old.active) return AliasView{old, current->kind};
    // A row kept as it was (the targets sent back unchanged) passes whatever changed around it.
    if (go_to != old.go_to || (active && !old.active)) {
      // Reached for new targets and for switching an alias on. Merely switching one off goes by
      // without the rules, so an alias whose target mailbox is gone can still be turned off.
      if (auto bad = CheckRow(tx, actor, **d, w)) return std::unexpected(*bad);
    }
    auto updated = tx.Aliases.Update(old.id, go_to, active);
    if (!updated) return Fail(updated.error());
    if (!*updated) return std::unexpected(Failure::NotFound());
    AliasView view{**updated, KindOf(**updated, w.mailbox)};
    // Holds just the fields that differ, each with its old and new value.
    nlohmann::json changes = nlohmann::json::object();
    if (go_to != old.go_to)
      changes["goto"] = {{"old", AliasTargets(old.go_to)}, {"new", AliasTargets(go_to)}};
    if (active != old.active) changes["active"] = {{"old", old.active}, {"new", active}};
    auto logged = Audit(tx, actor.account.id, "alias.update",
                        {{"address", old.address}, {"changes", changes}}, was.domain_id);
    if (!logged) return Fail(logged.error());
    return view;
  });
}

// Deletes by the id that GetAlias found. If the row has gone by then, the answer is NotFound and
// no audit row is written. The audit data comes from that earlier read, as the row is no longer
// there to be read.
std::expected<void, Failure> DeleteAlias(App& app, const Actor& actor, std::string_view address) {
  auto current = GetAlias(app, actor, address);
  if (!current) return std::unexpected(current.error());
  auto done = Transaction<bool>(app, [&](store::Tx& tx) -> std::expected<bool, Failure> {
    if (auto busy = DomainTurnRefusal(tx, current->alias.domain_id))
      return std::unexpected(*busy);
    auto deleted = tx.Aliases.Delete(current->alias.id);
    if (!deleted) return Fail(deleted.error());
    if (!*deleted) return std::unexpected(Failure::NotFound());
    auto logged = Audit(tx, actor.account.id, "alias.delete", RowJson(current->alias),
                        current->alias.domain_id);
    if (!logged) return Fail(logged.error());
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

// A mailbox's forwarding is the alias row stored under the mailbox's own username. The result is
// empty if there is none.
std::expected<std::optional<store::AddressedAlias>, Failure> ForwardingOf(App& app,
                                                                          const store::Mailbox& m) {
  store::AliasAddressClient aliases(app.store->cfg);
  auto a = aliases.GetByAddress(m.username);
  if (!a) return std::unexpected(StoreFailure(a.error()));
  return std::move(*a);
}

// Turns the form's two inputs into one of the alias operations: targets without a row create it,
// targets with a row update it, and no targets delete the row or do nothing if there is none.
// "active" is not sent, so a new forwarding is active and an existing one keeps its state.
std::expected<void, Failure> SetForwarding(App& app, const Actor& actor, std::string_view address,
                                           const std::vector<std::string>& targets,
                                           bool keep_copy) {
  auto m = GetMailbox(app, actor, address);
  if (!m) return std::unexpected(m.error());
  std::vector<std::string> given = targets;
  // Blank entries go first, since an empty list means that the forwarding is to be removed. In
  // that case keep_copy has no effect.
  given.erase(std::remove(given.begin(), given.end(), std::string()), given.end());
  store::AliasAddressClient aliases(app.store->cfg);
  auto existing = aliases.GetByAddress(m->username);
  if (!existing) return std::unexpected(StoreFailure(existing.error()));
  if (given.empty()) {
    if (!*existing) return {};
    return DeleteAlias(app, actor, m->username);
  }
  std::vector<std::string> all;
  for (const std::string& t : given) {
    const auto stored = StoredAddress(t);
    // The mailbox's own address is taken out wherever it was typed, and keep_copy alone decides
    // whether it goes back in. This also avoids the "comes twice" refusal when it was typed and
    // keep_copy is set. A target that cannot be read stays in the list, for ReadTargets to report.
    if (stored && *stored == m->username) continue;  // the copy is the box's own
    all.push_back(t);
  }
  if (keep_copy) all.push_back(m->username);
  nlohmann::json body = {{"goto", all}};
  // Sent for a create only, because ReadFields requires local_part there and refuses it in a
  // change.
  if (!*existing) body["local_part"] = m->local_part;
  auto parsed = Input::FromJson(std::move(body));
  if (!parsed) return std::unexpected(Failure::Invalid(parsed.error().message()));
  if (!*existing) {
    auto d = VisibleDomain(app, actor, DomainOf(m->username));
    if (!d) return std::unexpected(d.error());
    auto created = CreateAlias(app, actor, *d, *parsed);
    if (!created) return std::unexpected(created.error());
    return {};
  }
  auto updated = UpdateAlias(app, actor, m->username, *parsed);
  if (!updated) return std::unexpected(updated.error());
  return {};
}

// Works in two passes. The first reads the whole file without opening a transaction and collects
// the problems of its rows, so that they can be corrected together. The second writes the rows in
// one transaction and stops at the first that breaks a rule. Either all rows are stored or none.
std::expected<Imported, ImportFailure> ImportAliases(App& app, const Actor& actor,
                                                     const store::Domain& domain,
                                                     std::string_view csv) {
  const auto fail = [](Failure f, std::vector<RowProblem> rows = {}, std::size_t bad = 0) {
    return std::unexpected(ImportFailure{std::move(f), std::move(rows), bad});
  };
  if (!actor.MayDomain(domain.id)) return fail(Failure::NotFound());
  if (auto refused = CheckImportSize(csv)) return fail(*refused);
  std::vector<std::string> cells;
  CsvReader reader(csv);
  (void)reader.Next(cells);
  auto head =
      ReadImportHeader(cells, {"address", "local_part", "goto", "active"}, {"created", "modified"});
  if (!head) return fail(head.error());
  const std::map<std::string, std::size_t>& column = head->column;
  const std::vector<std::string>& ignored = head->ignored;
  if (!column.contains("goto") || (!column.contains("local_part") && !column.contains("address")))
    return fail(Failure::Invalid("the header line must name goto, and local_part or address"));
  struct Row {
    std::size_t line = 0;
    Wanted wanted;
    bool active = true;
  };
  std::vector<Row> rows;
  std::set<std::string> seen;
  ImportRows in(reader, *head);
  while (in.Next()) {
    const std::size_t r = in.line();
    const auto problem = [&](std::string why) { in.Problem(std::move(why)); };
    const auto cell = [&](std::string_view name) { return in.Cell(name); };
    // Stays empty for the catch-all, whether that comes from an empty local_part or from the
    // address "@DOMAIN".
    std::string local;
    if (const auto l = cell("local_part"); l && !l->empty()) {
      auto n = NormalizeLocalPart(*l);
      if (!n) {
        problem("local_part: " + n.error().message());
        continue;
      }
      local = std::move(*n);
    }
    if (const auto a = cell("address")) {
      const auto stored = StoredAliasAddress(*a);
      if (!stored || DomainOf(*stored) != domain.domain) {
        problem(fmt::format("address: is not an address of {}", domain.domain));
        continue;
      }
      const std::string l = stored->substr(0, stored->rfind('@'));
      // A file may have both columns, as an export does, but they must name the same address. Both
      // sides are normalized by now, so a mere difference in spelling that normalizing removes is
      // no disagreement.
      if (cell("local_part") && l != local) {
        problem("address: does not agree with local_part");
        continue;
      }
      local = l;
    }
    Row row;
    row.line = r;
    row.wanted.address = local + "@" + domain.domain;
    if (row.wanted.address.size() > 255) {
      problem("the address is longer than 255 bytes");
      continue;
    }
    std::vector<std::string> given;
    {
      const std::string_view g = *cell("goto");
      std::size_t start = 0;
      while (start < g.size()) {
        const auto end = g.find_first_of(", \t\r\n", start);
        const std::string_view part = g.substr(start, end == g.npos ? g.npos : end - start);
        if (!part.empty()) given.emplace_back(part);
        if (end == g.npos) break;
        start = end + 1;
      }
    }
    auto targets = ReadTargets(given, local.empty());
    if (!targets) {
      problem(targets.error().message);
      continue;
    }
    row.wanted.targets = std::move(*targets);
    // A missing column or an empty cell leaves the row active, the same default as for a single
    // create.
    if (const auto a = cell("active"); a && !a->empty()) {
      if (*a == "1" || *a == "true") {
        row.active = true;
      } else if (*a == "0" || *a == "false") {
        row.active = false;
      } else {
        problem("active: must be 1 or 0 (or true or false)");
        continue;
      }
    }
    // Compares the finished addresses, so a repeat is reported with its line in this pass. The
    // count of added aliases below relies on the addresses being distinct.
    if (!seen.insert(row.wanted.address).second) {
      problem(fmt::format("the address {} comes twice", quote(row.wanted.address)));
      continue;
    }
    rows.push_back(std::move(row));
  }
  if (in.bad() > 0) {
    return fail(Failure::Invalid("some rows are wrong; nothing was stored"),
                std::move(in.problems()), in.bad());
  }
  if (rows.empty()) return fail(Failure::Invalid("the CSV has no rows"));
  std::vector<RowProblem> conflicts;
  std::size_t conflicting = 0;
  auto done = BulkTransaction<std::int64_t>(
      app, domain.id, [&](store::Tx& tx) -> std::expected<std::int64_t, Failure> {
        // Both are declared outside the function and reset at its start, so that a repeated run
        // reports its own conflict and not one left from the run before.
        conflicts.clear();
        conflicting = 0;
        std::vector<std::string> addresses;
        for (const Row& row : rows) addresses.push_back(row.wanted.address);
        auto d = tx.Domain.Lock(domain.id);
        if (!d) return Fail(d.error());
        if (!*d) return std::unexpected(Failure::NotFound());
        // One query for all addresses. Its answer serves the limit below and spares WriteRow a
        // lookup for each row.
        auto boxes = tx.Mailbox.TakenUsernames(addresses);
        if (!boxes) return Fail(boxes.error());
        const std::set<std::string> mailboxes(boxes->begin(), boxes->end());
        // Forwardings do not count towards max_aliases: of 10 addresses with 3 belonging to
        // mailboxes, 7 are added.
        const auto added = static_cast<std::int64_t>(addresses.size() - mailboxes.size());
        if (auto past = PastMaxAliases(tx, **d, added)) return std::unexpected(*past);
        if (!mailboxes.empty()) {
          if (auto touched = tx.Counts.Touch(domain.id); !touched) return Fail(touched.error());
        }
        // One row at a time through the rules of a single create, each seeing the rows before
        // it (a target among the file's own aliases is one of the domain's by then).
        for (const Row& row : rows) {
          auto written = WriteRow(tx, actor, **d, row.wanted, row.active, false,
                                  mailboxes.contains(row.wanted.address));
          if (!written) {
            // A broken rule is tied to its line of the file and ends the import. Retryable
            // failures and those with status 500 or 503 say nothing about the row, so they are
            // passed on unchanged, with `retryable` still set for the caller.
            if (!written.error().retryable && written.error().status != 503 &&
                written.error().status != 500) {
              ++conflicting;
              conflicts.push_back({row.line, written.error().message});
              return std::unexpected(Failure{
                  written.error().status, "a row cannot be stored; nothing was stored", {}});
            }
            return std::unexpected(written.error());
          }
        }
        // One row for the import, with the addresses in the file's order.
        std::string data = "{\"aliases\":[";
        for (std::size_t i = 0; i < addresses.size(); ++i) {
          if (i > 0) data += ',';
          store::AppendJsonString(data, addresses[i]);
        }
        data += "],\"domain\":";
        store::AppendJsonString(data, domain.domain);
        data += '}';
        auto logged = AuditText(tx, actor.account.id, "alias.import", std::move(data), domain.id);
        if (!logged) return Fail(logged.error());
        return static_cast<std::int64_t>(rows.size());
      });
  if (!done) return fail(done.error(), std::move(conflicts), conflicting);
  return Imported{*done, std::move(ignored)};
}

// Returns a producer that appends one batch of up to 1000 rows per call, so the export is not held
// in memory as a whole. It keeps a reference to `app`, which must outlive it, but just the id of
// the domain.
http::BodyProducer ExportAliases(App& app, const store::Domain& domain) {
  struct State {
    std::int64_t after = 0;
    bool header = true;
  };
  // Shared, so that copies of the producer go on from the same position instead of each starting
  // again at the header.
  auto state = std::make_shared<State>();
  return [&app, id = domain.id, state](std::string& out) -> bool {
    if (state->header) {
      out.append(kAliasCsvColumns).append("\r\n");
      state->header = false;
    }
    constexpr std::size_t kBatch = 1000;
    store::AliasAddressClient aliases(app.store->cfg);
    auto rows = aliases.Batch(id, state->after, kBatch, [&](const store::AddressedAlias& a) {
      const auto at = a.address.rfind('@');
      AppendCsvRow(out, {a.address, a.address.substr(0, at), a.go_to, a.active ? "1" : "0",
                         store::Rfc3339(a.created),
                         a.modified ? store::Rfc3339(*a.modified) : std::string()});
      // The last id written is where the next batch starts, so a row already written is not read
      // again.
      state->after = a.id;
    });
    // The producer's bool has no room for an error, so a failed read is thrown. Returning false
    // would pass a cut-off list for a complete one.
    if (!rows) throw std::runtime_error(rows.error().message());
    // A full batch means there may be more. With 2500 rows the third call writes 500 and ends;
    // with 2000 the third call finds none and ends.
    return *rows == kBatch;
  };
}

}  // namespace corvale::ui::manage
