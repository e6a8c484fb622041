/*
 * Tests the server over real sockets: listening and its errors, worker counts, spreading of
 * connections, refusal of bad requests, memory and time limits, logging, and recovery from a
 * shortage of descriptors. Most tests build a small engine with Hello or Files, start a TestServer
 * on it and talk raw HTTP through client connections. Log text goes through a Capture, which the
 * tests wait on where a line may come after the answer. Several tests change state of the whole
 * process (CPU affinity, standard error, the descriptor limit) and put it back afterwards.
 */
#include "lib/http/server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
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

// The logger is added only when a capture is given, and before the route is registered. The logger
// is handed the capture's bare descriptor, so the capture should outlive the engine.
std::unique_ptr<Engine> Hello(Capture* log = nullptr) {
  SetMode(Mode::kRelease);
  auto e = Engine::New();
  if (log != nullptr) e->Use(Logger({log->fd(), ColorMode::kNever}));
  e->GET("/", Handler{"hello", [](Context& c) { c.String(200, "hello"); }});
  return e;
}

// Checks the socket's file type as well as an answer, so that a plain file at the path would not
// pass.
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

// The directory does not exist, so bind fails and RunUnix returns before it serves; otherwise this
// call would block the test.
TEST(Server, RunUnixFailsForAPathItCannotCreate) {
  auto engine = Hello();
  const auto r = engine->RunUnix("/nonexistent-dir/x.sock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "listen unix /nonexistent-dir/x.sock: bind: No such file or directory");
}

TEST(Server, ReportsListenerFailures) {
  auto engine = Hello();
  // Port 0 lets the system pick a free port, and first keeps it bound to the end of the test, so
  // the "taken" address stays taken for both the table and RunTcp.
  auto first = Server::ListenTcp(*engine, "127.0.0.1:0");
  ASSERT_TRUE(first);
  const std::string taken = "127.0.0.1:" + std::to_string((*first)->Port());
  const struct {
    std::string address, message;
  } cases[] = {
      {"localhost", "listen tcp localhost: missing port in address"},
      {"a:b:80", "listen tcp a:b:80: too many colons in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port \"99999\""},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port \"65536\""},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port \"http\""},
      {"127.0.0.1:-1", "listen tcp 127.0.0.1:-1: invalid port \"-1\""},
      {taken, "listen tcp " + taken + ": bind: Address already in use"},
  };
  // The bad ports must be refused by the server's own parsing: taken modulo 65536, port 65536
  // would become 0 and listen on a random port, and "http" would be looked up as a service name.
  for (const auto& c : cases) {
    const auto r = Server::ListenTcp(*engine, c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().message(), c.message);
  }
  const auto run = engine->RunTcp(taken);
  ASSERT_FALSE(run);
  // The error code has to survive the way up through RunTcp, not just the message.
  EXPECT_EQ(run.error().code(), std::errc::address_in_use);
}

TEST(Server, ListensOnEveryInterfaceForAnEmptyHost) {
  auto engine = Hello();
  auto s = Server::ListenTcp(*engine, ":0");
  ASSERT_TRUE(s);
  EXPECT_GT((*s)->Port(), 0);
  // Which wildcard appears depends on the machine: the IPv6 one normally, the IPv4 one where the
  // IPv6 lookup fails.
  EXPECT_TRUE((*s)->LocalAddress().starts_with("[::]:") ||
              (*s)->LocalAddress().starts_with("0.0.0.0:"))
      << (*s)->LocalAddress();
}

TEST(Server, UsesOneWorkerPerUsableCore) {
  auto engine = Hello();
  // The expected count comes from this thread's affinity mask and not from the number of cores in
  // the machine, since a container or taskset may allow fewer.
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  auto s = Server::ListenTcp(*engine, "127.0.0.1:0");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->WorkerCount(), static_cast<unsigned>(CPU_COUNT(&all)));
  if (CPU_COUNT(&all) > 1) {
    // Held to one core, as under taskset: one worker.
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the first core that is allowed at present; asking for a core outside the old mask
    // could fail.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    // The worker count is fixed while the server is being made, so the old mask can be restored
    // right after this call, before the checks, and a failed check cannot leave the process held
    // to one core.
    auto held = Server::ListenTcp(*engine, "127.0.0.1:0");
    ::sched_setaffinity(0, sizeof all, &all);
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)->WorkerCount(), 1u);
  }
  // A configured count takes precedence over the usable cores, whether there are more or fewer of
  // them.
  engine->SetWorkerThreads(3);
  auto three = Server::ListenTcp(*engine, "127.0.0.1:0");
  EXPECT_EQ((*three)->WorkerCount(), 3u);
}

