/*
 * Checks the limit under many threads, then with zero waits, where a full limiter answers at once
 * and the outcome needs no timing. Where a slot must be obtained from other threads, the wait is
 * 60 seconds, so that a slow machine does not fail the test.
 */
#include "lib/auth/limiter.hpp"

#include <gtest/gtest.h>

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
        // Raises the recorded maximum; a failed exchange reloads `seen`, and the loop ends once
        // another thread has stored as much.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(100us);
        --holders;
        ++served;
      }
    });
  }
  // Destroying a jthread joins it, so the counters are final from here on.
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
  // The waiter may call Acquire before or after this line; it gets the slot either way.
  held = Limiter::Slot();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(Limiter, HasAtLeastOneSlot) {
  // Zero slots would block every caller, so the constructor raises the count to 1.
  Limiter limiter(0, 0ms);
  EXPECT_EQ(limiter.slots(), 1u);
  const auto slot = limiter.Acquire();
  EXPECT_TRUE(slot);
  EXPECT_FALSE(limiter.Acquire());
}

}  // namespace
}  // namespace corvale::auth
