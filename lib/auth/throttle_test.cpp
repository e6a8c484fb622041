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

// Fails `n` times for `username` from `address` at `now`, each attempt expected to be let through.
void Fail(Throttle& throttle, std::string_view username, std::string_view address,
          Clock::time_point now, int n = 5) {
  for (int i = 0; i < n; ++i) {
    auto attempt = throttle.Admit(username, address, now);
    ASSERT_TRUE(attempt.allowed()) << username << " " << address << " " << i;
    attempt.Failed(now);
  }
}

bool Allowed(Throttle& throttle, std::string_view username, std::string_view address,
             Clock::time_point now) {
  return throttle.Admit(username, address, now).allowed();
}

std::chrono::seconds RetryAfter(Throttle& throttle, std::string_view username,
                                std::string_view address, Clock::time_point now) {
  return throttle.Admit(username, address, now).decision().retry_after;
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
  Fail(throttle, "admin", "192.0.2.1", kStart);
  Clock::time_point now = kStart;
  const std::chrono::seconds waits[] = {1s,  2s,   4s,   8s,   16s,  32s,
                                        64s, 128s, 256s, 512s, 600s, 600s};
  for (const auto wait : waits) {
    const auto refused = throttle.Admit("admin", "192.0.2.1", now);
    EXPECT_FALSE(refused.allowed()) << wait.count();
    EXPECT_FALSE(refused.decision().busy) << wait.count();
    EXPECT_EQ(refused.decision().retry_after, wait);
    // Refused attempts change nothing: asking again just before the time is up is refused too,
    // with the rest of the wait rounded up.
    EXPECT_EQ(RetryAfter(throttle, "admin", "192.0.2.1", now + wait - 500ms), 1s) << wait.count();
    now += wait;
    Fail(throttle, "admin", "192.0.2.1", now, 1);
  }
}

TEST(Throttle, CountsOnlyWhatIsSaidToHaveFailed) {
  Throttle throttle;
  // Attempts that were right, or never checked, count nothing, however many.
  for (int i = 0; i < 20; ++i) {
    auto right = throttle.Admit("admin", "192.0.2.1", kStart);
    ASSERT_TRUE(right.allowed()) << i;
    right.Succeeded();
    ASSERT_TRUE(throttle.Admit("admin", "192.0.2.1", kStart).allowed()) << i;  // unchecked
  }
  EXPECT_EQ(throttle.tracked_pairs(), 0u);
  EXPECT_EQ(throttle.tracked_addresses(), 0u);
  EXPECT_EQ(throttle.tracked_usernames(), 0u);
  // An attempt moved elsewhere is held once and given back once.
  auto first = throttle.Admit("admin", "192.0.2.1", kStart);
  Throttle::Attempt moved = std::move(first);
  moved = throttle.Admit("other", "192.0.2.1", kStart);  // gives back the first
  moved.Failed(kStart);
  moved.Failed(kStart);  // resolved already: counts nothing more
  Fail(throttle, "other", "192.0.2.1", kStart, 4);
  EXPECT_FALSE(Allowed(throttle, "other", "192.0.2.1", kStart));
}

TEST(Throttle, WaitsTellsAWaitWithoutHoldingOrCountingAnything) {
  Throttle throttle(ThrottleOptions{.busy_wait = 0ms});
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(throttle.Waits("admin", "192.0.2.1", kStart).allowed);
  EXPECT_EQ(throttle.tracked_pairs(), 0u);
  // Attempts being checked do not hold it back...
  std::vector<Throttle::Attempt> checking;
  for (int i = 0; i < 5; ++i) checking.push_back(throttle.Admit("admin", "192.0.2.1", kStart));
  EXPECT_TRUE(throttle.Admit("admin", "192.0.2.1", kStart).decision().busy);
  EXPECT_TRUE(throttle.Waits("admin", "192.0.2.1", kStart).allowed);
  // ...failures do, for the pair and for the address, as Admit would tell.
  for (auto& a : checking) a.Failed(kStart);
  for (const char* user : {"admin", "other"}) {
    const auto waits = throttle.Waits(user, "192.0.2.1", kStart + 200ms);
    EXPECT_FALSE(waits.allowed) << user;
    EXPECT_FALSE(waits.busy) << user;
    EXPECT_EQ(waits.retry_after, 1s) << user;
  }
  EXPECT_TRUE(throttle.Waits("admin", "192.0.2.2", kStart).allowed);
  EXPECT_TRUE(throttle.Waits("admin", "192.0.2.1", kStart + 1s).allowed);
  Fail(throttle, "admin", "192.0.2.1", kStart + 1s, 1);  // the count went on from five
  EXPECT_EQ(throttle.Waits("admin", "192.0.2.1", kStart + 1s).retry_after, 2s);
}