TEST(Server, AnswersBadRequestsAndCloses) {
  auto engine = Hello();
  engine->SetMaxBodySize(16);
  auto server = TestServer::Tcp(*engine);
  // Ten bytes more than a mebibyte in one header value, so the head is too large whatever else it
  // holds.
  const std::string huge =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 10, 'a') + "\r\n\r\n";
  // The bodies are judged by their announced length: the request with 17 bytes announced against a
  // limit of 16 gets its 413 although no body byte is ever sent.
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
  // A new connection for each case, because the server closes after every one of these answers.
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

// Connections that arrive while the server is idle would all wake the same worker, whose
// requests then wait for each other while the other workers have nothing to do. (A worker caught
// in the middle of a turn may be passed over, as on a loaded machine: hence the margins.)
TEST(Server, SpreadsConnectionsOverTheWorkers) {
  auto engine = Hello();
  // Answers with the id of the thread that ran the handler, which is how the client learns which
  // worker has its connection.
  engine->GET("/thread", Handler{"thread", [](Context& c) {
                                   std::ostringstream id;
                                   id << std::this_thread::get_id();
                                   c.String(200, id.str());
                                 }});
  engine->SetWorkerThreads(4);
  auto server = TestServer::Tcp(*engine);
  // The connections stay open in this vector, so they keep counting towards their worker's load;
  // closed at once, they would say nothing about how the load is shared.
  std::vector<testing::Connection> open;
  std::map<std::string, int> per_thread;
  for (int i = 0; i < 16; ++i) {
    open.push_back(server->Connect());
    open.back().Send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto r = open.back().Read();
    ASSERT_TRUE(r && r->status == 200) << i;
    ++per_thread[r->body];
  }
  // An even spread of 16 connections over 4 workers is 4 each. The test asks that every worker
  // gets one and none more than 8, twice its share.
  EXPECT_EQ(per_thread.size(), 4u);
  for (const auto& [thread, connections] : per_thread) EXPECT_LE(connections, 8) << thread;
}

TEST(Server, ServesManyKeepAliveClientsAtOnceWithWholeLogLines) {
  Capture log;
  auto engine = Hello(&log);
  auto server = TestServer::Tcp(*engine);
  // 32 clients with 50 requests each make 1600 answers and must leave exactly 1600 log lines.
  constexpr int kClients = 32, kRequests = 50;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // Each client keeps one connection for its 50 requests. Results are only counted here, in an
    // atomic, and checked on the main thread after the joins.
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
  const std::string all = log.WaitForLines(kClients * kRequests);
  std::size_t lines = 0;
  // The whole line has to match, so two lines written into each other by different workers would
  // fail, as would a line cut short.
  const std::regex line(
      "\\[HTTP\\] [^\n]* \\| 200 \\| [^\n]* \\|       127\\.0\\.0\\.1 \\| GET      \"/\"");
  for (std::size_t pos = 0; pos < all.size();) {
    const auto nl = all.find('\n', pos);
    // Text after the last newline would be an unfinished line and fails here.
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(all.substr(pos, nl - pos), line)) << all.substr(pos, nl - pos);
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kClients * kRequests));
}

// The engine of Hello, with the files of `dir` under "/files/" and a megabyte from memory at
// "/memory".
std::unique_ptr<Engine> Files(const TempDir& dir, Capture* log = nullptr) {
  auto e = Hello(log);
  e->Static("/files/", dir.path());
  e->GET("/memory",
         Handler{"memory", [](Context& c) { c.String(200, std::string(1 << 20, 'm')); }});
  return e;
}

