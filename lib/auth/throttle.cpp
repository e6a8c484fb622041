#include "lib/auth/throttle.hpp"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "lib/auth/sodium.hpp"

namespace corvale::auth {

std::string AddressKey(std::string_view address) {
  std::string_view host = address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (const auto zone = host.find('%'); zone != std::string_view::npos) {
    host = host.substr(0, zone);
  }
  if (host.size() >= INET6_ADDRSTRLEN) return std::string(address);
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, host.data(), host.size());
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text, bytes) == 1) return text;
  if (inet_pton(AF_INET6, text, bytes) != 1) return std::string(address);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, bytes + 12, text, sizeof text);
    return text;
  }
  std::memset(bytes + 8, 0, 8);
  inet_ntop(AF_INET6, bytes, text, sizeof text);
  return std::string(text) + "/64";
}

namespace {

using Clock = Throttle::Clock;

// Keys are kept as keyed 128-bit digests: every entry has the same small size however long the
// username, and a key of its own for each throttle keeps anyone from choosing names that crowd
// into one bucket of the hash table.
using Digest = std::array<unsigned char, 16>;

struct DigestHash {
  std::size_t operator()(const Digest& d) const {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

struct Entry {
  Digest key;
  // Failures within the window; for a username, the addresses that have failed for it.
  int failures = 0;
  int pending = 0;  // attempts being checked now
  Clock::time_point last{};
  Clock::time_point wait_until{};
  bool waiting_list = false;  // in Table::waiting_ rather than Table::free_
};

// One kind of key (usernames, pairs or addresses), at most max_keys of them. Two lists, most
// recently counted first: keys that do not wait, and keys that have had to wait.
class Table {
 public:
  using Iter = std::list<Entry>::iterator;

  explicit Table(const ThrottleOptions& options) : options_(options) {}

  // The entry of `key`, its failures forgotten when it is quiet long enough at `now`.
  std::optional<Iter> Find(const Digest& key, Clock::time_point now) {
    const auto found = Lookup(key);
    if (found && (*found)->failures > 0 && Forgotten(**found, now)) {
      (*found)->failures = 0;
      (*found)->wait_until = {};
    }
    return found;
  }

  std::optional<Iter> Lookup(const Digest& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    return found->second;
  }

  // A new entry for `key`, which has none.
  Iter Add(const Digest& key, Clock::time_point now) {
    if (index_.size() >= std::max<std::size_t>(options_.max_keys, 1)) Evict(now);
    free_.push_front(Entry{key});
    index_.emplace(key, free_.begin());
    return free_.begin();
  }

  Iter FindOrAdd(const Digest& key, Clock::time_point now) {
    if (auto found = Find(key, now)) return *found;
    return Add(key, now);
  }

  // Moves `e` to the front of the list it belongs in now; iterators stay valid.
  void Touch(Iter e, bool waits) {
    auto& from = e->waiting_list ? waiting_ : free_;
    auto& to = waits ? waiting_ : free_;
    to.splice(to.begin(), from, e);
    e->waiting_list = waits;
  }

  void Erase(Iter e) {
    index_.erase(e->key);
    (e->waiting_list ? waiting_ : free_).erase(e);
  }

  std::size_t size() const { return index_.size(); }

 private:
  bool Forgotten(const Entry& e, Clock::time_point now) const {
    return now >= e.wait_until && now - e.last >= options_.window;
  }

  void Evict(Clock::time_point now) {
    std::list<Entry>* from = &waiting_;
    if (waiting_.empty() || (!Forgotten(waiting_.back(), now) && !free_.empty())) from = &free_;
    index_.erase(from->back().key);
    from->pop_back();
  }

  const ThrottleOptions& options_;
  std::list<Entry> free_;
  std::list<Entry> waiting_;
  std::unordered_map<Digest, Iter, DigestHash> index_;
};

// Lower-case ASCII, trailing spaces dropped: the database's comparison of usernames ignores both,
// so a name spelt another way must not get free attempts of its own.
std::string FoldUsername(std::string_view username) {
  while (!username.empty() && username.back() == ' ') username.remove_suffix(1);
  std::string folded(username);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

}  // namespace

struct Throttle::Impl {
  explicit Impl(ThrottleOptions o)
      : options(o), users(options), pairs(options), addresses(options) {
    detail::StartSodium();
    crypto_generichash_keygen(digest_key.data());
  }

  Digest DigestOf(std::string_view text) const {
    Digest d;
    crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), digest_key.data(), digest_key.size());
    return d;
  }

