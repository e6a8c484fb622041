/*
 * Turns a handler's result into the browser's answer: a rendered page, a 303 redirect, a
 * compiled-in asset or a failure. RenderPage merges the frame's variables with the page's JSON and
 * executes the template; PageFailure picks between a redirect, a plain 404 and RenderPage with the
 * "error" page. Headers are set before the call that writes the answer. LimitShare and PagingData
 * write nothing: they prepare JSON for a page's data.
 */
#include "ui/manage/pages.hpp"

#include <algorithm>

#include "lib/http/form.hpp"
#include "render/page_context.hpp"
#include "ui/manage/page_assets.hpp"

namespace corvale::ui::manage {

// The form token comes from the session when there is an actor, otherwise from view.csrf, which a
// page without a session has to fill.
void RenderPage(http::Context& c, int status, const Actor* actor, PageView view) {
  SecurityHeaders(c, actor != nullptr);
  render::PageContext ctx;
  ctx["title"] = tmpl::Value(std::string(view.title) + " · corvale");
  ctx["nav"] = tmpl::Value(view.nav);
  if (actor != nullptr) {
    ctx["me"] = ToValue(
        nlohmann::json{{"username", actor->account.username}, {"super", actor->account.super}});
    ctx["csrf"] = tmpl::Value(actor->csrf);
  } else {
    ctx["csrf"] = tmpl::Value(view.csrf);
  }
  ctx["data"] = ToValue(view.data);
  if (!view.error.empty()) {
    // Messages are written to follow a colon ("cannot create: the domain's quota ..."); as the
    // alert of a page they begin a sentence.
    std::string error = view.error;
    // Only a leading ASCII letter changes ("cannot" becomes "Cannot"); a quote, a digit or a UTF-8
    // byte stays as it is.
    if (error[0] >= 'a' && error[0] <= 'z') error[0] = static_cast<char>(error[0] - 'a' + 'A');
    ctx["error"] = tmpl::Value(std::move(error));
  }
  if (!view.notice.empty()) ctx["notice"] = tmpl::Value(view.notice);
  c.HTML(status, view.page, std::move(ctx));
}

void SeeOther(http::Context& c, std::string_view location) {
  c.Header("Location", location);
  c.Header("Cache-Control", "no-store");
  c.Status(303);
  // No body follows, so the status and headers are sent explicitly.
  c.writer().WriteHeaderNow();
}

bool LocalPath(std::string_view path) {
  // Browsers drop tabs and line breaks anywhere in a URL and read a backslash as a slash, so
  // "/\t/evil.example" and "/\\evil.example" lead elsewhere; with none of these left, only a
  // second leading slash does.
  if (!path.starts_with('/') || path.starts_with("//")) return false;
  // Bytes above 0x7e fail whether char is signed (negative, below 0x20) or unsigned.
  return std::all_of(path.begin(), path.end(),
                     [](char ch) { return ch >= 0x20 && ch <= 0x7e && ch != '\\'; });
}

// Rounds half up: 2 of 3 gives 66.67 + 0.5, cut to 67, and 995 of 1000 already shows 100. The
// product is taken in double, where a large `used` cannot overflow an integer.
nlohmann::json LimitShare(std::int64_t used, std::int64_t limit) {
  if (limit <= 0) return nullptr;
  const double percent = 100.0 * static_cast<double>(used) / static_cast<double>(limit);
  return std::min(100, static_cast<int>(percent + 0.5));
}

void GETPageAsset(http::Context& c) {
  // The requested name is only compared with this table and never used as a path into a tree.
  static const struct {
    std::string_view name;
    const tmpl::FileTree& tree;
    std::string_view path, type;
  } kAssets[] = {
      {"bootstrap.min.css", PageAssets(), "css/bootstrap.min.css", "text/css; charset=utf-8"},
      {"bootstrap.bundle.min.js", PageAssets(), "js/bootstrap.bundle.min.js",
       "text/javascript; charset=utf-8"},
      {"corvale.css", OwnPageAssets(), "assets/corvale.css", "text/css; charset=utf-8"},
      {"corvale.js", OwnPageAssets(), "assets/corvale.js", "text/javascript; charset=utf-8"},
  };
  const std::string_view name = c.Param("name");
  for (const auto& asset : kAssets) {
    if (asset.name != name) continue;
    auto body = asset.tree.Open(asset.path);
    if (!body) break;
    // False even for a signed-in browser, since true would set no-store against the caching below.
    SecurityHeaders(c, false);
    // The same for every page and every administrator; it changes only with the program.
    c.Header("Cache-Control", "public, max-age=86400");
    c.Data(200, asset.type, *body);
    return;
  }
  PageFailure(c, nullptr, Failure::NotFound());
}

// The order matters: 401 wins over see_other, and see_other over the status, which is then not
// sent.
void PageFailure(http::Context& c, const Actor* actor, const Failure& f) {
  if (f.status == 401) {
    std::string back = c.request().path;
    if (!c.request().raw_query.empty()) back += "?" + c.request().raw_query;
    std::string target = "/login";
    // The redirect is followed with GET, so only a GET's address is worth returning to. Escaping
    // keeps its own "?" and "&" inside the one `next` value.
    if (c.request().method == "GET" && back != "/login")
      target += "?next=" + http::EscapeFormValue(back);
    SeeOther(c, target);
    return;
  }
  if (!f.see_other.empty()) return SeeOther(c, f.see_other);
  if (f.status == 404) {
    SecurityHeaders(c, actor != nullptr);
    c.Data(404, "text/plain", "404 page not found");
    return;
  }
  if (f.retry_after) c.Header("Retry-After", std::to_string(f.retry_after->count()));
  RenderPage(c, f.status, actor, PageView{.page = "error", .title = "Error", .error = f.message});
}

nlohmann::json PagingData(std::string_view path,
                          const std::vector<std::pair<std::string, std::string>>& keep,
                          const Paging& paging, const ListTotal& total, std::string_view next,
                          std::string_view previous) {
  // With path "/domains", keep {q: "ab"}, limit 100 and after "x" this gives
  // "/domains?q=ab&limit=100&after=x".
  const auto link = [&](std::size_t limit, std::string_view name, std::string_view value) {
    std::string href(path);
    char sep = '?';
    const auto add = [&](std::string_view k, std::string_view v) {
      href += sep;
      href += k;
      href += '=';
      href += http::EscapeFormValue(v);
      sep = '&';
    };
    for (const auto& [k, v] : keep) {
      if (!v.empty()) add(k, v);
    }
    // 50 is what PagePaging assumes when the parameter is absent; the two must stay equal.
    if (limit != 50) add("limit", std::to_string(limit));
    if (!name.empty()) add(name, value);
    return href;
  };
  // The parameters of `link` again, as form fields, without a cursor: a jump starts from its own
  // text.
  nlohmann::json hidden = nlohmann::json::array();
  for (const auto& [k, v] : keep) {
    if (!v.empty()) hidden.push_back({{"name", k}, {"value", v}});
  }
  if (paging.limit != 50)
    hidden.push_back({{"name", "limit"}, {"value", std::to_string(paging.limit)}});
  nlohmann::json sizes = nlohmann::json::array();
  for (const std::size_t n : {25, 50, 100, 500}) {
    // Without a cursor, a change of size returns to the list's first page.
    sizes.push_back({{"limit", n}, {"href", link(n, "", "")}, {"current", n == paging.limit}});
  }
  nlohmann::json out = {{"total", total.count},
                        {"more", total.more},
                        {"action", std::string(path)},
                        {"hidden", std::move(hidden)},
                        {"from", paging.from},
                        {"sizes", std::move(sizes)},
                        {"first_href", link(paging.limit, "", "")}};
  // An empty cursor leaves the key out, so the template can tell that there is no such page.
  if (!next.empty()) out["next_href"] = link(paging.limit, "after", next);
  if (!previous.empty()) out["previous_href"] = link(paging.limit, "before", previous);
  return out;
}

}  // namespace corvale::ui::manage
