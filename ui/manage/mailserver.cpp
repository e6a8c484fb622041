/*
 * Serves the mail server setup over HTTP, as pages and as a JSON API, on top of the shared
 * operations MailServerSetup, MailServerFile and CreateMailServerIndexes. Every handler obtains an
 * actor before it calls an operation and stops at the first failure, which goes out through
 * PageFailure or JsonFailure. The index POST of the page does not render: it redirects to the
 * setup page and hands its result over in the `created` query value.
 */
#include "ui/manage/mailserver.hpp"

#include "ui/manage/mailserver_ops.hpp"
#include "ui/manage/pages.hpp"
#include "ui/manage/request.hpp"

namespace corvale::ui::manage {
namespace {

// The name comes from the fixed file table, not from the URL, so it stands between the quotes
// unescaped; a new name in that table must hold no quote.
void PlainFile(http::Context& c, const ServerFile& f) {
  SecurityHeaders(c, true);
  c.Header("Content-Disposition", "inline; filename=\"" + f.name + "\"");
  c.Data(200, "text/plain; charset=utf-8", f.text);
}

}  // namespace

void GETMailServer(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto query = Query(c);
  if (!query) return PageFailure(c, &*actor, query.error());
  auto setup = MailServerSetup(app, *actor, true);
  if (!setup) return PageFailure(c, &*actor, setup.error());
  std::string notice;
  // Without `created` the notice stays empty; "0" is what POSTMailServerIndexes sends when it made
  // nothing.
  if (const auto created = query->Get("created")) {
    notice = *created == "0" ? "No index was created." : "Created " + std::string(*created) + ".";
  }
  RenderPage(c, 200, &*actor,
             PageView{.page = "mailserver",
                      .title = "Mail server setup",
                      .nav = "mailserver",
                      .data = std::move(*setup),
                      .notice = std::move(notice)});
}

void GETMailServerFile(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto f = MailServerFile(app, *actor, c.Param("name"));
  if (!f) return PageFailure(c, &*actor, f.error());
  PlainFile(c, *f);
}

void POSTMailServerIndexes(http::Context& c, App& app) {
  // The form comes before the actor because PageActor is given it here, where the GET handlers
  // pass nullptr.
  auto form = Form(c);
  if (!form) return PageFailure(c, nullptr, form.error());
  auto actor = PageActor(c, app, &*form);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto done = CreateMailServerIndexes(app, *actor);
  if (!done) return PageFailure(c, &*actor, done.error());
  std::string created;
  // Existing indexes and columns with duplicates are passed over; two new ones read "the index of
  // t.a and the index of t.b".
  for (const auto& index : (*done)["indexes"]) {
    if (index["outcome"] != "created") continue;
    if (!created.empty()) created += " and ";
    created += "the index of " + index["table"].get<std::string>() + "." +
               index["column"].get<std::string>();
  }
  SeeOther(c,
           "/setup/mailserver?created=" + http::EscapeFormValue(created.empty() ? "0" : created));
}

void APIMailServer(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  // Unlike the page, the API leaves the file texts out and gives only their links.
  auto setup = MailServerSetup(app, *actor, false);
  if (!setup) return JsonFailure(c, setup.error());
  Json(c, 200, *setup);
}

void APIMailServerFile(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto f = MailServerFile(app, *actor, c.Param("name"));
  if (!f) return JsonFailure(c, f.error());
  PlainFile(c, *f);
}

void APIMailServerIndexes(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto done = CreateMailServerIndexes(app, *actor);
  if (!done) return JsonFailure(c, done.error());
  Json(c, 200, *done);
}

}  // namespace corvale::ui::manage
