// The management mode under load, against a running `corvale ui` (started by bench/manage.sh):
// 1. an API list of 100 accounts (GET /api/v1/accounts?limit=100, HTTP Basic, one kept-alive
//    connection) against the same query through the store alone, in this process, alternating
//    call by call; prints the medians and their ratio (target at most 1.3);
// 2. sign-ins through the form by 50 clients at once (each its own administrator) for a few
//    seconds: sign-ins per second, and the server's resident memory idle and at its peak;
// 3. sign-ins during a CSV import of CORVALE_BENCH_IMPORT_ROWS (default 4,000) plain passwords,
//    which the server must hash: CORVALE_BENCH_SIGNIN_CLIENTS (default 4) clients, each its own
//    administrator from its own address, sign in through the form every 100 ms while the import
//    runs; prints the import's time and the sign-ins' latency (p50, p99, the longest) and how
//    many failed (a 503 when no hashing slot freed up in time). Target: p99 under 1 s, no
//    failure.
// Environment: CORVALE_BENCH_DSN, CORVALE_BENCH_PORT, CORVALE_BENCH_PID, CORVALE_BENCH_SECONDS,
// CORVALE_BENCH_IMPORT_ROWS, CORVALE_BENCH_SIGNIN_CLIENTS.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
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
using corvale::bench::EnvOr;
using corvale::bench::Http;
using corvale::bench::Median;
using corvale::bench::Micros;
using corvale::bench::Percentile;
using corvale::bench::RssKiB;

// A form sign-in of `username` over `h`, ready to send again and again: the form's cookie and
// CSRF token fetched once.
std::string SignInRequest(Http& h, const std::string& username) {
  const std::string form = h.Call("GET /login HTTP/1.1\r\nHost: b\r\n\r\n");
  const std::string cookie = Between(form, "Set-Cookie: corvale_form=", ';');
  const std::string csrf = Between(form, "name=\"csrf\" value=\"", '"');
  const std::string body = "csrf=" + csrf + "&username=" + username + "&password=root-pass-123";
  return "POST /login HTTP/1.1\r\nHost: b\r\nCookie: corvale_form=" + cookie +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Part 3: sign-ins while an import of `rows` plain passwords is being hashed.
void SignInsDuringImport(int port, int rows, int clients) {
  const std::string basic = "Authorization: Basic " + Base64("root:root-pass-123");
  const auto post = [&](const std::string& target, const std::string& type,
                        const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: b\r\n" + basic + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  Http admin(port);
  const std::string made = admin.Call(
      post("/api/v1/domains", "application/json", R"({"domain":"import-signin.example"})"));
  if (!made.starts_with("HTTP/1.1 201")) throw std::runtime_error("create domain: " + made);
  std::string csv = "local_part,password\r\n";
  for (int i = 0; i < rows; ++i) {
    csv += "imp" + std::to_string(i) + ",import-pass-" + std::to_string(i) + "\r\n";
  }
  std::vector<std::unique_ptr<Http>> connections;
  std::vector<std::string> requests;
  for (int c = 0; c < clients; ++c) {
    connections.push_back(std::make_unique<Http>(port, 100 + c));
    requests.push_back(SignInRequest(*connections.back(), "bench" + std::to_string(100 + c)));
  }
  std::atomic<bool> importing{true};
  std::string imported;
  double import_seconds = 0;
  std::thread importer([&] {
    const auto t0 = Clock::now();
    imported = admin.Call(post("/api/v1/domains/import-signin.example/mailboxes", "text/csv", csv));
    import_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    importing = false;
  });
  std::vector<std::vector<double>> us(static_cast<std::size_t>(clients));
  std::atomic<int> busy{0}, other{0};
  std::vector<std::thread> signing;
  for (int c = 0; c < clients; ++c) {
    signing.emplace_back([&, c] {
      const auto k = static_cast<std::size_t>(c);
      while (importing) {
        const auto t0 = Clock::now();
        const std::string answer = connections[k]->Call(requests[k]);
        us[k].push_back(Micros(Clock::now() - t0));
        if (answer.starts_with("HTTP/1.1 503")) {
          ++busy;
        } else if (!answer.starts_with("HTTP/1.1 303")) {
          ++other;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  importer.join();
  for (auto& t : signing) t.join();
  if (!imported.starts_with("HTTP/1.1 201")) {
    throw std::runtime_error("import: " + imported.substr(0, 300));
  }
  std::vector<double> all;
  for (const auto& v : us) all.insert(all.end(), v.begin(), v.end());
  std::printf(
      "sign-ins during an import of %d plain passwords (%.1f s, %.0f rows/s): %zu sign-ins by %d "
      "clients, p50 %.1f ms, p99 %.1f ms, longest %.1f ms; %d answered 503, %d otherwise "
      "failed\n",
      rows, import_seconds, rows / import_seconds, all.size(), clients, Median(all) / 1000,
      Percentile(all, 0.99) / 1000, Percentile(all, 1.0) / 1000, busy.load(), other.load());
}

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

  // 3. Sign-ins while an import is being hashed.
  SignInsDuringImport(port, std::stoi(EnvOr("CORVALE_BENCH_IMPORT_ROWS", "4000")),
                      std::stoi(EnvOr("CORVALE_BENCH_SIGNIN_CLIENTS", "4")));
  return 0;
}
