/*
 * Builds the route table and turns one parsed request into a response. Registration stores each
 * route with its own copy of the middleware chain. Serving looks the route up and runs that chain
 * through a Context, or falls back to a trailing-slash redirect, or to the bare middleware
 * followed by a 404 answer. The const methods only read the engine's members, so all registration
 * and settings must be finished before requests arrive.
 */
#include "lib/http/engine.hpp"

#include <fmt/format.h>

#include <exception>

#include "lib/http/access_log.hpp"
#include "lib/http/file_server.hpp"
#include "lib/http/mode.hpp"
#include "lib/http/path.hpp"
#include "lib/http/recovery.hpp"

namespace corvale::http {
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found";

// Keeps the characters a path prefix from a proxy may reasonably hold, and collapses repeated
// slashes, so the header cannot steer the redirect elsewhere.
std::string SafePrefix(std::string_view value) {
  std::string out;
  for (const char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (!ok) continue;
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

// Works in a single pass over the input, so the "&" of an inserted entity is not escaped again.
// Quotes are covered because Redirect puts the result inside a double-quoted href.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Engine::Engine() = default;

std::unique_ptr<Engine> Engine::New() { return std::make_unique<Engine>(); }

std::unique_ptr<Engine> Engine::Default() {
  DebugPrint(
      "[WARNING] This engine comes with the access logger and the panic recovery already "
      "attached.");
  DebugPrint(
      "[WARNING] Debug mode is on. Switch to release mode in production "
      "(http::SetMode(http::Mode::kRelease)).");
  auto engine = New();
  // The logger goes first and so wraps the recovery: a handler's failure is caught before control
  // returns to the logger.
  engine->Use(Logger());
  engine->Use(Recovery());
  return engine;
}

void Engine::Use(Handler middleware) { middleware_.push_back(std::move(middleware)); }

void Engine::Handle(std::string_view method, std::string_view pattern, Handler handler,
                    std::uint64_t max_body) {
  // The chain is a snapshot: middleware attached later does not reach this route.
  std::vector<Handler> chain = middleware_;
  chain.push_back(std::move(handler));
  const Route& route = router_.Add(method, pattern, std::move(chain), max_body);
  if (IsDebugging()) {
    DebugPrint(fmt::format("{:<6} {:<25} --> {} ({} handlers)", route.method, route.pattern,
                           route.chain.back().name, route.chain.size()));
  }
}

void Engine::Static(std::string_view prefix, std::string_view root) {
  std::string base(prefix);
  if (base.empty() || base.back() != '/') base += '/';
  const std::string pattern = base + "*filepath";
  Handler h = ServeDir(std::string(root), base);
  Handle("GET", pattern, h);
  Handle("HEAD", pattern, std::move(h));
}

Engine::RefusalBody Engine::Refusal(const Request& request, int status) const {
  if (refusal_renderer_) {
    if (auto r = refusal_renderer_(request, status)) return std::move(*r);
  }
  return {"text/plain; charset=utf-8", fmt::format("{} {}", status, StatusText(status))};
}

BodyPlan Engine::BodyPlanFor(const Request& request) const {
  // A matched route with `max_body` 0 takes the fallback below just like an unmatched path: the
  // body is dropped, but still bounded by the engine-wide limit.
  if (auto match = router_.Find(request.method, request.path);
      match && match->route->max_body > 0) {
    return {.keep = true, .limit = match->route->max_body};
  }
  return {.keep = false, .limit = max_body_size_};
}

void Engine::ServeRequest(Request& request, ResponseWriter& writer) const {
  Context c(*this, request, writer);
  try {
    if (auto match = router_.Find(request.method, request.path)) {
      // The context keeps only a pointer to the route's chain, so the routes must not change while
      // a request runs.
      c.SetChain(&match->route->chain, std::move(match->params), match->route->pattern);
      c.Next();
      writer.WriteHeaderNow();
      return;
    }
    if (request.method != "CONNECT") {
      // The redirect is answered without running the middleware.
      if (auto corrected = router_.TrailingSlashRedirect(request.method, request.path)) {
        Redirect(c, *corrected);
        return;
      }
    }
    // Nothing matched: the middleware still runs (so the request is logged), then the
    // not-found answer unless something else was written.
    writer.WriteHeader(404);
    // The middleware list serves as the whole chain, with no handler at its end. The 404 is set
    // beforehand so that middleware sees it and may replace it; the body is written only after the
    // chain has returned.
    c.SetChain(&middleware_, {}, {});
    c.Next();
    if (writer.Written()) return;
    if (writer.Status() == 404) {
      // The application may answer its own paths in its own form; everything else gets the
      // plain answer.
      if (refusal_renderer_) {
        if (auto r = refusal_renderer_(request, 404)) {
          writer.header().Set("Content-Type", r->content_type);
          writer.Write(r->body);
          return;
        }
      }
      writer.header().Set("Content-Type", "text/plain");
      writer.Write(kNotFoundBody);
      return;
    }
    // Middleware chose another status without writing anything: that status goes out with no body.
    writer.WriteHeaderNow();
  } catch (const std::exception& e) {
    DebugPrintError(fmt::format("unrecovered failure: {}", e.what()));
    // Once the response has started its status can't be changed, so 500 is set only before that
    // point.
    if (!writer.Written()) writer.WriteHeader(500);
    writer.WriteHeaderNow();
  } catch (...) {
    DebugPrintError("unrecovered failure");
    if (!writer.Written()) writer.WriteHeader(500);
    writer.WriteHeaderNow();
  }
}

void Engine::Redirect(Context& c, const std::string& corrected) const {
  const Request& req = c.request();
  std::string path = corrected;
  const std::string_view forwarded = req.headers.Get("X-Forwarded-Prefix");
  if (!forwarded.empty()) {
    // With the prefix "/app" and the corrected path "/users/", the join gives "/app//users/",
    // which the cleaning below turns into "/app/users/".
    if (std::string prefix = CleanPath(forwarded); prefix != ".") {
      prefix = SafePrefix(prefix);
      if (prefix.empty() || prefix.front() != '/') prefix.insert(prefix.begin(), '/');
      path = prefix + "/" + path;
    }
  }
  // Clean, keeping the trailing slash, so the joined prefix cannot leave "//" or dot segments.
  const bool trailing = path.ends_with('/');
  path = CleanPath(path);
  if (trailing && !path.ends_with('/')) path += '/';

  std::string target = EscapePath(path);
  if (!req.raw_query.empty()) target += "?" + EscapeQuery(req.raw_query);

  // 307 makes the client repeat the same method and body, which a 301 does not guarantee; HEAD
  // also gets 307.
  const int code = req.method == "GET" ? 301 : 307;
  if (IsDebugging()) {
    DebugPrint(fmt::format("redirecting request {}: {} --> {}", code, EscapePath(path), target));
  }
  ResponseWriter& w = c.writer();
  // Location and the status must be set before the body is written, since writing starts the
  // response.
  w.header().Set("Location", target);
  w.WriteHeader(code);
  if (req.method == "GET" || req.method == "HEAD") {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", HtmlEscape(target), StatusText(code)));
  } else {
    w.WriteHeaderNow();
  }
}

}  // namespace corvale::http
