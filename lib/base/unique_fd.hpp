// UniqueFd: the one owner of an open file descriptor, which closes it when it goes. Move-only,
// so a descriptor is closed exactly once on every way out of the code that opened it.
#pragma once

#include <unistd.h>

#include <utility>

namespace corvale::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` (a negative value owns nothing).
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  // The descriptor, still owned; negative when there is none.
  int get() const { return fd_; }
  // Gives the descriptor up without closing it; the caller owns it now.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now, if there is one.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace corvale::base
