// The audit log: GET /log (the page) and GET /api/v1/log, newest first, with ?domain=,
// ?account=, ?action=, ?since= and ?until= filters, pages by ?after= and ?before=, and the jump
// to a moment by ?from=.
#pragma once

#include <nlohmann/json.hpp>

#include "lib/http/context.hpp"
#include "ui/manage/app.hpp"

namespace corvale::ui::manage {

void GETLog(http::Context& c, App& app);

// The entries of ListLog as the pages show them: each one's data as lines ("what": a line per
// field, a change as its old and new value, long values cut), its time as "day" and "clock".
void ShowLogItems(nlohmann::json& items);
void APILog(http::Context& c, App& app);

}  // namespace corvale::ui::manage
