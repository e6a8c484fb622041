/*
 * Answers the administrator pages and their JSON API by passing requests to the operations of
 * accounts_ops, which hold the rules and nearly all the checks of rights. A page handler finds its
 * actor, runs the operation, then renders a page or redirects after a successful POST. POST
 * handlers parse the form first, because PageActor is given it. The API handlers follow the same
 * path but set their headers first and answer failures as JSON. Each step returns at the first
 * failure, so an operation runs only with a known actor.
 */
#include "ui/manage/accounts.hpp"

#include "lib/http/form.hpp"
#include "lib/http/path.hpp"
#include "ui/manage/accounts_ops.hpp"
#include "ui/manage/factors.hpp"
#include "ui/manage/pages.hpp"
#include "ui/manage/request.hpp"

namespace corvale::ui::manage {
namespace {

constexpr std::size_t kPageSize = 50;
constexpr std::size_t kApiDefault = 100, kApiMost = 500;

// The links, redirects and Location header here all build an account's address through this, so
// the username is escaped the same way in each.
std::string AccountPath(std::string_view username) {
  return "/accounts/" + http::EscapeFormValue(username);
}

// The page's list: the API's fields and a link to each account.
nlohmann::json PageList(const store::Page<store::Account>& page) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& a : page.records) {
    // No domains are passed, so the list needs no domain lookup for each row.
    nlohmann::json item = AccountJson(a, std::nullopt);
    item["href"] = AccountPath(a.username);
    items.push_back(std::move(item));
  }
  // The last page gives null and not an empty string; GETAccounts tests for null to decide whether
  // to make a link to the next page.
  return {{"items", std::move(items)},
          {"next", page.next.empty() ? nlohmann::json(nullptr) : nlohmann::json(page.next)}};
}

// The account form again, with what was sent (never the password) and what went wrong.
void AccountForm(http::Context& c, const Actor& actor, int status, std::string_view username,
                 const http::Values& form, std::string error) {
  // A checkbox comes after its hidden "0": the last value is the one that counts.
  const auto last = [&](std::string_view name, std::string_view fallback) {
    // A ticked box sends "0" and then "1", so the last value is "1"; an unticked one sends just
    // "0". The fallback applies when the field is absent, as on a blank form: not super, but
    // active.
    const auto all = form.All(name);
    return all.empty() ? fallback : all.back();
  };
  nlohmann::json data = {{"username", form.GetOr("username")},
                         {"super", last("super", "0") == "1"},
                         {"active", last("active", "1") == "1"},
                         {"domains", form.GetOr("domains")},
                         {"new", username.empty()}};
  // Only an existing account has an address. The username here is the one from the path, not the
  // one typed into the form, which may be a rename that was refused.
  if (!username.empty()) data["href"] = AccountPath(username);
  RenderPage(c, status, &actor,
             PageView{.page = "account",
                      .title = username.empty() ? "New administrator" : "Administrator",
                      .nav = "accounts",
                      .data = std::move(data),
                      .error = std::move(error)});
}

}  // namespace

void GETAccounts(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  // No actor is known yet, so the failure page gets none; later failures pass the actor on.
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto query = Query(c);
  if (!query) return PageFailure(c, &*actor, query.error());
  auto list = ListAccounts(app, *actor, query->GetOr("q"), query->GetOr("after"), kPageSize);
  if (!list) return PageFailure(c, &*actor, list.error());
  nlohmann::json data = PageList(*list);
  data["q"] = query->GetOr("q");
  if (!data["next"].is_null()) {
    // The search goes into the link along with the cursor, or the second page would list accounts
    // that do not match it.
    data["next_href"] = "/accounts?q=" + http::EscapeFormValue(query->GetOr("q")) +
                        "&after=" + http::EscapeFormValue(data["next"].get<std::string>());
  }
  std::string notice;
  // POSTDeleteAccount redirects here with the name in ?deleted=, since the account itself no
  // longer has a page to show the notice on.
  if (const auto deleted = query->Get("deleted")) notice = "Deleted " + std::string(*deleted) + ".";
  RenderPage(c, 200, &*actor,
             PageView{.page = "accounts",
                      .title = "Administrators",
                      .nav = "accounts",
                      .data = std::move(data),
                      .notice = std::move(notice)});
}

void GETNewAccount(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  // The right is checked here because this page runs no operation that would check it. The answer
  // is the same 404 the operations give.
  if (!actor->MayAccounts()) return PageFailure(c, &*actor, Failure::NotFound());
  AccountForm(c, *actor, 200, "", http::Values(), "");
}

