/*
 * Answers the browser and API requests that list, search, create, import, export, change and
 * delete mailboxes. A handler establishes the actor, finds the domain or mailbox that actor may
 * see where the route names one, hands the work to an operation such as ListMailboxes or
 * UpdateMailbox, and turns the result into a page, a redirect, CSV or JSON. The browser's POST
 * handlers read the body before anything else, because PageActor takes the form. When they succeed
 * they redirect, and the outcome travels in query parameters that the following GET turns into a
 * notice; when the operation refuses the input, the form or list is drawn again with the message.
 * Both sides call the same operations, so the differences lie in how input is read and how the
 * answer is written.
 */
#include "ui/manage/mailboxes.hpp"

#include <fmt/format.h>

#include "lib/http/form.hpp"
#include "lib/http/headers.hpp"
#include "lib/http/multipart.hpp"
#include "store/mail_tables.hpp"
#include "ui/manage/aliases_ops.hpp"
#include "ui/manage/bulk.hpp"
#include "ui/manage/domains_ops.hpp"
#include "ui/manage/mailboxes_ops.hpp"
#include "ui/manage/names.hpp"
#include "ui/manage/pages.hpp"
#include "ui/manage/request.hpp"
#include "ui/manage/routes.hpp"

namespace corvale::ui::manage {
namespace {

// The address is escaped as one path segment, so a local part holding a character such as "/" or
// "?" does not split the path or start a query. The API's Location header is built from this path
// too, with its own prefix in front.
std::string MailboxPath(std::string_view address) {
  return "/mailboxes/" + http::EscapeFormValue(address);
}
std::string MailboxesPath(std::string_view domain) {
  return "/domains/" + http::EscapeFormValue(domain) + "/mailboxes";
}

// Starts from the JSON the API answers with and adapts it for the templates, so a field added to
// MailboxJson reaches the pages as well.
nlohmann::json PageMailbox(const store::Mailbox& m) {
  nlohmann::json j = MailboxJson(m);
  j["href"] = MailboxPath(m.username);
  for (const char* field : {"name", "maildir", "homedir", "uid", "gid"}) {
    // The templates and AddUsage get strings here instead of null. Indexing a non-const JSON
    // object creates a missing key as null, so a field that MailboxJson left out would become ""
    // too.
    if (j[field].is_null()) j[field] = "";
  }
  AddShownSizes(j, {"quota"});
  return j;
}

// A mailbox's own page: its fields, and where its mail lies on disk (the home only where it is
// not the maildir's directory).
nlohmann::json MailboxPageData(const App& app, const store::Mailbox& m) {
  nlohmann::json data = PageMailbox(m);
  const MailLocation where = LocationOf(app, m);
  data["mail_path"] = where.maildir;
  // The maildir ends in a slash and the home does not, hence the added one: home /var/vmail/a with
  // maildir /var/vmail/a/ gives no home_path, while maildir /var/vmail/a/Maildir/ does.
  // GETDeleteMailbox tests for the key's presence, so it must stay absent when the two agree.
  if (where.home + "/" != where.maildir) data["home_path"] = where.home;
  data["new"] = false;
  return data;
}

// The usage Dovecot recorded beside the quota, for a person: "78.7 KiB of 100 KiB (2
// messages)"; without a row yet, nothing is known.
void AddUsage(nlohmann::json& j, const std::map<std::string, store::QuotaUse>& usage) {
  // Needs `j` as PageMailbox leaves it, with the username as a string and the quota as a number; a
  // get of another type throws.
  const auto found = usage.find(j["username"].get<std::string>());
  if (found == usage.end()) {
    j["usage"] = "";
    return;
  }
  const std::int64_t quota = j["quota"].get<std::int64_t>();
  // A quota of 0 or less is shown as "no limit". The singular is used for exactly one message, so
  // 0 reads "(0 messages)".
  j["usage"] = ReadableBytes(found->second.bytes) + " of " +
               (quota > 0 ? ReadableBytes(quota) : std::string("no limit")) + " (" +
               std::to_string(found->second.messages) +
               (found->second.messages == 1 ? " message)" : " messages)");
}

// Fetches the usage of a whole page of mailboxes in one call, keyed by address. An address without
// a recorded row may be missing from the map, which AddUsage allows for.
std::map<std::string, store::QuotaUse> UsageOf(App& app,
                                               const std::vector<store::Mailbox>& mailboxes) {
  std::vector<std::string> addresses;
  for (const auto& m : mailboxes) addresses.push_back(m.username);
  auto usage = store::QuotaUsage(*app.store, addresses);
  // A failed lookup leaves by exception, unlike the operations here that return an expected:
  // callers get a plain map and have no error to pass on.
  if (!usage) throw std::runtime_error(usage.error().message());
  return std::move(*usage);
}

}  // namespace

namespace {

void StreamDomainCsv(http::Context& c, App& app, const store::Domain& d) {
  // The download is named after the domain, for example example.org-mailboxes.csv. The export
  // takes the domain alone, so neither search terms nor paging narrow it.
  StreamCsv(c, d.domain + "-mailboxes.csv", ExportMailboxes(app, d));
}

// Reads the two prefixes the same way for the domain's list and for the search over domains, on
// the pages and in the API. They are copied into strings, so the search does not lean on the
// query's storage.
MailboxSearch SearchOf(const http::Values& query) {
  return MailboxSearch{std::string(query.GetOr("q")), std::string(query.GetOr("name"))};
}

// The API's list: the records, the cursors and the total.
std::string MailboxListText(const MailboxList& list) {
  std::string out;
  // An estimate to spare reallocations, not a limit: 100 records reserve 160 + 100 * 256 = 25760
  // bytes, and longer records simply make the string grow.
  out.reserve(160 + list.page.records.size() * 256);
  out += "{\"items\":[";
  for (std::size_t i = 0; i < list.page.records.size(); ++i) {
    if (i > 0) out += ',';
    store::AppendJson(out, list.page.records[i]);
  }
  out += ']';
  // Nothing is appended after this call, so the object opened above is left to AppendPaging to
  // finish.
  AppendPaging(out, list.page.next, list.page.previous, list.total);
  return out;
}

// The rows of a list page, each with what its mail takes.
nlohmann::json PageItems(App& app, const std::vector<store::Mailbox>& records) {
  nlohmann::json items = nlohmann::json::array();
  // Looked up once for the page, before the loop, rather than once for each row.
  const auto usage = UsageOf(app, records);
  for (const auto& m : records) {
    items.push_back(PageMailbox(m));
    AddUsage(items.back(), usage);
  }
  return items;
}

// The list page of the domain, with a message and the import's problems when there are any
// (the first of them, and how many rows are bad in all).
void MailboxesPage(http::Context& c, App& app, const Actor& actor, const store::Domain& d,
                   const http::Values& query, int status, std::string error, std::string notice,
                   const std::vector<RowProblem>& problems = {}, std::size_t bad_rows = 0) {
  // Paging is checked here and not by the callers, so a bad cursor in the query ends in a failure
  // page before the list is read.
  auto paging = PagePaging(query);
  if (!paging) return PageFailure(c, &actor, paging.error());
  auto list = ListMailboxes(app, actor, d, SearchOf(query), *paging);
  if (!list) return PageFailure(c, &actor, list.error());
  nlohmann::json items = PageItems(app, list->page.records);
  // `problems` may hold fewer rows than `bad_rows` counts: 50 listed of 120 bad gives
  // more_bad_rows 70. The counts are unsigned, so the comparison comes before the subtraction;
  // without it, a smaller `bad_rows` would wrap round to a huge number.
  nlohmann::json data = {
      {"domain", d.domain},
      {"unicode", UnicodeDomain(d.domain)},
      {"domain_href", "/domains/" + http::EscapeFormValue(d.domain)},
      {"href", MailboxesPath(d.domain)},
      {"items", std::move(items)},
      {"q", query.GetOr("q")},
      {"name", query.GetOr("name")},
      {"problems", ProblemsJson(problems)},
      {"bad_rows", bad_rows},
      {"more_bad_rows", bad_rows > problems.size() ? bad_rows - problems.size() : 0}};
  // The search terms go along with the cursors so that the links to other pages keep the filter.
  data["paging"] =
      PagingData(MailboxesPath(d.domain),
                 {{"q", std::string(query.GetOr("q"))}, {"name", std::string(query.GetOr("name"))}},
                 *paging, list->total, list->page.next, list->page.previous);
  RenderPage(c, status, &actor,
             PageView{.page = "mailboxes",
                      .title = "Mailboxes of " + d.domain,
                      .nav = "domains",
                      .data = std::move(data),
                      .error = std::move(error),
                      .notice = std::move(notice)});
}

// Draws the form from two layers: `data` holds the defaults or the stored mailbox, and `form` what
// was submitted, which wins. An empty `form` shows `data` unchanged. The password is not among the
// copied fields, so it has to be typed again after a refusal.
void MailboxForm(http::Context& c, const Actor& actor, int status, const store::Domain& d,
                 nlohmann::json data, const http::Values& form, std::string error) {
  for (const char* field : {"local_part", "name", "quota", "maildir", "homedir", "uid", "gid"}) {
    // Has, not emptiness, decides: a field the user cleared stays cleared in the redrawn form
    // instead of springing back to the stored value.
    if (form.Has(field)) data[field] = form.GetOr(field);
  }
  const auto active = form.All("active");
  // The field may come more than once, and the last value counts: active=0 followed by active=1
  // reads as true. With no such field, the value in `data` stands.
  if (!active.empty()) data["active"] = active.back() == "1";
  // Runs after the overlay, so the shown size is made from the quota as submitted and not from the
  // one it replaced.
  AddShownSizes(data, {"quota"});
  data["domain"] = d.domain;
  data["unicode"] = UnicodeDomain(d.domain);
  data["mailboxes_href"] = MailboxesPath(d.domain);
  RenderPage(c, status, &actor,
             PageView{.page = "mailbox",
                      .title = "Mailbox",
                      .nav = "domains",
                      .data = std::move(data),
                      .error = std::move(error)});
}

// The form's fields as they count: an empty password, quota or maildir leaves it as it is (or,
// for a new mailbox, to its default); the other empty fields read as NULL.
// The form's fields for the operation: an empty password (keep the current one), an empty quota
// or maildir (the default) and the password's confirmation left out.
http::Values WithoutEmptyPassword(const http::Values& form) {
  // Order and repeated keys are kept, which matters for a field such as `active` that may be sent
  // twice. For example, password=, password2=, quota= and name= leave only the empty name, which
  // still reaches the operation and can clear the stored one.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [k, v] : form.pairs()) {
    if (k == "password2" || (k == "password" && v.empty())) continue;
    if ((k == "quota" || k == "maildir") && v.empty()) continue;
    pairs.emplace_back(k, v);
  }
  return http::Values(std::move(pairs));
}

// The form's password typed twice differently (a form without the confirmation field, as a
// script sends it, is taken as it is).
bool PasswordsDiffer(const http::Values& form) {
  // Two empty fields compare equal, so an edit that leaves the password alone passes.
  return form.Has("password2") && form.GetOr("password") != form.GetOr("password2");
}

// Shared by creating and changing, so both forms give the same message.
constexpr const char* kPasswordsDiffer = "The two passwords differ; type the same one twice.";

}  // namespace