constexpr std::string_view kGetHello = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(Server, AClientThatStopsReadingHoldsUpNobodyElse) {
  TempDir dir;
  // Three mebibytes from a file and one from memory, so that both ways of sending an answer meet a
  // client that does not read.
  dir.Write("big.bin", std::string(3 << 20, 'x'));
  auto engine = Files(dir);
  engine->SetWorkerThreads(1);  // every connection on the same worker
  auto server = TestServer::Tcp(*engine);
  std::vector<testing::Connection> stuck;
  for (int i = 0; i < 7; ++i) {
    stuck.push_back(server->Connect(4096));
    stuck.back().Send(i % 2 == 0 ? "GET /files/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                                 : "GET /memory HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Their answers wait for them to read; everyone else is answered meanwhile (a stalled worker
  // would leave these round trips without an answer).
  for (int i = 0; i < 20; ++i) EXPECT_EQ(server->RoundTrip(kGetHello).body, "hello");
  // Now the waiting clients read. Getting the full size, 3 MiB for even numbers and 1 MiB for odd
  // ones, shows that the pause lost nothing.
  for (int i = 0; i < 7; ++i) {
    const auto r = stuck[static_cast<std::size_t>(i)].Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), i % 2 == 0 ? std::size_t{3} << 20 : std::size_t{1} << 20);
  }
}

TEST(Server, AFileThatShrinksWhileSentEndsTheConnectionAndTheLogSaysSo) {
  TempDir dir;
  // Larger than the socket buffers can hold, so most of it is still to be sent when it shrinks.
  constexpr std::size_t kSize = 64 << 20, kShrunk = 8 << 20;
  dir.Write("big.bin", std::string(kSize, 'x'));
  Capture log;
  auto engine = Files(dir, &log);
  auto server = TestServer::Tcp(*engine);
  auto conn = server->Connect(16384);
  conn.Send("GET /files/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waiting for the first bytes makes sure that the file was opened and its size announced before
  // it is cut from 64 to 8 MiB.
  ASSERT_GT(conn.ReadSome(1024), 0u);  // the answer has begun
  ASSERT_EQ(::truncate((dir.path() + "/big.bin").c_str(), kShrunk), 0);
  const std::string rest = conn.ReadToEnd();  // returns once the server has closed
  EXPECT_LT(rest.size(), kSize);
  // The status in the log stays 200 because the head was already sent; the error text is the only
  // sign that the body was cut short.
  const std::string line = log.WaitFor("Error #01");
  EXPECT_NE(line.find("| 200 |"), std::string::npos) << line;
  EXPECT_NE(line.find("Error #01: send file: the file ended"), std::string::npos) << line;
}

TEST(Server, DropsBodiesThatNoHandlerReads) {
  auto engine = Hello();
  engine->POST(
      "/size",
      Handler{"size", [](Context& c) { c.String(200, std::to_string(c.request().body.size())); }},
      1024);
  // Registered without a body limit, unlike "/size" above, so its handler sees an empty body
  // whatever the client sends.
  engine->PUT("/blind", Handler{"blind", [](Context& c) {
                                  c.String(200, std::to_string(c.request().body.size()));
                                }});
  auto server = TestServer::Tcp(*engine);
  auto conn = server->Connect();
  const std::string big(4 << 20, 'b');
  // The next request uses the same connection, so the 4 MiB must really be taken off the wire; any
  // bytes left over would be read as the start of a request.
  conn.Send("PUT /blind HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
            "\r\n\r\n" + big);
  EXPECT_EQ(conn.Read()->body, "0");  // read and dropped, never handed on
  conn.Send(
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(conn.Read()->body, "3");
  // One byte over the limit of 1024, refused from the Content-Length alone; the body is never
  // sent.
  conn.Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n");
  EXPECT_EQ(conn.Read()->status, 413);  // past the route's own limit
  // With chunks there is no length in the head, so the limit has to act as the data arrives. 1025
  // is written as "401" in hex, and the closing zero chunk is left out: the answer must not wait
  // for the end of the body.
  auto chunked = server->Connect();
  chunked.Send("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
               fmt::format("{:x}\r\n{}\r\n", 1025, std::string(1025, 'c')));
  EXPECT_EQ(chunked.Read()->status, 413);
}

TEST(Server, HeadsStillArrivingShareABoundedMemory) {
  auto engine = Hello();
  engine->SetHeadMemoryLimit(100 * 1024);
  auto server = TestServer::Tcp(*engine);
  // The blank line that ends the head is missing, so the server has to keep what it has read so
  // far.
  const std::string part = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40 * 1024, 'a');
  std::vector<testing::Connection> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(server->Connect());
    conns.back().Send(part);
  }
  // Three heads of 40 KiB (each buffer holding up to twice that) do not fit in 100 KiB: whichever
  // passes the limit is refused, what it held is given back, and the others complete. The heads
  // may be read by different workers, in any order: none ends before one has been refused.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Asks the connections in turn, giving each a short time, until one has something to read.
  // Before any head is complete that can only be a refusal.
  const auto answered = [&] {
    return std::ranges::any_of(conns, [](testing::Connection& c) { return c.Readable(10); });
  };
  while (!answered() && std::chrono::steady_clock::now() < deadline) continue;
  int refused = 0, served = 0;
  for (auto& c : conns) {
    // The refused connection may already be closed, so sending the rest can throw; its 503 can
    // still be read afterwards.
    try {
      c.Send("\r\n\r\n");
    } catch (const std::exception&) {
    }
    const auto r = c.Read();
    ASSERT_TRUE(r);
    if (r->status == 503) ++refused;
    if (r->status == 200 && r->body == "hello") ++served;
  }
  EXPECT_GE(refused, 1);
  EXPECT_GE(served, 1);
  // Anything but a 503 or a complete "hello" would make the sum fall short of three.
  EXPECT_EQ(refused + served, 3);
}

TEST(Server, EndsConnectionsThatOutstayTheirTimeLimits) {
  TempDir dir;
  dir.Write("big.bin", std::string(16 << 20, 'x'));
  dir.Write("half.bin", std::string(512 << 10, 'y'));
  Capture log;
  auto engine = Files(dir, &log);
  // The idle limit is twice the other two, and all are short so that the test can wait them out.
  engine->SetTimeouts({.head = 300ms, .idle = 600ms, .stall = 300ms});
  auto server = TestServer::Tcp(*engine);

  // A head that stops half way is answered 408, and the connection ends.
  auto slow_head = server->Connect();
  slow_head.Send("GET / HTTP/1.1\r\nHo");
  const auto timed_out = slow_head.Read();
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->status, 408);
  EXPECT_TRUE(slow_head.ClosedByServer());

  // A connection kept alive is closed after its idle time, and so is one that never spoke.
  auto idle = server->Connect();
  // Opened before the other connection's exchange, and never sends a byte.
  auto silent = server->Connect();
  idle.Send(kGetHello);
  EXPECT_EQ(idle.Read()->body, "hello");
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_TRUE(silent.ClosedByServer());

  // A client that reads, however slowly, is never cut off...
  auto slow_reader = server->Connect(8192);
  slow_reader.Send("GET /files/half.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  std::size_t got = 0;
  // At most 16 KiB every 50 ms means at least 32 reads for 512 KiB, or 1.6 seconds. That is more
  // than five times the stall limit, so only a limit that starts again with progress lets this
  // client finish.
  while (got < (512 << 10)) {
    std::this_thread::sleep_for(50ms);
    const std::size_t n = slow_reader.ReadSome(16 << 10);
    ASSERT_GT(n, 0u) << got;
    got += n;
  }
  // ...but one that takes nothing loses its answer, and the log says why.
  auto stuck = server->Connect(4096);
  stuck.Send("GET /files/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string text = log.WaitFor("took nothing");
  EXPECT_NE(text.find("Error #01: write response to 127.0.0.1: the client took nothing for 300ms"),
            std::string::npos)
      << text;
  // Losing one client must leave the server able to answer others.
  EXPECT_EQ(server->RoundTrip(kGetHello).body, "hello");
}

TEST(AcceptBackoff, PausesLongerAfterEachFailureAndLogsIt) {
  const std::error_code emfile(EMFILE, std::system_category());
  Capture log;
  detail::AcceptBackoff backoff(log.fd());
  std::vector<long> pauses;
  // Failed returns the pause without sleeping, so nine failures run at once: eight double from 5
  // to 640 ms and the ninth reaches the cap of 1000.
  for (int i = 0; i < 9; ++i) pauses.push_back(static_cast<long>(backoff.Failed(emfile).count()));
  backoff.Succeeded();
  // A different error after a success starts again at 5 ms, and its own text appears in the log.
  pauses.push_back(static_cast<long>(backoff.Failed({ENOBUFS, std::system_category()}).count()));
  EXPECT_EQ(pauses, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 5}));
  const std::string text = log.Take();
  EXPECT_TRUE(
      text.starts_with("[HTTP] accept: Too many open files; retrying in 5ms\n"
                       "[HTTP] accept: Too many open files; retrying in 10ms\n"))
      << text;
  EXPECT_NE(
      text.find("retrying in 1s\n[HTTP] accept: No buffer space available; retrying in 5ms\n"),
      std::string::npos)
      << text;
  for (const int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO}) {
    EXPECT_TRUE(detail::IsTemporaryAcceptError({err, std::system_category()})) << err;
  }
  // These say that the listening socket itself is unusable, so trying again could not help.
  for (const int err : {EBADF, EINVAL, ENOTSOCK}) {
    EXPECT_FALSE(detail::IsTemporaryAcceptError({err, std::system_category()})) << err;
  }
}

