#include "lib/auth/throttle.hpp"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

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
  int attempts = 0;
  Clock::time_point last{};
  Clock::time_point wait_until{};
  bool waiting_list = false;  // in Table::waiting_ rather than Table::free_
};

// One kind of key (usernames or addresses), at most `max` of them. Two lists, most recently
// counted first: keys still within their free attempts, and keys that have had to wait.
class Table {
 public:
  using Iter = std::list<Entry>::iterator;

  explicit Table(const ThrottleOptions& options) : options_(options) {}

  std::optional<Iter> Find(const Digest& key, Clock::time_point now) {
    const auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    Entry& e = *found->second;
    if (e.attempts > 0 && Forgotten(e, now)) {
      e.attempts = 0;
      e.wait_until = {};
    }
    return found->second;
  }

  Iter Add(const Digest& key, Clock::time_point now) {
    if (index_.size() >= std::max<std::size_t>(options_.max_keys, 1)) Evict(now);
    free_.push_front(Entry{key});
    index_.emplace(key, free_.begin());
    return free_.begin();
  }

  // Counts an attempt for `e` at `now` and sets the wait before its next one.
  void Count(Iter e, Clock::time_point now) {
    ++e->attempts;
    e->last = now;
    const int free_attempts = std::max(options_.free_attempts, 1);
    const bool waits = e->attempts >= free_attempts;
    if (waits) e->wait_until = now + Delay(e->attempts - free_attempts);
    // The entry moves to the front of the list it belongs in now; iterators stay valid.
    auto& from = e->waiting_list ? waiting_ : free_;
    auto& to = waits ? waiting_ : free_;
    to.splice(to.begin(), from, e);
    e->waiting_list = waits;
  }

  void Erase(const Digest& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return;
    (found->second->waiting_list ? waiting_ : free_).erase(found->second);
    index_.erase(found);
  }

  std::size_t size() const { return index_.size(); }

 private:
  bool Forgotten(const Entry& e, Clock::time_point now) const {
    return now >= e.wait_until && now - e.last >= options_.window;
  }

  Clock::duration Delay(int extra) const {
    auto delay = options_.first_delay;
    for (int i = 0; i < extra && delay < options_.max_delay; ++i) delay *= 2;
    return std::min(delay, options_.max_delay);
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
  explicit Impl(ThrottleOptions o) : options(o), users(options), addresses(options) {
    detail::StartSodium();
    crypto_generichash_keygen(digest_key.data());
  }

  Digest DigestOf(std::string_view text) const {
    Digest d;
    crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), digest_key.data(), digest_key.size());
    return d;
  }

  const ThrottleOptions options;
  std::array<unsigned char, crypto_generichash_KEYBYTES> digest_key;
  mutable std::mutex mutex;
  Table users;
  Table addresses;
};

Throttle::Throttle(ThrottleOptions options) : impl_(std::make_unique<Impl>(options)) {}

Throttle::~Throttle() = default;

Throttle::Decision Throttle::Admit(std::string_view username, std::string_view address,
                                   Clock::time_point now) {
  const Digest user_key = impl_->DigestOf(FoldUsername(username));
  const std::optional<Digest> address_key =
      address.empty() ? std::nullopt : std::optional(impl_->DigestOf(AddressKey(address)));

  std::lock_guard lock(impl_->mutex);
  auto user = impl_->users.Find(user_key, now);
  auto client = address_key ? impl_->addresses.Find(*address_key, now) : std::nullopt;
  Clock::time_point wait_until = now;
  if (user) wait_until = std::max(wait_until, (*user)->wait_until);
  if (client) wait_until = std::max(wait_until, (*client)->wait_until);
  if (wait_until > now) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait_until - now);
    return Decision{false, std::max(seconds, std::chrono::seconds(1))};
  }
  impl_->users.Count(user ? *user : impl_->users.Add(user_key, now), now);
  if (address_key) {
    impl_->addresses.Count(client ? *client : impl_->addresses.Add(*address_key, now), now);
  }
  return Decision{};
}

void Throttle::Succeeded(std::string_view username, std::string_view address) {
  const Digest user_key = impl_->DigestOf(FoldUsername(username));
  const std::optional<Digest> address_key =
      address.empty() ? std::nullopt : std::optional(impl_->DigestOf(AddressKey(address)));
  std::lock_guard lock(impl_->mutex);
  impl_->users.Erase(user_key);
  if (address_key) impl_->addresses.Erase(*address_key);
}

std::size_t Throttle::tracked_usernames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->users.size();
}

std::size_t Throttle::tracked_addresses() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->addresses.size();
}

}  // namespace corvale::auth