void GETMailboxes(http::Context& c, App& app) {
  // A GET has no form to hand over, hence nullptr; the POST handlers pass theirs. Until an actor
  // is known, the failure page is drawn without one.
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto d = VisibleDomain(app, *actor, c.Param("domain"));
  if (!d) return PageFailure(c, &*actor, d.error());
  auto query = Query(c);
  if (!query) return PageFailure(c, &*actor, query.error());
  // Decided before paging is looked at: the CSV covers the domain, not one page of it.
  if (WantsCsv(c, *query)) return StreamDomainCsv(c, app, *d);
  std::string notice;
  // `imported` and `ignored` are set by the redirect in POSTMailboxes. Since the result is shown
  // by a GET, reloading the page does not send the file again.
  if (const auto n = query->Get("imported")) {
    notice = "Imported " + std::string(*n) + " mailboxes.";
    if (const auto ignored = query->Get("ignored"); ignored && !ignored->empty()) {
      notice +=
          " Columns passed over (each mailbox has its defaults): " + std::string(*ignored) + ".";
    }
  }
  // Set by the redirect in POSTDeleteMailbox. It replaces an import notice if a URL carries both.
  if (const auto gone = query->Get("deleted")) {
    notice = "Deleted the mailbox " + std::string(*gone) +
             " (its mail on disk was not touched; a new mailbox of the address gets a maildir of "
             "its own).";
  }
  MailboxesPage(c, app, *actor, *d, *query, 200, "", notice);
}

