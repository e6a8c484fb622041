/*
 * Collects a response in memory and turns it into an Outgoing that a connection can send. Write,
 * SendFile and Stream start the response, which fixes the status, and add body parts; Finish then
 * writes the head from the final status, size and headers and moves the parts, producer and done
 * hooks into the Outgoing. The message framing is decided in BuildHead alone: a Content-Length,
 * chunked coding, or the end of the connection. The hooks have one owner at a time, first the
 * writer and then the Outgoing, and whichever holds them last runs them.
 */
#include "lib/http/response_writer.hpp"

#include <unistd.h>

#include <charconv>
#include <ctime>
#include <stdexcept>

#include "lib/http/http_date.hpp"
#include "lib/http/mime.hpp"

namespace corvale::http {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A header value as it may go on the wire: line breaks and NUL become spaces, so a value can
// never start a header of its own.
void AppendValue(std::string& out, std::string_view v) {
  for (const char c : v) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

// Fields that describe the message framing are the writer's, not the handler's.
bool IsFramingField(std::string_view name) {
  // BuildHead leaves these out when it copies the headers, but still reads a declared
  // Content-Length and a "close" in Connection.
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Connection");
}

// Compares whole items without regard to case: in "keep-alive, Close" the second item is trimmed
// to "Close" and matches "close", while "closed" would not.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    // Needed to end the loop: npos + 1 wraps to 0, so the list would never get shorter.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void AppendNumber(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion always fits. No NUL is written;
  // res.ptr marks the end.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // BuildHead still writes the space after the code: 299 gives "HTTP/1.1 299 " with an empty
      // phrase.
      return {};
  }
}

