// Throttle: slows down and then refuses repeated failed sign-ins from one client address, and of
// one username from one address, so that guessing passwords takes years instead of hours, while
// nobody can lock an administrator out from an address that has not failed itself. Only wrong
// credentials count: an attempt holds its place while its password is checked, and counts as a
// failure only when the caller says it was wrong. The HTTP layer answers a refused attempt with
// 429 and Retry-After, without checking the password. Thread-safe; time comes from the caller,
// so tests need not sleep.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace corvale::auth {

struct ThrottleOptions {
  // Failures a client address, and a username from one address, may have without waiting.
  int free_attempts = 5;
  // A key whose last failure is this old (and whose wait is over) starts again from zero.
  std::chrono::steady_clock::duration window = std::chrono::minutes(15);
  // The wait after the last free failure; it doubles with each further one, up to max_delay.
  std::chrono::steady_clock::duration first_delay = std::chrono::seconds(1);
  std::chrono::steady_clock::duration max_delay = std::chrono::minutes(10);
  // How many addresses may fail for one username within the window before that username is
  // taken to be under attack: from then on, every address that fails for it has no free
  // attempts beyond its first one, and the wait after a failure starts at first_delay doubled
  // once for each further address that has failed, up to max_delay. An address that has not
  // failed for the username still gets its first attempt at once.
  int many_addresses = 10;
  // How long Admit waits when the free attempts of a key are all being checked at that moment,
  // for one of them to end, before it gives up (Decision::busy).
  std::chrono::milliseconds busy_wait{10000};
  // The most usernames, (username, address) pairs and addresses tracked at once, each kind
  // apart (about 150 bytes each, so some 10 MiB for each kind when full). A new key in a full
  // table pushes out a key whose waiting is over and that is forgotten anyway, else the key
  // counted longest ago among those that do not wait, and only when there is none such, the
  // waiting key counted longest ago. An attacker cycling through addresses (or /64s) thus gets
  // the free attempts of each new address but cannot wash out the count of an address, a pair
  // or a username under attack that already waits, without first bringing max_keys other keys
  // of its kind past their free attempts.
  std::size_t max_keys = 65536;
};

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Decision {
    bool allowed = true;
    // When refused for failures: how long until the key that waits longest may try again,
    // rounded up to whole seconds (at least 1). Zero otherwise.
    std::chrono::seconds retry_after{0};
    // Refused without a wait: the key's free attempts were all being checked, and none ended
    // within ThrottleOptions::busy_wait. Nothing was counted; the client may try again at once.
    bool busy = false;
  };

  // A sign-in attempt as the throttle saw it. When allowed, it holds one of the attempts of its
  // username and address until the caller says how the check went (Failed or Succeeded); one
  // that goes away without either (nothing was checked: the server was busy, the database down)
  // counts nothing. Move-only; the Throttle must outlive it.
  class Attempt {
   public:
    Attempt() = default;
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&& other) noexcept;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt();

    const Decision& decision() const { return decision_; }
    bool allowed() const { return decision_.allowed; }
    // The credentials were wrong: a failure at `now` for the address, for the username from that
    // address, and (when this pair had none yet) one more failing address for the username.
    void Failed(Clock::time_point now);
    // They were right: the address and the username from that address start again from zero.
    // The username's count of failing addresses stays (an attack may go on).
    void Succeeded();

   private:
    friend class Throttle;
    // Keyed digests of the username, of the pair and of the address.
    using Digest = std::array<unsigned char, 16>;
    struct Keys {
      Digest user{}, pair{}, address{};
      bool has_address = false;
    };
    enum class Outcome { kUnchecked, kFailed, kSucceeded };
    void Resolve(Outcome outcome, Clock::time_point now);

    Throttle* owner_ = nullptr;  // set while the attempt is held
    Keys keys_;
    Decision decision_;
  };

  explicit Throttle(ThrottleOptions options = {});
  ~Throttle();
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Whether a sign-in for `username` from the client at `address` (an IP address as text, as
  // the HTTP layer reports it; empty for none) may go ahead at `now`. Refused (with a wait)
  // while the address, or the username from that address, waits after its failures; never for
  // failures of the username from other addresses. While as many attempts of a key are being
  // checked as it has free attempts left (one once they are used up), a further attempt waits
  // until one of them ends, so parallel attempts cannot slip past the limit and parallel
  // correct ones are not refused. A refused attempt counts nothing and starts tracking nothing.
  //
  // Usernames are compared with ASCII letters folded to lower case and trailing spaces dropped,
  // as the database's case-insensitive comparison does, so "Admin " counts as "admin". IPv4
  // addresses count one by one; IPv6 addresses by their /64 prefix, since one client commonly
  // holds a whole /64; text that is no IP address counts as given (behind a proxy, pass the
  // client's address that it reports).
  Attempt Admit(std::string_view username, std::string_view address, Clock::time_point now);

  // Whether `username` from `address` must wait at `now` after failures, as Admit would tell,
  // without holding or counting anything: for credentials that need no check because they were
  // verified a moment ago, which a client that is made to wait must not use to try guesses.
  Decision Waits(std::string_view username, std::string_view address, Clock::time_point now);

  // How many calls of Admit wait now for attempts being checked.
  std::size_t waiting() const;

  // How many usernames, (username, address) pairs and addresses are tracked now.
  std::size_t tracked_usernames() const;
  std::size_t tracked_pairs() const;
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
