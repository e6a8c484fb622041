/*
 * Carries one request through its handler chain and turns the handlers' calls into writes on the
 * ResponseWriter. SetChain installs the chain and Next steps index_ through it; a middleware may
 * call Next itself, which runs the rest of the chain nested inside it on the same index_. String,
 * Data and SecureJSON keep one order: status, content type, start of the response, then a body if
 * the status allows one.
 */
#include "lib/http/context.hpp"

#include <stdexcept>
#include <utility>

#include "lib/http/engine.hpp"
#include "lib/http/failure.hpp"
#include "lib/http/html_renderer.hpp"

namespace corvale::http {

Context::Context(const Engine& engine, Request& request, ResponseWriter& writer)
    : engine_(engine), request_(request), writer_(writer) {}

void Context::SetChain(const std::vector<Handler>* chain, std::vector<http::Param> params,
                       std::string full_path) {
  chain_ = chain;
  // The largest size_t: the first increment in Next wraps it to 0, the first handler.
  index_ = static_cast<std::size_t>(-1);
  params_ = std::move(params);
  full_path_ = std::move(full_path);
}

void Context::Next() {
  if (chain_ == nullptr) return;
  ++index_;
  while (index_ < chain_->size()) {
    const Handler& h = (*chain_)[index_];
    if (h.func) h.func(*this);
    // If the handler called Next itself, index_ is already at or past the end here, so the outer
    // loop stops and no handler runs twice.
    ++index_;
  }
}

// kAborted is half the size_t range, so the increments in Next that follow cannot wrap it back to
// a valid index.
void Context::Abort() { index_ = kAborted; }

bool Context::IsAborted() const { return index_ >= kAborted; }

void Context::AbortWithStatus(int code) {
  Status(code);
  writer_.WriteHeaderNow();
  Abort();
}

std::string_view Context::Param(std::string_view key) const {
  for (const auto& p : params_) {
    if (p.key == key) return p.value;
  }
  return {};
}

void Context::Status(int code) { writer_.WriteHeader(code); }

void Context::Header(std::string_view name, std::string_view value) {
  if (value.empty()) {
    writer_.header().Del(name);
  } else {
    writer_.header().Set(name, value);
  }
}

void Context::String(int code, std::string_view body) {
  Data(code, "text/plain; charset=utf-8", body);
}

void Context::Data(int code, std::string_view content_type, std::string_view body) {
  Status(code);
  if (!writer_.header().Has("Content-Type")) writer_.header().Set("Content-Type", content_type);
  writer_.WriteHeaderNow();
  if (BodyAllowedForStatus(code)) writer_.Write(body);
}

void Context::HTML(int code, std::string_view name, std::any data) {
  const HtmlRenderer* renderer = engine_.html_renderer();
  if (renderer == nullptr) throw std::logic_error("no HTML renderer is set on the engine");
  std::unique_ptr<HtmlPage> page = renderer->Instance(name, std::move(data));
  if (!page) throw std::logic_error("the HTML renderer gave no page");
  Status(code);
  if (!BodyAllowedForStatus(code)) {
    page->WriteContentType(writer_);
    writer_.WriteHeaderNow();
    return;
  }
  if (auto done = page->Render(writer_); !done) Raise(std::move(done.error()));
}

void Context::SecureJSON(int code, std::string_view json) {
  Status(code);
  if (!writer_.header().Has("Content-Type")) {
    writer_.header().Set("Content-Type", "application/json; charset=utf-8");
  }
  writer_.WriteHeaderNow();
  if (!BodyAllowedForStatus(code)) return;
  // The first character that is not JSON whitespace decides: " [1]" gets the prefix, "{\"a\":[1]}"
  // does not.
  const auto first = json.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && json[first] == '[') {
    writer_.Write(engine_.secure_json_prefix());
  }
  writer_.Write(json);
}

void Context::RecordError(base::Error error) { errors_.push_back(std::move(error)); }

}  // namespace corvale::http
