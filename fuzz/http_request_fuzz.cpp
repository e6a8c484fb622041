// Feeds arbitrary bytes, in two pieces split where the first byte says, through request parsing
// and the engine (routing, redirects, the not-found answer, the file server, the access log and
// the recovery). Every request must end in a well-formed answer whose head carries no control
// characters but the line ends, and a refused request must name a 4xx or 5xx status.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "lib/http/access_log.hpp"
#include "lib/http/engine.hpp"
#include "lib/http/mode.hpp"
#include "lib/http/recovery.hpp"
#include "lib/http/request_parser.hpp"

namespace http = corvale::http;

namespace {

http::Engine& TheEngine() {
  static http::Engine* engine = [] {
    http::SetMode(http::Mode::kRelease);
    const auto root = std::filesystem::temp_directory_path() / "corvale-http-fuzz-assets";
    std::filesystem::create_directories(root / "css");
    std::ofstream(root / "css" / "app.css") << "body{}";
    std::ofstream(root / "index.html") << "<!doctype html><p>";
    std::ofstream(root / "digits") << "0123456789";
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto* e = http::Engine::New().release();
    e->Use(http::Logger({devnull, http::ColorMode::kNever}));
    e->Use(http::Recovery({devnull}));
    e->Static("/assets/", root.string());
    e->GET("/", {"index", [](http::Context& c) { c.String(200, "index"); }});
    e->POST("/form/", {"form", [](http::Context& c) { c.String(200, c.request().body); }});
    e->GET("/files/*path", {"files", [](http::Context& c) { c.String(200, c.Param("path")); }});
    e->GET("/fail", {"fail", [](http::Context&) { throw std::runtime_error("fail"); }});
    return e;
  }();
  return *engine;
}

void CheckHead(std::string_view out) {
  if (!out.starts_with("HTTP/1.")) __builtin_trap();
  const auto end = out.find("\r\n\r\n");
  if (end == std::string_view::npos) __builtin_trap();
  const std::string_view head = out.substr(0, end + 2);
  for (std::size_t i = 0; i < head.size(); ++i) {
    const auto c = static_cast<unsigned char>(head[i]);
    if (c == '\r') {
      if (i + 1 >= head.size() || head[i + 1] != '\n') __builtin_trap();
      ++i;
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7f) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t split = data[0] % (size);
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const http::Engine& engine = TheEngine();
  http::RequestParser parser(1 << 16, 1 << 16);
  std::string pending;
  for (const std::string_view piece :
       {std::string_view(input).substr(0, split), std::string_view(input).substr(split)}) {
    pending.append(piece);
    while (true) {
      pending.erase(0, parser.Put(pending));
      if (parser.state() == http::RequestParser::State::kError) {
        if (parser.error_status() < 400 || parser.error_status() > 599) __builtin_trap();
        return 0;
      }
      if (parser.state() != http::RequestParser::State::kDone) break;
      http::Request req = parser.Take();
      if (req.raw_head.empty() || !req.raw_head.ends_with("\r\n\r\n")) __builtin_trap();
      http::ResponseWriter w({req.IsHead(), req.version, req.keep_alive});
      engine.ServeRequest(req, w);
      CheckHead(w.Finish().head);
    }
  }
  return 0;
}