void GETNewMailbox(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto d = VisibleDomain(app, *actor, c.Param("domain"));
  if (!d) return PageFailure(c, &*actor, d.error());
  // A new mailbox is offered the domain's max_quota as its quota. The empty form leaves these
  // defaults as they are.
  MailboxForm(c, *actor, 200, *d,
              {{"new", true},
               {"local_part", ""},
               {"name", ""},
               {"quota", d->max_quota},
               {"maildir", ""},
               {"homedir", ""},
               {"uid", ""},
               {"gid", ""},
               {"active", true}},
              http::Values(), "");
}

void POSTMailboxes(http::Context& c, App& app) {
  // A CSV upload comes as multipart form data; a new mailbox as an urlencoded form.
  auto read = ReadFormWithCsv(c, kMaxUpload);
  // The body has to be read before PageActor can be given the form, so a failure here has no actor
  // to show.
  if (!read) return PageFailure(c, nullptr, read.error());
  http::Values form = std::move(read->form);
  std::optional<std::string> csv = std::move(read->csv);
  auto actor = PageActor(c, app, &form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto d = VisibleDomain(app, *actor, c.Param("domain"));
  if (!d) return PageFailure(c, &*actor, d.error());
  // The presence of the file part chooses the import, not its content: an empty uploaded file is
  // still an import and does not fall through to creating a mailbox.
  if (csv) {
    auto imported = ImportMailboxes(app, *actor, *d, *csv);
    if (!imported) {
      // A 404 gets the plain failure page, since there may be no domain left to list. Other
      // refusals return to the list with the bad rows named.
      if (imported.error().failure.status == 404)
        return PageFailure(c, &*actor, imported.error().failure);
      // The empty query shows the first page unfiltered, because the upload carries no search of
      // its own.
      return MailboxesPage(c, app, *actor, *d, http::Values(), imported.error().failure.status,
                           imported.error().failure.message, "", imported.error().rows,
                           imported.error().bad_rows);
    }
    std::string ignored;
    for (const std::string& name : imported->ignored)
      ignored += (ignored.empty() ? "" : ", ") + name;
    // The ignored names are joined first and escaped as one value, so "quota, uid" arrives in
    // GETMailboxes as a single parameter. With none ignored, the parameter is left out.
    return SeeOther(c, MailboxesPath(d->domain) + "?imported=" + std::to_string(imported->created) +
                           (ignored.empty() ? "" : "&ignored=" + http::EscapeFormValue(ignored)));
  }
  // Must come before WithoutEmptyPassword, which drops the confirmation; CreateMailbox never sees
  // it and could not compare the two.
  if (PasswordsDiffer(form)) {
    return MailboxForm(c, *actor, 400, *d, {{"new", true}}, form, kPasswordsDiffer);
  }
  auto created = CreateMailbox(app, *actor, *d, Input::FromForm(WithoutEmptyPassword(form)));
  if (!created) {
    if (created.error().status == 404) return PageFailure(c, &*actor, created.error());
    // The form is drawn from what was submitted, not from the filtered copy given to the
    // operation, so empty fields show as they were sent.
    return MailboxForm(c, *actor, created.error().status, *d, {{"new", true}}, form,
                       created.error().message);
  }
  // The path uses the username of the created record rather than the form's text, so it follows
  // whatever address was stored.
  SeeOther(c, MailboxPath(created->username) + "?saved=1");
}

void MailboxPage(http::Context& c, App& app, const Actor& actor, const store::Mailbox& m,
                 int status, std::string error, std::string notice) {
  nlohmann::json data = MailboxPageData(app, m);
  // The quota in `data` is still the stored number here, as AddUsage needs. The single mailbox
  // goes through the same lookup as a list.
  AddUsage(data, UsageOf(app, {m}));
  data["mailboxes_href"] = MailboxesPath(data["domain"].get<std::string>());
  data["unicode"] = UnicodeDomain(data["domain"].get<std::string>());
  // Two levels to tell apart: the outer one fails when the lookup does, while an empty inner one
  // means that the mailbox has no forwarding, which is not an error.
  auto forwarding = ForwardingOf(app, m);
  if (!forwarding) return PageFailure(c, &actor, forwarding.error());
  std::string targets;
  bool copy = false;
  if (*forwarding) {
    for (const std::string& t : AliasTargets((*forwarding)->go_to)) {
      if (t == m.username) {
        copy = true;
      } else {
        targets += (targets.empty() ? "" : "\n") + t;
      }
    }
    data["forwarding_href"] = "/aliases/" + http::EscapeFormValue(m.username);
    data["forwarding_active"] = (*forwarding)->active;
  }
  data["forward_to"] = targets;
  // Without a forwarding, mail stays in the mailbox, so the box is ticked. With one, it is ticked
  // only if the own address was among the targets.
  data["keep_copy"] = !*forwarding || copy;
  RenderPage(c, status, &actor,
             PageView{.page = "mailbox",
                      .title = m.username,
                      .nav = "domains",
                      .data = std::move(data),
                      .error = std::move(error),
                      .notice = std::move(notice)});
}

void GETMailbox(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto m = GetMailbox(app, *actor, c.Param("address"));
  if (!m) return PageFailure(c, &*actor, m.error());
  auto query = Query(c);
  // A query that cannot be read costs only the "Saved." notice; the mailbox is still shown.
  MailboxPage(c, app, *actor, *m, 200, "", query && query->Has("saved") ? "Saved." : "");
}

void POSTMailbox(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  auto actor = PageActor(c, app, &*form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  const std::string address(c.Param("address"));
  // Checked before UpdateMailbox, so a mismatch changes nothing. The stored mailbox is read just
  // to redraw the form under the submitted values.
  if (PasswordsDiffer(*form)) {
    auto m = GetMailbox(app, *actor, address);
    if (!m) return PageFailure(c, &*actor, m.error());
    auto d = VisibleDomain(app, *actor, m->username.substr(m->username.rfind('@') + 1));
    if (!d) return PageFailure(c, &*actor, d.error());
    return MailboxForm(c, *actor, 400, *d, MailboxPageData(app, *m), *form, kPasswordsDiffer);
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  const http::Values given = WithoutEmptyPassword(*form);
  for (const auto& [k, v] : given.pairs()) {
    // The address comes from the path and is not changed by this form, so a submitted local_part
    // is dropped instead of reaching UpdateMailbox as a field.
    if (k != "local_part") pairs.emplace_back(k, v);
  }
  auto updated = UpdateMailbox(app, *actor, address, Input::FromForm(http::Values(pairs)));
  if (!updated) {
    // When the mailbox is not found there is no record to redraw the form from, so the failure
    // page answers. Other refusals read the stored record again and lay the submitted values over
    // it.
    if (updated.error().status == 404) return PageFailure(c, &*actor, updated.error());
    auto m = GetMailbox(app, *actor, address);
    if (!m) return PageFailure(c, &*actor, m.error());
    auto d = VisibleDomain(app, *actor, m->username.substr(m->username.rfind('@') + 1));
    if (!d) return PageFailure(c, &*actor, d.error());
    return MailboxForm(c, *actor, updated.error().status, *d, MailboxPageData(app, *m), *form,
                       updated.error().message);
  }
  SeeOther(c, MailboxPath(updated->username) + "?saved=1");
}

// Only asks and changes nothing; the deletion happens in POSTDeleteMailbox, which the page's
// button posts to.
void GETDeleteMailbox(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto m = GetMailbox(app, *actor, c.Param("address"));
  if (!m) return PageFailure(c, &*actor, m.error());
  const nlohmann::json where = MailboxPageData(app, *m);
  const std::string href = MailboxPath(m->username);
  std::string stays = "Its mail stays on disk in " + where["mail_path"].get<std::string>();
  // The home is named only when MailboxPageData found it to differ from the maildir's directory;
  // otherwise it would repeat the path just given.
  if (where.contains("home_path"))
    stays += " (its home: " + where["home_path"].get<std::string>() + ")";
  stays +=
      "; a new mailbox of this address gets a maildir of its own. Its entries in the log stay.";
  RenderPage(c, 200, &*actor,
             PageView{.page = "confirm",
                      .title = "Delete a mailbox",
                      .nav = "domains",
                      .data = {{"heading", "Delete the mailbox " + m->username + "?"},
                               {"lines",
                                {"The mailbox goes: mail for it is refused, and it can no longer "
                                 "sign in."}},
                               {"stays", stays},
                               {"action", href + "/delete"},
                               {"button", "Delete " + m->username},
                               {"back", href}}});
}

void POSTDeleteMailbox(http::Context& c, App& app) {
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  auto actor = PageActor(c, app, &*form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  // Read before the deletion, because the redirect needs the username and its domain after the
  // record has gone.
  auto m = GetMailbox(app, *actor, c.Param("address"));
  if (!m) return PageFailure(c, &*actor, m.error());
  auto deleted = DeleteMailbox(app, *actor, m->username);
  if (!deleted) return PageFailure(c, &*actor, deleted.error());
  // Goes to the domain's list, since the mailbox's own page no longer exists. GETMailboxes turns
  // `deleted` into the notice.
  SeeOther(c, MailboxesPath(m->username.substr(m->username.rfind('@') + 1)) +
                  "?deleted=" + http::EscapeFormValue(m->username));
}

void APIListMailboxes(http::Context& c, App& app) {
  // Set before the first possible answer, so that failures carry the headers as well as successes.
  // The other API handlers keep this order.
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto d = VisibleDomain(app, *actor, c.Param("domain"));
  if (!d) return JsonFailure(c, d.error());
  auto query = Query(c);
  if (!query) return JsonFailure(c, query.error());
  // As on the page, the export is chosen before paging is parsed, so a bad cursor does not stop
  // it.
  if (WantsCsv(c, *query)) return StreamDomainCsv(c, app, *d);
  auto paging = ApiPaging(*query);
  if (!paging) return JsonFailure(c, paging.error());
  auto list = ListMailboxes(app, *actor, *d, SearchOf(*query), *paging);
  if (!list) return JsonFailure(c, list.error());
  JsonText(c, 200, MailboxListText(*list));
}

// Works like the list of a domain, but no domain is looked up first: SearchMailboxes gets the
// actor, and so it has to limit the result to what that actor may see.
void GETSearchMailboxes(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto query = Query(c);
  if (!query) return PageFailure(c, &*actor, query.error());
  auto paging = PagePaging(*query);
  if (!paging) return PageFailure(c, &*actor, paging.error());
  auto list = SearchMailboxes(app, *actor, SearchOf(*query), *paging);
  if (!list) return PageFailure(c, &*actor, list.error());
  nlohmann::json data = {{"items", PageItems(app, list->page.records)},
                         {"q", query->GetOr("q")},
                         {"name", query->GetOr("name")},
                         {"super", actor->super()}};
  // The links lead back to /mailboxes with both search terms, so that paging stays within the same
  // search.
  data["paging"] = PagingData(
      "/mailboxes",
      {{"q", std::string(query->GetOr("q"))}, {"name", std::string(query->GetOr("name"))}}, *paging,
      list->total, list->page.next, list->page.previous);
  RenderPage(
      c, 200, &*actor,
      PageView{
          .page = "search", .title = "Search mailboxes", .nav = "search", .data = std::move(data)});
}

void APISearchMailboxes(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto query = Query(c);
  if (!query) return JsonFailure(c, query.error());
  auto paging = ApiPaging(*query);
  if (!paging) return JsonFailure(c, paging.error());
  auto list = SearchMailboxes(app, *actor, SearchOf(*query), *paging);
  if (!list) return JsonFailure(c, list.error());
  JsonText(c, 200, MailboxListText(*list));
}

void APICreateMailbox(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto d = VisibleDomain(app, *actor, c.Param("domain"));
  if (!d) return JsonFailure(c, d.error());
  // The content type separates the import from a single mailbox. It is tested before the JSON size
  // limit below, which would otherwise refuse a large CSV.
  if (BodyTypeIs(c, "text/csv")) {
    return ImportAnswer(c, ImportMailboxes(app, *actor, *d, c.request().body));
  }
  // A body that is too large for one mailbox but fits an import is refused here.
  if (c.request().body.size() > kMaxJsonBody) {
    return JsonFailure(c, Failure{413, "the request body is larger than this call takes", {}});
  }
  auto in = JsonInput(c);
  if (!in) return JsonFailure(c, in.error());
  auto created = CreateMailbox(app, *actor, *d, *in);
  if (!created) return JsonFailure(c, created.error());
  // Set before Json writes the answer, as headers cannot follow the body. The path already starts
  // with a slash, giving /api/v1/mailboxes/ and the escaped address.
  c.Header("Location", "/api/v1" + MailboxPath(created->username));
  Json(c, 201, MailboxJson(*created));
}

void APIGetMailbox(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto m = GetMailbox(app, *actor, c.Param("address"));
  if (!m) return JsonFailure(c, m.error());
  Json(c, 200, MailboxJson(*m));
}

void APIUpdateMailbox(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto in = JsonInput(c);
  if (!in) return JsonFailure(c, in.error());
  // `in` goes on as the client sent it: the page's rule that an empty password or quota means
  // "leave it" is applied to forms only.
  auto updated = UpdateMailbox(app, *actor, c.Param("address"), *in);
  if (!updated) return JsonFailure(c, updated.error());
  Json(c, 200, MailboxJson(*updated));
}

void APIDeleteMailbox(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto deleted = DeleteMailbox(app, *actor, c.Param("address"));
  if (!deleted) return JsonFailure(c, deleted.error());
  c.Status(204);
  // A 204 has no body, so no later write would send the status and headers; they are sent here
  // explicitly.
  c.writer().WriteHeaderNow();
}

}  // namespace corvale::ui::manage
