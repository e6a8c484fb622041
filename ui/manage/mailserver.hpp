// The mail server setup: GET /setup/mailserver (the page: settings, the look-up indexes and every
// file with where it goes), GET /setup/mailserver/files/NAME and
// GET /api/v1/setup/mailserver/files/NAME (one file as plain text, ready for the mail host),
// GET /api/v1/setup/mailserver, and POST /setup/mailserver/indexes and
// POST /api/v1/setup/mailserver/indexes (create the missing indexes).
#pragma once

#include "lib/http/context.hpp"
#include "ui/manage/app.hpp"

namespace corvale::ui::manage {

void GETMailServer(http::Context& c, App& app);
void GETMailServerFile(http::Context& c, App& app);
void POSTMailServerIndexes(http::Context& c, App& app);
void APIMailServer(http::Context& c, App& app);
void APIMailServerFile(http::Context& c, App& app);
void APIMailServerIndexes(http::Context& c, App& app);

}  // namespace corvale::ui::manage
