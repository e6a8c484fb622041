// HtmlRenderer: what the engine asks of the component that turns a page name and its data into
// HTML. The engine holds one renderer; a handler's HTML answer asks it for an instance of the
// page and then has the page write itself into the response (see Context::HTML).
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/http/response_writer.hpp"

namespace corvale::http {

// One page ready to be written into one response.
class HtmlPage {
 public:
  virtual ~HtmlPage() = default;
  // Writes the page's body into `w`. Returns the error of producing or writing it; nothing may
  // have been written then.
  virtual std::expected<void, base::Error> Render(ResponseWriter& w) = 0;
  // Sets the response's content type for an answer that has no body.
  virtual void WriteContentType(ResponseWriter& w) = 0;
};

class HtmlRenderer {
 public:
  virtual ~HtmlRenderer() = default;
  // The page `name` with `data` (an empty std::any when there is none). Throws when the page
  // cannot be had; the failure is the request's, and the recovery answers it. Called by many
  // requests at once.
  virtual std::unique_ptr<HtmlPage> Instance(std::string_view name, std::any data) const = 0;
};

}  // namespace corvale::http
