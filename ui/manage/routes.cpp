/*
 * Binds each path and method of the management mode to its handler and sets how requests refused
 * before a handler are answered. Every handler but the one for page assets is wrapped so that it
 * gets the shared App beside the request, and carries a name under "ui/manage.". Pages and forms
 * come first, then the JSON calls under /api/v1/, which mostly mirror them. Routes that take a
 * body name its size limit here, next to the path.
 */
#include "ui/manage/routes.hpp"

#include <nlohmann/json.hpp>

#include "lib/http/response_writer.hpp"
#include "ui/manage/accounts.hpp"
#include "ui/manage/domains.hpp"
#include "ui/manage/factor_pages.hpp"
#include "ui/manage/home.hpp"
#include "ui/manage/log.hpp"
#include "ui/manage/aliases.hpp"
#include "ui/manage/mailboxes.hpp"
#include "ui/manage/mailserver.hpp"
#include "ui/manage/pages.hpp"
#include "ui/manage/signin.hpp"

namespace corvale::ui::manage {

void Register(http::Engine& e, std::shared_ptr<App> app) {
  // A request the server refuses before any handler sees it gets the API's form of an error on
  // the API's paths.
  e.SetRefusalRenderer([](const http::Request& r,
                          int status) -> std::optional<http::Engine::RefusalBody> {
    // Returning nullopt leaves the refusal to the engine's own form. The test includes the slash
    // after "api", so /api/v1/nope gets JSON while a bare /api does not.
    if (!r.path.starts_with("/api/")) return std::nullopt;
    std::string message;
    // These three statuses get a sentence that fits the API; a 404 here is a path with no route,
    // whereas a missing account or domain is reported by the handler itself.
    if (status == 413) {
      message = "the request body is larger than this call takes";
    } else if (status == 408) {
      message = "the request took too long to arrive";
    } else if (status == 404) {
      message = "no such route of the API";
    } else {
      // The other statuses use the standard phrase in lower case, to match the style of the
      // messages above: 405 becomes "method not allowed". Only A to Z are changed, whatever the
      // locale.
      message = http::StatusText(status);
      for (char& ch : message) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    }
    return http::Engine::RefusalBody{"application/json", nlohmann::json{{"error", message}}.dump()};
  });
  using Fn = void (*)(http::Context&, App&);
  // Turns a plain function into a handler. Fn is a function pointer, so a handler must have
  // exactly this signature and cannot carry state of its own; whatever it shares with others has
  // to live in App. The name is passed beside the function and nothing checks that the two agree,
  // so change them together.
  const auto h = [&app](std::string_view name, Fn fn) {
    // The outer lambda may hold app by reference because it is used only inside Register. The
    // inner one outlives this call, so it copies the shared_ptr, and each registered handler keeps
    // the App alive.
    return http::Handler{"ui/manage." + std::string(name),
                         [app, fn](http::Context& c) { fn(c, *app); }};
  };
  e.GET("/", h("GETRoot", GETRoot));
  e.GET("/home", h("GETHome", GETHome));
  // The one handler registered without h: it takes the request alone and has no access to the App.
  e.GET("/manage/assets/:name", http::Handler{"ui/manage.GETPageAsset", GETPageAsset});
  e.GET("/login", h("GETLogin", GETLogin));
  // The third argument caps the body. Forms get kMaxFormBody, 64 << 10 = 65536 bytes; leaving the
  // argument out would drop that cap for the route.
  e.POST("/login", h("POSTLogin", POSTLogin), kMaxFormBody);
  e.POST("/login/code", h("POSTLoginCode", POSTLoginCode), kMaxFormBody);
  e.GET("/account/factor", h("GETFactor", GETFactor));
  e.POST("/account/factor", h("POSTFactor", POSTFactor), kMaxFormBody);
  e.GET("/account/tokens", h("GETTokens", GETTokens));
  e.POST("/account/tokens", h("POSTTokens", POSTTokens), kMaxFormBody);
  // HTML forms can send only GET and POST, so pages delete by a POST to a path ending in /delete,
  // where the API uses the DELETE method on the resource itself.
  e.POST("/account/tokens/:id/delete", h("POSTRevokeToken", POSTRevokeToken), kMaxFormBody);
  e.POST("/accounts/:username/factor/delete", h("POSTRemoveFactor", POSTRemoveFactor),
         kMaxFormBody);
  e.POST("/logout", h("POSTLogout", POSTLogout), kMaxFormBody);
  e.GET("/setup", h("GETSetup", GETSetup));
  e.POST("/setup", h("POSTSetup", POSTSetup), kMaxFormBody);

  e.GET("/accounts", h("GETAccounts", GETAccounts));
  // This path also fits the pattern /accounts/:username below, and must reach this handler instead
  // of being read as an account called "new". The same holds for /domains/new.
  e.GET("/accounts/new", h("GETNewAccount", GETNewAccount));
  e.POST("/accounts", h("POSTAccounts", POSTAccounts), kMaxFormBody);
  e.GET("/accounts/:username", h("GETAccount", GETAccount));
  e.POST("/accounts/:username", h("POSTAccount", POSTAccount), kMaxFormBody);
  e.GET("/accounts/:username/delete", h("GETDeleteAccount", GETDeleteAccount));
  e.POST("/accounts/:username/delete", h("POSTDeleteAccount", POSTDeleteAccount), kMaxFormBody);
  e.POST("/accounts/:username/signout", h("POSTEndSessions", POSTEndSessions), kMaxFormBody);
  // The paths under the singular /account carry no username, unlike those under
  // /accounts/:username.
  e.GET("/account/password", h("GETPassword", GETPassword));
  e.POST("/account/password", h("POSTPassword", POSTPassword), kMaxFormBody);
  e.GET("/log", h("GETLog", GETLog));
  e.GET("/setup/mailserver", h("GETMailServer", GETMailServer));
  e.GET("/setup/mailserver/files/:name", h("GETMailServerFile", GETMailServerFile));
  e.POST("/setup/mailserver/indexes", h("POSTMailServerIndexes", POSTMailServerIndexes),
         kMaxFormBody);

  e.GET("/domains", h("GETDomains", GETDomains));
  e.GET("/domains/new", h("GETNewDomain", GETNewDomain));
  e.POST("/domains", h("POSTDomains", POSTDomains), kMaxFormBody);
  e.GET("/domains/:domain", h("GETDomain", GETDomain));
  e.POST("/domains/:domain", h("POSTDomain", POSTDomain), kMaxFormBody);
  e.GET("/domains/:domain/delete", h("GETDeleteDomain", GETDeleteDomain));
  e.POST("/domains/:domain/delete", h("POSTDeleteDomain", POSTDeleteDomain), kMaxFormBody);
  e.GET("/domains/:domain/mailboxes", h("GETMailboxes", GETMailboxes));
  e.GET("/domains/:domain/mailboxes/new", h("GETNewMailbox", GETNewMailbox));
  // Creating mailboxes and aliases takes kMaxUpload in place of the form limit, here and in the
  // API; changing a single one stays within the ordinary limits.
  e.POST("/domains/:domain/mailboxes", h("POSTMailboxes", POSTMailboxes), kMaxUpload);
  e.GET("/mailboxes", h("GETSearchMailboxes", GETSearchMailboxes));
  e.GET("/mailboxes/:address", h("GETMailbox", GETMailbox));
  e.POST("/mailboxes/:address", h("POSTMailbox", POSTMailbox), kMaxFormBody);
  e.GET("/mailboxes/:address/delete", h("GETDeleteMailbox", GETDeleteMailbox));
  e.POST("/mailboxes/:address/delete", h("POSTDeleteMailbox", POSTDeleteMailbox), kMaxFormBody);
  e.POST("/mailboxes/:address/forwarding", h("POSTForwarding", POSTForwarding), kMaxFormBody);
  e.GET("/domains/:domain/aliases", h("GETAliases", GETAliases));
  e.POST("/domains/:domain/aliases", h("POSTAliases", POSTAliases), kMaxUpload);
  e.GET("/aliases/:address", h("GETAlias", GETAlias));
  e.POST("/aliases/:address", h("POSTAlias", POSTAlias), kMaxFormBody);
  e.GET("/aliases/:address/delete", h("GETDeleteAlias", GETDeleteAlias));
  e.POST("/aliases/:address/delete", h("POSTDeleteAlias", POSTDeleteAlias), kMaxFormBody);

  // JSON bodies may have up to 1 << 20 = 1048576 bytes, sixteen times what a form may. Setup is
  // the API's counterpart of the page, but it does not open a session.
  e.POST("/api/v1/setup", h("APISetup", APISetup), kMaxJsonBody);
  e.GET("/api/v1/session", h("APISession", APISession));
  e.DELETE("/api/v1/session", h("APISignOut", APISignOut));
  e.GET("/api/v1/accounts", h("APIListAccounts", APIListAccounts));
  e.POST("/api/v1/accounts", h("APICreateAccount", APICreateAccount), kMaxJsonBody);
  e.GET("/api/v1/accounts/:username", h("APIGetAccount", APIGetAccount));
  e.PATCH("/api/v1/accounts/:username", h("APIUpdateAccount", APIUpdateAccount), kMaxJsonBody);
  e.DELETE("/api/v1/accounts/:username", h("APIDeleteAccount", APIDeleteAccount));
  e.DELETE("/api/v1/accounts/:username/sessions", h("APIEndSessions", APIEndSessions));
  e.GET("/api/v1/log", h("APILog", APILog));
  e.GET("/api/v1/setup/mailserver", h("APIMailServer", APIMailServer));
  e.GET("/api/v1/setup/mailserver/files/:name", h("APIMailServerFile", APIMailServerFile));
  // Passes no body limit, although the form route for the same action does.
  e.POST("/api/v1/setup/mailserver/indexes", h("APIMailServerIndexes", APIMailServerIndexes));
  e.GET("/api/v1/domains", h("APIListDomains", APIListDomains));
  e.POST("/api/v1/domains", h("APICreateDomain", APICreateDomain), kMaxJsonBody);
  e.GET("/api/v1/domains/:domain", h("APIGetDomain", APIGetDomain));
  e.PATCH("/api/v1/domains/:domain", h("APIUpdateDomain", APIUpdateDomain), kMaxJsonBody);
  e.DELETE("/api/v1/domains/:domain", h("APIDeleteDomain", APIDeleteDomain));
  e.GET("/api/v1/domains/:domain/mailboxes", h("APIListMailboxes", APIListMailboxes));
  e.POST("/api/v1/domains/:domain/mailboxes", h("APICreateMailbox", APICreateMailbox), kMaxUpload);
  e.GET("/api/v1/mailboxes", h("APISearchMailboxes", APISearchMailboxes));
  e.GET("/api/v1/mailboxes/:address", h("APIGetMailbox", APIGetMailbox));
  e.PATCH("/api/v1/mailboxes/:address", h("APIUpdateMailbox", APIUpdateMailbox), kMaxJsonBody);
  e.DELETE("/api/v1/mailboxes/:address", h("APIDeleteMailbox", APIDeleteMailbox));
  e.GET("/api/v1/domains/:domain/aliases", h("APIListAliases", APIListAliases));
  e.POST("/api/v1/domains/:domain/aliases", h("APICreateAlias", APICreateAlias), kMaxUpload);
  e.GET("/api/v1/aliases/:address", h("APIGetAlias", APIGetAlias));
  e.PATCH("/api/v1/aliases/:address", h("APIUpdateAlias", APIUpdateAlias), kMaxJsonBody);
  e.DELETE("/api/v1/aliases/:address", h("APIDeleteAlias", APIDeleteAlias));
}

}  // namespace corvale::ui::manage
