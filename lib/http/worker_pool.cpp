#include "lib/http/worker_pool.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>

#include "lib/http/connection.hpp"
#include "lib/http/engine.hpp"
#include "lib/http/file_cache.hpp"
#include "lib/http/mode.hpp"

namespace corvale::http::detail {
namespace {

// After its last piece of work a worker keeps looking for more this long before it sleeps: on
// a busy connection the next request usually comes within it, and waking a sleeping thread
// costs more than the look (most of all on virtual machines). Between looks it yields, so other
// programs on the same core go first; an idle server does not spin.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(25);
constexpr int kMaxEvents = 128;

// How often a worker looks for passed deadlines: often enough for the shortest time limit.
std::chrono::steady_clock::duration SweepPeriod(const Engine::Timeouts& t) {
  const auto shortest = std::min({t.head, t.idle, t.stall});
  return std::clamp<std::chrono::steady_clock::duration>(shortest / 8, std::chrono::milliseconds(1),
                                                         std::chrono::seconds(1));
}

}  // namespace

bool HeadMemory::Take(std::size_t bytes) {
  const std::size_t before = used_.fetch_add(bytes, std::memory_order_relaxed);
  if (before + bytes > limit_) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  return true;
}

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Worker::Worker(const Engine& engine, HeadMemory& heads)
    : engine_(engine),
      heads_(heads),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      read_buffer_(new char[kReadBufferSize]),
      now_(Clock::now()),
      sweep_period_(SweepPeriod(engine.timeouts())),
      next_sweep_(now_ + sweep_period_) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  thread_ = std::thread([this] { Run(); });
}

Worker::~Worker() {
  stopping_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
  thread_.join();
  connections_.clear();
  for (auto& [fd, peer] : incoming_) ::close(fd);
  ::close(wake_);
  ::close(epoll_);
}

void Worker::Add(int fd, std::string peer) {
  {
    std::lock_guard lock(mu_);
    incoming_.emplace_back(fd, std::move(peer));
  }
  load_.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
}

bool Worker::Watch(Connection& c, int fd) {
  epoll_event ev{};
  // Edge-triggered: a connection always reads or writes until the socket says "would block"
  // before it waits, so each change of readiness is reported once, and a connection that is
  // busy sending is not woken for every byte that arrives meanwhile.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &c;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Worker::Retire(Connection& c) { retired_.push_back(&c); }

void Worker::TakeNew() {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto n = ::read(wake_, &count, sizeof count);
  std::vector<std::pair<int, std::string>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(incoming_);
  }
  for (auto& [fd, peer] : taken) {
    auto c = std::make_unique<Connection>(*this, fd, std::move(peer));
    c->slot = connections_.size();
    Connection& ref = *c;
    connections_.push_back(std::move(c));
    ref.Start();
  }
}

void Worker::Sweep() {
  next_sweep_ = now_ + sweep_period_;
  for (const auto& c : connections_) c->CheckDeadline(now_);
  OpenFileCache::ForThisThread().Expire(now_);
}

void Worker::Reap() {
  for (Connection* c : retired_) {
    const std::size_t slot = c->slot;
    if (slot >= connections_.size() || connections_[slot].get() != c) continue;
    if (slot + 1 != connections_.size()) {
      connections_[slot] = std::move(connections_.back());
      connections_[slot]->slot = slot;
    }
    connections_.pop_back();
    load_.fetch_sub(1, std::memory_order_relaxed);
  }
  retired_.clear();
}

void Worker::Run() {
  std::array<epoll_event, kMaxEvents> events{};
  auto last_work = Clock::now();
  while (!stopping_.load(std::memory_order_relaxed)) {
    now_ = Clock::now();
    int timeout = 0;
    if (now_ - last_work >= kSpinBeforeSleep) {
      // Sleeping: until something happens, or the next sweep while there are connections.
      timeout =
          connections_.empty()
              ? -1
              : static_cast<int>(std::max<std::int64_t>(
                    1, std::chrono::ceil<std::chrono::milliseconds>(next_sweep_ - now_).count()));
    }
    const int n = ::epoll_wait(epoll_, events.data(), kMaxEvents, timeout);
    now_ = Clock::now();
    if (n > 0) {
      last_work = now_;
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Connection*>(events[static_cast<std::size_t>(i)].data.ptr);
        try {
          if (c == nullptr) {
            TakeNew();
          } else {
            c->OnEvents(events[static_cast<std::size_t>(i)].events);
          }
        } catch (const std::exception& e) {
          // A connection failed outside any request; it ends, the others go on.
          DebugPrintError(fmt::format("connection: {}", e.what()));
          if (c != nullptr) c->Close();
        }
      }
    } else if (timeout == 0) {
      ::sched_yield();
    }
    if (!connections_.empty() && now_ >= next_sweep_) Sweep();
    Reap();
    // With no connection left there is nothing to sweep for; the files kept open for them go.
    if (connections_.empty() && OpenFileCache::ForThisThread().size() > 0) {
      OpenFileCache::ForThisThread().Clear();
    }
  }
}

WorkerPool::WorkerPool(const Engine& engine, unsigned count) : heads_(engine.head_memory_limit()) {
  for (unsigned i = 0; i < std::max(1u, count); ++i) {
    workers_.push_back(std::make_unique<Worker>(engine, heads_));
  }
}

WorkerPool::~WorkerPool() { workers_.clear(); }

void WorkerPool::Add(int fd, std::string peer) {
  // The worker with the fewest connections; ties go round, so an even load stays even.
  std::size_t best = next_ % workers_.size();
  for (std::size_t k = 1; k < workers_.size(); ++k) {
    const std::size_t i = (next_ + k) % workers_.size();
    if (workers_[i]->Load() < workers_[best]->Load()) best = i;
  }
  next_ = best + 1;
  workers_[best]->Add(fd, std::move(peer));
}

}  // namespace corvale::http::detail
