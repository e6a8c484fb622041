/*
 * Acquire counts its caller as waiting, sleeps until a predicate over the shared counters lets
 * that kind of work through, and hands out a Slot. The Slot calls Release when it is destroyed or
 * overwritten, which wakes all waiters to test their predicates again. Every counter is read and
 * changed under mutex_.
 */
#include "lib/auth/limiter.hpp"

#include <algorithm>

namespace corvale::auth {

Limiter::Limiter(std::size_t slots, std::chrono::milliseconds max_wait)
    : slots_(std::max<std::size_t>(slots, 1)),
      bulk_slots_(std::max<std::size_t>(slots_ / 2, 1)),
      max_wait_(std::max(max_wait, std::chrono::milliseconds(0))),
      free_(slots_) {}

bool Limiter::BulkGoesFirst() const {
  // Interactive holders are derived, not counted: 4 slots with 1 free and 1 held by bulk work
  // leave 2, which reaches 4 - 2, so waiting bulk work goes first.
  const std::size_t interactive_held = slots_ - free_ - bulk_held_;
  return bulk_waiting_ > 0 && bulk_held_ < bulk_slots_ && slots_ > bulk_slots_ &&
         interactive_held >= slots_ - bulk_slots_;
}

Limiter::Slot Limiter::Acquire(Work work) {
  std::unique_lock lock(mutex_);
  std::size_t& waiting = work == Work::kBulk ? bulk_waiting_ : interactive_waiting_;
  // Counted before the predicate first runs, because BulkGoesFirst needs bulk_waiting_ above zero
  // even when the bulk caller itself asks.
  ++waiting;
  const bool got = turn_.wait_for(lock, max_wait_, [&] {
    if (free_ == 0) return false;
    if (work == Work::kInteractive) return !BulkGoesFirst();
    return bulk_held_ < bulk_slots_ && (interactive_waiting_ == 0 || BulkGoesFirst());
  });
  --waiting;
  if (got) {
    --free_;
    if (work == Work::kBulk) ++bulk_held_;
  }
  lock.unlock();
  // Who may go next has changed for the others that wait.
  turn_.notify_all();
  return got ? Slot(this, work) : Slot();
}

void Limiter::Release(Work work) {
  {
    std::lock_guard lock(mutex_);
    ++free_;
    if (work == Work::kBulk) --bulk_held_;
  }
  turn_.notify_all();
}

std::size_t Limiter::interactive_waiting() const {
  std::lock_guard lock(mutex_);
  return interactive_waiting_;
}

std::size_t Limiter::bulk_waiting() const {
  std::lock_guard lock(mutex_);
  return bulk_waiting_;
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
