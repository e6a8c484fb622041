/*
 * Answers the index request and joins the HTTP engine's page interfaces to those of the template
 * renderer. GETIndex gives the engine a page name and its data; Renderer makes a Page from such a
 * pair, and Page renders through a Writer put around the engine's response. The adapters add no
 * state of their own.
 */
#include "ui/handler/get_index.hpp"

#include "ui/index_page.hpp"

namespace corvale::ui::handler {

void GETIndex(http::Context& c) { c.HTML(200, "index", IndexContext()); }

namespace {

// The HTTP layer's response as the renderer's writer.
class Writer final : public render::ResponseWriter {
 public:
  explicit Writer(http::ResponseWriter& w) : w_(w) {}
  std::string Header(std::string_view name) const override { return std::string(w_.header().Get(name)); }
  void SetHeader(std::string_view name, std::string_view value) override { w_.header().Set(name, value); }
  std::expected<void, base::Error> Write(std::string_view bytes) override {
    w_.Write(bytes);  // a client that has gone is raised, for the recovery to record
    return {};
  }

 private:
  http::ResponseWriter& w_;
};

class Page final : public http::HtmlPage {
 public:
  explicit Page(render::TemplatePage page) : page_(std::move(page)) {}
  // The Writer lives for this call and borrows `w`. An error from the template is passed back to
  // the caller.
  std::expected<void, base::Error> Render(http::ResponseWriter& w) override {
    Writer writer(w);
    return page_.Render(writer);
  }
  void WriteContentType(http::ResponseWriter& w) override {
    Writer writer(w);
    page_.WriteContentType(writer);
  }

 private:
  render::TemplatePage page_;
};

class Renderer final : public http::HtmlRenderer {
 public:
  explicit Renderer(render::TemplateRenderer r) : renderer_(std::move(r)) {}
  std::unique_ptr<http::HtmlPage> Instance(std::string_view name, std::any data) const override {
    return std::make_unique<Page>(renderer_.Instance(name, std::move(data)));
  }

 private:
  render::TemplateRenderer renderer_;
};

}  // namespace

// Takes over the renderer and shares it as const, which suffices because Instance is const.
std::shared_ptr<const http::HtmlRenderer> HtmlRenderer(render::TemplateRenderer renderer) {
  return std::make_shared<Renderer>(std::move(renderer));
}

}  // namespace corvale::ui::handler
