// Outgoing: a finished response on its way to the client. It holds the head and the body as a
// list of parts (bytes in memory, ranges of open files, and optionally a producer that makes
// the rest of the body piece by piece while it is sent), and the hooks that run once the whole
// response has been handed to the socket or its sending has failed. The connection sends it
// without blocking; nothing in it touches the network itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/unique_fd.hpp"

namespace corvale::http {

// An open file descriptor shared by the parts that send from it; closed with the last owner.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

// One piece of a body: `bytes` when `file` is null, else `length` bytes of `file` from `offset`.
struct BodyPart {
  std::string bytes;
  std::shared_ptr<const OpenFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Makes the next piece of a body: appends it to `out` (which it finds empty) and returns true
// while more is to come, false with the last piece (which may be empty). Runs on the
// connection's thread whenever the client has taken what came before, so it never holds more
// than one piece in memory. A failure is thrown; the connection then ends without finishing
// the body.
using BodyProducer = std::function<bool(std::string& out)>;

// Called once the response is done: `failure` is null when it was handed to the socket whole,
// else what stopped it (the client went away, the file shrank, a write made no progress).
using DoneHook = std::function<void(const base::Error* failure)>;

class Outgoing {
 public:
  Outgoing() = default;
  Outgoing(Outgoing&&) = default;
  Outgoing& operator=(Outgoing&& o) noexcept;
  // Runs the hooks, as a success, if Done has not been called.
  ~Outgoing();

  std::string head;             // status line and header fields, through the empty line
  std::vector<BodyPart> parts;  // the body, in order
  BodyProducer producer;        // the rest of the body after the parts, when set
  bool chunked = false;         // the producer's pieces go out as chunks, then the last chunk
  bool keep_alive = true;       // whether the connection may carry another request afterwards

  // Adds a hook; hooks run in the order added.
  void OnDone(DoneHook hook) { hooks_.push_back(std::move(hook)); }
  // Runs the hooks once (later calls do nothing) and drops what is left to send.
  void Done(const base::Error* failure);

 private:
  std::vector<DoneHook> hooks_;
};

}  // namespace corvale::http
