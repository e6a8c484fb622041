// The HTTP layer alone under load: an engine with the access logger (standard output) and the
// panic recovery in front of one handler that answers a fixed 2 KiB HTML page.
// Usage: http_page_server ADDRESS [WORKERS]   (ADDRESS as host:port)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/http/engine.hpp"
#include "lib/http/mode.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s host:port [workers]\n", argv[0]);
    return 2;
  }
  namespace http = corvale::http;
  http::SetMode(http::Mode::kRelease);
  auto engine = http::Engine::Default();
  if (argc > 2) engine->SetWorkerThreads(static_cast<unsigned>(std::atoi(argv[2])));

  std::string page =
      "<!doctype html>\n<html lang=\"en\">\n<head><title>bench</title></head>\n<body>\n";
  while (page.size() < 2048 - 16) page += "<p>corvale</p>\n";
  page.resize(2048 - 16, ' ');
  page += "\n</body></html>\n";
  page.resize(2048);
  engine->GET("/page.html", {"page", [&page](http::Context& c) {
                               c.Data(200, "text/html; charset=utf-8", page);
                             }});
  if (argc > 3) {
    // Writes the page, so the other server can serve the same bytes as a file.
    std::FILE* f = std::fopen(argv[3], "wb");
    if (f == nullptr) return 1;
    std::fwrite(page.data(), 1, page.size(), f);
    std::fclose(f);
  }
  const auto r = engine->RunTcp(argv[1]);
  std::fprintf(stderr, "%s\n", r.error().message().c_str());
  return 1;
}
