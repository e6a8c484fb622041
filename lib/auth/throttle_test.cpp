#include "lib/auth/throttle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace corvale::auth {
namespace {

using namespace std::chrono_literals;
using Clock = Throttle::Clock;

const Clock::time_point kStart = Clock::time_point(1000h);

// Makes the free attempts of `username` from `address` at `now`, each expected to pass.
void UseFreeAttempts(Throttle& throttle, std::string_view username, std::string_view address,
                     Clock::time_point now, int n = 5) {
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(throttle.Admit(username, address, now).allowed) << username << " " << i;
  }
}

TEST(AddressKey, GroupsIpv6ByItsSlash64) {
  const struct {
    std::string address, key;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"192.0.2.2", "192.0.2.2"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:0DB8:0001:0002::1", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::1]", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"not an address", "not an address"},
      {"192.0.2.1:8080", "192.0.2.1:8080"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressKey(c.address), c.key) << c.address;
}

TEST(Throttle, DelaysEachAttemptAfterTheFreeOnesLongerUpToTheCap) {
  Throttle throttle;
  UseFreeAttempts(throttle, "admin", "192.0.2.1", kStart);
  Clock::time_point now = kStart;
  const std::chrono::seconds waits[] = {1s,  2s,   4s,   8s,   16s,  32s,
                                        64s, 128s, 256s, 512s, 600s, 600s};
  for (const auto wait : waits) {
    const auto refused = throttle.Admit("admin", "192.0.2.1", now);
    EXPECT_FALSE(refused.allowed) << wait.count();
    EXPECT_EQ(refused.retry_after, wait);
    // Refused attempts change nothing: asking again just before the time is up is refused too,
    // with the rest of the wait rounded up.
    const auto again = throttle.Admit("admin", "192.0.2.1", now + wait - 500ms);
    EXPECT_FALSE(again.allowed) << wait.count();
    EXPECT_EQ(again.retry_after, 1s) << wait.count();
    now += wait;
    EXPECT_TRUE(throttle.Admit("admin", "192.0.2.1", now).allowed) << wait.count();
  }
}

TEST(Throttle, CountsUsernamesAndAddressesApart) {
  Throttle throttle;
  // One username from many addresses: its own count stops it.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(throttle.Admit("admin", "192.0.2." + std::to_string(i), kStart).allowed);
  }
  EXPECT_FALSE(throttle.Admit("admin", "198.51.100.1", kStart).allowed);
  EXPECT_TRUE(throttle.Admit("other", "198.51.100.1", kStart).allowed);
  // Many usernames from one address: the address's count stops them.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(throttle.Admit("user" + std::to_string(i), "198.51.100.1", kStart).allowed);
  }
  EXPECT_FALSE(throttle.Admit("user9", "198.51.100.1", kStart).allowed);
  EXPECT_TRUE(throttle.Admit("user9", "198.51.100.2", kStart).allowed);
  // Refused by both, the longer wait is the one told.
  UseFreeAttempts(throttle, "admin2", "203.0.113.9", kStart);
  ASSERT_TRUE(throttle.Admit("admin2", "203.0.113.9", kStart + 1s).allowed);  // now waits 2 s
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(throttle.Admit("admin3", "192.0.2.20" + std::to_string(i), kStart + 1s).allowed);
  }
  EXPECT_EQ(throttle.Admit("admin3", "203.0.113.9", kStart + 1s).retry_after, 2s);
  EXPECT_EQ(throttle.Admit("admin3", "192.0.2.99", kStart + 1s).retry_after, 1s);
}

TEST(Throttle, CountsAnIpv6Slash64AsOneClient) {
  Throttle throttle;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(
        throttle.Admit("u" + std::to_string(i), "2001:db8:1:2::" + std::to_string(i + 1), kStart)
            .allowed);
  }
  EXPECT_FALSE(throttle.Admit("u9", "2001:db8:1:2:ffff:ffff:ffff:ffff", kStart).allowed);
  EXPECT_TRUE(throttle.Admit("u9", "2001:db8:1:3::1", kStart).allowed);
  // IPv4 addresses count one by one, and an IPv4-mapped address as the IPv4 one.
  UseFreeAttempts(throttle, "v", "192.0.2.7", kStart, 1);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(throttle.Admit("v" + std::to_string(i), "::ffff:192.0.2.7", kStart).allowed);
  }
  EXPECT_FALSE(throttle.Admit("w", "192.0.2.7", kStart).allowed);
  EXPECT_TRUE(throttle.Admit("w", "192.0.2.8", kStart).allowed);
}

TEST(Throttle, FoldsTheCaseAndTrailingSpacesOfUsernames) {
  Throttle throttle;
  const char* names[] = {"Admin", "admin", "ADMIN ", "aDmIn  ", "admin"};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(throttle.Admit(names[i], "192.0.2." + std::to_string(i), kStart).allowed);
  }
  EXPECT_FALSE(throttle.Admit("ADMIN", "198.51.100.1", kStart).allowed);
  EXPECT_TRUE(throttle.Admit(" admin", "198.51.100.1", kStart).allowed);
  EXPECT_EQ(throttle.tracked_usernames(), 2u);
}

TEST(Throttle, ASuccessForgetsTheUsernameAndTheAddress) {
  Throttle throttle;
  UseFreeAttempts(throttle, "admin", "192.0.2.1", kStart);
  ASSERT_FALSE(throttle.Admit("admin", "192.0.2.1", kStart).allowed);
  throttle.Succeeded("Admin", "192.0.2.1");
  EXPECT_EQ(throttle.tracked_usernames(), 0u);
  EXPECT_EQ(throttle.tracked_addresses(), 0u);
  UseFreeAttempts(throttle, "admin", "192.0.2.1", kStart);
  EXPECT_FALSE(throttle.Admit("admin", "192.0.2.1", kStart).allowed);
}