TEST(Throttle, CountsAddressesAndUsernamesFromAnAddressApart) {
  Throttle throttle;
  // Many usernames from one address: the address's count stops them.
  for (int i = 0; i < 5; ++i) Fail(throttle, "user" + std::to_string(i), "198.51.100.1", kStart, 1);
  EXPECT_FALSE(Allowed(throttle, "user9", "198.51.100.1", kStart));
  EXPECT_TRUE(Allowed(throttle, "user9", "198.51.100.2", kStart));
  // One username from a few addresses: none of them stops the username from another address.
  for (int i = 0; i < 5; ++i) Fail(throttle, "admin", "192.0.2." + std::to_string(i), kStart);
  EXPECT_FALSE(Allowed(throttle, "admin", "192.0.2.0", kStart));
  EXPECT_TRUE(Allowed(throttle, "admin", "198.51.100.7", kStart));
  // A success of another username from the same address (a proxy, or the attacker's own
  // account) forgets the address but not the username's failures from it.
  Fail(throttle, "root", "203.0.113.9", kStart, 4);
  auto own = throttle.Admit("mallory", "203.0.113.9", kStart);
  ASSERT_TRUE(own.allowed());
  own.Succeeded();
  Fail(throttle, "root", "203.0.113.9", kStart, 1);
  EXPECT_EQ(RetryAfter(throttle, "root", "203.0.113.9", kStart), 1s);
  EXPECT_TRUE(Allowed(throttle, "mallory", "203.0.113.9", kStart));
  // Refused by both, the longer wait is the one told.
  Fail(throttle, "admin2", "203.0.113.10", kStart);
  Fail(throttle, "admin2", "203.0.113.10", kStart + 1s, 1);  // waits 2 s
  Fail(throttle, "admin3", "203.0.113.11", kStart + 1s);     // waits 1 s
  Fail(throttle, "x", "203.0.113.10", kStart + 3s, 1);       // the address waits 4 s
  EXPECT_EQ(RetryAfter(throttle, "admin3", "203.0.113.10", kStart + 3s), 4s);
  EXPECT_EQ(RetryAfter(throttle, "admin3", "203.0.113.11", kStart + 1s), 1s);
}

TEST(Throttle, ManyFailingAddressesCutTheFreeAttemptsOfEachFurtherOne) {
  Throttle throttle;
  // Ten addresses fail for admin, each with its five free attempts...
  for (int i = 0; i < 10; ++i) Fail(throttle, "admin", "192.0.2." + std::to_string(i), kStart);
  // ...from then on each further address gets one try at once, and waits after its failure,
  // the longer the more addresses have failed, up to the cap.
  const std::chrono::seconds waits[] = {1s,  2s,   4s,   8s,   16s,  32s,
                                        64s, 128s, 256s, 512s, 600s, 600s};
  int n = 100;
  for (const auto wait : waits) {
    const std::string address = "198.51.100." + std::to_string(n++);
    Fail(throttle, "admin", address, kStart, 1);
    EXPECT_EQ(RetryAfter(throttle, "admin", address, kStart), wait) << address;
    // Its own next failures wait longer still.
    Fail(throttle, "admin", address, kStart + wait, 1);
    EXPECT_EQ(RetryAfter(throttle, "admin", address, kStart + wait), std::min(2 * wait, 600s))
        << address;
  }
  // Other usernames are untouched, and an address that has not failed for admin still gets in.
  Fail(throttle, "ann", "198.51.100.200", kStart, 4);
  EXPECT_TRUE(Allowed(throttle, "ann", "198.51.100.200", kStart));
  auto owner = throttle.Admit("Admin", "203.0.113.1", kStart);
  EXPECT_TRUE(owner.allowed());
  owner.Succeeded();
  // The attack is forgotten 15 minutes after its last failure.
  Fail(throttle, "admin", "203.0.113.2", kStart + 11min + 15min);
}

