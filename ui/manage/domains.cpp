/*
 * Answers the domain pages and the JSON API on top of one set of operations, ListDomains,
 * GetDomain, CreateDomain, UpdateDomain and DeleteDomain, which hold the rules and the
 * transactions. A handler finds its actor, reads its input, calls the operation and turns the
 * result into a page, a redirect or JSON. A page's POST that succeeds redirects to a GET, whose
 * query (`saved` or `deleted`) brings the notice; a refused create or edit can show the form again
 * through DomainForm. Reads and writes of the API share the same JSON shape, from DomainJson or,
 * for the list, from ListText.
 */
#include "ui/manage/domains.hpp"

#include <fmt/format.h>

#include "lib/http/form.hpp"
#include "store/json.hpp"
#include "store/mail_tables.hpp"
#include "ui/manage/aliases.hpp"
#include "ui/manage/aliases_ops.hpp"
#include "ui/manage/domains_ops.hpp"
#include "ui/manage/mailboxes.hpp"
#include "ui/manage/names.hpp"
#include "ui/manage/pages.hpp"
#include "ui/manage/request.hpp"

namespace corvale::ui::manage {
namespace {

std::string DomainPath(std::string_view name) { return "/domains/" + http::EscapeFormValue(name); }

// A domain as the pages show it: the API's fields, its links and its bars.
nlohmann::json PageDomain(const store::Domain& d, const store::DomainUsage& usage) {
  nlohmann::json j = DomainJson(d, usage);
  j["href"] = DomainPath(d.domain);
  j["unicode"] = UnicodeDomain(d.domain);
  j["mailboxes_href"] = DomainPath(d.domain) + "/mailboxes";
  j["aliases_href"] = DomainPath(d.domain) + "/aliases";
  j["mailbox_share"] = LimitShare(usage.mailboxes, d.max_mailboxes);
  j["quota_share"] = LimitShare(usage.quota, d.quota);
  AddShownSizes(j, {"max_quota", "quota", "quota_used"});
  return j;
}

// The domain form again, with what was sent and what went wrong.
void DomainForm(http::Context& c, const Actor& actor, int status, const http::Values& form,
                nlohmann::json data, std::string error) {
  // Only fields that were sent replace what `data` holds, so the others keep the defaults of a new
  // domain or the stored values of an existing one. The sent text goes in unparsed, so that a
  // value that was refused can be shown and corrected.
  for (const char* field : {"domain", "description", "max_aliases", "max_mailboxes", "max_quota",
                            "quota", "transport"}) {
    if (form.Has(field)) data[field] = form.GetOr(field);
  }
  if (form.Has("role_target")) data["role_target"] = form.GetOr("role_target");
  for (const char* flag : {"backup_mx", "active", "postmaster", "abuse"}) {
    const auto all = form.All(flag);
    // The last value of a flag counts: active=0 followed by active=1 gives true. A flag that was
    // not sent at all keeps its value in `data`.
    if (!all.empty()) data[flag] = all.back() == "1";
  }
  // Comes after the loop above, since the sent sizes may have replaced the stored ones that
  // PageDomain worked from.
  AddShownSizes(data, {"max_quota", "quota"});
  RenderPage(c, status, &actor,
             PageView{.page = "domain",
                      .title = "Domain",
                      .nav = "domains",
                      .data = std::move(data),
                      .error = std::move(error)});
}

// The limits, transport, backup_mx and active match what CreateDomain takes for fields that are
// left out; keep the two in step. The entries postmaster, abuse and role_target are no fields of a
// domain: POSTDomains takes them out and makes aliases of them.
nlohmann::json NewDomainData() {
  return {{"new", true},        {"domain", ""},   {"description", ""},  {"max_aliases", 0},
          {"max_mailboxes", 0}, {"max_quota", 0}, {"quota", 0},         {"transport", "virtual"},
          {"backup_mx", false}, {"active", true}, {"postmaster", true}, {"abuse", true},
          {"role_target", ""}};
}

// The API's list: each domain with its usage.
std::string ListText(const DomainList& list) {
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < list.page.records.size(); ++i) {
    const store::Domain& d = list.page.records[i];
    if (i > 0) out += ',';
    store::AppendJson(out, d);
    out.pop_back();  // the closing brace: the usage goes in too
    const store::DomainUsage u = UsageOf(list.usage, d.id);
    // In the format, the last {} is the quota and the }} after it a literal brace, which closes
    // the object again in place of the one taken off. A domain without an entry in the usage map
    // shows zeros, from UsageOf.
    out += fmt::format(",\"mailboxes\":{},\"aliases\":{},\"quota_used\":{}}}", u.mailboxes,
                       u.aliases, u.quota);
  }
  out += ']';
  // Only the array is closed so far; the outer object is still open for the paging fields.
  AppendPaging(out, list.page.next, list.page.previous, list.total);
  return out;
}

// Read from the form of the confirm page and from the query of the API's DELETE. Only the exact
// value "delete" counts; with anything else DeleteDomain answers a conflict for a domain that has
// mailboxes.
bool WithMailboxes(const http::Values& v) { return v.GetOr("mailboxes") == "delete"; }

}  // namespace