TEST(Throttle, ForgetsAKeyAfterAQuietWindow) {
  Throttle throttle;
  UseFreeAttempts(throttle, "admin", "192.0.2.1", kStart, 4);
  // Within the window the count goes on...
  ASSERT_TRUE(throttle.Admit("admin", "192.0.2.1", kStart + 14min).allowed);
  EXPECT_FALSE(throttle.Admit("admin", "192.0.2.1", kStart + 14min).allowed);
  // ...and 15 minutes after the last attempt it starts again.
  UseFreeAttempts(throttle, "admin", "192.0.2.1", kStart + 29min);
  EXPECT_FALSE(throttle.Admit("admin", "192.0.2.1", kStart + 29min).allowed);
}

TEST(Throttle, TracksNoAddressWhenThereIsNone) {
  Throttle throttle;
  UseFreeAttempts(throttle, "admin", "", kStart);
  EXPECT_FALSE(throttle.Admit("admin", "", kStart).allowed);
  EXPECT_TRUE(throttle.Admit("other", "", kStart).allowed);
  EXPECT_EQ(throttle.tracked_addresses(), 0u);
}

TEST(Throttle, FollowsItsOptions) {
  Throttle throttle(ThrottleOptions{
      .free_attempts = 2, .window = 1min, .first_delay = 10s, .max_delay = 25s, .max_keys = 100});
  UseFreeAttempts(throttle, "admin", "192.0.2.1", kStart, 2);
  EXPECT_EQ(throttle.Admit("admin", "192.0.2.1", kStart).retry_after, 10s);
  ASSERT_TRUE(throttle.Admit("admin", "192.0.2.1", kStart + 10s).allowed);
  EXPECT_EQ(throttle.Admit("admin", "192.0.2.1", kStart + 10s).retry_after, 20s);
  ASSERT_TRUE(throttle.Admit("admin", "192.0.2.1", kStart + 30s).allowed);
  EXPECT_EQ(throttle.Admit("admin", "192.0.2.1", kStart + 30s).retry_after, 25s);
  // A minute after the last attempt, and with the wait over, the count starts again.
  UseFreeAttempts(throttle, "admin", "192.0.2.1", kStart + 55s + 1min, 2);
  EXPECT_FALSE(throttle.Admit("admin", "192.0.2.1", kStart + 55s + 1min).allowed);
}

TEST(Throttle, KeepsAtMostMaxKeysAndHoldsOnToWaitingOnes) {
  Throttle throttle(ThrottleOptions{.max_keys = 8});
  UseFreeAttempts(throttle, "victim", "2001:db8::1", kStart);
  // An attacker cycling through usernames and /64s pushes out only keys still within their
  // free attempts.
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(throttle.Admit("name" + n, "2001:db8:1:" + n + "::1", kStart).allowed) << i;
    ASSERT_LE(throttle.tracked_usernames(), 8u);
    ASSERT_LE(throttle.tracked_addresses(), 8u);
  }
  EXPECT_FALSE(throttle.Admit("victim", "192.0.2.1", kStart).allowed);
  EXPECT_FALSE(throttle.Admit("someone", "2001:db8::2", kStart).allowed);
  // Filling the table with waiting keys pushes out the oldest of them.
  for (int i = 0; i < 8; ++i) {
    UseFreeAttempts(throttle, "w" + std::to_string(i), "", kStart + 1s);
  }
  EXPECT_EQ(throttle.tracked_usernames(), 8u);
  EXPECT_TRUE(throttle.Admit("victim", "192.0.2.1", kStart + 1s).allowed);
  // A waiting key that is forgotten anyway goes before any other.
  Throttle quiet(ThrottleOptions{.max_keys = 2});
  UseFreeAttempts(quiet, "old", "", kStart);
  UseFreeAttempts(quiet, "recent", "", kStart + 20min, 1);
  ASSERT_TRUE(quiet.Admit("new", "", kStart + 20min).allowed);
  // "recent" kept its first attempt: four more use up its free ones.
  UseFreeAttempts(quiet, "recent", "", kStart + 20min, 4);
  EXPECT_FALSE(quiet.Admit("recent", "", kStart + 20min).allowed);
}

TEST(Throttle, LetsExactlyTheFreeAttemptsThroughUnderConcurrency) {
  Throttle throttle(ThrottleOptions{.max_keys = 64});
  std::atomic<int> allowed_same_key = 0;
  std::atomic<bool> go = false;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
          if (throttle.Admit("admin", "192.0.2.1", kStart).allowed) ++allowed_same_key;
          // Other keys come and go meanwhile, far past the table's bound.
          const std::string user = "user" + std::to_string(t * 1000 + i);
          const std::string address = "198.18." + std::to_string(t) + "." + std::to_string(i);
          if (throttle.Admit(user, address, kStart).allowed && i % 3 == 0) {
            throttle.Succeeded(user, address);
          }
        }
      });
    }
    go = true;
  }
  EXPECT_EQ(allowed_same_key, 5);
  EXPECT_LE(throttle.tracked_usernames(), 64u);
  EXPECT_LE(throttle.tracked_addresses(), 64u);
}

}  // namespace
}  // namespace corvale::auth
