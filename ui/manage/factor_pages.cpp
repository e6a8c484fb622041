/*
 * Answers the browser's requests about second factors and API tokens by calling the operations and
 * rendering their results. The handlers get their actor from PageActor before they touch an
 * operation; on a POST the form is parsed first, because PageActor takes it along. When set-up or
 * token making is refused with a status below 500, the form generally comes back with the message,
 * while a status of 500 or more gives the failure page. Recovery codes and a new token's text are
 * rendered directly in the answer to the POST, since the store receives only their digests and no
 * later GET could show them.
 */
#include "ui/manage/factor_pages.hpp"

#include <charconv>

#include "lib/http/form.hpp"
#include "store/json.hpp"
#include "ui/manage/factors.hpp"
#include "ui/manage/pages.hpp"
#include "ui/manage/qr.hpp"
#include "ui/manage/request.hpp"

namespace corvale::ui::manage {
namespace {

// The set-up page with a fresh secret (a reload offers another; only a confirmed one counts).
void OfferPage(http::Context& c, App& app, const Actor& actor, int status, std::string error) {
  // Nothing is stored here: the secret comes back to POSTFactor inside the form's `sealed` field.
  // After a refused code this makes a new secret too, so the new QR code has to be scanned before
  // the next try.
  const FactorOffer offer = OfferSecondFactor(app, actor.account);
  auto svg = QrSvg(offer.uri);
  if (!svg) return PageFailure(c, &actor, Failure{500, svg.error().message(), {}});
  RenderPage(c, status, &actor,
             PageView{.page = "factor",
                      .title = "Second factor",
                      .nav = "factor",
                      .data = {{"configured", false},
                               {"required", SecondFactorRequired(app, actor.account)},
                               {"qr", *svg},
                               {"uri", offer.uri},
                               {"secret", offer.secret_text},
                               {"sealed", offer.sealed}},
                      .error = std::move(error)});
}

// A token never used, or one that does not expire, gets a JSON null, so both keys are present in
// each item.
nlohmann::json TokenJson(const store::ApiToken& t) {
  nlohmann::json j{{"id", t.id}, {"name", t.name}, {"created", store::Rfc3339(t.created)}};
  j["last_used"] = t.last_used ? nlohmann::json(store::Rfc3339(*t.last_used)) : nlohmann::json();
  j["expires"] = t.expires ? nlohmann::json(store::Rfc3339(*t.expires)) : nlohmann::json();
  return j;
}

// The list is read here, after any change, so a token just made is already among `items`. `made`
// carries the plain text of that token and is empty on the other paths.
void TokensPage(http::Context& c, App& app, const Actor& actor, int status, std::string error,
                std::string notice, std::string made = {}) {
  auto tokens = ListTokens(app, actor);
  if (!tokens) return PageFailure(c, &actor, tokens.error());
  nlohmann::json items = nlohmann::json::array();
  for (const auto& t : *tokens) items.push_back(TokenJson(t));
  RenderPage(c, status, &actor,
             PageView{.page = "tokens",
                      .title = "API tokens",
                      .nav = "tokens",
                      .data = {{"items", std::move(items)}, {"made", made}},
                      .error = std::move(error),
                      .notice = std::move(notice)});
}

}  // namespace

void GETFactor(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto has = HasSecondFactor(app, actor->account.id);
  if (!has) return PageFailure(c, &*actor, has.error());
  if (!*has) return OfferPage(c, app, *actor, 200, "");
  auto left = app.store->Factors.RecoveryCodesLeft(actor->account.id);
  if (!left) return PageFailure(c, &*actor, StoreFailure(left.error()));
  // An unreadable query costs only the notice, not the page. The number in the notice comes from
  // the store, so a hand-written `used` cannot alter it.
  auto query = Query(c);
  RenderPage(
      c, 200, &*actor,
      PageView{.page = "factor",
               .title = "Second factor",
               .nav = "factor",
               .data = {{"configured", true}, {"recovery_left", *left}},
               .notice = query && query->Has("used") ? "You signed in with a recovery code; " +
                                                           std::to_string(*left) + " remain."
                                                     : ""});
}

void POSTFactor(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  auto actor = PageActor(c, app, &*form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto codes = SetUpSecondFactor(app, *actor, form->GetOr("sealed"), form->GetOr("code"));
  if (!codes) {
    // 409 means that a factor exists already, for example because the form was sent twice. Another
    // offer could not be confirmed then, so the browser is sent to the page of the present state.
    if (codes.error().status == 409) return SeeOther(c, kFactorPath);
    if (codes.error().status >= 500) return PageFailure(c, &*actor, codes.error());
    return OfferPage(c, app, *actor, codes.error().status, codes.error().message);
  }
  // None of the codes has been used yet, so their number is also the number left.
  RenderPage(c, 200, &*actor,
             PageView{.page = "factor",
                      .title = "Second factor",
                      .nav = "factor",
                      .data = {{"configured", true},
                               {"recovery_codes", *codes},
                               {"recovery_left", codes->size()}},
                      .notice = "The second factor is set up."});
}

void GETTokens(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto query = Query(c);
  TokensPage(c, app, *actor, 200, "",
             query && query->Has("revoked") ? "The token was revoked." : "");
}

void POSTTokens(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  auto actor = PageActor(c, app, &*form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  // An empty field leaves `days` unset, which makes a token without expiry.
  std::optional<int> days;
  if (const std::string_view text = form->GetOr("days"); !text.empty()) {
    int n = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be a number that fits an int. "30" gives 30, while "30x" stops at the x
    // and becomes -1, which MakeToken refuses with its own range message.
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) n = -1;
    days = n;
  }
  auto made = MakeToken(app, *actor, form->GetOr("name"), days);
  if (!made) {
    if (made.error().status >= 500) return PageFailure(c, &*actor, made.error());
    return TokensPage(c, app, *actor, made.error().status, made.error().message, "");
  }
  TokensPage(c, app, *actor, 201, "", "The token was made. Copy it now: it is not shown again.",
             made->text);
}

void POSTRevokeToken(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  auto actor = PageActor(c, app, &*form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  const std::string_view text = c.Param("id");
  std::int64_t id = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), id);
  // An id that is not a number is answered like a token that does not exist.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size())
    return PageFailure(c, &*actor, Failure::NotFound());
  if (auto revoked = RevokeToken(app, *actor, id); !revoked)
    return PageFailure(c, &*actor, revoked.error());
  // The redirect makes a reload repeat the GET and not the deletion; GETTokens turns `revoked`
  // into the notice.
  SeeOther(c, "/account/tokens?revoked=1");
}

void POSTRemoveFactor(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  auto actor = PageActor(c, app, &*form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  const std::string username(c.Param("username"));
  // The actor's right is checked inside RemoveSecondFactor, not here.
  if (auto removed = RemoveSecondFactor(app, *actor, username); !removed)
    return PageFailure(c, &*actor, removed.error());
  SeeOther(c, "/accounts/" + http::EscapeFormValue(username) + "?factor_removed=1");
}

}  // namespace corvale::ui::manage
