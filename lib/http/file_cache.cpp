#include "lib/http/file_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

namespace corvale::http {
namespace {

// Whether `a` and `b` describe the same file in the same state: a file edited, replaced,
// truncated, renamed over, or given another mode or owner differs in at least one of these.
bool Same(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_mode == b.st_mode;
}

}  // namespace

struct OpenFileCache::Impl {
  struct Entry {
    std::shared_ptr<const OpenFile> file;
    struct stat st {};
    Clock::time_point used;
  };
  std::unordered_map<std::string, Entry> files;
};

OpenFileCache::OpenFileCache() : impl_(std::make_unique<Impl>()) {}
OpenFileCache::~OpenFileCache() = default;

OpenFileCache& OpenFileCache::ForThisThread() {
  thread_local OpenFileCache cache;
  return cache;
}

std::size_t OpenFileCache::size() const { return impl_->files.size(); }

OpenFileCache::Found OpenFileCache::Open(const std::string& path) {
  Found out;
  const auto now = Clock::now();
  auto it = impl_->files.find(path);
  if (it != impl_->files.end()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && Same(st, it->second.st)) {
      it->second.used = now;
      out.file = it->second.file;
      out.st = st;
      return out;
    }
    impl_->files.erase(it);  // gone or changed: open it again below
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  auto file =
      std::make_shared<const OpenFile>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file->fd() < 0 || ::fstat(file->fd(), &out.st) != 0) {
    out.error = errno;
    return out;
  }
  out.file = file;
  if (S_ISREG(out.st.st_mode)) {
    if (impl_->files.size() >= kMaxFiles) {
      const auto oldest = std::min_element(
          impl_->files.begin(), impl_->files.end(),
          [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      impl_->files.erase(oldest);
    }
    impl_->files.emplace(path, Impl::Entry{std::move(file), out.st, now});
  }
  return out;
}

void OpenFileCache::Expire(Clock::time_point now) {
  std::erase_if(impl_->files, [now](const auto& e) { return now - e.second.used >= kKeepUnused; });
}

void OpenFileCache::Clear() { impl_->files.clear(); }

}  // namespace corvale::http
