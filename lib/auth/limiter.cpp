#include "lib/auth/limiter.hpp"

#include <algorithm>

namespace corvale::auth {

Limiter::Limiter(std::size_t slots, std::chrono::milliseconds max_wait)
    : slots_(std::max<std::size_t>(slots, 1)),
      bulk_slots_(std::max<std::size_t>(slots_ / 2, 1)),
      max_wait_(std::max(max_wait, std::chrono::milliseconds(0))),
      free_(slots_) {}

Limiter::Slot Limiter::Acquire(Work work) {
  std::unique_lock lock(mutex_);
  if (work == Work::kBulk) {
    const bool got = bulk_turn_.wait_for(lock, max_wait_, [this] {
      return free_ > 0 && bulk_held_ < bulk_slots_ && interactive_waiting_ == 0;
    });
    if (!got) return Slot();
    --free_;
    ++bulk_held_;
    return Slot(this, work);
  }
  ++interactive_waiting_;
  const bool got = interactive_turn_.wait_for(lock, max_wait_, [this] { return free_ > 0; });
  --interactive_waiting_;
  if (got) --free_;
  // Bulk work held back for this caller may go on once no interactive caller waits.
  const bool bulk_may_go = interactive_waiting_ == 0 && free_ > 0;
  lock.unlock();
  if (bulk_may_go) bulk_turn_.notify_all();
  return got ? Slot(this, work) : Slot();
}

void Limiter::Release(Work work) {
  bool interactive_waits = false;
  {
    std::lock_guard lock(mutex_);
    ++free_;
    if (work == Work::kBulk) --bulk_held_;
    interactive_waits = interactive_waiting_ > 0;
  }
  if (interactive_waits) {
    interactive_turn_.notify_one();
  } else {
    bulk_turn_.notify_all();
  }
}

std::size_t Limiter::interactive_waiting() const {
  std::lock_guard lock(mutex_);
  return interactive_waiting_;
}

Limiter::Slot& Limiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->Release(work_);
    owner_ = other.owner_;
    work_ = other.work_;
    other.owner_ = nullptr;
  }
  return *this;
}

Limiter::Slot::~Slot() {
  if (owner_ != nullptr) owner_->Release(work_);
}

}  // namespace corvale::auth
