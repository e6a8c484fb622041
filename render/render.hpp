// The HTML renderer of the UI: TemplateRenderer turns a page name and its data into a
// TemplatePage, which executes the page's template into memory and writes it into a response
// in one write. The HTTP layer holds one TemplateRenderer for all requests.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/tmpl/template.hpp"
#include "lib/tmpl/template_set.hpp"
#include "render/page_context.hpp"
#include "render/writer.hpp"

namespace corvale::render {

// Appended to every page name to make its template's file name; read anew at every lookup.
// Set it, if at all, before serving.
extern std::string Suffix;

// A failure raised inside a request (the template lookup failed, or the page data has the wrong
// type); the HTTP layer's recovery answers it with status 500.
class Failure : public std::runtime_error {
 public:
  explicit Failure(base::Error error)
      : std::runtime_error(error.message()), error_(std::move(error)) {}
  const base::Error& error() const { return error_; }

 private:
  base::Error error_;
};

// One page ready to be written into one response.
class TemplatePage {
 public:
  TemplatePage(std::shared_ptr<const tmpl::Template> tpl, std::any data)
      : tpl_(std::move(tpl)), data_(std::move(data)) {}

  // Executes the template with the page's data and writes the whole page with one Write.
  // Absent data becomes an empty PageContext. Data of another type raises a Failure naming
  // both types. An execution error is returned, and then nothing has been written; otherwise
  // the write's error, if any, is returned.
  std::expected<void, base::Error> Render(ResponseWriter& w);

  // Sets "Content-Type" to "text/html; charset=utf8" unless the response already has a
  // non-empty content type.
  void WriteContentType(ResponseWriter& w) const;

  const tmpl::Template& tpl() const { return *tpl_; }
  const std::any& data() const { return data_; }

 private:
  std::shared_ptr<const tmpl::Template> tpl_;
  std::any data_;
};

class TemplateRenderer {
 public:
  explicit TemplateRenderer(std::shared_ptr<tmpl::TemplateSet> set) : set_(std::move(set)) {}

  // The page `name` (its template is `name` followed by Suffix, looked up in the set) with
  // `data` unchanged (absent allowed). A failed lookup is raised as a Failure.
  TemplatePage Instance(std::string_view name, std::any data) const;

  tmpl::TemplateSet& set() const { return *set_; }

 private:
  std::shared_ptr<tmpl::TemplateSet> set_;
};

}  // namespace corvale::render
