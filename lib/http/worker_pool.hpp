// WorkerPool: the threads that serve connections. Each worker runs an event loop of its own over
// its connections, and waits on the listening socket too: the system wakes one waiting worker
// for each new connection, so a worker that is busy, or not running because other programs have
// its core, does not take it. The worker woken keeps the connection or hands it to one with
// fewer (see Placement). A connection stays on the worker that starts it for its whole life, so
// nothing about it is shared between threads. A worker also keeps its connections' time limits:
// a sweep closes those whose deadline has passed. Internal to the HTTP layer's server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/unique_fd.hpp"
#include "lib/http/server.hpp"

namespace corvale::http {

class Engine;

namespace detail {

class Connection;

// The memory that request heads still arriving may hold in all connections together.
class HeadMemory {
 public:
  explicit HeadMemory(std::size_t limit) : limit_(limit) {}
  // Takes `bytes` more; false (and nothing taken) when that would pass the limit.
  bool Take(std::size_t bytes);
  void Give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// The listening socket that the workers of a pool share, and what they share about it.
class Listening {
 public:
  using Clock = std::chrono::steady_clock;
  // `fail` is called (once, from a worker's thread) when accepting fails for good.
  Listening(int fd, bool unix_socket, int log_fd, std::function<void(base::Error)> fail);

  int fd() const { return fd_; }
  bool unix_socket() const { return unix_socket_; }
  // Until when accepting pauses after a temporary failure (a past time: it does not).
  Clock::time_point PausedUntil();
  // Takes one connection. A temporary failure pauses accepting for every worker (logged once);
  // a lasting one ends serving.
  struct Taken {
    int fd = -1;
    std::string peer;
  };
  Taken Accept(Clock::time_point now);

 private:
  const int fd_;
  const bool unix_socket_;
  std::function<void(base::Error)> fail_;
  std::mutex mu_;
  AcceptBackoff backoff_;  // guarded by mu_, with paused_until_
  Clock::time_point paused_until_;
  std::atomic<bool> failed_{false};
};

class Worker;

// Where the connections that the workers of a pool accept go: to the worker with the fewest
// connections, so that they spread evenly. The system wakes the same waiting worker for one new
// connection after another, and a worker answers its connections' requests one at a time, so a
// worker that kept every connection it took would leave requests waiting behind each other's
// database calls while other workers had nothing to do. A worker that has been busy with one
// turn of its loop for longer than kBusy (a long request) takes none but its own.
class Placement {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kBusy = std::chrono::milliseconds(1);

  explicit Placement(std::size_t count) : workers_(count) {}
  // Worker `i` of the pool is ready for connections.
  void Add(std::size_t i, Worker& w) { workers_[i].store(&w, std::memory_order_release); }
  // The worker to serve a connection that `self` accepted at `now`: `self` unless another has
  // fewer connections.
  Worker& Pick(Worker& self, Clock::time_point now);

 private:
  std::vector<std::atomic<Worker*>> workers_;
};

class Worker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kReadBufferSize = 64 * 1024;

  // Starts the worker's thread. `engine`, `heads`, `listening` and `placement` must outlive the
  // worker.
  Worker(const Engine& engine, HeadMemory& heads, Listening& listening, Placement& placement);
  // Stops the thread and closes every connection it still has, those handed to it and not yet
  // started too.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // For the worker's connections, on its thread:
  const Engine& engine() const { return engine_; }
  HeadMemory& heads() { return heads_; }
  // A buffer to read into; its contents are gone once the reader returns to the loop.
  char* read_buffer() { return read_buffer_.get(); }
  // The time of the current turn of the loop (cheaper than asking the clock again).
  Clock::time_point now() const { return now_; }
  // Registers the connection's socket for readiness events.
  bool Watch(Connection& c, int fd);
  // The connection has closed; it is deleted once the current turn of the loop is done.
  void Retire(Connection& c);

  // From any thread:
  // Its connections, counting those handed to it and not yet started.
  std::size_t load() const { return load_.load(std::memory_order_relaxed); }
  // How long the current turn of its loop has lasted at `now`; zero while it waits.
  Clock::duration BusyFor(Clock::time_point now) const;
  // Stops the thread (later calls do nothing); the connections stay until the destructor.
  void Stop();

 private:
  void Run();
  void AcceptOne();
  // Takes on a connection accepted by another worker: from any thread.
  void Hand(Listening::Taken taken);
  void TakeHanded();
  void Start(Listening::Taken taken);
  void WatchListener(bool on);
  void Sweep();
  void Reap();

  const Engine& engine_;
  HeadMemory& heads_;
  Listening& listening_;
  Placement& placement_;
  bool listener_watched_ = false;
  Clock::time_point resume_accepting_;
  base::UniqueFd epoll_;
  base::UniqueFd wake_;  // an eventfd written to stop the worker or to hand it connections
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> load_{0};
  std::atomic<Clock::rep> busy_since_{0};  // the start of the current turn; 0 while waiting
  std::mutex handed_mu_;
  std::vector<Listening::Taken> handed_;  // guarded by handed_mu_
  // The connections being started from handed_: swapped with it, so that the two keep their
  // storage and a hand-over allocates nothing.
  std::vector<Listening::Taken> starting_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<Connection*> retired_;
  std::unique_ptr<char[]> read_buffer_;
  Clock::time_point now_;
  Clock::duration sweep_period_;
  Clock::time_point next_sweep_;
  std::thread thread_;
};

// The workers of one server, `count` of them (at least one), all accepting from `listening`,
// which must outlive the pool.
class WorkerPool {
 public:
  WorkerPool(const Engine& engine, unsigned count, Listening& listening);
  // Stops every worker; their connections are closed.
  ~WorkerPool();
  unsigned size() const { return static_cast<unsigned>(workers_.size()); }

 private:
  void StopAll();

  HeadMemory heads_;
  Placement placement_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

// The cores this process may run on (at least 1).
unsigned UsableCores();

}  // namespace detail
}  // namespace corvale::http
