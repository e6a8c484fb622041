#include "lib/http/connection.hpp"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>

#include "lib/base/duration.hpp"
#include "lib/http/engine.hpp"
#include "lib/http/mode.hpp"
#include "lib/http/response_writer.hpp"

namespace corvale::http::detail {
namespace {

// After an answer that ends the connection, what the client still sends is read and dropped for
// a short while, so the answer is not lost to a reset.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr auto kDrainTime = std::chrono::milliseconds(500);
// A buffer that grew past this for one large head is given back once the head is parsed.
constexpr std::size_t kKeepCapacity = 16 * 1024;
// At most this many pieces go into one gathering send.
constexpr std::size_t kMaxGather = 16;
// One sendfile call sends at most this much, so other connections get their turn.
constexpr std::uint64_t kSendFileStep = 1 << 20;

// A body the answer is done with: its memory is released when it was large.
void Release(std::string& s) {
  if (s.capacity() > kKeepCapacity) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

std::string ChunkOf(std::string_view piece, bool last) {
  std::string out;
  if (!piece.empty()) {
    char buf[20];
    const auto res = std::to_chars(buf, buf + sizeof buf, piece.size(), 16);
    out.reserve(piece.size() + 32);
    out.append(buf, res.ptr).append("\r\n").append(piece).append("\r\n");
  }
  if (last) out.append("0\r\n\r\n");
  return out;
}

}  // namespace

Connection::Connection(Worker& worker, int fd, std::string peer)
    : worker_(worker),
      fd_(fd),
      peer_(std::move(peer)),
      parser_(worker.engine().max_body_size(), RequestParser::kMaxHeadSize,
              [&engine = worker.engine()](const Request& r) { return engine.BodyPlanFor(r); }) {}

Connection::~Connection() {
  if (state_ != State::kClosed) {
    // The worker is going away: an answer still on its way counts as cut off.
    if (state_ == State::kWriting) {
      const base::Error stopped("write response: the server stopped");
      out_.Done(&stopped);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  if (charged_ > 0) worker_.heads().Give(charged_);
}

void Connection::Start() {
  if (!worker_.Watch(*this, fd_)) {
    Close();
    return;
  }
  Resume();
}

void Connection::OnEvents(std::uint32_t events) {
  switch (state_) {
    case State::kReading:
      Resume();
      break;
    case State::kWriting:
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) WriteLoop();
      break;
    case State::kDraining:
      Drain();
      break;
    case State::kClosed:
      break;
  }
}

void Connection::CheckDeadline(Clock::time_point now) {
  if (state_ == State::kClosed || now < deadline_) return;
  switch (state_) {
    case State::kReading:
      if (deadline_is_head_) {
        AnswerError(408);
      } else {
        Close();
      }
      break;
    case State::kWriting: {
      const base::Error stalled(fmt::format(
          "write response{}: the client took nothing for {}", peer_.empty() ? "" : " to " + peer_,
          base::duration_text(worker_.engine().timeouts().stall)));
      out_.Done(&stalled);
      Close();
      break;
    }
    case State::kDraining:
    case State::kClosed:
      Close();
      break;
  }
}

// Reads and answers until the connection must wait: for more bytes, for the client to take an
// answer, or for nothing more (closed).
void Connection::Resume() {
  in_resume_ = true;
  // Set once a read got less than the buffer holds: the socket is empty then, and what
  // arrives later is reported as a new edge, so asking again would only hear "would block".
  bool drained = false;
  while (state_ == State::kReading) {
    if (fresh_) {
      fresh_ = false;
      if (!head_started_) {
        head_started_ = true;
        head_start_ = worker_.now();
      }
      const std::size_t used = Consume(in_);
      in_.erase(0, used);
      if (in_.empty() && in_.capacity() > kKeepCapacity) Release(in_);
      if (!ChargeHead()) break;
      continue;
    }
    if (drained) {
      SetReadDeadline();
      break;
    }
    char* buf = worker_.read_buffer();
    const ssize_t n = ::recv(fd_, buf, Worker::kReadBufferSize, 0);
    if (n > 0) {
      drained = static_cast<std::size_t>(n) < Worker::kReadBufferSize;
      if (!head_started_ && !parser_.HeaderDone()) {
        head_started_ = true;
        head_start_ = worker_.now();
      }
      if (in_.empty()) {
        // The usual case: parse straight from the read buffer and keep only what is left.
        const std::string_view got(buf, static_cast<std::size_t>(n));
        const std::size_t used = Consume(got);
        if (used < got.size()) {
          in_.assign(got.substr(used));
          // Bytes behind an answer still being sent were not offered to the parser yet; the
          // rest of a head that is still arriving was.
          fresh_ = state_ != State::kReading;
        }
      } else {
        in_.append(buf, static_cast<std::size_t>(n));
        fresh_ = true;
      }
      if (!ChargeHead()) break;
      continue;
    }
    if (n == 0) {
      Close();  // the client is done
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      SetReadDeadline();
      break;
    }
    Close();
    break;
  }
  in_resume_ = false;
}

std::size_t Connection::Consume(std::string_view data) {
  std::size_t used = 0;
  while (state_ == State::kReading) {
    used += parser_.Put(data.substr(used));
    switch (parser_.state()) {
      case RequestParser::State::kError:
        AnswerError(parser_.error_status());
        return used;
      case RequestParser::State::kDone:
        Answer(parser_.Take());
        continue;
      case RequestParser::State::kNeedMore:
        if (parser_.ExpectsContinue() && !continue_sent_) {
          continue_sent_ = true;
          Outgoing interim;
          interim.head = "HTTP/1.1 100 Continue\r\n\r\n";
          StartWrite(std::move(interim));
        }
        return used;
    }
  }
  return used;
}

void Connection::Answer(Request request) {
  continue_sent_ = false;
  head_started_ = false;
  request_ = std::move(request);
  request_.remote_addr = peer_;
  Outgoing out;
  {
    ResponseWriter writer(
        ResponseOptions{request_.IsHead(), request_.version, request_.keep_alive});
    worker_.engine().ServeRequest(request_, writer);
    out = writer.Finish();
  }
  Release(request_.body);
  StartWrite(std::move(out));
}

// The answer to a request that cannot be served (malformed, too large, too slow, or no memory
// left for its head); the connection ends after it.
void Connection::AnswerError(int status) {
  const Engine::RefusalBody refusal = worker_.engine().Refusal(parser_.Current(), status);
  Outgoing out;
  out.head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
      "Date: {}\r\nConnection: close\r\n\r\n{}",
      status, StatusText(status), refusal.content_type, refusal.body.size(), CurrentHttpDate(),
      refusal.body);
  out.keep_alive = false;
  // Nothing more of this connection is parsed.
  Release(in_);
  fresh_ = false;
  ChargeHead();
  StartWrite(std::move(out));
}

void Connection::StartWrite(Outgoing out) {
  out_ = std::move(out);
  state_ = State::kWriting;
  head_pos_ = 0;
  part_ = 0;
  part_pos_ = 0;
  producer_done_ = !out_.producer;
  deadline_ = worker_.now() + worker_.engine().timeouts().stall;
  WriteLoop();
}

base::Error Connection::SendFailure(std::string_view what, int err) const {
  return base::Error(
      fmt::format("{}{}: {}", what, peer_.empty() ? "" : " to " + peer_, std::strerror(err)),
      std::error_code(err, std::system_category()));
}

// Sends what the answer holds until it is all out or the socket is full.
void Connection::WriteLoop() {
  while (state_ == State::kWriting) {
    std::vector<BodyPart>& parts = out_.parts;
    const bool head_left = head_pos_ < out_.head.size();
    if (!head_left && part_ < parts.size() && parts[part_].file) {
      // A file part goes from the file to the socket without passing through our memory.
      const BodyPart& p = parts[part_];
      off_t offset = static_cast<off_t>(p.offset + part_pos_);
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(p.length - part_pos_, kSendFileStep));
      const ssize_t n = ::sendfile(fd_, p.file->fd(), &offset, want);
      if (n > 0) {
        part_pos_ += static_cast<std::uint64_t>(n);
        deadline_ = worker_.now() + worker_.engine().timeouts().stall;
        if (part_pos_ == p.length) {
          ++part_;
          part_pos_ = 0;
        }
        continue;
      }
      if (n == 0) {
        // The file holds less than it did when the answer was made: the body cannot be
        // finished, and the client must not take what it got as whole.
        const base::Error shrunk(fmt::format(
            "send file: the file ended {} bytes into a part of {} bytes; connection closed",
            part_pos_, p.length));
        Finished(&shrunk);
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // the worker calls again when writable
      const base::Error failed = SendFailure("write response", errno);
      Finished(&failed);
      return;
    }
    if (head_left || part_ < parts.size()) {
      // The head and the byte parts that follow it go out in one gathering send.
      std::array<iovec, kMaxGather> iov{};
      std::size_t k = 0;
      if (head_left) {
        iov[k++] = {out_.head.data() + head_pos_, out_.head.size() - head_pos_};
      }
      std::size_t i = part_;
      for (; i < parts.size() && k < kMaxGather && !parts[i].file; ++i) {
        const std::size_t skip = i == part_ ? static_cast<std::size_t>(part_pos_) : 0;
        iov[k++] = {parts[i].bytes.data() + skip, parts[i].bytes.size() - skip};
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = k;
      // More follows at once (a file part or more pieces): let the kernel fill whole segments.
      const bool more = i < parts.size() || !producer_done_;
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        const base::Error failed = SendFailure("write response", errno);
        Finished(&failed);
        return;
      }
      deadline_ = worker_.now() + worker_.engine().timeouts().stall;
      auto sent = static_cast<std::size_t>(n);
      if (head_left) {
        const std::size_t h = std::min(sent, out_.head.size() - head_pos_);
        head_pos_ += h;
        sent -= h;
      }
      while (sent > 0 && part_ < parts.size()) {
        const std::size_t left = parts[part_].bytes.size() - static_cast<std::size_t>(part_pos_);
        if (sent < left) {
          part_pos_ += sent;
          sent = 0;
        } else {
          sent -= left;
          ++part_;
          part_pos_ = 0;
        }
      }
      continue;
    }
    if (!producer_done_) {
      // Everything made so far is out: the producer makes the next piece.
      std::string piece;
      bool more = false;
      try {
        more = out_.producer(piece);
      } catch (const std::exception& e) {
        const base::Error failed(fmt::format("write response body: {}", e.what()));
        Finished(&failed);
        return;
      }
      producer_done_ = !more;
      parts.clear();
      part_ = 0;
      part_pos_ = 0;
      std::string framed = out_.chunked ? ChunkOf(piece, !more) : std::move(piece);
      if (!framed.empty()) parts.push_back(BodyPart{std::move(framed), nullptr, 0, 0});
      continue;
    }
    Finished(nullptr);
    return;
  }
}

void Connection::Finished(const base::Error* failure) {
  const bool keep_alive = out_.keep_alive && failure == nullptr;
  out_.Done(failure);
  head_pos_ = 0;
  if (!keep_alive) {
    if (failure != nullptr) {
      Close();
    } else {
      StartDrain();
    }
    return;
  }
  state_ = State::kReading;
  // An answer sent whole while its request was being parsed lets that parse go on; one that
  // finished later picks the reading up again here.
  if (!in_resume_) {
    fresh_ = !in_.empty();
    Resume();
  }
}

void Connection::StartDrain() {
  state_ = State::kDraining;
  ::shutdown(fd_, SHUT_WR);
  deadline_ = worker_.now() + kDrainTime;
  Release(in_);
  ChargeHead();
  Drain();
}

void Connection::Drain() {
  while (state_ == State::kDraining) {
    const ssize_t n = ::recv(fd_, worker_.read_buffer(), Worker::kReadBufferSize, 0);
    if (n > 0) {
      drained_ += static_cast<std::size_t>(n);
      if (drained_ > kDrainLimit) Close();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    Close();
  }
}

void Connection::Close() {
  if (state_ == State::kClosed) return;
  if (state_ == State::kWriting) {
    const base::Error cut("write response: the connection closed");
    out_.Done(&cut);
  }
  state_ = State::kClosed;
  ::close(fd_);
  fd_ = -1;
  Release(in_);
  ChargeHead();
  out_ = Outgoing();
  request_ = Request();
  worker_.Retire(*this);
}

bool Connection::ChargeHead() {
  // What the buffer has taken from the allocator, not just what it holds.
  const std::size_t want = in_.empty() ? 0 : in_.capacity();
  if (want < charged_) {
    worker_.heads().Give(charged_ - want);
    charged_ = want;
  } else if (want > charged_) {
    if (!worker_.heads().Take(want - charged_)) {
      // No memory is left for heads still arriving: this one is refused, or, behind an answer
      // on its way, the connection ends.
      if (state_ == State::kReading) {
        AnswerError(503);
      } else {
        Close();
      }
      return false;
    }
    charged_ = want;
  }
  return true;
}

void Connection::SetReadDeadline() {
  const Engine::Timeouts& t = worker_.engine().timeouts();
  deadline_is_head_ = false;
  if (parser_.HeaderDone()) {
    deadline_ = worker_.now() + t.stall;  // a body that stops coming
  } else if (head_started_) {
    deadline_ = head_start_ + t.head;
    deadline_is_head_ = true;
  } else {
    deadline_ = worker_.now() + t.idle;
  }
}

}  // namespace corvale::http::detail
