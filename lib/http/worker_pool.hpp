// WorkerPool: the threads that serve connections. Each worker runs an event loop of its own over
// the connections it was given; a connection stays on one worker for its whole life, so nothing
// about it is shared between threads. A worker also keeps its connections' time limits: a
// sweep closes those whose deadline has passed. Internal to the HTTP layer's server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

class Worker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kReadBufferSize = 64 * 1024;

  // Starts the worker's thread. `engine` and `heads` must outlive the worker.
  Worker(const Engine& engine, HeadMemory& heads);
  // Stops the thread and closes every connection it still has.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Hands the worker a connection: `fd` is an accepted, non-blocking socket, which the worker
  // now owns; `peer` its client's address (empty on a Unix socket). Safe from any thread.
  void Add(int fd, std::string peer);
  // How many connections the worker serves now (for choosing a worker; may be stale).
  std::size_t Load() const { return load_.load(std::memory_order_relaxed); }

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

 private:
  void Run();
  void TakeNew();
  void Sweep();
  void Reap();

  const Engine& engine_;
  HeadMemory& heads_;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: new connections or a stop
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> load_{0};
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> incoming_;  // guarded by mu_
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<Connection*> retired_;
  std::unique_ptr<char[]> read_buffer_;
  Clock::time_point now_;
  Clock::duration sweep_period_;
  Clock::time_point next_sweep_;
  std::thread thread_;
};

// The workers of one server, one per core the process may run on unless the engine says
// otherwise.
class WorkerPool {
 public:
  WorkerPool(const Engine& engine, unsigned count);
  // Stops every worker; their connections are closed.
  ~WorkerPool();
  // Gives the connection to the worker that serves the fewest now.
  void Add(int fd, std::string peer);
  unsigned size() const { return static_cast<unsigned>(workers_.size()); }

 private:
  HeadMemory heads_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t next_ = 0;
};

// The cores this process may run on (at least 1).
unsigned UsableCores();

}  // namespace detail
}  // namespace corvale::http
