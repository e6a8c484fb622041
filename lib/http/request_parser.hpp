// RequestParser: turns the bytes of a connection into requests, one at a time, HTTP/1.0 and
// HTTP/1.1 with Content-Length or chunked bodies. It keeps the request head as received (for
// the recovery's dump) and bounds the head and the body; a request that breaks the rules or the
// bounds ends in an error state with the status to answer it with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "lib/http/request.hpp"

namespace corvale::http {

// What to do with the body of a request, decided once its head is complete.
struct BodyPlan {
  bool keep = false;        // kept in Request::body; otherwise read and dropped as it arrives
  std::uint64_t limit = 0;  // the largest body accepted; a larger one is answered 413
};
// Decides for a request whose head is complete and that has a body.
using BodyPolicy = std::function<BodyPlan(const Request&)>;

class RequestParser {
 public:
  static constexpr std::size_t kMaxHeadSize = 1 << 20;

  enum class State {
    kNeedMore,  // more bytes are needed
    kDone,      // a whole request is ready: Take it
    kError,     // the bytes are not an acceptable request: answer error_status() and close
  };

  // Without a policy every body is kept, up to `max_body_size`; with one, the policy decides.
  explicit RequestParser(std::uint64_t max_body_size = 32 << 20,
                         std::size_t max_head_size = kMaxHeadSize, BodyPolicy policy = {});
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Feeds the bytes that follow those consumed so far; returns how many it consumed. Bytes that
  // belong to the next request are not consumed once a request is done.
  std::size_t Put(std::string_view data);
  State state() const { return state_; }
  // The status for the error state: 400 malformed, 413 body too large, 431 head too large, 505
  // unsupported version.
  int error_status() const { return error_status_; }
  // Whether the head of the current request is complete (its body may still be coming).
  bool HeaderDone() const;
  // Whether the current request asks for "100 Continue" before it sends its body.
  bool ExpectsContinue() const;
  // The finished request; the parser then waits for the next one.
  Request Take();
  // The request being parsed as far as it has come: once the head is complete (also in the
  // error state, when the body was refused), its method, path and fields are there.
  const Request& Current() const;

 private:
  class Impl;
  void Fail(int status);

  std::uint64_t max_body_size_;
  std::size_t max_head_size_;
  BodyPolicy policy_;
  std::unique_ptr<Impl> impl_;
  State state_ = State::kNeedMore;
  int error_status_ = 0;
};

}  // namespace corvale::http
