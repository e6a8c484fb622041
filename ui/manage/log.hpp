// The audit log: GET /log (the page) and GET /api/v1/log, newest first, with ?domain=,
// ?account= and ?action= filters and ?after= pages.
#pragma once

#include "lib/http/context.hpp"
#include "ui/manage/app.hpp"

namespace corvale::ui::manage {

void GETLog(http::Context& c, App& app);
void APILog(http::Context& c, App& app);

}  // namespace corvale::ui::manage
