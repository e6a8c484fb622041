// Engine: the HTTP layer's application object. It holds the middleware, the route tables, the
// settings and the HTML renderer; it turns a request into a response (ServeRequest, no I/O) and
// serves connections on a TCP address or a Unix socket (RunTcp, RunUnix). Build it completely
// before serving; while serving it is only read, by many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/http/context.hpp"
#include "lib/http/html_renderer.hpp"
#include "lib/http/request_parser.hpp"
#include "lib/http/router.hpp"

namespace corvale::http {

class Engine {
 public:
  // An engine with no middleware.
  static std::unique_ptr<Engine> New();
  // An engine with the access logger (on standard output) and then the panic recovery (on
  // standard error) attached. In debug mode it first prints the two start-up warnings.
  static std::unique_ptr<Engine> Default();

  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Appends middleware; it runs, in the order attached, in front of the handlers of the routes
  // registered afterwards and of the not-found answer.
  void Use(Handler middleware);
  const std::vector<Handler>& middleware() const { return middleware_; }

  // Registers `handler` for `method` on `pattern` (see Router), behind the middleware attached
  // so far. The handler gets request bodies of up to `max_body` bytes (larger ones are answered
  // 413); with 0 it reads none, and a body sent to it is dropped as it arrives. In debug mode
  // prints the route line. Throws std::invalid_argument for a bad or duplicate pattern.
  void Handle(std::string_view method, std::string_view pattern, Handler handler,
              std::uint64_t max_body = 0);
  void GET(std::string_view pattern, Handler handler) {
    Handle("GET", pattern, std::move(handler));
  }
  void HEAD(std::string_view pattern, Handler handler) {
    Handle("HEAD", pattern, std::move(handler));
  }
  void POST(std::string_view pattern, Handler handler, std::uint64_t max_body = 0) {
    Handle("POST", pattern, std::move(handler), max_body);
  }
  void PUT(std::string_view pattern, Handler handler, std::uint64_t max_body = 0) {
    Handle("PUT", pattern, std::move(handler), max_body);
  }
  void PATCH(std::string_view pattern, Handler handler, std::uint64_t max_body = 0) {
    Handle("PATCH", pattern, std::move(handler), max_body);
  }
  void DELETE(std::string_view pattern, Handler handler, std::uint64_t max_body = 0) {
    Handle("DELETE", pattern, std::move(handler), max_body);
  }
  void OPTIONS(std::string_view pattern, Handler handler) {
    Handle("OPTIONS", pattern, std::move(handler));
  }

  // Serves the files under the directory `root` for GET and HEAD on `prefix` followed by
  // "*filepath" (a trailing slash of `prefix` is optional). See ServeDir.
  void Static(std::string_view prefix, std::string_view root);

  // Settings. The protected-JSON prefix goes in front of JSON arrays sent by SecureJSON
  // (default "while(1);"); the multipart memory limit bounds what a handler parsing a multipart
  // body keeps in memory (default 32 MiB); the body limit bounds a body that no handler reads
  // and that is dropped as it arrives (default 32 MiB, larger bodies get 413); the worker count
  // is the number of serving threads (0, the default: one per core the process may run on).
  void SetSecureJsonPrefix(std::string prefix) { secure_json_prefix_ = std::move(prefix); }
  const std::string& secure_json_prefix() const { return secure_json_prefix_; }
  void SetMaxMultipartMemory(std::int64_t bytes) { max_multipart_memory_ = bytes; }
  std::int64_t max_multipart_memory() const { return max_multipart_memory_; }
  void SetMaxBodySize(std::uint64_t bytes) { max_body_size_ = bytes; }
  std::uint64_t max_body_size() const { return max_body_size_; }
  void SetWorkerThreads(unsigned n) { worker_threads_ = n; }
  unsigned worker_threads() const { return worker_threads_; }

  // How long a connection may wait. None of them touches a client that is sending or reading.
  struct Timeouts {
    // For the rest of a request's head, from its first byte.
    std::chrono::milliseconds head{std::chrono::seconds(60)};
    // Between requests on a connection kept alive.
    std::chrono::milliseconds idle{std::chrono::minutes(5)};
    // For a write, or a read of a request body, that makes no progress.
    std::chrono::milliseconds stall{std::chrono::seconds(60)};
  };
  void SetTimeouts(Timeouts t) { timeouts_ = t; }
  const Timeouts& timeouts() const { return timeouts_; }
  // The memory all connections together may hold for request heads still arriving (default
  // 64 MiB); a connection whose head would pass it is answered 503 and closed. Each head is
  // also bounded on its own (see RequestParser::kMaxHeadSize).
  void SetHeadMemoryLimit(std::size_t bytes) { head_memory_limit_ = bytes; }
  std::size_t head_memory_limit() const { return head_memory_limit_; }

  // The renderer of HTML answers (Context::HTML); none at first.
  void SetHtmlRenderer(std::shared_ptr<const HtmlRenderer> renderer) {
    renderer_ = std::move(renderer);
  }
  const HtmlRenderer* html_renderer() const { return renderer_.get(); }

  const Router& router() const { return router_; }

  // The body of the answer to a request that the server refuses before any handler sees it
  // (413 for a body too large, 408 for a head too slow, ...) or that no route takes (404):
  // `request` holds what was read of it (its method and path once its head is complete). By
  // default, and whenever the function gives nullopt, the answer is the status line's text as
  // "text/plain" ("404 page not found" for a path no route takes). The function must be safe to
  // call from many threads.
  struct RefusalBody {
    std::string content_type;
    std::string body;
  };
  using RefusalRenderer = std::function<std::optional<RefusalBody>(const Request&, int status)>;
  void SetRefusalRenderer(RefusalRenderer r) { refusal_renderer_ = std::move(r); }
  // The body for refusing `request` with `status`.
  RefusalBody Refusal(const Request& request, int status) const;

  // What becomes of the body of `request`, whose head is complete: kept up to its route's
  // limit for a route that reads bodies, otherwise dropped as it arrives.
  BodyPlan BodyPlanFor(const Request& request) const;

  // Handles one request into `writer`: the route's chain, the trailing-slash redirect or the
  // not-found answer. A failure that no middleware caught leaves status 500 and never escapes.
  void ServeRequest(Request& request, ResponseWriter& writer) const;

  // Serves HTTP on the TCP address "host:port" (empty host: every interface; an entirely empty
  // address: port 80) until serving fails; returns that failure. Blocks the calling thread,
  // which accepts connections, while worker threads serve them.
  std::expected<void, base::Error> RunTcp(std::string_view address);
  // Serves HTTP on a Unix domain socket created at `path` until serving fails; then removes the
  // socket file, closes the listener and returns the failure.
  std::expected<void, base::Error> RunUnix(std::string_view path);

 private:
  void Redirect(Context& c, const std::string& corrected) const;

  Router router_;
  std::vector<Handler> middleware_;
  std::shared_ptr<const HtmlRenderer> renderer_;
  std::string secure_json_prefix_ = "while(1);";
  std::int64_t max_multipart_memory_ = 32 << 20;
  std::uint64_t max_body_size_ = 32 << 20;
  unsigned worker_threads_ = 0;
  Timeouts timeouts_;
  std::size_t head_memory_limit_ = 64 << 20;
  RefusalRenderer refusal_renderer_;
};

}  // namespace corvale::http