void GETDomains(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto query = Query(c);
  if (!query) return PageFailure(c, &*actor, query.error());
  auto paging = PagePaging(*query);
  if (!paging) return PageFailure(c, &*actor, paging.error());
  auto list = ListDomains(app, *actor, query->GetOr("q"), *paging);
  if (!list) return PageFailure(c, &*actor, list.error());
  nlohmann::json items = nlohmann::json::array();
  for (const auto& d : list->page.records)
    items.push_back(PageDomain(d, UsageOf(list->usage, d.id)));
  nlohmann::json data = {
      {"items", std::move(items)}, {"q", query->GetOr("q")}, {"super", actor->super()}};
  data["paging"] = PagingData("/domains", {{"q", std::string(query->GetOr("q"))}}, *paging,
                              list->total, list->page.next, list->page.previous);
  std::string notice;
  // The name comes from the redirect of POSTDeleteDomain, as the domain itself can no longer be
  // looked up.
  if (const auto deleted = query->Get("deleted")) notice = "Deleted " + std::string(*deleted) + ".";
  RenderPage(c, 200, &*actor,
             PageView{.page = "domains",
                      .title = "Domains",
                      .nav = "domains",
                      .data = std::move(data),
                      .notice = std::move(notice)});
}

void GETNewDomain(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  // Others get a 404, as if there were no such page. The POST needs no check of its own, because
  // CreateDomain refuses them.
  if (!actor->super()) return PageFailure(c, &*actor, Failure::NotFound());
  DomainForm(c, *actor, 200, http::Values(), NewDomainData(), "");
}

