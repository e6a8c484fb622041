// ResponseWriter: the response being built for one request. The status and headers may change
// until the response is started (by writing body bytes or by WriteHeaderNow); the body is kept
// in memory and sent in one piece with the head once the handlers are done. A body that grows
// past a bound is streamed through the connection's sink while the handler runs, with the
// Content-Length the handler declared, or chunked when it declared none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/http/headers.hpp"

namespace corvale::http {

// Where a streamed response goes: the connection. Send writes `head` then `body` before it
// returns; on a network failure it throws std::system_error with the system's error code.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual void Send(std::string_view head, std::string_view body) = 0;
};

struct ResponseOptions {
  bool head_request = false;  // HEAD: headers as for GET, never a body
  int version = 11;           // the request's HTTP version (10 or 11)
  bool keep_alive = true;     // whether the request lets the connection stay open
};

class ResponseWriter {
 public:
  // Bodies up to this size stay in memory until the response is finished.
  static constexpr std::size_t kStreamThreshold = 256 * 1024;

  // `sink` may be null (nothing is ever streamed then); it must outlive the writer.
  explicit ResponseWriter(ResponseOptions options = {}, ResponseSink* sink = nullptr);

  // The recorded status: 200 until something records another.
  int Status() const { return status_; }
  // Records `code` for the response unless it has been started. Throws std::invalid_argument
  // for a code outside 100 to 999.
  void WriteHeader(int code);
  // Starts the response: status and headers are fixed from now on.
  void WriteHeaderNow();
  // Whether the response has been started.
  bool Written() const { return started_; }
  // Appends body bytes, starting the response. May stream (see above) and then throws
  // std::system_error when the client has gone.
  void Write(std::string_view data);
  // Body bytes written so far (counted for HEAD too, where none are kept).
  std::uint64_t Size() const { return size_; }

  // The response headers; changes after the start are not sent.
  Headers& header() { return header_; }
  const Headers& header() const { return header_; }

  // Sends the head (if not yet sent) and the body written so far through the sink. Throws
  // std::system_error when the client has gone. Without a sink it does nothing.
  void Flush();
  // Whether a send through the sink failed; nothing more is sent then.
  bool Broken() const { return broken_; }
  // Whether the head has gone out through the sink.
  bool HeadSent() const { return head_sent_; }

  // Completes the response: the bytes that remain to be sent (all of it when nothing was
  // streamed). Starts the response if nobody did. Call once, after the handlers.
  std::string Finish();
  // Whether the connection may carry another request after this response (valid after Finish).
  bool KeepAlive() const { return keep_alive_; }

  // The body kept in memory and not yet sent (for HEAD, at most its first 512 bytes).
  const std::string& body() const { return body_; }
  const ResponseOptions& options() const { return options_; }

 private:
  // The head; `room` more bytes are reserved after it for the body that follows.
  std::string BuildHead(bool streaming, std::size_t room = 0);
  void AppendChunk(std::string& out, std::string_view data) const;

  ResponseOptions options_;
  ResponseSink* sink_;
  int status_ = 200;
  bool started_ = false;
  bool head_sent_ = false;
  bool broken_ = false;
  bool chunked_ = false;
  bool keep_alive_ = true;
  std::uint64_t size_ = 0;
  Headers header_;
  std::string body_;
};

// The standard reason phrase of a status code, or an empty text for an unknown code.
std::string_view StatusText(int code);
// Whether a response with this status carries a body (not 1xx, 204 or 304).
bool BodyAllowedForStatus(int code);
// The current time in the form of the Date header ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string CurrentHttpDate();

}  // namespace corvale::http
