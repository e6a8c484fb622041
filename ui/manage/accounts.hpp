// Administrator accounts (super administrators only) and one's own password.
//
//   GET  /accounts                     the list (?q= username prefix, ?after= next page)
//   GET  /accounts/new, POST /accounts a new administrator
//   GET  /accounts/:username, POST     an administrator, changed
//   POST /accounts/:username/delete    deleted
//   POST /accounts/:username/signout   every session of the administrator ended
//   GET  /account/password, POST       one's own password, changed with the current one
//   GET, POST /api/v1/accounts; GET, PATCH, DELETE /api/v1/accounts/:username;
//   DELETE /api/v1/accounts/:username/sessions
#pragma once

#include "lib/http/context.hpp"
#include "ui/manage/app.hpp"

namespace corvale::ui::manage {

void GETAccounts(http::Context& c, App& app);
void GETNewAccount(http::Context& c, App& app);
void POSTAccounts(http::Context& c, App& app);
void GETAccount(http::Context& c, App& app);
void POSTAccount(http::Context& c, App& app);
// The page that asks once more before an administrator is deleted.
void GETDeleteAccount(http::Context& c, App& app);
void POSTDeleteAccount(http::Context& c, App& app);
void POSTEndSessions(http::Context& c, App& app);
void GETPassword(http::Context& c, App& app);
void POSTPassword(http::Context& c, App& app);
void APIListAccounts(http::Context& c, App& app);
void APICreateAccount(http::Context& c, App& app);
void APIGetAccount(http::Context& c, App& app);
void APIUpdateAccount(http::Context& c, App& app);
void APIDeleteAccount(http::Context& c, App& app);
void APIEndSessions(http::Context& c, App& app);

}  // namespace corvale::ui::manage
