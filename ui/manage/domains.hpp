// Domains, for their administrators (creating and deleting them for super administrators).
//
//   GET  /domains                      the list (?q= name prefix, ?after= next page), with each
//                                      domain's mailboxes and quota given out
//   GET  /domains/new, POST /domains   a new domain
//   GET  /domains/:domain, POST        a domain, changed
//   POST /domains/:domain/delete       deleted (mailboxes=delete: with its mailboxes)
//   GET, POST /api/v1/domains; GET, PATCH, DELETE /api/v1/domains/:domain (?mailboxes=delete)
#pragma once

#include "lib/http/context.hpp"
#include "ui/manage/app.hpp"

namespace corvale::ui::manage {

void GETDomains(http::Context& c, App& app);
void GETNewDomain(http::Context& c, App& app);
void POSTDomains(http::Context& c, App& app);
void GETDomain(http::Context& c, App& app);
void POSTDomain(http::Context& c, App& app);
void POSTDeleteDomain(http::Context& c, App& app);
// The page that asks once more before a domain is deleted (a super administrator's only).
void GETDeleteDomain(http::Context& c, App& app);
void APIListDomains(http::Context& c, App& app);
void APICreateDomain(http::Context& c, App& app);
void APIGetDomain(http::Context& c, App& app);
void APIUpdateDomain(http::Context& c, App& app);
void APIDeleteDomain(http::Context& c, App& app);

}  // namespace corvale::ui::manage
