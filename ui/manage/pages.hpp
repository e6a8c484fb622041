// Rendering the management pages: each page is a template of ui/manage/templates/ (extending
// frame.html.twig, which extends layout.html.twig) executed with the frame's variables (title,
// the navigation's current entry, the signed-in administrator, the CSRF token, a notice or an
// error) and the page's own data, the same JSON the API answers with.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/context.hpp"
#include "ui/manage/guard.hpp"
#include "ui/manage/request.hpp"

namespace corvale::ui::manage {

struct PageView {
  std::string_view page;   // the template's base name ("login")
  std::string_view title;  // the document title
  std::string_view nav;    // the navigation entry that is current ("domains")
  nlohmann::json data = nlohmann::json::object();
  std::string error;
  std::string notice;
  std::string csrf;  // for a page without a session: the form token (FormCsrf)
};

// Answers `status` with the page, for `actor` (null before sign-in), with the security headers.
void RenderPage(http::Context& c, int status, const Actor* actor, PageView view);

// The pages' stylesheet and script (PageAssets), at /manage/assets/NAME: NAME is one of
// "bootstrap.min.css", "bootstrap.bundle.min.js", "corvale.css" and "corvale.js"; anything else
// is not found.
void GETPageAsset(http::Context& c);

// How much of a limit is taken, in whole percent (at most 100), for a page's bars: null when
// there is no limit (0).
nlohmann::json LimitShare(std::int64_t used, std::int64_t limit);

// A redirect to `location` (a path of this server) with 303, so the browser follows with GET.
void SeeOther(http::Context& c, std::string_view location);

// Answers a failure on a page: 401 sends the browser to the sign-in page (coming back to the
// page it asked for), 404 is the plain not-found answer, anything else the error page.
void PageFailure(http::Context& c, const Actor* actor, const Failure& f);

// Whether `path` is a path of this server to go back to after signing in ("/domains?x=1"), not
// a way elsewhere ("//evil.example", "/\\evil", "/\t/evil", "https://..."): it starts with a
// single "/" and holds printable ASCII only, no backslash.
bool LocalPath(std::string_view path);

// The paging controls of a list page (paging.html.twig): the total, the links to the page before
// and after, the page sizes and the jump by prefix, each a link to `path` with the parameters
// `keep` (those that choose the list, such as the search) and the page size. A list whose jump
// is not by prefix sets on the result its input's `jump_type` and its label, seen (`jump_label`)
// and for screen readers (`jump_hint`), and `from` as the input shows it.
nlohmann::json PagingData(std::string_view path,
                          const std::vector<std::pair<std::string, std::string>>& keep,
                          const Paging& paging, const ListTotal& total, std::string_view next,
                          std::string_view previous);

}  // namespace corvale::ui::manage
