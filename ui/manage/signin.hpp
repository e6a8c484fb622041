// Signing in and out, the first administrator's setup, and who the API caller is.
//
//   GET  /login, POST /login    the sign-in form (throttled; every attempt is logged); for an
//                               account with a second factor, the right password leads to the
//                               code's form instead of a session
//   POST /login/code            the second step: the code (or a recovery code) with the
//                               half-signed-in token of the code's form (throttled as well)
//   POST /logout                ends every session of the account, this browser's too
//   GET  /setup, POST /setup    the first super administrator, while none is active
//   POST /api/v1/setup          the same for scripts
//   GET  /api/v1/session        the caller's account, and its CSRF token for a session
//   DELETE /api/v1/session      signs out: every session of the caller's account ends
#pragma once

#include "lib/http/context.hpp"
#include "ui/manage/app.hpp"

namespace corvale::ui::manage {

// "/" with management on: a signed-in administrator's home, anyone else's sign-in page.
void GETRoot(http::Context& c, App& app);
void GETLogin(http::Context& c, App& app);
void POSTLogin(http::Context& c, App& app);
void POSTLoginCode(http::Context& c, App& app);
void POSTLogout(http::Context& c, App& app);
void GETSetup(http::Context& c, App& app);
void POSTSetup(http::Context& c, App& app);
void APISetup(http::Context& c, App& app);
void APISession(http::Context& c, App& app);
void APISignOut(http::Context& c, App& app);

}  // namespace corvale::ui::manage
