// The management mode under load, against a running `corvale ui` (started by bench/manage.sh):
// 1. an API list of 100 accounts (GET /api/v1/accounts?limit=100, HTTP Basic, one kept-alive
//    connection) against the same query through the store alone, in this process, alternating
//    call by call; prints the medians and their ratio (target at most 1.3);
// 2. sign-ins through the form by 50 clients at once (each its own administrator) for a few
//    seconds: sign-ins per second, and the server's resident memory idle and at its peak.
// Environment: CORVALE_BENCH_DSN, CORVALE_BENCH_PORT, CORVALE_BENCH_PID, CORVALE_BENCH_SECONDS.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/http_client.hpp"
#include "bench/measure.hpp"
#include "store/client.hpp"

namespace {

using corvale::bench::Base64;
using corvale::bench::Between;
using corvale::bench::Clock;
using corvale::bench::Env;
using corvale::bench::Http;
using corvale::bench::Median;
using corvale::bench::RssKiB;

}  // namespace

int main() {
  const std::string dsn = Env("CORVALE_BENCH_DSN");
  const int port = std::stoi(Env("CORVALE_BENCH_PORT"));
  const std::string pid = Env("CORVALE_BENCH_PID");
  const double seconds =
      std::stod(std::getenv("CORVALE_BENCH_SECONDS") ? std::getenv("CORVALE_BENCH_SECONDS") : "5");

  // 1. The list, through the API and through the store.
  auto client = corvale::store::Open("mysql", dsn);
  if (!client) throw std::runtime_error(client.error().message());
  corvale::store::Query q;
  q.order.field = "username";
  q.limit = 100;
  Http http(port);
  const std::string list =
      "GET /api/v1/accounts?limit=100 HTTP/1.1\r\nHost: b\r\nAuthorization: Basic " +
      Base64("root:root-pass-123") + "\r\n\r\n";
  std::vector<double> store_us, api_us;
  for (int i = 0; i < 3000; ++i) {
    const auto t0 = Clock::now();
    auto page = (*client)->Account.List(q);
    const auto t1 = Clock::now();
    const std::string answer = http.Call(list);
    const auto t2 = Clock::now();
    if (!page || page->records.size() != 100) throw std::runtime_error("store list failed");
    if (!answer.starts_with("HTTP/1.1 200"))
      throw std::runtime_error("api list failed: " + answer.substr(0, 200));
    if (i < 200) continue;  // warm-up: connections, prepared statements, the verified password
    store_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    api_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  if (std::getenv("CORVALE_BENCH_PARTS")) {
    std::vector<double> by_name, by_id, index;
    for (int i = 0; i < 1000; ++i) {
      const auto t0 = Clock::now();
      auto a = (*client)->Account.GetByUsername("root");
      const auto t1 = Clock::now();
      auto d = (*client)->Account.Get(1);
      const auto t2 = Clock::now();
      http.Call("GET / HTTP/1.1\r\nHost: b\r\n\r\n");
      const auto t3 = Clock::now();
      by_name.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      by_id.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      index.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    }
    std::printf("parts: account by name %.1f us, by id %.1f us, GET / %.1f us\n", Median(by_name),
                Median(by_id), Median(index));
  }
  const double s = Median(store_us), a = Median(api_us);
  std::printf("list of 100 accounts: store %.1f us, API %.1f us (median of %zu), API/store %.2f\n",
              s, a, store_us.size(), a / s);

  // 2. Sign-ins by 50 clients at once.
  const long idle = RssKiB(pid);
  std::atomic<bool> stop{false};
  std::atomic<long> peak{idle};
  std::atomic<int> done{0}, failed{0};
  std::thread watcher([&] {
    while (!stop) {
      peak = std::max(peak.load(), RssKiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int c = 0; c < 50; ++c) {
    clients.emplace_back([&, c] {
      try {
        Http h(port, c + 1);
        const std::string form = h.Call("GET /login HTTP/1.1\r\nHost: b\r\n\r\n");
        const std::string cookie = Between(form, "Set-Cookie: corvale_form=", ';');
        const std::string csrf = Between(form, "name=\"csrf\" value=\"", '"');
        const std::string body =
            "csrf=" + csrf + "&username=bench" + std::to_string(c) + "&password=root-pass-123";
        const std::string req =
            "POST /login HTTP/1.1\r\nHost: b\r\nCookie: corvale_form=" + cookie +
            "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
          const std::string answer = h.Call(req);
          if (answer.starts_with("HTTP/1.1 303")) {
            ++done;
          } else {
            ++failed;
          }
        }
      } catch (const std::exception&) {
        ++failed;
      }
    });
  }
  for (auto& t : clients) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  watcher.join();
  std::printf(
      "sign-ins by 50 clients at once: %.0f per second (%d in %.1f s, %d failed); resident memory "
      "idle %.1f MiB, peak %.1f MiB\n",
      done / took, done.load(), took, failed.load(), idle / 1024.0, peak / 1024.0);
  return 0;
}
