/*
 * Exercises the limiter's cap, its timeout and the way it shares slots between interactive and
 * bulk callers. Tests with a wait of 0 ms turn Acquire into a plain try, so they run on one
 * thread. Tests with 60 s park real threads, poll the waiting counters until those threads are
 * queued, and only then give slots back, which fixes the order of events without sleeps.
 */
#include "lib/auth/limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace corvale::auth {
namespace {

using namespace std::chrono_literals;

TEST(Limiter, NeverHasMoreHoldersThanSlots) {
  Limiter limiter(3, 60s);
  std::atomic<int> holders = 0;
  std::atomic<int> most = 0;
  std::atomic<int> served = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        const auto slot = limiter.Acquire();
        ASSERT_TRUE(slot);
        const int now = ++holders;
        int seen = most.load();
        // A failed exchange reloads `seen`, so the loop ends once this thread has stored its count
        // or another has recorded one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(100us);
        // Lowered while the slot is still held, so `holders` never exceeds the number of slots
        // really taken.
        --holders;
        ++served;
      }
    });
  }
  // Destroying the jthreads joins them, so the counters are final below.
  threads.clear();
  EXPECT_EQ(served, 12 * 20);
  EXPECT_LE(most, 3);
  EXPECT_GE(most, 1);
}

TEST(Limiter, GivesUpAfterTheLongestWaitAndServesAgainOnceASlotIsBack) {
  Limiter limiter(2, 0ms);
  auto a = limiter.Acquire();
  auto b = limiter.Acquire();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_FALSE(limiter.Acquire());
  a = Limiter::Slot();  // gives the slot back
  auto c = limiter.Acquire();
  EXPECT_TRUE(c);
  EXPECT_FALSE(limiter.Acquire());
  // A move must leave exactly one owner; if both kept the slot, it would be given back twice.
  Limiter::Slot moved = std::move(c);
  EXPECT_FALSE(c);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(limiter.Acquire());
}

