// The pages of second factors and API tokens (the operations are in factors.hpp):
//
//   GET  /account/factor                  the signed-in administrator's second factor: its
//                                         set-up (QR code, otpauth:// URI) or how many recovery
//                                         codes are left
//   POST /account/factor                  confirms the set-up with a code; shows the recovery
//                                         codes, this once
//   GET  /account/tokens, POST /account/tokens
//                                         its API tokens; a new one is shown this once
//   POST /account/tokens/:id/delete       revokes one
//   POST /accounts/:username/factor/delete
//                                         a super administrator removes another's second factor
#pragma once

#include "lib/http/context.hpp"
#include "ui/manage/app.hpp"

namespace corvale::ui::manage {

void GETFactor(http::Context& c, App& app);
void POSTFactor(http::Context& c, App& app);
void GETTokens(http::Context& c, App& app);
void POSTTokens(http::Context& c, App& app);
void POSTRevokeToken(http::Context& c, App& app);
void POSTRemoveFactor(http::Context& c, App& app);

}  // namespace corvale::ui::manage