TEST(Throttle, CountsAnIpv6Slash64AsOneClient) {
  Throttle throttle;
  for (int i = 0; i < 5; ++i) {
    Fail(throttle, "u" + std::to_string(i), "2001:db8:1:2::" + std::to_string(i + 1), kStart, 1);
  }
  EXPECT_FALSE(Allowed(throttle, "u9", "2001:db8:1:2:ffff:ffff:ffff:ffff", kStart));
  EXPECT_TRUE(Allowed(throttle, "u9", "2001:db8:1:3::1", kStart));
  // IPv4 addresses count one by one, and an IPv4-mapped address as the IPv4 one.
  Fail(throttle, "v", "192.0.2.7", kStart, 1);
  for (int i = 0; i < 4; ++i)
    Fail(throttle, "v" + std::to_string(i), "::ffff:192.0.2.7", kStart, 1);
  EXPECT_FALSE(Allowed(throttle, "w", "192.0.2.7", kStart));
  EXPECT_TRUE(Allowed(throttle, "w", "192.0.2.8", kStart));
}

TEST(Throttle, FoldsTheCaseAndTrailingSpacesOfUsernames) {
  Throttle throttle;
  // Without an address, only the username's own count holds.
  const char* names[] = {"Admin", "admin", "ADMIN ", "aDmIn  ", "admin"};
  for (const char* name : names) Fail(throttle, name, "", kStart, 1);
  EXPECT_FALSE(Allowed(throttle, "ADMIN", "", kStart));
  EXPECT_TRUE(Allowed(throttle, " admin", "", kStart));
  EXPECT_EQ(throttle.tracked_usernames(), 1u);
  EXPECT_EQ(throttle.tracked_pairs(), 1u);
}

TEST(Throttle, ASuccessForgetsTheAddressAndTheUsernameFromIt) {
  Throttle throttle;
  Fail(throttle, "admin", "192.0.2.1", kStart, 4);
  auto right = throttle.Admit("Admin", "192.0.2.1", kStart);
  ASSERT_TRUE(right.allowed());
  right.Succeeded();
  EXPECT_EQ(throttle.tracked_pairs(), 0u);
  EXPECT_EQ(throttle.tracked_addresses(), 0u);
  EXPECT_EQ(throttle.tracked_usernames(), 1u);  // one address has failed for it
  Fail(throttle, "admin", "192.0.2.1", kStart);
  EXPECT_FALSE(Allowed(throttle, "admin", "192.0.2.1", kStart));
}

TEST(Throttle, ForgetsAKeyAfterAQuietWindow) {
  Throttle throttle;
  Fail(throttle, "admin", "192.0.2.1", kStart, 4);
  // Within the window the count goes on...
  Fail(throttle, "admin", "192.0.2.1", kStart + 14min, 1);
  EXPECT_FALSE(Allowed(throttle, "admin", "192.0.2.1", kStart + 14min));
  // ...and 15 minutes after the last failure it starts again.
  Fail(throttle, "admin", "192.0.2.1", kStart + 29min);
  EXPECT_FALSE(Allowed(throttle, "admin", "192.0.2.1", kStart + 29min));
}

TEST(Throttle, TracksNoAddressWhenThereIsNone) {
  Throttle throttle;
  Fail(throttle, "admin", "", kStart);
  EXPECT_FALSE(Allowed(throttle, "admin", "", kStart));
  EXPECT_TRUE(Allowed(throttle, "other", "", kStart));
  EXPECT_EQ(throttle.tracked_addresses(), 0u);
}

