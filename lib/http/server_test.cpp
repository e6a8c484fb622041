#include "lib/http/server.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include "lib/http/access_log.hpp"
#include "lib/http/engine.hpp"
#include "lib/http/mode.hpp"
#include "lib/http/test_client.hpp"

namespace corvale::http {
namespace {

using namespace std::chrono_literals;
using testing::Capture;
using testing::TempDir;
using testing::TestServer;

std::unique_ptr<Engine> Hello(Capture* log = nullptr) {
  SetMode(Mode::kRelease);
  auto e = Engine::New();
  if (log != nullptr) e->Use(Logger({log->fd(), ColorMode::kNever}));
  e->GET("/", Handler{"hello", [](Context& c) { c.String(200, "hello"); }});
  return e;
}

TEST(Server, ServesOnAUnixSocket) {
  TempDir dir;
  const std::string path = dir.path() + "/ui.sock";
  auto engine = Hello();
  auto server = TestServer::Unix(*engine, path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(server->server().LocalAddress(), path);
  EXPECT_EQ(server->RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
  // A second listener on the same path fails with the system's error.
  auto again = Server::ListenUnix(*engine, path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "listen unix " + path + ": bind: Address already in use");
}

TEST(Server, RunUnixFailsForAPathItCannotCreate) {
  auto engine = Hello();
  const auto r = engine->RunUnix("/nonexistent-dir/x.sock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "listen unix /nonexistent-dir/x.sock: bind: No such file or directory");
}

TEST(Server, ReportsListenerFailures) {
  auto engine = Hello();
  auto first = Server::ListenTcp(*engine, "127.0.0.1:0");
  ASSERT_TRUE(first);
  const std::string taken = "127.0.0.1:" + std::to_string((*first)->Port());
  const struct {
    std::string address, message;
  } cases[] = {
      {"localhost", "listen tcp localhost: missing port in address"},
      {"a:b:80", "listen tcp a:b:80: too many colons in address"},
      {taken, "listen tcp " + taken + ": bind: Address already in use"},
  };
  for (const auto& c : cases) {
    const auto r = Server::ListenTcp(*engine, c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().message(), c.message);
  }
  const auto run = engine->RunTcp(taken);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().code(), std::errc::address_in_use);
}

TEST(Server, ListensOnEveryInterfaceForAnEmptyHost) {
  auto engine = Hello();
  auto s = Server::ListenTcp(*engine, ":0");
  ASSERT_TRUE(s);
  EXPECT_GT((*s)->Port(), 0);
  EXPECT_TRUE((*s)->LocalAddress().starts_with("[::]:") ||
              (*s)->LocalAddress().starts_with("0.0.0.0:"))
      << (*s)->LocalAddress();
}

TEST(Server, UsesOneWorkerPerUsableCore) {
  auto engine = Hello();
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  auto s = Server::ListenTcp(*engine, "127.0.0.1:0");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->WorkerCount(), static_cast<unsigned>(CPU_COUNT(&all)));
  if (CPU_COUNT(&all) > 1) {
    // Held to one core, as under taskset: one worker.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    auto held = Server::ListenTcp(*engine, "127.0.0.1:0");
    ::sched_setaffinity(0, sizeof all, &all);
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)->WorkerCount(), 1u);
  }
  engine->SetWorkerThreads(3);
  auto three = Server::ListenTcp(*engine, "127.0.0.1:0");
  EXPECT_EQ((*three)->WorkerCount(), 3u);
}

TEST(Server, AnswersBadRequestsAndCloses) {
  auto engine = Hello();
  engine->SetMaxBodySize(16);
  auto server = TestServer::Tcp(*engine);
  const std::string huge =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 10, 'a') + "\r\n\r\n";
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", 400},
      {"GET / HTTP/3.0\r\nHost: x\r\n\r\n", 505},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", 413},
      {huge, 431},
  };
  for (const auto& c : cases) {
    auto conn = server->Connect();
    conn.Send(c.request);
    const auto r = conn.Read();
    ASSERT_TRUE(r) << c.status;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(conn.ClosedByServer()) << c.status;
  }
  // The server is unharmed.
  EXPECT_EQ(server->RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
}

TEST(Server, ServesManyKeepAliveClientsAtOnceWithWholeLogLines) {
  Capture log;
  auto engine = Hello(&log);
  auto server = TestServer::Tcp(*engine);
  constexpr int kClients = 32, kRequests = 50;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto conn = server->Connect();
      for (int k = 0; k < kRequests; ++k) {
        conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto r = conn.Read();
        if (r && r->status == 200 && r->body == "hello") ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients * kRequests);
  const std::string all = log.WaitFor("");
  std::size_t lines = 0;
  const std::regex line(
      "\\[HTTP\\] [^\n]* \\| 200 \\| [^\n]* \\|       127\\.0\\.0\\.1 \\| GET      \"/\"");
  for (std::size_t pos = 0; pos < all.size();) {
    const auto nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(all.substr(pos, nl - pos), line)) << all.substr(pos, nl - pos);
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kClients * kRequests));
}

TEST(AcceptLoop, RetriesTemporaryFailuresWithGrowingPauses) {
  using detail::AcceptOutcome;
  const std::error_code emfile(EMFILE, std::system_category());
  std::vector<AcceptOutcome> script;
  for (int i = 0; i < 9; ++i) script.push_back({.error = emfile});
  script.push_back({.fd = 42});
  script.push_back({.error = {ENOBUFS, std::system_category()}});
  script.push_back({.error = {EBADF, std::system_category()}});
  std::size_t at = 0;
  std::vector<int> served;
  std::vector<long> pauses;
  Capture log;
  const base::Error end =
      detail::RunAcceptLoop([&] { return script.at(at++); }, [&](int fd) { served.push_back(fd); },
                            [&](std::chrono::milliseconds d) {
                              pauses.push_back(static_cast<long>(d.count()));
                              return true;
                            },
                            log.fd());
  EXPECT_EQ(served, std::vector<int>{42});
  EXPECT_EQ(pauses, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 5}));
  EXPECT_EQ(end.message(), "accept: Bad file descriptor");
  EXPECT_EQ(end.code(), std::error_code(EBADF, std::system_category()));
  const std::string text = log.Take();
  EXPECT_TRUE(
      text.starts_with("[HTTP] accept: Too many open files; retrying in 5ms\n"
                       "[HTTP] accept: Too many open files; retrying in 10ms\n"))
      << text;
  EXPECT_NE(
      text.find("retrying in 1s\n[HTTP] accept: No buffer space available; retrying in 5ms\n"),
      std::string::npos)
      << text;
}

TEST(AcceptLoop, StopsWhenAsked) {
  std::vector<detail::AcceptOutcome> script{{.error = {EMFILE, std::system_category()}}};
  Capture log;
  const base::Error end =
      detail::RunAcceptLoop([&] { return script.front(); }, [](int) {},
                            [](std::chrono::milliseconds) { return false; }, log.fd());
  EXPECT_EQ(end.message(), "server closed");
}

TEST(Server, ShutdownEndsServing) {
  auto engine = Hello();
  auto s = Server::ListenTcp(*engine, "127.0.0.1:0");
  ASSERT_TRUE(s);
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    (*s)->Shutdown();
  });
  const auto r = (*s)->Serve();
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server closed");
}

}  // namespace
}  // namespace corvale::http
