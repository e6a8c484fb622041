/*
 * Finds a page's template through the set's cache and executes it with data held as std::any.
 * Instance stores the data unchecked, so data of a wrong type surfaces only in Render.
 */
#include "render/render.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <typeinfo>

namespace corvale::render {

std::string Suffix = ".html.twig";

namespace {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so the name is copied out and then freed.
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return type.name();
  std::string out(name);
  std::free(name);
  return out;
}

}  // namespace

TemplatePage TemplateRenderer::Instance(std::string_view name, std::any data) const {
  std::string file(name);
  file += Suffix;
  auto tpl = set_->FromCache(file);
  if (!tpl) throw Failure(std::move(tpl.error()));
  return TemplatePage(std::move(*tpl), std::move(data));
}

std::expected<void, base::Error> TemplatePage::Render(ResponseWriter& w) {
  if (!data_.has_value()) data_ = PageContext();
  // any_cast matches the exact type only: even a plain tmpl::Context, the base class, gives null
  // here.
  const auto* ctx = std::any_cast<PageContext>(&data_);
  if (ctx == nullptr) {
    throw Failure(base::Error(fmt::format("page data is of type {}, not {}", TypeName(data_.type()),
                                          TypeName(typeid(PageContext)))));
  }
  std::string buf;
  const std::size_t size = tpl_->source_size();
  // Leaves 30% for inserted values: a source of 1000 bytes reserves 1300.
  buf.reserve(size + size * 3 / 10);
  if (auto done = tpl_->ExecuteTo(buf, *ctx); !done) return done;
  return w.Write(buf);
}

void TemplatePage::WriteContentType(ResponseWriter& w) const {
  if (!w.Header("content-type").empty()) return;
  w.SetHeader("Content-Type", "text/html; charset=utf8");
}

}  // namespace corvale::render
