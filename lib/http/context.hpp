// Context: everything one request's handlers share: the request, the response being built, the
// route's parameters, the position in the handler chain, and the errors recorded on the request.
// A context lives for one request and is used by one thread at a time.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/http/request.hpp"
#include "lib/http/response_writer.hpp"

namespace corvale::http {

class Context;
class Engine;

using HandlerFunc = std::function<void(Context&)>;

// A handler or middleware with the name the debug route lines show for it.
struct Handler {
  std::string name;
  HandlerFunc func;
};

// A path parameter of the matched route ("filepath" of "/assets/*filepath").
struct Param {
  std::string key;
  std::string value;
};

class Context {
 public:
  // The chain is empty until the engine sets it; `engine` and the others must outlive the
  // context.
  Context(const Engine& engine, Request& request, ResponseWriter& writer);

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  ResponseWriter& writer() { return writer_; }
  const ResponseWriter& writer() const { return writer_; }
  const Engine& engine() const { return engine_; }

  // Runs the handlers after the current one, in order, until the chain ends or is aborted.
  // A middleware calls it to run the rest of the chain inside its own work.
  void Next();
  // No handler after the current one runs.
  void Abort();
  bool IsAborted() const;
  // Records `code`, starts the response (with an empty body) and aborts.
  void AbortWithStatus(int code);

  // The value of the route parameter `key` (decoded), or an empty view when there is none.
  std::string_view Param(std::string_view key) const;
  const std::vector<http::Param>& Params() const { return params_; }
  // The pattern of the matched route ("/assets/*filepath"); empty when no route matched.
  const std::string& FullPath() const { return full_path_; }

  // Records the status of the response (until it has been started).
  void Status(int code);
  // Sets a response header; an empty value removes it.
  void Header(std::string_view name, std::string_view value);
  // Answers `code` with `body` as "text/plain; charset=utf-8".
  void String(int code, std::string_view body);
  // Answers `code` with `body` as `content_type`.
  void Data(int code, std::string_view content_type, std::string_view body);
  // Answers `code` with the page `name` of the engine's HTML renderer, given `data` (empty for
  // none). Statuses without a body (1xx, 204, 304) only get the page's content type; for the
  // others the page writes itself. A failure of the renderer or of the page is raised.
  void HTML(int code, std::string_view name, std::any data = {});
  // Answers `code` with the JSON text `json` as "application/json; charset=utf-8", with the
  // engine's protected-JSON prefix in front when the text is an array.
  void SecureJSON(int code, std::string_view json);

  // Records an error on the request; the access log shows the recorded errors.
  void RecordError(base::Error error);
  const std::vector<base::Error>& Errors() const { return errors_; }

  // Used by the engine to hand the context the matched route.
  void SetChain(const std::vector<Handler>* chain, std::vector<http::Param> params,
                std::string full_path);

 private:
  static constexpr std::size_t kAborted = static_cast<std::size_t>(-1) / 2;

  const Engine& engine_;
  Request& request_;
  ResponseWriter& writer_;
  const std::vector<Handler>* chain_ = nullptr;
  std::size_t index_ = static_cast<std::size_t>(-1);
  std::vector<http::Param> params_;
  std::string full_path_;
  std::vector<base::Error> errors_;
};

}  // namespace corvale::http