TEST(Throttle, FollowsItsOptions) {
  Throttle throttle(ThrottleOptions{.free_attempts = 2,
                                    .window = 1min,
                                    .first_delay = 10s,
                                    .max_delay = 25s,
                                    .many_addresses = 1,
                                    .max_keys = 100});
  Fail(throttle, "admin", "192.0.2.1", kStart, 2);
  EXPECT_EQ(RetryAfter(throttle, "admin", "192.0.2.1", kStart), 10s);
  Fail(throttle, "admin", "192.0.2.1", kStart + 10s, 1);
  EXPECT_EQ(RetryAfter(throttle, "admin", "192.0.2.1", kStart + 10s), 20s);
  Fail(throttle, "admin", "192.0.2.1", kStart + 30s, 1);
  EXPECT_EQ(RetryAfter(throttle, "admin", "192.0.2.1", kStart + 30s), 25s);
  // A minute after the last failure, and with the wait over, the count starts again.
  Fail(throttle, "admin", "192.0.2.1", kStart + 55s + 1min, 2);
  EXPECT_FALSE(Allowed(throttle, "admin", "192.0.2.1", kStart + 55s + 1min));
  // A second failing address is one too many: it waits after its first failure, a third longer.
  Fail(throttle, "root", "198.51.100.1", kStart, 1);
  Fail(throttle, "root", "198.51.100.2", kStart, 1);
  Fail(throttle, "root", "198.51.100.3", kStart, 1);
  EXPECT_EQ(RetryAfter(throttle, "root", "198.51.100.2", kStart), 10s);
  EXPECT_EQ(RetryAfter(throttle, "root", "198.51.100.3", kStart), 20s);
  EXPECT_TRUE(Allowed(throttle, "root", "198.51.100.1", kStart));
}

TEST(Throttle, KeepsAtMostMaxKeysAndHoldsOnToWaitingOnes) {
  Throttle throttle(ThrottleOptions{.max_keys = 8});
  Fail(throttle, "victim", "", kStart);            // the username waits (no address)
  Fail(throttle, "other", "2001:db8::1", kStart);  // and so does this /64
  // An attacker cycling through usernames and /64s pushes out only keys that do not wait.
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    Fail(throttle, "name" + n, "2001:db8:1:" + n + "::1", kStart, 1);
    ASSERT_LE(throttle.tracked_usernames(), 8u);
    ASSERT_LE(throttle.tracked_pairs(), 8u);
    ASSERT_LE(throttle.tracked_addresses(), 8u);
  }
  EXPECT_FALSE(Allowed(throttle, "victim", "", kStart));
  EXPECT_FALSE(Allowed(throttle, "someone", "2001:db8::2", kStart));
  // Filling the table with waiting keys pushes out the oldest of them.
  for (int i = 0; i < 8; ++i) Fail(throttle, "w" + std::to_string(i), "", kStart);
  EXPECT_EQ(throttle.tracked_pairs(), 8u);
  EXPECT_TRUE(Allowed(throttle, "victim", "", kStart));
  // A waiting key that is forgotten anyway goes before any other.
  Throttle quiet(ThrottleOptions{.max_keys = 2});
  Fail(quiet, "old", "", kStart);
  Fail(quiet, "recent", "", kStart + 20min, 1);
  Fail(quiet, "new", "", kStart + 20min, 1);
  // "recent" kept its first failure: four more use up its free ones.
  Fail(quiet, "recent", "", kStart + 20min, 4);
  EXPECT_FALSE(Allowed(quiet, "recent", "", kStart + 20min));
}

TEST(Throttle, LetsExactlyTheFreeFailuresThroughUnderConcurrency) {
  Throttle throttle(ThrottleOptions{.first_delay = 1h, .max_delay = 1h, .max_keys = 64});
  std::atomic<int> allowed_same_key = 0;
  std::atomic<bool> go = false;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
          if (auto a = throttle.Admit("admin", "192.0.2.1", kStart); a.allowed()) {
            ++allowed_same_key;
            a.Failed(kStart);
          }
          // Other keys come and go meanwhile, far past the table's bound.
          const std::string user = "user" + std::to_string(t * 1000 + i);
          const std::string address = "198.18." + std::to_string(t) + "." + std::to_string(i);
          if (auto a = throttle.Admit(user, address, kStart); a.allowed()) {
            if (i % 3 == 0) {
              a.Succeeded();
            } else {
              a.Failed(kStart);
            }
          }
        }
      });
    }
    go = true;
  }
  EXPECT_EQ(allowed_same_key, 5);
  EXPECT_LE(throttle.tracked_usernames(), 64u);
  EXPECT_LE(throttle.tracked_pairs(), 64u);
  EXPECT_LE(throttle.tracked_addresses(), 64u);
}

