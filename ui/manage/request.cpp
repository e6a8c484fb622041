/*
 * Turns the raw parts of a request into checked values, or into a Failure that the caller answers
 * with. Query or Form parses the parameters first; PagePaging and ApiPaging then read the list
 * position from them, both through Limit but with different defaults and allowed sizes.
 * AppendPaging is the way back, writing the cursors that a client sends as `after` or `before`.
 */
#include "ui/manage/request.hpp"

#include <charconv>

#include "lib/http/headers.hpp"
#include "store/json.hpp"
#include "ui/manage/bounded_json.hpp"

namespace corvale::ui::manage {

bool BodyTypeIs(const http::Context& c, std::string_view type) {
  std::string_view given = c.request().headers.Get("Content-Type");
  // Without a ";" find gives npos and the whole value stays; "application/json ; charset=utf-8"
  // still needs its trailing space removed.
  given = given.substr(0, given.find(';'));
  while (!given.empty() && given.back() == ' ') given.remove_suffix(1);
  return http::EqualFold(given, type);
}

std::expected<Input, Failure> JsonInput(const http::Context& c) {
  if (!BodyTypeIs(c, "application/json")) {
    return std::unexpected(Failure{415, "the body must be application/json", {}});
  }
  auto body = ParseBoundedJson(c.request().body, "the body");
  if (!body) return std::unexpected(Failure::Invalid(body.error().message()));
  auto in = Input::FromJson(std::move(*body));
  if (!in) return std::unexpected(Failure::Invalid(in.error().message()));
  return std::move(*in);
}

std::expected<http::Values, Failure> Query(const http::Context& c) {
  auto q = http::QueryOf(c.request());
  if (!q) return std::unexpected(Failure::Invalid(q.error().message()));
  return std::move(*q);
}

std::expected<http::Values, Failure> Form(const http::Context& c) {
  auto f = http::FormOf(c.request());
  if (!f) return std::unexpected(Failure::Invalid(f.error().message()));
  return std::move(*f);
}

std::expected<std::size_t, Failure> Limit(const http::Values& query, std::size_t fallback,
                                          std::size_t most) {
  const auto text = query.Get("limit");
  if (!text) return fallback;
  std::size_t n = 0;
  const auto res = std::from_chars(text->data(), text->data() + text->size(), n);
  // Parsing must use up the whole text: "10x" stops early, "-1" and "+5" do not parse as unsigned,
  // and a number too large sets ec. A present but empty `limit` is refused, not replaced by the
  // fallback.
  if (text->empty() || res.ec != std::errc() || res.ptr != text->data() + text->size() || n < 1 ||
      n > most) {
    return std::unexpected(
        Failure::Invalid("limit must be a whole number from 1 to " + std::to_string(most)));
  }
  return n;
}

namespace {

Paging PagingOf(const http::Values& query, std::size_t limit) {
  return Paging{.after = std::string(query.GetOr("after")),
                .before = std::string(query.GetOr("before")),
                .from = std::string(query.GetOr("from")),
                .limit = limit};
}

}  // namespace

// `out` must still be an open object with a member in it, as this begins with a comma and writes
// the closing brace. An empty cursor becomes null:
// `,"next":"a","previous":null,"total":3,"total_more":false}`.
void AppendPaging(std::string& out, std::string_view next, std::string_view previous,
                  const ListTotal& total) {
  const auto cursor = [&](const char* name, std::string_view value) {
    out += ",\"";
    out += name;
    out += "\":";
    if (value.empty()) {
      out += "null";
    } else {
      store::AppendJsonString(out, value);
    }
  };
  cursor("next", next);
  cursor("previous", previous);
  out += ",\"total\":" + std::to_string(total.count) +
         ",\"total_more\":" + (total.more ? "true" : "false") + "}";
}

std::expected<Paging, Failure> PagePaging(const http::Values& query) {
  auto limit = Limit(query, 50, 500);
  // 30 passes Limit but is refused here; one message covers both cases.
  if (!limit || (*limit != 25 && *limit != 50 && *limit != 100 && *limit != 500))
    return std::unexpected(Failure::Invalid("limit must be 25, 50, 100 or 500"));
  return PagingOf(query, *limit);
}

std::expected<Paging, Failure> ApiPaging(const http::Values& query) {
  auto limit = Limit(query, 100, 500);
  if (!limit) return std::unexpected(limit.error());
  return PagingOf(query, *limit);
}

std::expected<Actor, Failure> PageActor(http::Context& c, App& app, const http::Values* form) {
  // Without a form the token handed to Authenticate is empty.
  return Authenticate(c, app, Kind::kPage,
                      form != nullptr ? form->GetOr("csrf") : std::string_view());
}

std::expected<Actor, Failure> ApiActor(http::Context& c, App& app) {
  return Authenticate(c, app, Kind::kApi);
}

}  // namespace corvale::ui::manage
