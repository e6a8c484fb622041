#include "ui/manage/respond.hpp"

#include <fmt/format.h>

#include <regex>
#include <vector>

#include "lib/base/quote.hpp"
#include "lib/mysql/error_code.hpp"

namespace corvale::ui::manage {

Failure StoreFailure(const base::Error& error) {
  const int number = mysql::error_number(error);
  // The client library's own errors (2000-2999: cannot connect, lost connection, server gone)
  // and the server's refusals of a connection mean the database is not there for us now.
  const bool unavailable = (number >= 2000 && number < 3000) || number == 1040 || number == 1044 ||
                           number == 1045 || number == 1049 || number == 1053 || number == 1129 ||
                           number == 1130 || number == 1203;
  if (unavailable) return {503, "the database is unavailable: " + error.message(), {}};
  // A cluster node outside its primary component (joining, or cut off from the others): the
  // change may go through on another node, or on this one once it is back.
  if (number == 1047 || number == 1180) {
    return {.status = 503,
            .message = "the database server is not part of its cluster just now: " +
                       error.message() + "; try again",
            .retry_after = std::chrono::seconds(1),
            .retryable = true,
            .cause = error.message()};
  }
  // A node of a Galera cluster reports a prepared statement that a replicated change aborted
  // inside one of management's triggers as a parse error of the trigger's body (the text it
  // parses again is gone or cut by then: "Unknown trigger has an error in its body: 'Query was
  // empty'", "Trigger '...' has an error in its body: ... syntax ..."), where it reports the same
  // abort elsewhere as a deadlock: it is the same meeting of two changes, and runs again (a body
  // that is really wrong fails each time, and ends as 503 too).
  // It may also say that the table the trigger writes does not exist ("Table
  // 'db.domain_counts' doesn't exist"): management's counts tables are there as long as their
  // triggers are, since the triggers are made after them.
  const bool aborted_in_trigger =
      (number == 1064 && error.message().find("has an error in its body") != std::string::npos) ||
      (number == 1146 &&
       (error.message().find(".domain_counts' doesn't exist") != std::string::npos ||
        error.message().find(".kept_counts' doesn't exist") != std::string::npos));
  if (RetryableError(number) || aborted_in_trigger) {
    return {.status = 503,
            .message = "the database is busy with other changes; try again",
            .retry_after = std::chrono::seconds(1),
            .retryable = true,
            .cause = error.message(),
            .reread_triggers = aborted_in_trigger};
  }
  // No such table (1146) or column (1054) otherwise: a database that was not brought to
  // management's schema.
  if (number == 1146 || number == 1054) {
    return {503,
            "the database lacks a table or column of the management mode; run corvale install "
            "with ui.manage on",
            {}};
  }
  // A unique key that another change filled first, between this change's own check and its
  // write (two servers, or two nodes of a cluster, at the same moment): the name is taken.
  if (number == mysql::kDuplicateEntry) {
    static const std::regex entry("Duplicate entry '(.*)' for key '([^']*)'");
    std::smatch m;
    const std::string text = error.message();
    if (std::regex_search(text, m, entry)) {
      return {409, fmt::format("{} exists already", base::quote(m[1].str())), {}};
    }
    return {409, "the name exists already", {}};
  }
  return {500, error.message(), {}};
}

bool RetryableError(int number) {
  return number == 1213 || number == 1205 || number == 1180 || number == 1047;
}

namespace {

tmpl::Value ScalarValue(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return tmpl::Value(j.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return tmpl::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return tmpl::Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return tmpl::Value(static_cast<std::int64_t>(j.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return tmpl::Value(j.get<double>());
    default:
      return tmpl::Value();
  }
}

}  // namespace

tmpl::Value ToValue(const nlohmann::json& j) {
  if (!j.is_structured()) return ScalarValue(j);
  // A stack of the arrays and objects being filled in place of recursion, so that the depth of
  // a value never becomes the depth of the call stack.
  struct Open {
    const nlohmann::json* json;
    nlohmann::json::const_iterator next;
    tmpl::List list;
    tmpl::Map map;
  };
  std::vector<Open> open;
  open.push_back({&j, j.cbegin(), {}, {}});
  if (j.is_array()) open.back().list.reserve(j.size());
  const auto put = [](Open& o, tmpl::Value v) {
    if (o.json->is_object()) {
      o.map.emplace(o.next.key(), std::move(v));
    } else {
      o.list.push_back(std::move(v));
    }
    ++o.next;
  };
  while (true) {
    Open& top = open.back();
    if (top.next == top.json->cend()) {
      tmpl::Value done = top.json->is_object() ? tmpl::Value(std::move(top.map))
                                               : tmpl::Value(std::move(top.list));
      open.pop_back();
      if (open.empty()) return done;
      put(open.back(), std::move(done));
    } else if (top.next->is_structured()) {
      const nlohmann::json& child = *top.next;
      open.push_back({&child, child.cbegin(), {}, {}});
      if (child.is_array()) open.back().list.reserve(child.size());
    } else {
      put(top, ScalarValue(*top.next));
    }
  }
}

void SecurityHeaders(http::Context& c, bool signed_in) {
  c.Header("X-Frame-Options", "DENY");
  c.Header("X-Content-Type-Options", "nosniff");
  c.Header("Referrer-Policy", "same-origin");
  c.Header("Content-Security-Policy",
           "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
           "font-src 'self'; connect-src 'self'; form-action 'self'; "
           "frame-ancestors 'none'; base-uri 'none'");
  if (signed_in) c.Header("Cache-Control", "no-store");
}

void Json(http::Context& c, int status, const nlohmann::json& body) {
  // The -1 keeps the text on one line. With `replace`, invalid UTF-8 in a string becomes U+FFFD,
  // where the default handler would throw while the answer is being written.
  c.Data(status, "application/json",
         body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void JsonText(http::Context& c, int status, std::string_view text) {
  c.Data(status, "application/json", text);
}

void JsonFailure(http::Context& c, const Failure& f) {
  // Headers are set first, because Json writes the answer.
  if (f.status == 401) c.Header("WWW-Authenticate", "Basic realm=\"corvale\"");
  if (f.retry_after) c.Header("Retry-After", std::to_string(f.retry_after->count()));
  Json(c, f.status, nlohmann::json{{"error", f.message}});
}

}  // namespace corvale::ui::manage
