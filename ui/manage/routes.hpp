// The routes of the management mode: the pages (sign-in, the first administrator's setup,
// administrator accounts, one's own password, the audit log) and the JSON API under /api/v1/,
// registered after the described routes. Each handler reads its input, goes through the guard,
// runs one operation, and renders the same result as a page or as JSON.
#pragma once

#include <memory>

#include "lib/http/engine.hpp"
#include "ui/manage/app.hpp"

namespace corvale::ui::manage {

// The largest body a form or a JSON request may have.
inline constexpr std::uint64_t kMaxFormBody = 64 << 10;
inline constexpr std::uint64_t kMaxJsonBody = 1 << 20;

// Registers the management routes on `engine`; `app` lives as long as they do.
void Register(http::Engine& engine, std::shared_ptr<App> app);

}  // namespace corvale::ui::manage