TEST(Throttle, NeverRefusesCorrectCredentialsHoweverManyArriveAtOnce) {
  Throttle throttle;
  // Five are being checked; 35 more arrive meanwhile, half for the same username and half for
  // others from the same address (a proxy). They wait, and all go ahead as the checks succeed.
  std::vector<Throttle::Attempt> checking;
  for (int i = 0; i < 5; ++i) checking.push_back(throttle.Admit("admin", "192.0.2.1", kStart));
  std::atomic<int> allowed = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 35; ++t) {
      threads.emplace_back([&, t] {
        auto a =
            throttle.Admit(t % 2 == 0 ? "admin" : "user" + std::to_string(t), "192.0.2.1", kStart);
        if (!a.allowed()) return;
        ++allowed;
        std::this_thread::yield();  // the password is being checked
        a.Succeeded();
      });
    }
    while (throttle.waiting() < 35) std::this_thread::yield();
    for (auto& a : checking) {
      ASSERT_TRUE(a.allowed());
      a.Succeeded();
    }
  }
  EXPECT_EQ(allowed, 35);
  EXPECT_EQ(throttle.waiting(), 0u);
  EXPECT_EQ(throttle.tracked_pairs(), 0u);
  EXPECT_EQ(throttle.tracked_addresses(), 0u);
}

TEST(Throttle, AnAttemptBeyondTheOnesBeingCheckedWaitsForThem) {
  Throttle throttle(ThrottleOptions{.busy_wait = 0ms});
  Fail(throttle, "admin", "192.0.2.1", kStart, 3);
  // Two free attempts are left, and both are being checked: a third is told to try again, with
  // nothing counted.
  std::vector<Throttle::Attempt> checking;
  for (int i = 0; i < 2; ++i) checking.push_back(throttle.Admit("admin", "192.0.2.1", kStart));
  ASSERT_TRUE(checking[0].allowed() && checking[1].allowed());
  const auto busy = throttle.Admit("admin", "192.0.2.1", kStart);
  EXPECT_FALSE(busy.allowed());
  EXPECT_TRUE(busy.decision().busy);
  EXPECT_EQ(busy.decision().retry_after, 0s);
  // One turns out right: the count starts again and the next goes ahead.
  checking[0].Succeeded();
  EXPECT_TRUE(Allowed(throttle, "admin", "192.0.2.1", kStart));
  // Four fail meanwhile: the last free attempt is the one being checked...
  Fail(throttle, "admin", "192.0.2.1", kStart, 4);
  EXPECT_TRUE(throttle.Admit("admin", "192.0.2.1", kStart).decision().busy);
  // ...and when it fails too, the next waits for its time.
  checking[1].Failed(kStart);
  const auto refused = throttle.Admit("admin", "192.0.2.1", kStart);
  EXPECT_FALSE(refused.decision().busy);
  EXPECT_EQ(refused.decision().retry_after, 1s);
  // Past the free attempts, one at a time is checked.
  auto next = throttle.Admit("admin", "192.0.2.1", kStart + 1s);
  ASSERT_TRUE(next.allowed());
  EXPECT_TRUE(throttle.Admit("admin", "192.0.2.1", kStart + 1s).decision().busy);
  next.Failed(kStart + 1s);
  EXPECT_EQ(RetryAfter(throttle, "admin", "192.0.2.1", kStart + 1s), 2s);
}

TEST(Throttle, AnAttemptThatWaitsLongerThanItMayIsBusy) {
  Throttle throttle(ThrottleOptions{.free_attempts = 1, .busy_wait = 20ms});
  auto first = throttle.Admit("admin", "192.0.2.1", kStart);
  ASSERT_TRUE(first.allowed());
  const auto second = throttle.Admit("admin", "192.0.2.1", kStart);
  EXPECT_TRUE(second.decision().busy);
  EXPECT_EQ(throttle.waiting(), 0u);
}

}  // namespace
}  // namespace corvale::auth