  int FreeAttempts() const { return std::max(options.free_attempts, 1); }

  bool UnderAttack(const Entry& user) const {
    return user.failures > std::max(options.many_addresses, 0);
  }

  Clock::duration Delay(long extra) const {
    auto delay = options.first_delay;
    for (long i = 0; i < extra && delay < options.max_delay; ++i) delay *= 2;
    return std::min(delay, options.max_delay);
  }

  // Whether a key with `e`, whose free attempts are `free`, may have one more attempt checked at
  // `now`: a wait after its failures holds it back, and so do as many attempts being checked as
  // it has free attempts left (one once they are used up).
  enum class Hold { kNone, kWaits, kChecking };
  Hold HoldOf(const Entry& e, int free, Clock::time_point now) const {
    if (now < e.wait_until) return Hold::kWaits;
    const int in_flight = e.failures < free ? free - e.failures : 1;
    return e.pending >= in_flight ? Hold::kChecking : Hold::kNone;
  }

  // Counts a failure of the key `e`, whose free attempts are `free`, `extra` doublings added to
  // its wait.
  void Fail(Table& table, Table::Iter e, int free, long extra, Clock::time_point now) {
    if (e->pending > 0) --e->pending;
    ++e->failures;
    e->last = now;
    const bool waits = e->failures >= free;
    if (waits) e->wait_until = now + Delay(e->failures - free + extra);
    table.Touch(e, waits);
  }

  // Gives back an attempt of `key` that was not checked (`forget`: that was right, so its
  // failures go too).
  void GiveBack(Table& table, const Digest& key, bool forget) {
    const auto e = table.Lookup(key);
    if (!e) return;  // pushed out meanwhile
    if ((*e)->pending > 0) --(*e)->pending;
    if (forget) {
      (*e)->failures = 0;
      (*e)->wait_until = {};
    }
    if ((*e)->pending == 0 && (*e)->failures == 0) {
      table.Erase(*e);
    } else if (forget) {
      table.Touch(*e, false);
    }
  }

  Attempt::Keys KeysOf(std::string_view username, std::string_view address) const {
    Attempt::Keys keys;
    const std::string user = FoldUsername(username);
    const std::string client = address.empty() ? std::string() : AddressKey(address);
    keys.user = DigestOf("u" + user);
    keys.pair = DigestOf("p" + std::to_string(user.size()) + ":" + user + "\n" + client);
    keys.has_address = !address.empty();
    if (keys.has_address) keys.address = DigestOf("a" + client);
    return keys;
  }

  // What holds back an attempt of `keys` at `at`: the longest wait of its pair and its address
  // (`at` when none waits), and whether one of them has as many attempts being checked as it may.
  struct State {
    Clock::time_point wait_until;
    bool busy = false;
    int pair_free = 0;  // the free attempts of the pair
  };
  State StateOf(const Attempt::Keys& keys, Clock::time_point at) {
    const auto user = users.Find(keys.user, at);
    const auto pair = pairs.Find(keys.pair, at);
    const auto client = keys.has_address ? addresses.Find(keys.address, at) : std::nullopt;
    State state{.wait_until = at, .pair_free = user && UnderAttack(**user) ? 1 : FreeAttempts()};
    for (const auto& [entry, free] :
         {std::pair{pair, state.pair_free}, std::pair{client, FreeAttempts()}}) {
      if (!entry) continue;
      switch (HoldOf(**entry, free, at)) {
        case Hold::kWaits:
          state.wait_until = std::max(state.wait_until, (*entry)->wait_until);
          break;
        case Hold::kChecking:
          state.busy = true;
          break;
        case Hold::kNone:
          break;
      }
    }
    return state;
  }

  // Refused for `wait`, told in whole seconds rounded up.
  static Decision Refused(Clock::duration wait) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
    return Decision{false, std::max(seconds, std::chrono::seconds(1)), false};
  }

