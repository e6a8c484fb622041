// The index page as a browser shows it: headless Chromium (found on the PATH, or named by
// CORVALE_CHROMIUM) loads the page from the running binary; the test reads the page's document
// and keeps a screenshot in tests/artefacts/ of the build directory. The content delivery
// network is out of reach here, so the page must show its text without its style sheet.
#include "tests/browser.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/process.hpp"

namespace corvale::testing {
namespace {

// Runs Chromium headless on `url` with a fresh profile and the flags that keep it off the
// network; `what` is "--dump-dom" or "--screenshot=FILE".
Outcome chromium(const std::string& program, const std::string& url, const std::string& what) {
  TempDir profile;
  std::vector<std::string> args = ChromiumFlags(profile.path());
  args.insert(args.end(), {"--window-size=1280,800", what, url});
  return run({.args = args, .env = {{"HOME", profile.path()}}, .program = program});
}

TEST(Browser, ShowsTheIndexPage) {
  const std::string program = FindChromium();
  ASSERT_FALSE(program.empty()) << "chromium is not on the PATH: scripts/deps installs it";
  TempDir home;
  const int port = free_port();
  Background server({.args = {"ui", "--addr", "tcp:127.0.0.1:" + std::to_string(port)},
                     .env = {{"HOME", home.path()}},
                     .cwd = source_dir()});
  ASSERT_TRUE(server.wait_for_output("listening on 127.0.0.1:" + std::to_string(port) + "\n"))
      << server.err();
  for (int i = 0; i < 100 && raw_http(port, "GET / HTTP/1.0\r\n\r\n", 1).empty(); ++i) {
    usleep(50000);  // the listener opens right after the line is printed
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  const Outcome dom = chromium(program, url, "--dump-dom");
  ASSERT_EQ(dom.status, 0) << dom.err;
  EXPECT_NE(dom.out.find("<h1 class=\"display-5 fw-bold\">Hello World</h1>"), std::string::npos)
      << dom.out;
  EXPECT_NE(dom.out.find("<p class=\"lead mb-4\">It's a great day to be alive</p>"),
            std::string::npos)
      << dom.out;
  EXPECT_NE(dom.out.find("<button type=\"button\" class=\"btn btn-primary btn-lg px-4 gap-3\">You "
                         "got it</button>"),
            std::string::npos)
      << dom.out;
  EXPECT_NE(
      dom.out.find(
          "<button type=\"button\" class=\"btn btn-outline-secondary btn-lg px-4\">Huh?</button>"),
      std::string::npos)
      << dom.out;

  const std::filesystem::path artefacts =
      std::filesystem::path(corvale_binary()).parent_path() / "tests" / "artefacts";
  std::filesystem::create_directories(artefacts);
  const std::string shot = (artefacts / "index.png").string();
  std::filesystem::remove(shot);
  const Outcome picture = chromium(program, url, "--screenshot=" + shot);
  ASSERT_EQ(picture.status, 0) << picture.err;
  std::ifstream png(shot, std::ios::binary);
  char signature[8] = {};
  png.read(signature, sizeof signature);
  EXPECT_EQ(std::string(signature, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << shot;
  // The server logged both visits.
  EXPECT_TRUE(server.wait_for_output("GET      \"/\"", 2)) << server.out();
}

}  // namespace
}  // namespace corvale::testing
