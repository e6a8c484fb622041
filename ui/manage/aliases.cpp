/*
 * Serves the alias pages and the alias calls of the JSON API: listing, creating, importing and
 * exporting as CSV, changing and deleting, plus the forwarding of a mailbox. A handler first
 * resolves the actor, then the domain or alias through a lookup that takes that actor, and only
 * then runs the operation and turns its result or failure into an answer. Page handlers that
 * change something read the form before the actor, because PageActor takes it; on success they
 * redirect, and the next GET builds its notice from the query. The API handlers call the same
 * operations but answer with JSON.
 */
#include "ui/manage/aliases.hpp"

#include <fmt/format.h>

#include "lib/http/form.hpp"
#include "lib/http/headers.hpp"
#include "lib/http/multipart.hpp"
#include "ui/manage/aliases_ops.hpp"
#include "ui/manage/bulk.hpp"
#include "ui/manage/domains_ops.hpp"
#include "ui/manage/mailboxes.hpp"
#include "ui/manage/names.hpp"
#include "ui/manage/pages.hpp"
#include "ui/manage/request.hpp"
#include "ui/manage/routes.hpp"

namespace corvale::ui::manage {
namespace {

// Rows on one HTML list page; the API call takes its limit from the query instead.
constexpr std::size_t kPageSize = 50;

// The address is escaped so that characters with a meaning in a URL stay inside this one path
// segment. The API reuses the path behind its own prefix for the Location header.
std::string AliasPath(std::string_view address) {
  return "/aliases/" + http::EscapeFormValue(address);
}
std::string AliasesPath(std::string_view domain) {
  return "/domains/" + http::EscapeFormValue(domain) + "/aliases";
}

std::string TargetsText(const nlohmann::json& go_to) {
  std::string out;
  for (const auto& t : go_to) out += (out.empty() ? "" : "\n") + t.get<std::string>();
  return out;
}

// Extends the API's JSON form with what the page needs, so it relies on AliasJson putting an array
// of strings under `goto`.
nlohmann::json PageAlias(const AliasView& a) {
  nlohmann::json j = AliasJson(a);
  j["href"] = AliasPath(a.alias.address);
  j["targets"] = TargetsText(j["goto"]);
  return j;
}

// Shared by the page and the API, so both export the same file. It takes no actor and checks no
// rights: callers pass a domain that VisibleDomain has already given for their actor.
void StreamDomainCsv(http::Context& c, App& app, const store::Domain& d) {
  StreamCsv(c, d.domain + "-aliases.csv", ExportAliases(app, d));
}

// The list page with its form for a new alias (filled in again after a refusal).
void AliasesPage(http::Context& c, App& app, const Actor& actor, const store::Domain& d,
                 const http::Values& query, int status, std::string error, std::string notice,
                 const http::Values& form = http::Values(),
                 const std::vector<RowProblem>& problems = {}, std::size_t bad_rows = 0) {
  // After a refused POST the query is empty, so the list restarts at its first page without a
  // search.
  auto page = ListAliases(app, actor, d, query.GetOr("q"), query.GetOr("after"), kPageSize);
  if (!page) return PageFailure(c, &actor, page.error());
  // Only what the list shows of each.
  nlohmann::json items = nlohmann::json::array();
  for (const auto& a : page->items) {
    items.push_back({{"href", AliasPath(a.alias.address)},
                     {"address", a.alias.address},
                     {"goto", AliasTargets(a.alias.go_to)},
                     {"kind", a.kind},
                     {"active", a.alias.active}});
  }
  store::AliasAddressClient aliases(app.store->cfg);
  auto without = aliases.CountWithoutAddress(d.id);
  if (!without) return PageFailure(c, &actor, StoreFailure(without.error()));
  // The last value sent counts: "active=0&active=1" is on, "active=0" alone is off. With no value
  // at all, as on a fresh page, the box starts on.
  const auto active = form.All("active");
  // `bad_rows` is the full count, while `problems` may hold fewer rows: 120 bad rows with 50
  // described leave 70 for `more_bad_rows`. The comparison comes before the subtraction because
  // both are unsigned and a negative result would wrap to a huge number.
  nlohmann::json data = {
      {"domain", d.domain},
      {"unicode", UnicodeDomain(d.domain)},
      {"domain_href", "/domains/" + http::EscapeFormValue(d.domain)},
      {"href", AliasesPath(d.domain)},
      {"items", std::move(items)},
      {"q", query.GetOr("q")},
      {"max_aliases", d.max_aliases},
      {"without_address", *without},
      {"local_part", form.GetOr("local_part")},
      {"targets", form.GetOr("goto")},
      {"active", active.empty() || active.back() == "1"},
      {"problems", ProblemsJson(problems)},
      {"bad_rows", bad_rows},
      {"more_bad_rows", bad_rows > problems.size() ? bad_rows - problems.size() : 0}};
  // An empty cursor means there is no further page, and then the link is left out. The search text
  // goes along with the cursor, so that the next page continues the same search.
  if (!page->next.empty()) {
    data["next_href"] = AliasesPath(d.domain) + "?q=" + http::EscapeFormValue(query.GetOr("q")) +
                        "&after=" + http::EscapeFormValue(page->next);
  }
  RenderPage(c, status, &actor,
             PageView{.page = "aliases",
                      .title = "Aliases of " + d.domain,
                      .nav = "domains",
                      .data = std::move(data),
                      .error = std::move(error),
                      .notice = std::move(notice)});
}

// Shows the stored alias, with only the targets taken from a refused form; the other fields show
// their stored values.
void AliasPage(http::Context& c, const Actor& actor, int status, const AliasView& a,
               const http::Values& form, std::string error, std::string notice) {
  nlohmann::json data = PageAlias(a);
  // Has rather than a test for empty text: a field the user cleared stays cleared instead of
  // filling up again with the stored targets.
  if (form.Has("goto")) data["targets"] = form.GetOr("goto");
  const auto domain = data["domain"].get<std::string>();
  data["aliases_href"] = AliasesPath(domain);
  data["unicode"] = UnicodeDomain(domain);
  if (a.kind == "forwarding") {
    data["mailbox_href"] = "/mailboxes/" + http::EscapeFormValue(a.alias.address);
    bool copy = false;
    for (const auto& t : data["goto"]) copy = copy || t == a.alias.address;
    data["keeps_copy"] = copy;
  }
  RenderPage(c, status, &actor,
             PageView{.page = "alias",
                      .title = a.alias.address,
                      .nav = "domains",
                      .data = std::move(data),
                      .error = std::move(error),
                      .notice = std::move(notice)});
}

}  // namespace

// Redraws the list with the failure's status and message, an empty form and no search. The caller
// must already have resolved the actor and the domain.
void AliasesPageWithError(http::Context& c, App& app, const Actor& actor, const store::Domain& d,
                          const Failure& f) {
  AliasesPage(c, app, actor, d, http::Values(), f.status, f.message, "");
}

void GETAliases(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto d = VisibleDomain(app, *actor, c.Param("domain"));
  if (!d) return PageFailure(c, &*actor, d.error());
  auto query = Query(c);
  if (!query) return PageFailure(c, &*actor, query.error());
  // Decided before the list is read, since the export ignores the search and the page cursor.
  if (WantsCsv(c, *query)) return StreamDomainCsv(c, app, *d);
  std::string notice;
  // These parameters come from the redirects of POSTAliases and POSTDeleteAlias. If both are
  // present, the deletion's text replaces the import's.
  if (const auto n = query->Get("imported")) notice = "Imported " + std::string(*n) + " aliases.";
  if (const auto gone = query->Get("deleted"))
    notice = "Deleted the alias " + std::string(*gone) + ".";
  AliasesPage(c, app, *actor, *d, *query, 200, "", notice);
}

// Takes two kinds of submission: with a CSV upload it imports and ignores the fields for a single
// alias, otherwise it creates one alias from the form.
void POSTAliases(http::Context& c, App& app) {
  auto read = ReadFormWithCsv(c, kMaxUpload);
  if (!read) return PageFailure(c, nullptr, read.error());
  http::Values form = std::move(read->form);
  std::optional<std::string> csv = std::move(read->csv);
  auto actor = PageActor(c, app, &form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto d = VisibleDomain(app, *actor, c.Param("domain"));
  if (!d) return PageFailure(c, &*actor, d.error());
  if (csv) {
    auto imported = ImportAliases(app, *actor, *d, *csv);
    if (!imported) {
      // A 404 gets the plain failure page; other refusals redraw the list with the rejected rows
      // and their full count.
      if (imported.error().failure.status == 404)
        return PageFailure(c, &*actor, imported.error().failure);
      return AliasesPage(c, app, *actor, *d, http::Values(), imported.error().failure.status,
                         imported.error().failure.message, "", http::Values(),
                         imported.error().rows, imported.error().bad_rows);
    }
    // Redirecting after the import means that reloading the result page does not send the file
    // again.
    return SeeOther(c, AliasesPath(d->domain) + "?imported=" + std::to_string(imported->created));
  }
  auto created = CreateAlias(app, *actor, *d, Input::FromForm(form));
  if (!created) {
    if (created.error().status == 404) return PageFailure(c, &*actor, created.error());
    // The form goes back into the page, so the user corrects the entry instead of typing it again.
    return AliasesPage(c, app, *actor, *d, http::Values(), created.error().status,
                       created.error().message, "", form);
  }
  SeeOther(c, AliasPath(created->alias.address) + "?saved=1");
}

void GETAlias(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto a = GetAlias(app, *actor, c.Param("address"));
  if (!a) return PageFailure(c, &*actor, a.error());
  auto query = Query(c);
  // A query that cannot be read only costs the notice here; the alias is still shown.
  AliasPage(c, *actor, 200, *a, http::Values(), "", query && query->Has("saved") ? "Saved." : "");
}

void POSTAlias(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  auto actor = PageActor(c, app, &*form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  const std::string address(c.Param("address"));
  auto updated = UpdateAlias(app, *actor, address, Input::FromForm(*form));
  if (!updated) {
    if (updated.error().status == 404) return PageFailure(c, &*actor, updated.error());
    // The alias is read again after a refusal so that the page shows what is stored, under the
    // targets the user typed. This read can fail by itself, for example when the alias was deleted
    // in the meantime.
    auto a = GetAlias(app, *actor, address);
    if (!a) return PageFailure(c, &*actor, a.error());
    return AliasPage(c, *actor, updated.error().status, *a, *form, updated.error().message, "");
  }
  SeeOther(c, AliasPath(updated->alias.address) + "?saved=1");
}

// Only asks for confirmation and changes nothing; the button posts to the alias's path plus
// "/delete", which POSTDeleteAlias handles.
void GETDeleteAlias(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto a = GetAlias(app, *actor, c.Param("address"));
  if (!a) return PageFailure(c, &*actor, a.error());
  const std::string& address = a->alias.address;
  std::string targets;
  for (const std::string& t : AliasTargets(a->alias.go_to))
    targets += (targets.empty() ? "" : ", ") + t;
  // Any other kind falls through to the plain wording, so a new kind needs its own branch here if
  // "The alias" does not fit it.
  const std::string what = a->kind == "catch-all"      ? "The catch-all of the domain"
                           : a->kind == "alias domain" ? "The alias domain"
                           : a->kind == "forwarding"   ? "The forwarding of the mailbox"
                                                       : "The alias";
  const std::string href = AliasPath(address);
  nlohmann::json lines = nlohmann::json::array();
  lines.push_back(what + " " + address + " goes: its mail no longer goes to " + targets + ".");
  if (a->kind == "forwarding") {
    lines.push_back("The mailbox stays and keeps its own mail.");
  } else {
    lines.push_back("Mail for it is refused, unless a catch-all of the domain takes it.");
  }
  RenderPage(c, 200, &*actor,
             PageView{.page = "confirm",
                      .title = "Delete an alias",
                      .nav = "domains",
                      .data = {{"heading", "Delete " + address + "?"},
                               {"lines", std::move(lines)},
                               {"stays", "Its entries in the log stay."},
                               {"action", href + "/delete"},
                               {"button", "Delete " + address},
                               {"back", href}}});
}

void POSTDeleteAlias(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  auto actor = PageActor(c, app, &*form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  // Read before the deletion: afterwards the stored address, needed for the redirect and its
  // notice, could no longer be looked up.
  auto a = GetAlias(app, *actor, c.Param("address"));
  if (!a) return PageFailure(c, &*actor, a.error());
  auto deleted = DeleteAlias(app, *actor, a->alias.address);
  if (!deleted) return PageFailure(c, &*actor, deleted.error());
  const std::string domain = a->alias.address.substr(a->alias.address.rfind('@') + 1);
  SeeOther(c, AliasesPath(domain) + "?deleted=" + http::EscapeFormValue(a->alias.address));
}

// Sets a mailbox's forwarding from the mailbox page's form, so both its success and its refusals
// lead back to that page, not to an alias page.
void POSTForwarding(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  auto actor = PageActor(c, app, &*form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  const std::string address(c.Param("address"));
  // Two layers: the outer result fails on a malformed list, the inner optional is empty when the
  // field is absent. An absent field is passed on as an empty list of targets.
  auto targets = Input::FromForm(*form).TextList("goto");
  if (!targets) return PageFailure(c, &*actor, Failure::Invalid(targets.error().message()));
  // The last value counts, as with `active` on the list page, but here no value at all means off.
  const auto keep = form->All("keep_copy");
  auto set = SetForwarding(app, *actor, address, targets->value_or(std::vector<std::string>()),
                           !keep.empty() && keep.back() == "1");
  if (!set) {
    if (set.error().status == 404) return PageFailure(c, &*actor, set.error());
    auto m = GetMailbox(app, *actor, address);
    if (!m) return PageFailure(c, &*actor, m.error());
    // The prefix tells the user which part of the mailbox page the message is about.
    return MailboxPage(c, app, *actor, *m, set.error().status, "Forwarding: " + set.error().message,
                       "");
  }
  SeeOther(c, "/mailboxes/" + http::EscapeFormValue(address) + "?saved=1");
}

void APIListAliases(http::Context& c, App& app) {
  // Set before anything can fail, so that the error answers carry these headers too.
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto d = VisibleDomain(app, *actor, c.Param("domain"));
  if (!d) return JsonFailure(c, d.error());
  auto query = Query(c);
  if (!query) return JsonFailure(c, query.error());
  // The CSV export comes before the limit is read, so a limit in the query has no effect on it.
  if (WantsCsv(c, *query)) return StreamDomainCsv(c, app, *d);
  auto limit = Limit(*query, 100, 500);
  if (!limit) return JsonFailure(c, limit.error());
  auto page = ListAliases(app, *actor, *d, query->GetOr("q"), query->GetOr("after"), *limit);
  if (!page) return JsonFailure(c, page.error());
  JsonText(c, 200, AliasListText(*page));
}

void APICreateAlias(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto d = VisibleDomain(app, *actor, c.Param("domain"));
  if (!d) return JsonFailure(c, d.error());
  // Tested before the size check below, so the JSON body limit does not apply to a CSV import.
  if (BodyTypeIs(c, "text/csv")) {
    return ImportAnswer(c, ImportAliases(app, *actor, *d, c.request().body));
  }
  // A body of exactly kMaxJsonBody bytes still passes; one byte more is answered with 413 before
  // any parsing.
  if (c.request().body.size() > kMaxJsonBody) {
    return JsonFailure(c, Failure{413, "the request body is larger than this call takes", {}});
  }
  auto in = JsonInput(c);
  if (!in) return JsonFailure(c, in.error());
  auto created = CreateAlias(app, *actor, *d, *in);
  if (!created) return JsonFailure(c, created.error());
  // Built from the address in the result rather than from the request, so it names the alias as it
  // was created.
  c.Header("Location", "/api/v1" + AliasPath(created->alias.address));
  Json(c, 201, AliasJson(*created));
}

void APIGetAlias(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto a = GetAlias(app, *actor, c.Param("address"));
  if (!a) return JsonFailure(c, a.error());
  Json(c, 200, AliasJson(*a));
}

void APIUpdateAlias(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  // The body is parsed only once the actor is known, so a caller who fails that step gets that
  // error and not one about the JSON.
  auto in = JsonInput(c);
  if (!in) return JsonFailure(c, in.error());
  auto updated = UpdateAlias(app, *actor, c.Param("address"), *in);
  if (!updated) return JsonFailure(c, updated.error());
  Json(c, 200, AliasJson(*updated));
}

void APIDeleteAlias(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto deleted = DeleteAlias(app, *actor, c.Param("address"));
  if (!deleted) return JsonFailure(c, deleted.error());
  // A 204 answer has no body, so no later write would send the header; it is written out
  // explicitly.
  c.Status(204);
  c.writer().WriteHeaderNow();
}

}  // namespace corvale::ui::manage
