// Throttle: slows down and then refuses repeated sign-in attempts from one client address or for
// one username, so that guessing passwords takes years instead of hours. Every admitted attempt
// counts until a success forgets it; after a few attempts a key must wait, longer each time; the
// HTTP layer answers a refused attempt with 429 and Retry-After, without checking the password.
// Thread-safe; time comes from the caller, so tests need not sleep.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace corvale::auth {

struct ThrottleOptions {
  // Attempts a key may make without waiting.
  int free_attempts = 5;
  // A key whose last attempt is this old (and whose wait is over) starts again from zero.
  std::chrono::steady_clock::duration window = std::chrono::minutes(15);
  // The wait after the last free attempt; it doubles with each further attempt, up to max_delay.
  std::chrono::steady_clock::duration first_delay = std::chrono::seconds(1);
  std::chrono::steady_clock::duration max_delay = std::chrono::minutes(10);
  // The most usernames, and separately the most addresses, tracked at once (about 140 bytes
  // each, so some 9 MiB for each kind when full). A new key in a full table pushes out a key
  // whose waiting is over and that is forgotten anyway, else the key counted longest ago among
  // those still within their free attempts, and only when there is none such, the waiting key
  // counted longest ago. An attacker cycling through addresses (or /64s) thus gets the free
  // attempts of each new address but cannot wash out the count of a username, nor of an address
  // that already waits, without first bringing max_keys other keys past their free attempts.
  std::size_t max_keys = 65536;
};

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Decision {
    bool allowed = true;
    // When not allowed: how long until the key that waits longest may try again, rounded up to
    // whole seconds (at least 1). Zero when allowed.
    std::chrono::seconds retry_after{0};
  };

  explicit Throttle(ThrottleOptions options = {});
  ~Throttle();
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Whether a sign-in for `username` from the client at `address` (an IP address as text, as the
  // HTTP layer reports it; empty for none) may go ahead at `now`. An allowed attempt is counted
  // at once, for the username and for the address, before the password is checked, so parallel
  // attempts cannot slip past the limit; Succeeded takes it back. A refused attempt counts
  // nothing and starts tracking nothing.
  //
  // Usernames are compared with ASCII letters folded to lower case and trailing spaces dropped,
  // as the database's case-insensitive comparison does, so "Admin " counts as "admin". IPv4
  // addresses count one by one; IPv6 addresses by their /64 prefix, since one client commonly holds
  // a whole /64; text that is no IP address counts as given (behind a proxy, pass the client's
  // address that it reports).
  Decision Admit(std::string_view username, std::string_view address, Clock::time_point now);

  // A sign-in for `username` from `address` succeeded: both start again from zero.
  void Succeeded(std::string_view username, std::string_view address);

  // How many usernames and addresses are tracked now.
  std::size_t tracked_usernames() const;
  std::size_t tracked_addresses() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text under which Throttle counts a client `address`: an IPv4 address in dotted form (also
// when written as an IPv4-mapped IPv6 address), an IPv6 address as its /64 prefix
// ("2001:db8:1:2::/64"), brackets and a zone suffix dropped; other text unchanged.
std::string AddressKey(std::string_view address);

}  // namespace corvale::auth
