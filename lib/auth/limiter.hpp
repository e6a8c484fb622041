// Limiter: a counting semaphore with a bounded wait, which keeps the number of memory-hungry
// password computations running at once in the process small. A caller that finds every slot
// taken waits for one, at most for the limiter's longest wait, and is then told no.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace corvale::auth {

class Limiter {
 public:
  // `slots` holders at once (at least 1); a caller waits at most `max_wait` for a slot.
  Limiter(std::size_t slots, std::chrono::milliseconds max_wait);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // A held slot, given back when the Slot goes away. An empty Slot (false) means no slot freed
  // up within the longest wait.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Limiter;
    explicit Slot(Limiter* owner) : owner_(owner) {}
    Limiter* owner_ = nullptr;
  };

  // A slot, once one is free, or an empty Slot after max_wait. Thread-safe; the Limiter must
  // outlive its slots.
  Slot Acquire();

  std::size_t slots() const { return slots_; }
  std::chrono::milliseconds max_wait() const { return max_wait_; }

 private:
  void Release();

  const std::size_t slots_;
  const std::chrono::milliseconds max_wait_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t free_;
};

}  // namespace corvale::auth
