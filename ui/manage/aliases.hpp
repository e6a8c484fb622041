// Aliases of a domain, for its administrators, and the forwarding of a mailbox.
//
//   GET  /domains/:domain/aliases        the list (?q= address prefix, ?after=), a new alias's
//                                        form; with Accept: text/csv or ?format=csv every alias
//   POST /domains/:domain/aliases        created (a form), or imported (a CSV file, "csv")
//   GET  /aliases/:address, POST         an alias ("@DOMAIN" for a catch-all or alias domain),
//                                        changed
//   POST /aliases/:address/delete        deleted
//   POST /mailboxes/:address/forwarding  the mailbox's forwarding set ("goto", "keep_copy"), or
//                                        removed (no targets)
//   GET, POST /api/v1/domains/:domain/aliases (POST: JSON, or text/csv to import);
//   GET, PATCH, DELETE /api/v1/aliases/:address
#pragma once

#include "lib/http/context.hpp"
#include "store/records.hpp"
#include "ui/manage/app.hpp"
#include "ui/manage/guard.hpp"
#include "ui/manage/respond.hpp"

namespace corvale::ui::manage {

void GETAliases(http::Context& c, App& app);
// The list page of `d` answering `f` (a change that was refused).
void AliasesPageWithError(http::Context& c, App& app, const Actor& actor, const store::Domain& d,
                          const Failure& f);
void POSTAliases(http::Context& c, App& app);
void GETAlias(http::Context& c, App& app);
void POSTAlias(http::Context& c, App& app);
void POSTDeleteAlias(http::Context& c, App& app);
// The page that asks once more before an alias is deleted.
void GETDeleteAlias(http::Context& c, App& app);
void POSTForwarding(http::Context& c, App& app);
void APIListAliases(http::Context& c, App& app);
void APICreateAlias(http::Context& c, App& app);
void APIGetAlias(http::Context& c, App& app);
void APIUpdateAlias(http::Context& c, App& app);
void APIDeleteAlias(http::Context& c, App& app);

}  // namespace corvale::ui::manage
