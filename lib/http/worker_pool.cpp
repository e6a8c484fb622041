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
#include <system_error>

#include "lib/http/connection.hpp"
#include "lib/http/engine.hpp"
#include "lib/http/file_cache.hpp"
#include "lib/http/mode.hpp"
#include "lib/http/server.hpp"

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

Listening::Listening(int fd, bool unix_socket, int log_fd, std::function<void(base::Error)> fail)
    : fd_(fd), unix_socket_(unix_socket), fail_(std::move(fail)), backoff_(log_fd) {}

Listening::Clock::time_point Listening::PausedUntil() {
  std::lock_guard lock(mu_);
  return paused_until_;
}

Listening::Taken Listening::Accept(Clock::time_point now) {
  Accepted got = AcceptOne(fd_, unix_socket_);
  if (got.fd >= 0) {
    std::lock_guard lock(mu_);
    backoff_.Succeeded();
    return {got.fd, std::move(got.peer)};
  }
  const int err = got.error.value();
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return {};
  if (!IsTemporaryAcceptError(got.error)) {
    if (!failed_.exchange(true)) fail_(base::Error("accept: " + got.error.message(), got.error));
    return {};
  }
  std::lock_guard lock(mu_);
  if (now < paused_until_) return {};  // another worker met the same failure and paused already
  paused_until_ = now + backoff_.Failed(got.error);
  return {};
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

Worker& Placement::Pick(Worker& self, Clock::time_point now) {
  Worker* best = &self;
  std::size_t least = self.load();
  for (const auto& slot : workers_) {
    Worker* w = slot.load(std::memory_order_acquire);
    if (w == nullptr || w == &self || w->BusyFor(now) > kBusy) continue;
    const std::size_t load = w->load();
    if (load < least) {
      best = w;
      least = load;
    }
  }
  return *best;
}

Worker::Worker(const Engine& engine, HeadMemory& heads, Listening& listening, Placement& placement)
    : engine_(engine),
      heads_(heads),
      listening_(listening),
      placement_(placement),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      read_buffer_(new char[kReadBufferSize]),
      now_(Clock::now()),
      sweep_period_(SweepPeriod(engine.timeouts())),
      next_sweep_(now_ + sweep_period_) {
  // As when its thread cannot start: without them the worker could serve nothing.
  if (epoll_.get() < 0 || wake_.get() < 0) {
    throw std::system_error(errno, std::system_category(), "worker: epoll or eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  WatchListener(true);
  thread_ = std::thread([this] { Run(); });
}

Worker::~Worker() {
  Stop();
  connections_.clear();
  for (const Listening::Taken& t : handed_) ::close(t.fd);
}

void Worker::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

Worker::Clock::duration Worker::BusyFor(Clock::time_point now) const {
  const Clock::rep since = busy_since_.load(std::memory_order_relaxed);
  if (since == 0) return Clock::duration::zero();
  return now - Clock::time_point(Clock::duration(since));
}

bool Worker::Watch(Connection& c, int fd) {
  epoll_event ev{};
  // Edge-triggered: a connection always reads or writes until the socket says "would block"
  // before it waits, so each change of readiness is reported once, and a connection that is
  // busy sending is not woken for every byte that arrives meanwhile.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &c;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Worker::Retire(Connection& c) { retired_.push_back(&c); }

void Worker::WatchListener(bool on) {
  if (on == listener_watched_) return;
  if (on) {
    epoll_event ev{};
    // Exclusive: a new connection wakes one of the workers waiting in epoll_wait, not all of
    // them; one that is busy sees it only when it next looks, by which time another has
    // usually taken it. Level-triggered, so a connection nobody took is reported again.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &listening_;
    listener_watched_ = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listening_.fd(), &ev) == 0;
  } else {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listening_.fd(), nullptr);
    listener_watched_ = false;
  }
}

void Worker::AcceptOne() {
  Listening::Taken taken = listening_.Accept(now_);
  if (taken.fd < 0) {
    // Nothing to take, or accepting pauses after a failure: stop listening until it is over.
    resume_accepting_ = listening_.PausedUntil();
    if (resume_accepting_ > now_) WatchListener(false);
    return;
  }
  Worker& to = placement_.Pick(*this, now_);
  // Counted at once, so that the next pick, on whichever worker, sees it.
  to.load_.fetch_add(1, std::memory_order_relaxed);
  if (&to == this) {
    Start(std::move(taken));
  } else {
    to.Hand(std::move(taken));
  }
}

void Worker::Hand(Listening::Taken taken) {
  {
    std::lock_guard lock(handed_mu_);
    handed_.push_back(std::move(taken));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_.get(), &one, sizeof one);
}

void Worker::TakeHanded() {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto n = ::read(wake_.get(), &count, sizeof count);
  {
    std::lock_guard lock(handed_mu_);
    starting_.swap(handed_);
  }
  for (Listening::Taken& t : starting_) Start(std::move(t));
  starting_.clear();
}

void Worker::Start(Listening::Taken taken) {
  Connection* listed = nullptr;
  try {
    auto c = std::make_unique<Connection>(*this, taken.fd, std::move(taken.peer));
    taken.fd = -1;  // the connection closes it from here on
    c->slot = connections_.size();
    connections_.push_back(std::move(c));
    listed = connections_.back().get();
    listed->Start();
  } catch (const std::exception& e) {
    // As in the loop: this connection ends, the others go on, and the count stays right.
    DebugPrintError(fmt::format("connection: {}", e.what()));
    if (listed != nullptr) {
      listed->Close();  // reaped, and uncounted, at the end of the turn
      return;
    }
    if (taken.fd >= 0) ::close(taken.fd);
    load_.fetch_sub(1, std::memory_order_relaxed);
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
    if (!listener_watched_ && now_ >= resume_accepting_) WatchListener(true);
    int timeout = 0;
    if (now_ - last_work >= kSpinBeforeSleep) {
      // Sleeping: until something happens, the next sweep while there are connections, or the
      // end of a pause in accepting.
      auto until = Clock::time_point::max();
      if (!connections_.empty()) until = next_sweep_;
      if (!listener_watched_) until = std::min(until, resume_accepting_);
      timeout = until == Clock::time_point::max()
                    ? -1
                    : static_cast<int>(std::max<std::int64_t>(
                          1, std::chrono::ceil<std::chrono::milliseconds>(until - now_).count()));
    }
    const int n = ::epoll_wait(epoll_.get(), events.data(), kMaxEvents, timeout);
    now_ = Clock::now();
    if (n > 0) {
      last_work = now_;
      busy_since_.store(now_.time_since_epoch().count(), std::memory_order_relaxed);
      for (int i = 0; i < n; ++i) {
        void* const tag = events[static_cast<std::size_t>(i)].data.ptr;
        if (tag == nullptr) {
          // Connections handed over, or a stop (which the loop's condition sees).
          TakeHanded();
          continue;
        }
        if (tag == &listening_) {
          AcceptOne();
          continue;
        }
        auto* c = static_cast<Connection*>(tag);
        try {
          c->OnEvents(events[static_cast<std::size_t>(i)].events);
        } catch (const std::exception& e) {
          // A connection failed outside any request; it ends, the others go on.
          DebugPrintError(fmt::format("connection: {}", e.what()));
          c->Close();
        }
      }
      busy_since_.store(0, std::memory_order_relaxed);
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

WorkerPool::WorkerPool(const Engine& engine, unsigned count, Listening& listening)
    : heads_(engine.head_memory_limit()), placement_(std::max(1u, count)) {
  try {
    for (unsigned i = 0; i < std::max(1u, count); ++i) {
      workers_.push_back(std::make_unique<Worker>(engine, heads_, listening, placement_));
      placement_.Add(i, *workers_.back());
    }
  } catch (...) {
    // A thread that could not start: those started already stop before any of them goes.
    StopAll();
    throw;
  }
}

WorkerPool::~WorkerPool() {
  StopAll();
  workers_.clear();
}

void WorkerPool::StopAll() {
  // Every thread stops before any worker goes, since any of them may hand a connection to any
  // other (and write to its wake-up descriptor) until it stops.
  for (auto& w : workers_) w->Stop();
}

}  // namespace corvale::http::detail
