// Template: one compiled template, ready to be executed any number of times, also by several
// threads at once (a template is never changed after compilation). A template that extends
// another holds its compiled parent, so a template is always executed with its whole chain.
// Templates are made by a TemplateSet.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "lib/base/error.hpp"
#include "lib/tmpl/value.hpp"

namespace corvale::tmpl {

namespace detail {
struct TemplateBody;
class Compiler;
class Executor;
}  // namespace detail

class Template {
 public:
  ~Template();
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

  // The file name the template was asked for under; empty for a template made from text.
  const std::string& name() const;
  // The name its loader resolved it to; empty for a template made from text.
  const std::string& path() const;
  // The size of the template's own source in bytes.
  std::size_t source_size() const;
  // The template this one extends, or nullptr.
  const Template* parent() const;

  // Executes the template with the variables `vars` over the set's global variables, appending
  // the output to `out`. Every key of `vars` must be an identifier (ASCII letters, digits and
  // underscores); otherwise nothing is written and the error reads "context-key 'KEY' (value:
  // 'VALUE') is not a valid identifier". The first failing expression stops execution with an
  // "execution" error; `out` then holds part of the output, which the caller drops.
  std::expected<void, base::Error> ExecuteTo(std::string& out, const Context& vars) const;

  // The output of ExecuteTo in a fresh text, or its error.
  std::expected<std::string, base::Error> Execute(const Context& vars) const;

 private:
  explicit Template(std::unique_ptr<detail::TemplateBody> body);

  std::unique_ptr<detail::TemplateBody> body_;

  friend class detail::Compiler;
  friend class detail::Executor;
};

}  // namespace corvale::tmpl