// While the process has no descriptor left, accepting pauses (and says so on standard error);
// once idle connections have timed out and given theirs back, the waiting clients are served.
TEST(Server, RunningOutOfDescriptorsPausesAcceptingUntilSomeAreFree) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own while the test has none";
#endif
  auto engine = Hello();
  engine->SetWorkerThreads(2);
  // The idle limit is much shorter than the other two: served clients give their descriptors back
  // soon, while those still waiting to be accepted have time.
  engine->SetTimeouts({.head = 2s, .idle = 100ms, .stall = 2s});
  Capture err;
  // The server logs accept failures to standard error, so descriptor 2 is pointed at the capture;
  // the copy kept here puts it back at the end.
  const int saved_stderr = ::dup(STDERR_FILENO);
  ::dup2(err.fd(), STDERR_FILENO);
  {
    // The inner scope ends the server before standard error is restored, so its messages all go to
    // the capture.
    auto server = TestServer::Tcp(*engine);
    // The clients' sockets are made first, so only the server runs short.
    constexpr int kClients = 20;
    std::vector<int> sockets;
    for (int i = 0; i < kClients; ++i) sockets.push_back(::socket(AF_INET, SOCK_STREAM, 0));
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int highest = 0;
    for (const int fd : sockets) highest = std::max(highest, fd);
    rlimit low = old;
    // The limit applies to descriptor numbers, so new ones can go up to highest + 7. That leaves
    // the server few beyond any gaps lower down, fewer than its 20 clients need at once.
    low.rlim_cur = static_cast<rlim_t>(highest + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(server->server().Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<testing::Connection> conns;
    for (const int fd : sockets) {
      // Connecting succeeds without an accept: the system completes it and keeps the connection in
      // the listener's queue, where the request waits too.
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      conns.emplace_back(fd);
      conns.back().Send(kGetHello);
    }
    int served = 0;
    for (auto& c : conns) {
      // Early clients stay open but idle after their answer; the server's timeout on them is what
      // frees descriptors for the later ones.
      const auto r = c.Read();
      if (r && r->body == "hello") ++served;
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(served, kClients);
  }
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  const std::string text = err.Take();
  EXPECT_NE(text.find("[HTTP] accept: Too many open files; retrying in 5ms\n"), std::string::npos)
      << text;
}

TEST(Server, ShutdownEndsServing) {
  auto engine = Hello();
  auto s = Server::ListenTcp(*engine, "127.0.0.1:0");
  ASSERT_TRUE(s);
  // Serve blocks this thread, so Shutdown has to come from another; the delay gives Serve time to
  // be waiting by then.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    (*s)->Shutdown();
  });
  const auto r = (*s)->Serve();
  // Joined before the checks, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server closed");
}

}  // namespace
}  // namespace corvale::http
