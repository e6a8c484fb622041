#include "lib/config/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "lib/base/path.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/unique_fd.hpp"
#include "lib/config/readers.hpp"
#include "lib/config/source_text.hpp"

namespace corvale::config {

namespace {

std::string getenv_or_empty(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// $NAME and ${NAME} replaced by the variable's value (empty when unset). A '$' that starts
// neither form, and an unclosed "${", stay as written.
std::string expand_env(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$' || i + 1 == s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    if (s[i + 1] == '{') {
      const auto close = s.find('}', i + 2);
      if (close == std::string_view::npos) {
        out.append(s.substr(i));
        break;
      }
      out += getenv_or_empty(std::string(s.substr(i + 2, close - i - 2)));
      i = close + 1;
      continue;
    }
    std::size_t j = i + 1;
    while (j < s.size() && is_name_char(s[j])) ++j;
    if (j == i + 1) {
      out.push_back(s[i++]);
      continue;
    }
    out += getenv_or_empty(std::string(s.substr(i + 1, j - i - 1)));
    i = j;
  }
  return out;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

// Whether `path` names something that is not a directory; a name whose status cannot be read
// counts as absent.
bool is_candidate(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

base::Error os_error(std::string_view what, const std::string& path, int err) {
  const std::error_code code(err, std::generic_category());
  return base::Error(fmt::format("{} {}: {}", what, base::quote(path), code.message()), code);
}

// The whole of the regular file at `path` (links followed), at most Store::kMaxFileSize bytes.
// The file is opened without blocking, so that a FIFO with no writer cannot hold the program,
// and its type is taken from the open descriptor, so that nothing can replace it between the
// check and the read.
std::expected<std::string, base::Error> read_file(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(os_error("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error("read", path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        base::Error(fmt::format("read {}: not a regular file", base::quote(path))));
  }
  const auto too_large = [&] {
    return base::Error(
        fmt::format("read {}: larger than {} bytes", base::quote(path), Store::kMaxFileSize));
  };
  if (static_cast<std::uintmax_t>(st.st_size) > Store::kMaxFileSize) {
    return std::unexpected(too_large());
  }
  // The size can change while the file is read (or be reported as 0, as for files under
  // /proc), so the bound holds for what is read, not only for what fstat said.
  std::string text;
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read", path, errno));
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > Store::kMaxFileSize) {
      return std::unexpected(too_large());
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The value at `path` in `m`: an exact key first (a flat key may hold dots), then a mapping
// named by a dotted prefix of the path holding the rest, the longest prefix first.
const Value* find(const Map& m, std::string_view path) {
  if (auto it = m.find(path); it != m.end()) return &it->second;
  for (std::size_t dot = path.rfind('.'); dot != std::string_view::npos && dot > 0;
       dot = path.rfind('.', dot - 1)) {
    auto it = m.find(path.substr(0, dot));
    if (it == m.end() || it->second.map() == nullptr) continue;
    if (const Value* v = find(*it->second.map(), path.substr(dot + 1))) return v;
  }
  return nullptr;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The file to read and how to read it.
struct Source {
  std::string path;
  std::string format;
  Reader reader;
};

// An explicit path: its format is the text after the last dot of its last element.
std::expected<Source, base::Error> named_source(const std::string& file) {
  const auto slash = file.rfind('/');
  const std::string_view last =
      std::string_view(file).substr(slash == std::string::npos ? 0 : slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == last.size()) {
    return std::unexpected(base::Error(
        fmt::format("config file {}: no extension naming its type", base::quote(file))));
  }
  std::string format(last.substr(dot + 1));
  const Reader reader = reader_for(format);
  if (reader == nullptr) {
    return std::unexpected(base::Error(fmt::format("config file {}: unsupported type {}",
                                                   base::quote(file), base::quote(format))));
  }
  return Source{file, std::move(format), reader};
}

// The first of name.<extension>... and then name in `dir` that is there and not a directory,
// to be read as `type` whatever its name says.
std::expected<Source, base::Error> searched_source(const std::string& dir, const std::string& name,
                                                   const std::string& type) {
  if (dir.empty() || name.empty()) {
    return std::unexpected(base::Error("no config file given and no directory to search"));
  }
  const Reader reader = reader_for(type);
  if (reader == nullptr) {
    return std::unexpected(
        base::Error(fmt::format("unsupported config type {}", base::quote(type))));
  }
  for (std::string_view ext : kExtensions) {
    std::string candidate = join(dir, fmt::format("{}.{}", name, ext));
    if (is_candidate(candidate)) return Source{std::move(candidate), type, reader};
  }
  std::string candidate = join(dir, name);
  if (is_candidate(candidate)) return Source{std::move(candidate), type, reader};
  return std::unexpected(base::Error(
      fmt::format("config file {} not found in {}", base::quote(name), base::quote(dir))));
}

}  // namespace

void Store::set_config_file(std::string path) {
  if (!path.empty()) file_ = std::move(path);
}

void Store::set_search_dir(std::string_view dir) {
  std::string expanded = expand_env(dir);
  if (!expanded.starts_with('/')) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) expanded = join(cwd.string(), expanded);
  }
  search_dir_ = base::clean_path(expanded);
}

void Store::set_config_name(std::string name) { name_ = std::move(name); }

void Store::set_config_type(std::string format) { type_ = std::move(format); }

void Store::enable_env_overlay() { env_overlay_ = true; }

std::expected<void, base::Error> Store::read_in_config() {
  settings_.clear();
  used_.clear();
  auto source = file_.empty() ? searched_source(search_dir_, name_, type_) : named_source(file_);
  if (!source) return std::unexpected(source.error());
  auto text = read_file(source->path);
  if (!text) return std::unexpected(text.error());
  auto tree = source->reader(*text);
  if (!tree) {
    return std::unexpected(tree.error().wrap(
        fmt::format("parse {} as {}", base::quote(source->path), source->format)));
  }
  settings_ = lower_case_keys(std::move(*tree));
  used_ = std::move(source->path);
  return {};
}

std::optional<std::string> Store::get_string(std::string_view key) const {
  if (env_overlay_) {
    std::string name = ascii_upper(key);
    for (const auto& [from, to] : env_key_replacements_)
      std::replace(name.begin(), name.end(), from, to);
    const char* v = std::getenv(name.c_str());
    if (v != nullptr && *v != '\0') return std::string(v);
  }
  const Value* v = find(settings_, detail::ascii_lower(key));
  if (v == nullptr || v->is_null()) return std::nullopt;
  return to_text(*v);
}

Store& global_store() {
  static Store store;
  return store;
}

Map lower_case_keys(Map m) {
  Map out;
  for (auto& [key, value] : m) {
    Value v = std::move(value);
    if (Map* inner = v.map()) v = Value(lower_case_keys(std::move(*inner)));
    out.insert_or_assign(detail::ascii_lower(key), std::move(v));
  }
  return out;
}

}  // namespace corvale::config
