// OpenFileCache: the regular files that a serving thread has lately opened, kept open so that
// the next request for the same file costs one stat(2) instead of an open, an fstat and a
// close. Every use checks the path anew: when the file is gone, was replaced, changed its size,
// contents time or status (mode, owner, links), the kept descriptor is dropped and the file is
// opened again, so an answer always reflects the file as it is now. A file that is not asked
// for is let go within a few seconds, so a removed file's space is never held for long. One
// cache per thread; nothing is shared.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "lib/http/outgoing.hpp"

namespace corvale::http {

class OpenFileCache {
 public:
  using Clock = std::chrono::steady_clock;
  // A kept file not asked for this long is closed at the next Expire.
  static constexpr auto kKeepUnused = std::chrono::seconds(2);
  // At most this many files are kept per thread; past it the least recently used goes.
  static constexpr std::size_t kMaxFiles = 256;

  // The cache of the calling thread.
  static OpenFileCache& ForThisThread();

  // The regular file at `path`, opened for reading, and what fstat says of it: from the cache
  // when the path still names the same, unchanged file, else opened now (and kept when it is a
  // regular file). On failure `file` is null and `error` holds the errno.
  struct Found {
    std::shared_ptr<const OpenFile> file;
    struct stat st {};
    int error = 0;
  };
  Found Open(const std::string& path);

  // Closes the files not asked for since `now` - kKeepUnused.
  void Expire(Clock::time_point now);
  // Closes every kept file.
  void Clear();
  std::size_t size() const;

  OpenFileCache();
  ~OpenFileCache();
  OpenFileCache(const OpenFileCache&) = delete;
  OpenFileCache& operator=(const OpenFileCache&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvale::http
