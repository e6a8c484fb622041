// Mailboxes of a domain, for its administrators.
//
//   GET  /domains/:domain/mailboxes       the list (?q= address prefix, ?after=); with
//                                         Accept: text/csv or ?format=csv every mailbox as CSV
//   GET  /domains/:domain/mailboxes/new   a new mailbox
//   POST /domains/:domain/mailboxes       created (a form), or imported (a CSV file, "csv")
//   GET  /mailboxes/:address, POST        a mailbox, changed
//   POST /mailboxes/:address/delete       deleted (its record; the mail on disk stays)
//   GET, POST /api/v1/domains/:domain/mailboxes (POST: JSON, or text/csv to import);
//   GET, PATCH, DELETE /api/v1/mailboxes/:address
#pragma once

#include <cstdint>
#include <string>

#include "lib/http/context.hpp"
#include "store/records.hpp"
#include "ui/manage/app.hpp"
#include "ui/manage/sizes.hpp"
#include "ui/manage/guard.hpp"

namespace corvale::ui::manage {

// The largest CSV upload, by the API or by the page's form.
inline constexpr std::uint64_t kMaxUpload = 16 << 20;

void GETMailboxes(http::Context& c, App& app);
void GETNewMailbox(http::Context& c, App& app);
void POSTMailboxes(http::Context& c, App& app);
void GETMailbox(http::Context& c, App& app);
void POSTMailbox(http::Context& c, App& app);
void POSTDeleteMailbox(http::Context& c, App& app);
// The page that asks once more before a mailbox is deleted, saying where its mail stays.
void GETDeleteMailbox(http::Context& c, App& app);
void APIListMailboxes(http::Context& c, App& app);
// The mailboxes of every domain the actor may see, by address or name prefix (`?q=`, `?name=`).
void GETSearchMailboxes(http::Context& c, App& app);
void APISearchMailboxes(http::Context& c, App& app);
void APICreateMailbox(http::Context& c, App& app);
void APIGetMailbox(http::Context& c, App& app);
void APIUpdateMailbox(http::Context& c, App& app);
void APIDeleteMailbox(http::Context& c, App& app);

// The page of the mailbox `m` (which `actor` may see) with `status`, an error or a notice: its
// fields, where its mail lies, and its forwarding.
void MailboxPage(http::Context& c, App& app, const Actor& actor, const store::Mailbox& m,
                 int status, std::string error, std::string notice);

}  // namespace corvale::ui::manage