  void Resolve(const Attempt::Keys& keys, Attempt::Outcome outcome, Clock::time_point now) {
    if (outcome != Attempt::Outcome::kFailed) {
      const bool forget = outcome == Attempt::Outcome::kSucceeded;
      GiveBack(pairs, keys.pair, forget);
      if (keys.has_address) GiveBack(addresses, keys.address, forget);
      return;
    }
    const auto pair = pairs.FindOrAdd(keys.pair, now);
    const auto known = users.Find(keys.user, now);
    const auto user = known ? *known : users.Add(keys.user, now);
    if (pair->failures == 0 || !known) ++user->failures;  // one more address fails for it
    user->last = now;
    const bool attacked = UnderAttack(*user);
    users.Touch(user, attacked);
    const long extra = attacked ? user->failures - options.many_addresses - 1 : 0;
    Fail(pairs, pair, attacked ? 1 : FreeAttempts(), extra, now);
    if (keys.has_address) {
      Fail(addresses, addresses.FindOrAdd(keys.address, now), FreeAttempts(), 0, now);
    }
  }

  const ThrottleOptions options;
  std::array<unsigned char, crypto_generichash_KEYBYTES> digest_key;
  mutable std::mutex mutex;
  std::condition_variable changed;  // an attempt being checked has ended
  std::size_t waiting = 0;          // calls of Admit waiting on `changed`
  Table users;
  Table pairs;
  Table addresses;
};

Throttle::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      keys_(other.keys_),
      decision_(other.decision_) {}

Throttle::Attempt& Throttle::Attempt::operator=(Attempt&& other) noexcept {
  if (this != &other) {
    Resolve(Outcome::kUnchecked, {});
    owner_ = std::exchange(other.owner_, nullptr);
    keys_ = other.keys_;
    decision_ = other.decision_;
  }
  return *this;
}

Throttle::Attempt::~Attempt() { Resolve(Outcome::kUnchecked, {}); }

void Throttle::Attempt::Failed(Clock::time_point now) { Resolve(Outcome::kFailed, now); }

void Throttle::Attempt::Succeeded() { Resolve(Outcome::kSucceeded, {}); }

void Throttle::Attempt::Resolve(Outcome outcome, Clock::time_point now) {
  if (owner_ == nullptr) return;
  Impl& impl = *owner_->impl_;
  {
    std::lock_guard lock(impl.mutex);
    impl.Resolve(keys_, outcome, now);
  }
  impl.changed.notify_all();
  owner_ = nullptr;
}

Throttle::Throttle(ThrottleOptions options) : impl_(std::make_unique<Impl>(options)) {}

Throttle::~Throttle() = default;

Throttle::Attempt Throttle::Admit(std::string_view username, std::string_view address,
                                  Clock::time_point now) {
  Attempt attempt;
  attempt.keys_ = impl_->KeysOf(username, address);
  const Attempt::Keys& keys = attempt.keys_;
  std::unique_lock lock(impl_->mutex);
  // Waiting for attempts being checked takes real time; the decisions stay on the caller's clock.
  const auto started = Clock::now();
  const auto deadline = started + impl_->options.busy_wait;
  for (;;) {
    const Clock::time_point at = now + (Clock::now() - started);
    const Impl::State state = impl_->StateOf(keys, at);
    if (state.wait_until > at) {
      attempt.decision_ = Impl::Refused(state.wait_until - at);
      return attempt;
    }
    if (!state.busy) {
      const auto held = impl_->pairs.FindOrAdd(keys.pair, at);
      ++held->pending;
      impl_->pairs.Touch(held, held->failures >= state.pair_free);
      if (keys.has_address) {
        const auto from = impl_->addresses.FindOrAdd(keys.address, at);
        ++from->pending;
        impl_->addresses.Touch(from, from->failures >= impl_->FreeAttempts());
      }
      attempt.owner_ = this;
      attempt.decision_ = Decision{};
      return attempt;
    }
    if (Clock::now() >= deadline) {
      attempt.decision_ = Decision{false, std::chrono::seconds(0), true};
      return attempt;
    }
    ++impl_->waiting;
    impl_->changed.wait_until(lock, deadline);
    --impl_->waiting;
  }
}

Throttle::Decision Throttle::Waits(std::string_view username, std::string_view address,
                                   Clock::time_point now) {
  const Attempt::Keys keys = impl_->KeysOf(username, address);
  std::lock_guard lock(impl_->mutex);
  const Impl::State state = impl_->StateOf(keys, now);
  return state.wait_until > now ? Impl::Refused(state.wait_until - now) : Decision{};
}

std::size_t Throttle::waiting() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->waiting;
}

std::size_t Throttle::tracked_usernames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->users.size();
}

std::size_t Throttle::tracked_pairs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pairs.size();
}

std::size_t Throttle::tracked_addresses() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->addresses.size();
}

}  // namespace corvale::auth
