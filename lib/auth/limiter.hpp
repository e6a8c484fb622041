// Limiter: a counting semaphore with a bounded wait, which keeps the number of memory-hungry
// password computations running at once in the process small. A caller that finds every slot
// taken waits for one, at most for the limiter's longest wait, and is then told no. Bulk work
// (the hashes of an import) holds at most half of the slots, and the other half is the
// interactive callers' own (a sign-in, a single create): they never wait behind bulk work for
// it. Each side may use what the other leaves free; a slot given back goes to a waiting
// interactive caller while interactive callers hold less than their half, and to waiting bulk
// work below its half otherwise, so that neither a large import nor a flood of sign-ins shuts
// the other out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace corvale::auth {

class Limiter {
 public:
  // Who asks for a slot.
  enum class Work {
    kInteractive,  // someone is waiting for this one computation: any free slot
    kBulk,         // one of many: at most bulk_slots() at once
  };

  // `slots` holders at once (at least 1); a caller waits at most `max_wait` for a slot.
  Limiter(std::size_t slots, std::chrono::milliseconds max_wait);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // A held slot, given back when the Slot goes away. An empty Slot (false) means no slot freed
  // up within the longest wait.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(other.owner_), work_(other.work_) {
      other.owner_ = nullptr;
    }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Limiter;
    Slot(Limiter* owner, Work work) : owner_(owner), work_(work) {}
    Limiter* owner_ = nullptr;
    Work work_ = Work::kInteractive;
  };

  // A slot for `work`, once one is free for it, or an empty Slot after max_wait. Bulk work takes
  // one only while fewer than bulk_slots() are held for bulk work. A free slot goes to a waiting
  // interactive caller first while interactive callers hold fewer than slots() - bulk_slots()
  // (or when there is no more than one slot), else to waiting bulk work below its share.
  // Thread-safe; the Limiter must outlive its slots.
  Slot Acquire(Work work = Work::kInteractive);

  std::size_t slots() const { return slots_; }
  // The most slots bulk work holds at once: half of them, at least one.
  std::size_t bulk_slots() const { return bulk_slots_; }
  std::chrono::milliseconds max_wait() const { return max_wait_; }
  // How many interactive callers, and how many bulk ones, wait for a slot at this moment.
  std::size_t interactive_waiting() const;
  std::size_t bulk_waiting() const;

 private:
  void Release(Work work);
  // With the mutex held: whether a free slot now belongs to waiting bulk work rather than to a
  // waiting interactive caller.
  bool BulkGoesFirst() const;

  const std::size_t slots_;
  const std::size_t bulk_slots_;
  const std::chrono::milliseconds max_wait_;
  mutable std::mutex mutex_;
  std::condition_variable turn_;  // a slot was given back, or who waits changed
  std::size_t free_;
  std::size_t bulk_held_ = 0;
  std::size_t interactive_waiting_ = 0;
  std::size_t bulk_waiting_ = 0;
};

}  // namespace corvale::auth
