/*
 * Wraps the rest of a handler chain in a try block and turns what escapes into a log record and an
 * outcome for the request. Describe reduces the exception to a Caught, and Recover then takes one
 * of two ways: a broken connection is recorded and the chain aborted without a status, anything
 * else gets a stack trace and status 500. A callback on the writer covers failures met after the
 * chain has returned. Both paths log through WriteRecord, which builds the whole record before
 * writing it.
 */
#include "lib/http/recovery.hpp"

#include <fmt/format.h>

#include <ctime>
#include <exception>

#include "lib/http/access_log.hpp"
#include "lib/http/failure.hpp"
#include "lib/http/mode.hpp"

namespace corvale::http {
namespace {

// The time at the start of a record: "2023/11/05 09:41:27".
std::string RecordTime() {
  const std::time_t now = std::time(nullptr);
  // Filled by localtime_r, so threads that log at once share no static buffer. Years count from
  // 1900 and months from 0: 123 and 10 give "2023/11".
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void WriteRecord(int fd, std::string_view entry) {
  std::string record;
  // The frame around the entry takes 32 bytes (7 for the start, 19 for the time, 1 space, 5 for
  // the end), so 40 spare ones avoid a second allocation.
  record.reserve(entry.size() + 40);
  record.append("\n\n\x1b[31m").append(RecordTime()).append(" ").append(entry);
  record.append("\x1b[0m\n");
  detail::WriteAll(fd, record);
}

// The text of a failure and the stack to show for it.
struct Caught {
  std::string text;
  std::error_code code;
  // Empty when the exception brought no stack; Recover then captures one.
  std::vector<const void*> frames;
  bool broken = false;
};

Caught Describe(const std::exception& e) {
  Caught c;
  c.broken = IsBrokenConnection(e);
  // Only a RequestError brings the frames of the place that raised it. Other exceptions give their
  // text, and a code if they are system errors.
  if (const auto* re = dynamic_cast<const RequestError*>(&e)) {
    c.text = re->error().message();
    c.code = re->error().code();
    c.frames = re->frames();
  } else {
    c.text = e.what();
    if (const auto* se = dynamic_cast<const std::system_error*>(&e)) c.code = se->code();
  }
  return c;
}

// Fields that carry a secret: credentials, and the cookies that hold a session.
bool IsCredentialField(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Proxy-Authorization") ||
         EqualFold(name, "Cookie");
}

void Recover(Context& c, int fd, Caught caught) {
  // The record gets the escaped text, while RecordError below gets the text as it was caught.
  const std::string text = EscapeForLog(caught.text);
  if (caught.broken) {
    WriteRecord(fd, text + "\n" + DumpRequest(c.request()));
    c.RecordError(caught.code ? base::Error(caught.text, caught.code) : base::Error(caught.text));
    c.Abort();
    return;
  }
  // Captured in the handler, after unwinding, so these frames show the way to the recovery and not
  // the place of the throw.
  if (caught.frames.empty()) caught.frames = detail::CaptureStack(2);
  std::string entry =
      "[Recovery] " + LogTime(std::chrono::system_clock::now()) + " panic recovered:\n";
  if (IsDebugging()) entry += DumpRequest(c.request()) + "\n";
  entry += text + "\n" + detail::FormatStack(caught.frames);
  WriteRecord(fd, entry);
  c.AbortWithStatus(500);
}

}  // namespace

std::string DumpRequest(const Request& request) {
  std::string out;
  std::string_view head = request.raw_head;
  bool first = true;
  // Separators go in before each line but the first, outside the escaping. A head ending in CR LF
  // CR LF yields two empty last pieces, which puts both line ends back.
  while (true) {
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    if (!first) out += "\r\n";
    first = false;
    const auto colon = line.find(':');
    // The request line may hold a colon too, but "GET http" matches no field name, so it is kept.
    if (colon != std::string_view::npos && IsCredentialField(line.substr(0, colon))) {
      out.append(line.substr(0, colon)).append(": *");
    } else {
      out.append(EscapeForLog(line));
    }
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  return out;
}

Handler Recovery(RecoveryConfig config) {
  const int fd = config.fd;
  return Handler{"http.Recovery", [fd](Context& c) {
                   // The answer goes out after the chain; a client that goes away meanwhile is
                   // reported as a broken connection met inside the chain would be.
                   c.writer().OnDone([fd, request = &c.request()](const base::Error* failure) {
                     // The request is held by pointer, so it must still exist when this callback
                     // runs.
                     if (failure != nullptr && IsBrokenConnection(*failure)) {
                       WriteRecord(fd,
                                   EscapeForLog(failure->message()) + "\n" + DumpRequest(*request));
                     }
                   });
                   try {
                     c.Next();
                   } catch (const std::exception& e) {
                     Recover(c, fd, Describe(e));
                   } catch (...) {
                     // With no code, no frames and no broken flag, this takes the path with a
                     // captured stack and status 500.
                     Recover(c, fd, Caught{"unknown failure", {}, {}, false});
                   }
                 }};
}

}  // namespace corvale::http
