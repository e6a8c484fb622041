// Connection: one client connection's read and write cycle. It reads what the socket has,
// parses requests, has the engine answer each one, and sends the answer without ever blocking:
// bytes with one gathering send, file parts with sendfile(2) straight from the file, a producer's
// pieces as the client takes them. While an answer is on its way it reads nothing more, so a
// client that stops reading holds up nobody but itself, and what it may make the server keep
// stays bounded. It lives on one worker, which tells it of readiness and of passed deadlines.
// Internal to the HTTP layer's server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/http/outgoing.hpp"
#include "lib/http/request.hpp"
#include "lib/http/request_parser.hpp"
#include "lib/http/worker_pool.hpp"

namespace corvale::http::detail {

class Connection {
 public:
  using Clock = Worker::Clock;

  // Takes ownership of the connected, non-blocking socket `fd`.
  Connection(Worker& worker, int fd, std::string peer);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves what has arrived already and waits for more.
  void Start();
  // The socket reported readiness (epoll event bits).
  void OnEvents(std::uint32_t events);
  // Called by the worker's sweep: when the current deadline has passed, the connection ends
  // (a request head that took too long is answered 408 first).
  void CheckDeadline(Clock::time_point now);
  bool closed() const { return state_ == State::kClosed; }
  // Ends the connection at once; an answer on its way counts as cut off.
  void Close();

  // The worker's index of this connection.
  std::size_t slot = 0;

 private:
  enum class State { kReading, kWriting, kDraining, kClosed };

  void Resume();
  std::size_t Consume(std::string_view data);
  void Answer(Request request);
  void AnswerError(int status);
  void StartWrite(Outgoing out);
  void WriteLoop();
  void Finished(const base::Error* failure);
  void StartDrain();
  void Drain();
  // Brings what the head memory holds for this connection in line with its buffer; false when
  // the shared limit refuses more (the connection is then being answered 503).
  bool ChargeHead();
  void SetReadDeadline();
  base::Error SendFailure(std::string_view what, int err) const;

  Worker& worker_;
  int fd_;
  std::string peer_;
  RequestParser parser_;
  State state_ = State::kReading;
  Clock::time_point deadline_;
  bool deadline_is_head_ = false;  // the deadline is the head's: it is answered 408

  // Bytes read and not yet parsed: a head that is still arriving, or requests that came behind
  // the one being answered. Usually empty; reads go to the worker's buffer first.
  std::string in_;
  bool fresh_ = false;  // `in_` holds bytes the parser has not been offered in this form
  std::size_t charged_ = 0;
  bool in_resume_ = false;
  bool head_started_ = false;
  Clock::time_point head_start_;
  bool continue_sent_ = false;

  // The request being answered (kept for the answer's done hooks) and its answer.
  Request request_;
  Outgoing out_;
  std::size_t head_pos_ = 0;
  std::size_t part_ = 0;
  std::uint64_t part_pos_ = 0;
  bool producer_done_ = false;
  std::size_t drained_ = 0;
};

}  // namespace corvale::http::detail
