#include "lib/tmpl/template_set.hpp"

#include <mutex>
#include <utility>

#include "lib/tmpl/compiler.hpp"
#include "lib/tmpl/error.hpp"

namespace corvale::tmpl {

namespace {

std::expected<std::shared_ptr<const Template>, base::Error> LoadInto(
    detail::CompileEnv& env, const std::vector<std::shared_ptr<const Loader>>& loaders,
    std::string file_name) {
  std::unique_ptr<TemplateSource> source;
  std::string path;
  for (const auto& loader : loaders) {
    std::string resolved = loader->Resolve("", file_name);
    auto opened = loader->Open(resolved);
    if (opened) {
      source = std::move(*opened);
      path = std::move(resolved);
      break;
    }
  }
  if (!source) {
    return std::unexpected(
        MakeError(ErrorInfo{kStageFromFile, file_name, 0, 0, {}, "unable to resolve template"}));
  }
  auto text = source->ReadAll();
  if (!text) {
    return std::unexpected(MakeError(
        ErrorInfo{kStageFromFile, file_name, 0, 0, {}, text.error().message()}, text.error()));
  }
  return detail::Compile(env, std::move(file_name), std::move(path), std::move(*text));
}

// `name`, referred to from `base`, as the first loader that can open it resolves it; the first
// loader's resolution when none can (loading it then fails with the usual error). With one
// loader, simply its resolution.
std::string ResolveName(const std::vector<std::shared_ptr<const Loader>>& loaders,
                        std::string_view base, std::string_view name) {
  std::string first = loaders.front()->Resolve(base, name);
  if (loaders.size() == 1 || loaders.front()->Open(first)) return first;
  for (std::size_t i = 1; i < loaders.size(); ++i) {
    std::string resolved = loaders[i]->Resolve(base, name);
    if (loaders[i]->Open(resolved)) return resolved;
  }
  return first;
}

detail::CompileEnv MakeEnv(const std::vector<std::shared_ptr<const Loader>>& loaders,
                           std::shared_ptr<const Context> globals) {
  detail::CompileEnv env;
  env.globals = std::move(globals);
  // A name that a template refers to is taken from the first loader that has it, as a name
  // looked up directly is; when none has it, the first loader's resolution stands (and fails to
  // load with the usual error).
  env.resolve = [&loaders](std::string_view base,
                           std::string_view name) -> std::optional<std::string> {
    if (loaders.empty()) return std::nullopt;
    return ResolveName(loaders, base, name);
  };
  env.load = [&loaders](detail::CompileEnv& e, std::string path) {
    return LoadInto(e, loaders, std::move(path));
  };
  return env;
}

}  // namespace

TemplateSet::TemplateSet(std::string name, std::vector<std::shared_ptr<const Loader>> loaders)
    : name_(std::move(name)), loaders_(std::move(loaders)), globals_(std::make_shared<Context>()) {}

TemplateSet::Result TemplateSet::FromCache(std::string_view file_name) {
  if (debug()) return FromFile(file_name);
  // With no loader nothing can be found; the lookup fails like one that no loader opens.
  std::string key =
      loaders_.empty() ? std::string(file_name) : ResolveName(loaders_, "", file_name);
  {
    const std::shared_lock lookup(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  const std::unique_lock lock(mu_);
  // Another lookup may have loaded it while this one waited.
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  Result loaded = FromFile(key);
  if (loaded) cache_.emplace(std::move(key), *loaded);
  return loaded;
}

TemplateSet::Result TemplateSet::FromFile(std::string_view file_name) const {
  detail::CompileEnv env = MakeEnv(loaders_, globals_);
  return LoadInto(env, loaders_, std::string(file_name));
}

TemplateSet::Result TemplateSet::FromString(std::string_view source) const {
  detail::CompileEnv env = MakeEnv(loaders_, globals_);
  return detail::Compile(env, "", "", std::string(source));
}

std::size_t TemplateSet::cached() const {
  const std::shared_lock lock(mu_);
  return cache_.size();
}

}  // namespace corvale::tmpl
