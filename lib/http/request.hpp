// Request: one HTTP request as the engine sees it, complete with its body, as read from a
// connection (or built by a test). It owns all its texts.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/headers.hpp"

namespace corvale::http {

struct Request {
  std::string method;     // as received ("GET", "PROPFIND", ...)
  std::string target;     // the request target as received ("/a%20b?x=1")
  std::string path;       // the decoded path of the target ("/a b"); "*" or "" for the
                          // asterisk and authority forms
  std::string raw_query;  // the text after "?" in the target, undecoded; empty when none
  int version = 11;       // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;         // the whole body, decoded from chunks when it came chunked
  std::string raw_head;     // the request line and header lines as received, through the
                            // empty line that ends them
  std::string remote_addr;  // the peer's IP address as text; empty on a Unix socket
  bool keep_alive = true;   // whether the connection stays open after this request

  bool IsHead() const { return method == "HEAD"; }
};

// Splits a request target into the decoded path and the raw query. Origin form ("/p?q"),
// absolute form ("http://host/p?q"), the asterisk form ("*") and, for CONNECT, the authority
// form ("host:443", giving an empty path) are accepted. Returns false for anything else and for
// a malformed percent-escape in the path.
bool ParseTarget(std::string_view method, std::string_view target, std::string& path,
                 std::string& raw_query);

}  // namespace corvale::http
