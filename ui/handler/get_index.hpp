// The page handlers of the management UI and the adapter that lets the HTTP engine render the
// UI's templates.
#pragma once

#include <memory>

#include "lib/http/context.hpp"
#include "lib/http/html_renderer.hpp"
#include "render/render.hpp"

namespace corvale::ui::handler {

// GET "/": status 200 with the page "index" and a fresh index context.
void GETIndex(http::Context& c);

// The template renderer as the engine's HTML renderer.
std::shared_ptr<const http::HtmlRenderer> HtmlRenderer(render::TemplateRenderer renderer);

}  // namespace corvale::ui::handler