void POSTAccounts(http::Context& c, App& app) {
  auto form = Form(c);
  // The form is read before the actor is known, so a failure to read it is shown without one.
  if (!form) return PageFailure(c, nullptr, form.error());
  auto actor = PageActor(c, app, &*form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto created = CreateAccount(app, *actor, Input::FromForm(*form));
  if (!created) {
    // CreateAccount gives 404 to an actor without the right to accounts, who must not be shown the
    // form. Other failures, such as a name already taken, bring the form back with their own
    // status and the typed values.
    if (created.error().status == 404) return PageFailure(c, &*actor, created.error());
    return AccountForm(c, *actor, created.error().status, "", *form, created.error().message);
  }
  // The name comes from the result because CreateAccount stores it folded, which may differ from
  // what was typed. Redirecting also keeps a page reload from sending the form again.
  SeeOther(c, AccountPath((*created)["username"].get<std::string>()) + "?saved=1");
}

void GETAccount(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto account = GetAccount(app, *actor, c.Param("username"));
  if (!account) return PageFailure(c, &*actor, account.error());
  // A query that cannot be parsed is no failure here: it only decides the notice, which then stays
  // empty.
  auto query = Query(c);
  // The form holds the domains as one text field, so the list becomes text such as "a.test,
  // b.test". This replaces the array in the page's copy, as AccountForm also passes text.
  std::string domains;
  for (const auto& d : (*account)["domains"])
    domains += (domains.empty() ? "" : ", ") + d.get<std::string>();
  nlohmann::json data = *account;
  data["domains"] = domains;
  data["href"] = AccountPath((*account)["username"].get<std::string>());
  data["new"] = false;
  // Compared by id, which a rename does not change.
  data["self"] = (*account)["id"] == actor->account.id;
  // Asked only after GetAccount has passed the actor's rights and found the account.
  auto factor = HasSecondFactor(app, (*account)["id"].get<std::int64_t>());
  if (!factor) return PageFailure(c, &*actor, factor.error());
  data["second_factor"] = *factor;
  // One notice is shown at most: "ended" wins over "factor_removed", and that over "saved".
  RenderPage(c, 200, &*actor,
             PageView{.page = "account",
                      .title = "Administrator",
                      .nav = "accounts",
                      .data = std::move(data),
                      .notice = query && query->Has("ended")
                                    ? "Every session of this administrator has ended."
                                : query && query->Has("factor_removed")
                                    ? "The second factor of this administrator was removed."
                                : query && query->Has("saved") ? "Saved."
                                                               : ""});
}

// Changes nothing: it looks the account up and describes what deleting it would do. The deletion
// happens in POSTDeleteAccount, which the page's button posts to.
void GETDeleteAccount(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto account = GetAccount(app, *actor, c.Param("username"));
  if (!account) return PageFailure(c, &*actor, account.error());
  const std::string name = (*account)["username"].get<std::string>();
  const std::string href = AccountPath(name);
  nlohmann::json lines = nlohmann::json::array();
  lines.push_back("The administrator " + name + " can no longer sign in, and its sessions end.");
  const std::size_t domains = (*account)["domains"].size();
  // One domain reads "Its 1 domain stays", three read "Its 3 domains stay"; with none the line is
  // left out.
  if (domains > 0) {
    lines.push_back("Its " + std::to_string(domains) +
                    (domains == 1 ? " domain stays" : " domains stay") +
                    ", with their mailboxes; only its right to them goes.");
  }
  if ((*account)["id"] == actor->account.id) lines.push_back("This is you: you are signed out.");
  RenderPage(c, 200, &*actor,
             PageView{.page = "confirm",
                      .title = "Delete an administrator",
                      .nav = "accounts",
                      .data = {{"heading", "Delete the administrator " + name + "?"},
                               {"lines", std::move(lines)},
                               {"stays", "Its entries in the log stay."},
                               {"action", href + "/delete"},
                               {"button", "Delete " + name},
                               {"back", href}}});
}

void POSTAccount(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  auto actor = PageActor(c, app, &*form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  const std::string username(c.Param("username"));
  // An empty password field on the edit form leaves the password as it is.
  std::vector<std::pair<std::string, std::string>> pairs;
  // The other pairs keep their order and repeats, which the checkbox fields need: their last value
  // counts. Without the skip, CheckPassword would refuse the empty password as too short.
  for (const auto& [k, v] : form->pairs()) {
    if (k == "password" && v.empty()) continue;
    pairs.emplace_back(k, v);
  }
  auto updated = UpdateAccount(app, *actor, username, Input::FromForm(http::Values(pairs)));
  if (!updated) {
    if (updated.error().status == 404) return PageFailure(c, &*actor, updated.error());
    // Given the form as it was sent, not the filtered pairs, and the name from the path, so the
    // form still points at the account under its present name.
    return AccountForm(c, *actor, updated.error().status, username, *form, updated.error().message);
  }
  // After a rename the old path may find nothing, so the redirect takes the name from the updated
  // account.
  SeeOther(c, AccountPath((*updated)["username"].get<std::string>()) + "?saved=1");
}

void POSTDeleteAccount(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  auto actor = PageActor(c, app, &*form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  const std::string username(c.Param("username"));
  auto deleted = DeleteAccount(app, *actor, username);
  if (!deleted) return PageFailure(c, &*actor, deleted.error());
  SeeOther(c, "/accounts?deleted=" + http::EscapeFormValue(username));
}

void GETPassword(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto query = Query(c);
  RenderPage(c, 200, &*actor,
             PageView{.page = "password",
                      .title = "My password",
                      .nav = "password",
                      .notice = query && query->Has("saved") ? "Your password was changed." : ""});
}

void POSTPassword(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  auto actor = PageActor(c, app, &*form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  std::string error;
  // Compared before ChangeOwnPassword is called, so a typing slip neither costs a password check
  // nor counts as a failed attempt.
  if (form->GetOr("password") != form->GetOr("password2")) {
    error = "The two new passwords differ.";
  } else {
    auto changed = ChangeOwnPassword(app, *actor, form->GetOr("current"), form->GetOr("password"));
    if (changed) {
      // The old session ended with the old password; this browser goes on with a new one.
      if (auto started = StartSession(c, app, *changed); !started)
        return PageFailure(c, nullptr, started.error());
      // The redirect follows StartSession, so the next request comes with the new session and not
      // the one that has just ended.
      return SeeOther(c, "/account/password?saved=1");
    }
    // Present when the throttle named a waiting time; the header gives it as a plain number.
    if (changed.error().retry_after) {
      c.Header("Retry-After", std::to_string(changed.error().retry_after->count()));
    }
    error = changed.error().message;
  }
  RenderPage(
      c, 400, &*actor,
      PageView{.page = "password", .title = "My password", .nav = "password", .error = error});
}

void POSTEndSessions(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  auto actor = PageActor(c, app, &*form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  const std::string username(c.Param("username"));
  if (auto ended = EndSessions(app, *actor, username); !ended)
    return PageFailure(c, &*actor, ended.error());
  SeeOther(c, AccountPath(username) + "?ended=1");
}

void APIListAccounts(http::Context& c, App& app) {
  // Set before anything can fail, so the JSON failures below carry these headers too. The other
  // API handlers do the same.
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto query = Query(c);
  if (!query) return JsonFailure(c, query.error());
  // The page list has a fixed size; an API caller may choose one, and a value that Limit refuses
  // ends the request before the store is asked.
  auto limit = Limit(*query, kApiDefault, kApiMost);
  if (!limit) return JsonFailure(c, limit.error());
  auto list = ListAccounts(app, *actor, query->GetOr("q"), query->GetOr("after"), *limit);
  if (!list) return JsonFailure(c, list.error());
  JsonText(c, 200, ListText(*list));
}

void APICreateAccount(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto in = JsonInput(c);
  if (!in) return JsonFailure(c, in.error());
  auto created = CreateAccount(app, *actor, *in);
  if (!created) return JsonFailure(c, created.error());
  // Points at the account's API address, with the name as it was stored: "/api/v1/accounts/ada"
  // for "ada".
  c.Header("Location", "/api/v1" + AccountPath((*created)["username"].get<std::string>()));
  Json(c, 201, *created);
}

void APIGetAccount(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto account = GetAccount(app, *actor, c.Param("username"));
  if (!account) return JsonFailure(c, account.error());
  Json(c, 200, *account);
}

void APIUpdateAccount(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto in = JsonInput(c);
  if (!in) return JsonFailure(c, in.error());
  // Unlike the page's form, an empty password is not filtered out here: leaving the password
  // unchanged means leaving the field out.
  auto updated = UpdateAccount(app, *actor, c.Param("username"), *in);
  if (!updated) return JsonFailure(c, updated.error());
  Json(c, 200, *updated);
}

void APIEndSessions(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  if (auto ended = EndSessions(app, *actor, c.Param("username")); !ended)
    return JsonFailure(c, ended.error());
  c.Status(204);
  // A 204 has no body, so no later write would send the status and headers; they are sent
  // explicitly.
  c.writer().WriteHeaderNow();
}

void APIDeleteAccount(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto deleted = DeleteAccount(app, *actor, c.Param("username"));
  if (!deleted) return JsonFailure(c, deleted.error());
  c.Status(204);
  c.writer().WriteHeaderNow();
}

}  // namespace corvale::ui::manage
