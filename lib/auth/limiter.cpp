/*
 * Counts free slots under a mutex; Acquire takes one or gives up, and a Slot returns it through
 * Release.
 */
#include "lib/auth/limiter.hpp"

#include <algorithm>

namespace corvale::auth {

Limiter::Limiter(std::size_t slots, std::chrono::milliseconds max_wait)
    : slots_(std::max<std::size_t>(slots, 1)),
      max_wait_(std::max(max_wait, std::chrono::milliseconds(0))),
      free_(slots_) {}

Limiter::Slot Limiter::Acquire() {
  std::unique_lock lock(mutex_);
  // The predicate is tested before any waiting, so a free slot is taken even when max_wait_ is
  // zero.
  if (!freed_.wait_for(lock, max_wait_, [this] { return free_ > 0; })) return Slot();
  --free_;
  return Slot(this);
}

void Limiter::Release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  // One slot serves one waiter, and waking it after unlocking lets it take the mutex at once.
  freed_.notify_one();
}

Limiter::Slot& Limiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->Release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

Limiter::Slot::~Slot() {
  if (owner_ != nullptr) owner_->Release();
}

}  // namespace corvale::auth
