/*
 * Answers the audit log as a page and as JSON, both through ListLog. Each handler settles who is
 * asking, parses the query, turns it into a LogFilter and lists, leaving at the first failure. The
 * page then reshapes the result for display, while the API returns it unchanged.
 */
#include "ui/manage/log.hpp"

#include "lib/http/form.hpp"
#include "ui/manage/log_ops.hpp"
#include "ui/manage/pages.hpp"
#include "ui/manage/request.hpp"

namespace corvale::ui::manage {
namespace {

// The filter's texts are views, so `q` has to outlive the ListLog call that uses them.
LogFilter FilterOf(const http::Values& q, std::size_t limit) {
  return LogFilter{.domain = q.GetOr("domain"),
                   .account = q.GetOr("account"),
                   .action = q.GetOr("action"),
                   .after = q.GetOr("after"),
                   .limit = limit};
}

}  // namespace

void GETLog(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto query = Query(c);
  if (!query) return PageFailure(c, &*actor, query.error());
  auto list = ListLog(app, *actor, FilterOf(*query, 50));
  if (!list) return PageFailure(c, &*actor, list.error());
  nlohmann::json data = std::move(*list);
  for (const char* key : {"domain", "account", "action"}) data["filter"][key] = query->GetOr(key);
  // Structured `data` becomes its JSON text for the page; a plain text or null stays as it is.
  for (auto& item : data["items"]) {
    if (item["data"].is_object() || item["data"].is_array()) item["data"] = item["data"].dump();
  }
  if (!data["next"].is_null()) {
    std::string href = "/log?";
    // The filters travel with the cursor, or the next page would list other entries. With only
    // domain=a.com the link is /log?domain=a.com&account=&action=&after=CURSOR; the empty ones
    // filter nothing.
    for (const char* key : {"domain", "account", "action"}) {
      href += std::string(key) + "=" + http::EscapeFormValue(query->GetOr(key)) + "&";
    }
    data["next_href"] = href + "after=" + http::EscapeFormValue(data["next"].get<std::string>());
  }
  RenderPage(c, 200, &*actor,
             PageView{.page = "log", .title = "Log", .nav = "log", .data = std::move(data)});
}

void APILog(http::Context& c, App& app) {
  // Set before the first check, so that failures carry these headers too.
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto query = Query(c);
  if (!query) return JsonFailure(c, query.error());
  auto limit = Limit(*query, 100, 500);
  if (!limit) return JsonFailure(c, limit.error());
  auto list = ListLog(app, *actor, FilterOf(*query, *limit));
  if (!list) return JsonFailure(c, list.error());
  Json(c, 200, *list);
}

}  // namespace corvale::ui::manage