TEST(Limiter, AWaitingCallerGetsTheSlotThatIsGivenBack) {
  Limiter limiter(1, 60s);
  auto held = limiter.Acquire();
  ASSERT_TRUE(held);
  std::atomic<bool> got = false;
  std::jthread waiter([&] { got = static_cast<bool>(limiter.Acquire()); });
  // The waiter may be asleep or not yet started here; it gets the slot either way.
  held = Limiter::Slot();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(Limiter, BulkWorkHoldsAtMostHalfTheSlots) {
  // The halves are 1, 1, 2, 2 and 4. With one slot, bulk work may take it and nothing remains for
  // the interactive loop.
  for (const std::size_t slots : {1u, 2u, 4u, 5u, 8u}) {
    Limiter limiter(slots, 0ms);
    const std::size_t half = std::max<std::size_t>(slots / 2, 1);
    EXPECT_EQ(limiter.bulk_slots(), half) << slots;
    std::vector<Limiter::Slot> held;
    for (std::size_t i = 0; i < half; ++i) {
      held.push_back(limiter.Acquire(Limiter::Work::kBulk));
      EXPECT_TRUE(held.back()) << slots;
    }
    EXPECT_FALSE(limiter.Acquire(Limiter::Work::kBulk)) << slots;
    // The rest stay for interactive callers.
    for (std::size_t i = half; i < slots; ++i) {
      held.push_back(limiter.Acquire());
      EXPECT_TRUE(held.back()) << slots;
    }
    EXPECT_FALSE(limiter.Acquire()) << slots;
    // A bulk slot given back is bulk work's again.
    held.front() = Limiter::Slot();
    EXPECT_TRUE(limiter.Acquire(Limiter::Work::kBulk)) << slots;
  }
}

// Waits until `count()` reaches `n` (the waiter has gone to sleep on the limiter).
template <typename F>
void AwaitWaiters(F count, std::size_t n) {
  while (count() < n) std::this_thread::yield();
}

TEST(Limiter, GivenBackSlotsGoToTheSideBelowItsHalf) {
  Limiter limiter(4, 60s);
  std::vector<Limiter::Slot> bulk, interactive;
  for (int i = 0; i < 2; ++i) bulk.push_back(limiter.Acquire(Limiter::Work::kBulk));
  for (int i = 0; i < 2; ++i) interactive.push_back(limiter.Acquire());
  std::atomic<bool> bulk_got = false, interactive_got = false;
  // Declared before the threads that write them, so the threads are joined before these slots are
  // destroyed.
  Limiter::Slot bulk_slot, interactive_slot;
  std::jthread interactive_waiter([&] {
    interactive_slot = limiter.Acquire();
    interactive_got = true;
  });
  std::jthread bulk_waiter([&] {
    bulk_slot = limiter.Acquire(Limiter::Work::kBulk);
    bulk_got = true;
  });
  AwaitWaiters([&] { return limiter.interactive_waiting(); }, 1);
  AwaitWaiters([&] { return limiter.bulk_waiting(); }, 1);
  // A bulk slot back, while the interactive callers hold their half: bulk work's again.
  bulk.pop_back();
  // The join also makes bulk_slot readable here. That slot stays held, so all 4 are taken again
  // and the interactive waiter cannot have got through.
  bulk_waiter.join();
  EXPECT_TRUE(bulk_slot);
  EXPECT_FALSE(interactive_got);
  // An interactive slot back: the waiting sign-in's.
  interactive.pop_back();
  interactive_waiter.join();
  EXPECT_TRUE(interactive_slot);
}

TEST(Limiter, AFloodOfInteractiveCallersLeavesBulkWorkItsHalf) {
  Limiter limiter(4, 60s);
  std::vector<Limiter::Slot> interactive;
  for (int i = 0; i < 4; ++i) interactive.push_back(limiter.Acquire());
  std::atomic<int> interactive_got = 0;
  // Sized up front, so each thread assigns its own element and the vector never reallocates under
  // them.
  std::vector<Limiter::Slot> bulk_slots(2);
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      auto slot = limiter.Acquire();
      ++interactive_got;
    });
  }
  std::vector<std::jthread> bulk_waiters;
  for (int i = 0; i < 2; ++i) {
    bulk_waiters.emplace_back([&, i] {
      bulk_slots[static_cast<std::size_t>(i)] = limiter.Acquire(Limiter::Work::kBulk);
    });
  }
  AwaitWaiters([&] { return limiter.interactive_waiting(); }, 3);
  AwaitWaiters([&] { return limiter.bulk_waiting(); }, 2);
  // Interactive callers that hold more than their half give slots back: bulk work gets two.
  interactive.pop_back();
  // Interactive holders drop from 4 to 2, still their full half, so both freed slots are due to
  // bulk work although three interactive callers wait.
  interactive.pop_back();
  for (auto& w : bulk_waiters) w.join();
  EXPECT_TRUE(bulk_slots[0]);
  EXPECT_TRUE(bulk_slots[1]);
  EXPECT_EQ(interactive_got, 0);
  // The rest of the flood is served as interactive slots come back.
  interactive.clear();
  // Two slots came back for three waiters; the last is served because each waiter's slot ends with
  // its lambda.
  for (auto& w : waiters) w.join();
  EXPECT_EQ(interactive_got, 3);
}

TEST(Limiter, WithOneSlotASignInGoesBeforeBulkWork) {
  Limiter limiter(1, 60s);
  auto held = limiter.Acquire(Limiter::Work::kBulk);
  ASSERT_TRUE(held);
  std::atomic<int> order = 0, bulk_turn = 0, interactive_turn = 0;
  std::jthread bulk_waiter([&] {
    auto slot = limiter.Acquire(Limiter::Work::kBulk);
    // The number is taken while the slot is held, so it follows the order in which slots were
    // granted.
    bulk_turn = ++order;
  });
  // Bulk work is queued first, so the result shows that priority decides and not arrival.
  AwaitWaiters([&] { return limiter.bulk_waiting(); }, 1);
  std::jthread interactive_waiter([&] {
    auto slot = limiter.Acquire();
    interactive_turn = ++order;
  });
  AwaitWaiters([&] { return limiter.interactive_waiting(); }, 1);
  held = Limiter::Slot();
  interactive_waiter.join();
  bulk_waiter.join();
  EXPECT_EQ(interactive_turn, 1);
  EXPECT_EQ(bulk_turn, 2);
}

TEST(Limiter, HasAtLeastOneSlot) {
  Limiter limiter(0, 0ms);
  EXPECT_EQ(limiter.slots(), 1u);
  const auto slot = limiter.Acquire();
  EXPECT_TRUE(slot);
  EXPECT_FALSE(limiter.Acquire());
}

}  // namespace
}  // namespace corvale::auth
