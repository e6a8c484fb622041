// ResponseWriter: the response being built for one request. The status and headers may change
// until the response is started (by writing body bytes or by WriteHeaderNow). The body is a
// list of parts: bytes written into memory, ranges of open files (sent from the file, never
// copied through memory), and at most one producer that makes the rest while it is sent.
// Finish hands the whole of it to the connection as an Outgoing; nothing here touches the
// network, so a handler never waits for a client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/headers.hpp"
#include "lib/http/outgoing.hpp"

namespace corvale::http {

struct ResponseOptions {
  bool head_request = false;  // HEAD: headers as for GET, never a body
  int version = 11;           // the request's HTTP version (10 or 11)
  bool keep_alive = true;     // whether the request lets the connection stay open
};

class ResponseWriter {
 public:
  explicit ResponseWriter(ResponseOptions options = {});
  // Runs the done hooks, as a success, when Finish was never called.
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The recorded status: 200 until something records another.
  int Status() const { return status_; }
  // Records `code` for the response unless it has been started. Throws std::invalid_argument
  // for a code outside 100 to 999.
  void WriteHeader(int code);
  // Starts the response: status and headers are fixed from now on.
  void WriteHeaderNow();
  // Whether the response has been started.
  bool Written() const { return started_; }
  // Appends body bytes, starting the response.
  void Write(std::string_view data);
  // Appends `length` bytes of `file` from `offset` to the body, starting the response. The
  // bytes are read from the file when they are sent; should the file then hold fewer, the
  // connection is closed after what it had (the client cannot take the answer as complete).
  void SendFile(std::shared_ptr<const OpenFile> file, std::uint64_t offset, std::uint64_t length);
  // Lets `producer` make the rest of the body while it is sent, starting the response. Without
  // a declared Content-Length the body goes out chunked (HTTP/1.1) or ends with the connection
  // (HTTP/1.0). For HEAD and for statuses without a body the producer never runs. Once only.
  void Stream(BodyProducer producer);
  // Body bytes written so far, files included (counted for HEAD too, where none are kept).
  std::uint64_t Size() const { return size_; }

  // The response headers; changes after the start are not sent.
  Headers& header() { return header_; }
  const Headers& header() const { return header_; }

  // Adds a hook that runs once the response has been sent whole or has failed (see DoneHook),
  // after the hooks added before it.
  void OnDone(DoneHook hook) { hooks_.push_back(std::move(hook)); }

  // Completes the response: its head, its body parts and its hooks. Starts the response if
  // nobody did. Call once, after the handlers.
  Outgoing Finish();

  // The body bytes kept in memory before any file or producer part (for HEAD, at most the
  // first 512 bytes).
  const std::string& body() const;
  const ResponseOptions& options() const { return options_; }

 private:
  std::string BuildHead(std::size_t room, bool& chunked, bool& keep_alive);

  ResponseOptions options_;
  int status_ = 200;
  bool started_ = false;
  bool streamed_ = false;
  std::uint64_t size_ = 0;
  Headers header_;
  std::vector<BodyPart> parts_;
  BodyProducer producer_;
  std::vector<DoneHook> hooks_;
};

// The standard reason phrase of a status code, or an empty text for an unknown code.
std::string_view StatusText(int code);
// Whether a response with this status carries a body (not 1xx, 204 or 304).
bool BodyAllowedForStatus(int code);
// The current time in the form of the Date header ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string CurrentHttpDate();

}  // namespace corvale::http
