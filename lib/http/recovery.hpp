// The panic recovery: middleware that runs the rest of the chain and catches any failure that
// escapes it. A broken connection is logged briefly and recorded on the request; any other
// failure is logged with a stack trace (and, in debug mode, the request dump) and answered with
// status 500 and an empty body. A client that goes away while the answer is being sent after
// the chain is logged as a broken connection too. Each log entry is one red record, in one
// write. The server goes on either way.
#pragma once

#include <unistd.h>

#include <string>

#include "lib/http/context.hpp"

namespace corvale::http {

struct RecoveryConfig {
  int fd = STDERR_FILENO;  // where the records go; must stay open while serving
};

Handler Recovery(RecoveryConfig config = {});

// The request line and header lines as received, separated by CR LF and ending with the empty
// line, with the value of Authorization, Proxy-Authorization and Cookie replaced
// ("Authorization: *", "Cookie: *") and control characters escaped.
std::string DumpRequest(const Request& request);

}  // namespace corvale::http