void POSTDomains(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  // The form is read first because PageActor takes it for a POST; a form that cannot be read is
  // therefore answered without an actor.
  auto actor = PageActor(c, app, &*form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  // The aliases offered beside the domain's own fields: postmaster@ and abuse@ to one address.
  std::vector<std::pair<std::string, std::string>> own;
  std::vector<std::string> roles;
  for (const auto& [k, v] : form->pairs()) {
    if (k == "postmaster" || k == "abuse") {
      // Erasing before adding lets the last value win, as in DomainForm, and keeps a role from
      // being listed twice: postmaster=1, postmaster=0 leaves none, and 0 then 1 leaves one.
      std::erase(roles, k);
      if (v == "1") roles.push_back(k);
    } else if (k != "role_target") {
      // The role fields must stay out of `own`, since the domain's input is checked against a list
      // of known names that does not have them.
      own.emplace_back(k, v);
    }
  }
  const std::string target(form->GetOr("role_target"));
  // Checked before the domain is made: CreateDomain commits on its own, so a bad address found
  // later would leave a domain without its aliases. The target does not matter when no role is
  // ticked, and an empty one means that no alias is made.
  if (!target.empty() && !roles.empty() && !StoredAddress(target)) {
    return DomainForm(c, *actor, 400, *form, NewDomainData(),
                      "field \"role_target\": is not an address");
  }
  auto created = CreateDomain(app, *actor, Input::FromForm(http::Values(std::move(own))));
  if (!created)
    return DomainForm(c, *actor, created.error().status, *form, NewDomainData(),
                      created.error().message);
  if (!target.empty()) {
    for (const std::string& role : roles) {
      auto in = Input::FromJson({{"local_part", role}, {"goto", {target}}});
      if (!in) continue;
      auto made = CreateAlias(app, *actor, *created, *in);
      if (!made) {
        // The domain exists by now, and sending its form again would fail on the taken name. So
        // the error is shown on the aliases page of the new domain, where the alias can be added;
        // roles after the failed one are not tried.
        return AliasesPageWithError(
            c, app, *actor, *created,
            Failure{made.error().status,
                    fmt::format("The domain {} was made, but not its alias {}@: {}",
                                created->domain, role, made.error().message),
                    {}});
      }
    }
  }
  SeeOther(c, DomainPath(created->domain) + "?saved=1");
}

void GETDomain(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto found = GetDomain(app, *actor, c.Param("domain"));
  if (!found) return PageFailure(c, &*actor, found.error());
  // A query that cannot be read costs only the "Saved." notice here, not the page.
  auto query = Query(c);
  nlohmann::json data = PageDomain(found->first, found->second);
  data["new"] = false;
  data["super"] = actor->super();
  // An unset description is null in the JSON, but the form field needs a text.
  if (data["description"].is_null()) data["description"] = "";
  // What the stored mail takes, in bytes and messages; `quota_used` from PageDomain is instead the
  // sum of the quotas given out to mailboxes.
  auto used = store::DomainQuotaUsage(*app.store, found->first.id);
  if (!used) return PageFailure(c, &*actor, StoreFailure(used.error()));
  data["usage"] = ReadableBytes(used->bytes) + " in use in " + std::to_string(used->messages) +
                  (used->messages == 1 ? " message" : " messages");
  RenderPage(c, 200, &*actor,
             PageView{.page = "domain",
                      .title = found->first.domain,
                      .nav = "domains",
                      .data = std::move(data),
                      .notice = query && query->Has("saved") ? "Saved." : ""});
}

void POSTDomain(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  auto actor = PageActor(c, app, &*form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  // The edit form shows the name; it is no field to change.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [k, v] : form->pairs()) {
    // UpdateDomain refuses the field `domain` even when its value is the stored name, so leaving
    // it in would make every save of the form fail.
    if (k != "domain") pairs.emplace_back(k, v);
  }
  auto updated = UpdateDomain(app, *actor, c.Param("domain"), Input::FromForm(http::Values(pairs)));
  if (!updated) {
    // With a 404 there is no domain to build the form from. For other failures the domain is read
    // again and DomainForm lays the sent values over it; that read can fail too, when the domain
    // was deleted meanwhile.
    if (updated.error().status == 404) return PageFailure(c, &*actor, updated.error());
    auto found = GetDomain(app, *actor, c.Param("domain"));
    if (!found) return PageFailure(c, &*actor, found.error());
    nlohmann::json data = PageDomain(found->first, found->second);
    data["new"] = false;
    data["super"] = actor->super();
    return DomainForm(c, *actor, updated.error().status, *form, std::move(data),
                      updated.error().message);
  }
  SeeOther(c, DomainPath(updated->first.domain) + "?saved=1");
}

void GETDeleteDomain(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto found = GetDomain(app, *actor, c.Param("domain"));
  if (!found) return PageFailure(c, &*actor, found.error());
  // Asked only after GetDomain, so that a domain the actor may not see gives a 404 and does not
  // show that it exists; DeleteDomain keeps the same order.
  if (!actor->super()) {
    return PageFailure(c, &*actor,
                       Failure::Forbidden("only a super administrator may delete domains"));
  }
  const store::Domain& d = found->first;
  const std::int64_t mailboxes = found->second.mailboxes;
  const std::string href = DomainPath(d.domain);
  nlohmann::json data{
      {"heading", "Delete the domain " + d.domain + "?"},
      {"lines",
       {"The domain goes, with its aliases: Postfix takes no more mail for it, and its "
        "administrators lose it."}},
      {"stays", "The mail of its mailboxes stays on disk, under " + app.settings.mail.root + "/" +
                    d.domain + "/, and its entries in the log stay."},
      {"action", href + "/delete"},
      {"button", "Delete " + d.domain},
      {"back", href}};
  // Without mailboxes there is no checkbox, and DeleteDomain needs no consent. The count here is
  // only for show: DeleteDomain counts again under the row lock, so a mailbox made after this page
  // was drawn is still refused unless the box was ticked.
  if (mailboxes > 0) {
    data["lines"].push_back("It has " + std::to_string(mailboxes) +
                            (mailboxes == 1 ? " mailbox" : " mailboxes") +
                            ": the domain is deleted only with them, in one step.");
    data["checkbox"] = {{"name", "mailboxes"},
                        {"value", "delete"},
                        {"label", "Delete its " + std::to_string(mailboxes) +
                                      (mailboxes == 1 ? " mailbox" : " mailboxes") + " too"}};
  }
  RenderPage(c, 200, &*actor,
             PageView{.page = "confirm",
                      .title = "Delete a domain",
                      .nav = "domains",
                      .data = std::move(data)});
}

void POSTDeleteDomain(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  auto actor = PageActor(c, app, &*form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  // The name from the path is kept for the notice, since DeleteDomain returns only a number.
  const std::string name(c.Param("domain"));
  auto deleted = DeleteDomain(app, *actor, name, WithMailboxes(*form));
  if (!deleted) return PageFailure(c, &*actor, deleted.error());
  SeeOther(c, "/domains?deleted=" + http::EscapeFormValue(name));
}

void APIListDomains(http::Context& c, App& app) {
  // Set before anything can fail, so that error answers carry these headers too; the other API
  // handlers do the same.
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto query = Query(c);
  if (!query) return JsonFailure(c, query.error());
  auto paging = ApiPaging(*query);
  if (!paging) return JsonFailure(c, paging.error());
  auto list = ListDomains(app, *actor, query->GetOr("q"), *paging);
  if (!list) return JsonFailure(c, list.error());
  // The list is already JSON text, built record by record without a JSON tree, so it goes out as
  // it is.
  JsonText(c, 200, ListText(*list));
}

void APICreateDomain(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto in = JsonInput(c);
  if (!in) return JsonFailure(c, in.error());
  auto created = CreateDomain(app, *actor, *in);
  if (!created) return JsonFailure(c, created.error());
  c.Header("Location", "/api/v1" + DomainPath(created->domain));
  // An empty usage, not a missing one: the answer then has mailboxes, aliases and quota_used as 0,
  // in the same shape as APIGetDomain. Zeros are right because this way of creating a domain makes
  // no role aliases.
  Json(c, 201, DomainJson(*created, store::DomainUsage{}));
}

void APIGetDomain(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto found = GetDomain(app, *actor, c.Param("domain"));
  if (!found) return JsonFailure(c, found.error());
  Json(c, 200, DomainJson(found->first, found->second));
}

void APIUpdateDomain(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto in = JsonInput(c);
  if (!in) return JsonFailure(c, in.error());
  // Fields left out of the body stay as they are. Unlike the page, nothing is taken out first, so
  // a body with `domain` is refused.
  auto updated = UpdateDomain(app, *actor, c.Param("domain"), *in);
  if (!updated) return JsonFailure(c, updated.error());
  Json(c, 200, DomainJson(updated->first, updated->second));
}

void APIDeleteDomain(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto query = Query(c);
  if (!query) return JsonFailure(c, query.error());
  // The consent to delete the mailboxes comes from the query, as no body is read here.
  auto deleted = DeleteDomain(app, *actor, c.Param("domain"), WithMailboxes(*query));
  if (!deleted) return JsonFailure(c, deleted.error());
  // The number of mailboxes removed with the domain, 0 when it had none.
  Json(c, 200, {{"mailboxes_deleted", *deleted}});
}

}  // namespace corvale::ui::manage
