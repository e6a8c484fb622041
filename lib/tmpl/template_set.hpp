// TemplateSet: finds, compiles and keeps templates. It has a name, an ordered list of loaders,
// global variables that every execution sees, and a debug switch. With the switch off, each
// template is compiled on its first successful lookup and kept for the life of the set, under
// one lock; with it on, every lookup reads and compiles the files again, so edits show at once.
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/tmpl/loader.hpp"
#include "lib/tmpl/template.hpp"
#include "lib/tmpl/value.hpp"

namespace corvale::tmpl {

class TemplateSet {
 public:
  using Result = std::expected<std::shared_ptr<const Template>, base::Error>;

  TemplateSet(std::string name, std::vector<std::shared_ptr<const Loader>> loaders);
  TemplateSet(const TemplateSet&) = delete;
  TemplateSet& operator=(const TemplateSet&) = delete;

  const std::string& name() const { return name_; }

  // The debug switch; set it before the set is used by several threads.
  void SetDebug(bool on) { debug_.store(on, std::memory_order_relaxed); }
  bool debug() const { return debug_.load(std::memory_order_relaxed); }

  // The global variables, under those of each execution. Change them only before the first
  // lookup; templates share them with the set.
  Context& globals() { return *globals_; }

  // The template for `file_name`. Debug switch on: loaded afresh (FromFile), nothing kept and no
  // lock taken. Off: the name is resolved with the first loader that can open it (the first
  // loader when none can) and the result looked up in the
  // cache under the set's lock, held shared, so lookups of kept pages never wait for each other;
  // a template not yet there is loaded with the lock held alone (concurrent first lookups wait
  // for one another, and the first one's result serves the rest) and kept when that succeeds. A
  // failure is not kept, so the next lookup tries again.
  Result FromCache(std::string_view file_name);

  // Loads `file_name` afresh: the first loader that opens the name (each resolving it with no
  // referring template) wins, the whole file is read and compiled. Fails with "[Error (where:
  // fromfile) in FILE] unable to resolve template" when no loader opens it, with a "fromfile"
  // error carrying the reading error, or with the compiler's error.
  Result FromFile(std::string_view file_name) const;

  // Compiles `source`, a template that has no file; the names in its extends and include tags
  // are resolved as if referred to from no template. A name a template refers to is resolved
  // with the first loader that can open it, the first loader when none can.
  Result FromString(std::string_view source) const;

  // The number of templates kept in the cache.
  std::size_t cached() const;

 private:
  std::string name_;
  std::vector<std::shared_ptr<const Loader>> loaders_;
  std::atomic<bool> debug_{false};
  std::shared_ptr<Context> globals_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Template>, std::less<>> cache_;  // guarded by mu_
};

}  // namespace corvale::tmpl
