// The operations on aliases, shared by the pages and the API, for the administrators of the
// alias's domain (404 for anyone else). An alias row has an address of its own and one or more
// targets:
//   - an alias, "LOCALPART@DOMAIN" (an address that is no mailbox's) to any addresses;
//   - a mailbox's forwarding, a row of the mailbox's own address, whose targets may hold that
//     address too ("keep a copy"); it does not count against the domain's max_aliases;
//   - a catch-all, "@DOMAIN", for every address of the domain that is neither a mailbox nor an
//     alias;
//   - an alias domain, "@DOMAIN" with the one target "@OTHER": every address of DOMAIN goes to
//     the same local part of OTHER (a domain of this database) where that is a mailbox or an
//     alias. An alias domain holds nothing else: no mailbox, no other alias.
// The domain's limits are checked and the row written in one transaction that holds the
// domain's row locked, which every create of an alias or a mailbox in the domain takes too, so
// that concurrent creates from any number of instances never pass max_aliases. A target of a
// domain of this database must be an active mailbox or alias there (or be taken by its active
// catch-all): mail to it would be taken at the door and then bounce. Every change writes its
// audit row ("alias.create", "alias.update", "alias.delete", "alias.import").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/outgoing.hpp"
#include "store/alias_addresses.hpp"
#include "store/records.hpp"
#include "ui/manage/app.hpp"
#include "ui/manage/guard.hpp"
#include "ui/manage/input.hpp"
#include "ui/manage/mailboxes_ops.hpp"
#include "ui/manage/respond.hpp"

namespace corvale::ui::manage {

// An alias with what it is for: "alias", "forwarding", "catch-all" or "alias domain".
struct AliasView {
  store::AddressedAlias alias;
  std::string kind;
};

// A page of the domain's aliases whose address starts with `search` (folded), in address order.
struct AliasList {
  std::vector<AliasView> items;
  std::string next;
};
std::expected<AliasList, Failure> ListAliases(App& app, const Actor& actor,
                                              const store::Domain& domain, std::string_view search,
                                              std::string_view after, std::size_t limit);

// The alias at `address` (as it comes in: the local part and the domain folded first;
// "@DOMAIN" for a catch-all or an alias domain).
std::expected<AliasView, Failure> GetAlias(App& app, const Actor& actor, std::string_view address);

// Creates an alias in `domain` from `in`: `local_part` (required; empty for the catch-all),
// `goto` (one or more addresses; for the catch-all address also the one "@OTHER" of an alias
// domain), `active` (true).
std::expected<AliasView, Failure> CreateAlias(App& app, const Actor& actor,
                                              const store::Domain& domain, const Input& in);

// Changes `goto` and `active` of the alias (its address is never changed).
std::expected<AliasView, Failure> UpdateAlias(App& app, const Actor& actor,
                                              std::string_view address, const Input& in);

// Deletes the alias.
std::expected<void, Failure> DeleteAlias(App& app, const Actor& actor, std::string_view address);

// The forwarding of the mailbox `m`: its row, if it has one.
std::expected<std::optional<store::AddressedAlias>, Failure> ForwardingOf(App& app,
                                                                          const store::Mailbox& m);

// Sets the forwarding of the mailbox `address` to `targets` (with the mailbox's own address
// among them when `keep_copy`), or removes it when `targets` is empty.
std::expected<void, Failure> SetForwarding(App& app, const Actor& actor, std::string_view address,
                                           const std::vector<std::string>& targets, bool keep_copy);

// Creates an alias for each row of `csv` (a header line, then one row each), all in one
// transaction or none: `address` or `local_part` (empty for the catch-all), `goto` (the targets,
// separated by commas or white space), `active` (1 or 0, true or false; 1 when empty); an
// export's `created` and `modified` are passed over. At most kMaxImportRows rows.
std::expected<Imported, ImportFailure> ImportAliases(App& app, const Actor& actor,
                                                     const store::Domain& domain,
                                                     std::string_view csv);

// The domain's aliases as CSV, a batch at a time while the client takes them: a header line,
// then one line per alias in the order they were made.
http::BodyProducer ExportAliases(App& app, const store::Domain& domain);
inline constexpr std::string_view kAliasCsvColumns =
    "address,local_part,goto,active,created,modified";

// The alias's JSON form: `address`, `local_part`, `domain`, `goto` (a list), `active`, `kind`,
// `created`, `modified`.
nlohmann::json AliasJson(const AliasView& a);

// The API's answer for a list: {"items": [AliasJson of each], "next": CURSOR or null}, written
// as text.
std::string AliasListText(const AliasList& list);

// The targets of a stored `goto`, in their order.
std::vector<std::string> AliasTargets(std::string_view go_to);

// The largest number of targets one alias takes.
inline constexpr std::size_t kMaxTargets = 1000;

}  // namespace corvale::ui::manage
