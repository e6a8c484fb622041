/*
 * Serves template source from files under one directory. Create fixes the absolute directory once,
 * Resolve turns a template name into a path without touching the disk, and Open turns that path
 * into a FileSource that holds the descriptor and reads it to the end. A failing getcwd, stat,
 * open or read is reported through SystemError.
 */
#include "lib/tmpl/directory_loader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "lib/base/unique_fd.hpp"
#include "lib/tmpl/path.hpp"

namespace corvale::tmpl {

namespace {

base::Error SystemError(std::string_view op, std::string_view path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)),
                     std::error_code(err, std::system_category()));
}


class FileSource final : public TemplateSource {
 public:
  FileSource(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::expected<std::string, base::Error> ReadAll() override {
    std::string out;
    struct stat st {};
    // The size is only a hint that saves regrowing the string: a failed fstat or a size of 0 is
    // ignored, and the loop reads to the end whatever the size said.
    if (::fstat(fd_.get(), &st) == 0 && st.st_size > 0) {
      out.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[16384];
    while (true) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        // A signal that interrupts the read before data arrives is no failure; the same read is
        // tried again.
        if (errno == EINTR) continue;
        return std::unexpected(SystemError("read", path_, errno));
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  std::string path_;
  base::UniqueFd fd_;
};

}  // namespace

std::expected<std::shared_ptr<DirectoryLoader>, base::Error> DirectoryLoader::Create(
    std::string_view dir) {
  std::string abs;
  if (IsAbsolutePath(dir)) {
    abs = CleanPath(dir);
  } else {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return std::unexpected(SystemError("getwd", "", errno));
    }
    abs = JoinPath(cwd, dir);
  }
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted.
  if (::stat(abs.c_str(), &st) != 0) return std::unexpected(SystemError("stat", abs, errno));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(base::Error(fmt::format("the given path '{}' is not a directory", abs)));
  }
  return std::shared_ptr<DirectoryLoader>(new DirectoryLoader(std::move(abs)));
}

std::string DirectoryLoader::Resolve(std::string_view, std::string_view name) const {
  if (IsAbsolutePath(name)) return std::string(name);
  return JoinPath(dir_, name);
}

std::expected<std::unique_ptr<TemplateSource>, base::Error> DirectoryLoader::Open(
    const std::string& path) const {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  return std::make_unique<FileSource>(path, fd);
}

}  // namespace corvale::tmpl