bool BodyAllowedForStatus(int code) {
  // Write, SendFile, Stream, Finish and BuildHead all go by this, so for these statuses no body is
  // kept and no length is announced.
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

std::string CurrentHttpDate() {
  // Formatting a date costs more than the rest of a small head; once a second per thread does.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  // The initial -1 makes the first call on a thread format the date; != rather than < also catches
  // a clock set back.
  if (now != cached_second) {
    cached = FormatHttpDate(now);
    cached_second = now;
  }
  return cached;
}

Outgoing& Outgoing::operator=(Outgoing&& o) noexcept {
  // Without this check a self-move would run the object's own hooks and drop its parts.
  if (this != &o) {
    // The response held so far is given up, so its hooks run now, before the new ones replace
    // them.
    Done(nullptr);
    head = std::move(o.head);
    parts = std::move(o.parts);
    producer = std::move(o.producer);
    chunked = o.chunked;
    keep_alive = o.keep_alive;
    hooks_ = std::move(o.hooks_);
    // The destructor of o calls Done as well and must find no hook to run again.
    o.hooks_.clear();
  }
  return *this;
}

Outgoing::~Outgoing() { Done(nullptr); }

void Outgoing::Done(const base::Error* failure) {
  // The hooks are taken first, so one that ends the connection cannot run them twice.
  std::vector<DoneHook> hooks = std::move(hooks_);
  hooks_.clear();
  parts.clear();
  producer = nullptr;
  for (auto& hook : hooks) hook(failure);
}

ResponseWriter::ResponseWriter(ResponseOptions options) : options_(options) {}

ResponseWriter::~ResponseWriter() {
  // Finish empties the list, so this runs hooks only for a response that was never finished.
  for (auto& hook : hooks_) hook(nullptr);
}

void ResponseWriter::WriteHeader(int code) {
  // Checked before started_, so a bad code throws even when the response has been started and the
  // call would otherwise do nothing.
  if (code < 100 || code > 999) {
    throw std::invalid_argument("invalid status code " + std::to_string(code));
  }
  if (started_) return;
  status_ = code;
}

void ResponseWriter::WriteHeaderNow() { started_ = true; }

const std::string& ResponseWriter::body() const {
  static const std::string kEmpty;
  return parts_.empty() || parts_.front().file ? kEmpty : parts_.front().bytes;
}

void ResponseWriter::Write(std::string_view data) {
  started_ = true;
  // Counted before the early returns: a HEAD answer announces this size though its bytes are not
  // kept.
  size_ += data.size();
  if (options_.head_request) {
    // Only the first bytes matter, for the content type.
    if (parts_.empty()) parts_.emplace_back();
    std::string& first = parts_.front().bytes;
    if (!parts_.front().file && first.size() < kSniffLength) {
      // With 500 bytes held and a limit of 512, a write of 100 adds 12 here and 100 to size_.
      first.append(data.substr(0, kSniffLength - first.size()));
    }
    return;
  }
  if (!BodyAllowedForStatus(status_) || data.empty()) return;
  // Bytes after a file need a part of their own to keep the order; adjacent writes share one,
  // which Finish relies on for its single send.
  if (parts_.empty() || parts_.back().file) parts_.emplace_back();
  parts_.back().bytes.append(data);
}

void ResponseWriter::SendFile(std::shared_ptr<const OpenFile> file, std::uint64_t offset,
                              std::uint64_t length) {
  started_ = true;
  size_ += length;
  if (options_.head_request || !BodyAllowedForStatus(status_) || length == 0) return;
  parts_.push_back(BodyPart{{}, std::move(file), offset, length});
}

void ResponseWriter::Stream(BodyProducer producer) {
  if (streamed_) throw std::logic_error("a response has one body producer");
  started_ = true;
  // Set for HEAD too, where no producer is kept: BuildHead needs it to know that size_ is not the
  // whole length.
  streamed_ = true;
  if (options_.head_request || !BodyAllowedForStatus(status_)) return;
  producer_ = std::move(producer);
}

Outgoing ResponseWriter::Finish() {
  started_ = true;
  Outgoing out;
  const bool with_body = !options_.head_request && BodyAllowedForStatus(status_);
  std::size_t room = 0;
  if (with_body && parts_.size() == 1 && !parts_.front().file && !producer_) {
    room = parts_.front().bytes.size();
  }
  // Must come before the parts are moved out, as BuildHead looks at body() to detect the content
  // type.
  out.head = BuildHead(room, out.chunked, out.keep_alive);
  if (with_body) {
    if (room > 0) {
      // A body of bytes alone goes out in the same buffer as the head, in one send.
      out.head.append(parts_.front().bytes);
    } else {
      out.parts = std::move(parts_);
    }
    out.producer = std::move(producer_);
  }
  parts_.clear();
  producer_ = nullptr;
  // Moved in the order they were added; clearing the list afterwards keeps the writer's destructor
  // from running them too.
  for (auto& hook : hooks_) out.OnDone(std::move(hook));
  hooks_.clear();
  return out;
}

std::string ResponseWriter::BuildHead(std::size_t room, bool& chunked, bool& keep_alive) {
  const bool body_allowed = BodyAllowedForStatus(status_);
  const bool streaming = streamed_;
  chunked = false;
  keep_alive = options_.keep_alive;
  // A body that begins with a file or comes from a producer alone has an empty body() and gets no
  // detected type.
  if (body_allowed && !header_.Has("Content-Type") && !body().empty()) {
    header_.Set("Content-Type", DetectContentType(body()));
  }
  // The handler can only close: "keep-alive" in this header does not bring back a connection the
  // request lets end.
  if (HasToken(header_.Get("Connection"), "close")) keep_alive = false;
  // An interim status as the final answer leaves the client waiting for another one; do not
  // let it read a later response as that.
  if (status_ < 200) keep_alive = false;

  std::string out;
  out.reserve(256 + header_.fields().size() * 48 + room);
  out.append(options_.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  AppendNumber(out, static_cast<std::uint64_t>(status_));
  out += ' ';
  out.append(StatusText(status_));
  out.append("\r\n");

  std::string_view declared;
  bool have_date = false;
  for (const auto& [name, value] : header_.fields()) {
    if (!IsToken(name)) continue;
    if (IsFramingField(name)) {
      // The first non-empty value counts; declared is a view into header_, which must not change
      // from here on.
      if (EqualFold(name, "Content-Length") && declared.empty()) declared = value;
      continue;
    }
    if (EqualFold(name, "Date")) have_date = true;
    out.append(name).append(": ");
    AppendValue(out, value);
    out.append("\r\n");
  }

  std::uint64_t declared_length = 0;
  bool has_declared = false;
  if (!declared.empty()) {
    const auto res =
        std::from_chars(declared.data(), declared.data() + declared.size(), declared_length);
    // The whole text must be a number in range: "12a" stops early, "-1" and an overflow fail, and
    // each counts as undeclared.
    has_declared = res.ec == std::errc() && res.ptr == declared.data() + declared.size();
  }

  if (body_allowed) {
    if (!streaming) {
      // The length is known exactly: what was written, or for HEAD what the handler declared
      // when it wrote nothing (the file server knows the size without reading the file).
      std::uint64_t length = size_;
      // For a body that was written, size_ wins over a declared length that differs.
      if (options_.head_request && size_ == 0 && has_declared) length = declared_length;
      out.append("Content-Length: ");
      AppendNumber(out, length);
      out.append("\r\n");
    } else if (has_declared) {
      out.append("Content-Length: ");
      AppendNumber(out, declared_length);
      out.append("\r\n");
    } else if (options_.head_request) {
      // A HEAD answer says nothing of a length nobody knows.
    } else if (options_.version >= 11) {
      chunked = true;
      out.append("Transfer-Encoding: chunked\r\n");
    } else {
      keep_alive = false;  // the end of the connection ends the body
    }
  }
  if (!have_date) out.append("Date: ").append(CurrentHttpDate()).append("\r\n");
  // HTTP/1.1 stays open unless told otherwise, so keep-alive is spelled out only for HTTP/1.0.
  if (!keep_alive) {
    out.append("Connection: close\r\n");
  } else if (options_.version < 11) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  return out;
}

}  // namespace corvale::http
