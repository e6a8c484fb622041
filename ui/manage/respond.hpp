// How management handlers answer: a page (a template of ui/manage/templates/ with the frame's
// variables), JSON for the API, and the errors of both. An operation's failure carries the
// status it is answered with (400 invalid, 403 refused, 404 not found or not the caller's, 409 a
// conflict or a limit, 413, 415, 429, 503 the database is down) and a message for the user.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/http/context.hpp"
#include "lib/tmpl/value.hpp"
#include "store/json.hpp"
#include "store/query.hpp"

namespace corvale::ui::manage {

// A failure of a management operation and how to answer it.
struct Failure {
  int status = 500;
  std::string message;
  std::optional<std::chrono::seconds> retry_after;  // for 429 and 503
  // A database failure that running the whole change again may mend (a deadlock, a lock wait,
  // a cluster's certification or lost primary component); `cause` is the database's own text,
  // for standard error only.
  bool retryable = false;
  std::string cause;
  // The database server (a cluster node) left one of management's triggers unreadable to the
  // sessions that meet it: it is to read the triggers' tables anew before the next attempt.
  bool reread_triggers = false;
  // For a page: the path the browser is sent to instead (303), such as the second factor's
  // set-up that a policy requires first.
  std::string see_other;

  static Failure Invalid(std::string message) { return {400, std::move(message), {}}; }
  static Failure Forbidden(std::string message) { return {403, std::move(message), {}}; }
  static Failure NotFound(std::string message = "not found") {
    return {404, std::move(message), {}};
  }
  static Failure Conflict(std::string message) { return {409, std::move(message), {}}; }
};

// The failure for an error of the store: 503 with the database's reason when the database
// cannot be reached (or refuses the connection); 503 with a plain message and Retry-After for a
// change that met another (retryable, see Transaction in ops.hpp); 503 saying to run `corvale
// install` when management's own tables or columns are missing; otherwise 500 with the error's
// text.
Failure StoreFailure(const base::Error& error);

// Whether the database's error `number` is one that running the transaction again may mend:
// 1213 (a deadlock, or a cluster's certification failure), 1205 (a lock wait that timed out),
// 1180 (a commit that lost the cluster's primary component) and 1047 (a cluster node that is not
// ready for use).
bool RetryableError(int number);

// The template value of a JSON value: objects become maps, arrays lists, strings texts (escaped
// when written), numbers and booleans themselves, null nothing. Walks the value without
// recursion.
tmpl::Value ToValue(const nlohmann::json& j);

// Sets the headers every management answer carries: no framing, no sniffing, a content security
// policy that allows the Bootstrap CDN and nothing else outside, and (for `signed_in` answers)
// no caching.
void SecurityHeaders(http::Context& c, bool signed_in);

// Answers `status` with the JSON text of `body` ("application/json").
void Json(http::Context& c, int status, const nlohmann::json& body);
// Answers `status` with `text`, which is JSON already.
void JsonText(http::Context& c, int status, std::string_view text);

// A page of records as the API lists them: {"items": [...], "next": cursor or null}, written
// straight from the records.
template <typename R>
std::string ListText(const store::Page<R>& page) {
  std::string out;
  out.reserve(64 + page.records.size() * 256);
  out += "{\"items\":[";
  for (std::size_t i = 0; i < page.records.size(); ++i) {
    if (i > 0) out += ',';
    store::AppendJson(out, page.records[i]);
  }
  out += "],\"next\":";
  if (page.next.empty()) {
    out += "null";
  } else {
    store::AppendJsonString(out, page.next);
  }
  out += '}';
  return out;
}
// Answers the failure as the API does: {"error": message}, with WWW-Authenticate for 401 and
// Retry-After for 429.
void JsonFailure(http::Context& c, const Failure& f);

}  // namespace corvale::ui::manage
