// The lists of a large host as an operator meets them, against a running `corvale ui` over the
// data of bench/domains.sh with CORVALE_BENCH_LISTS=1 (1,000 domains, half the mailboxes in
// big.example): each case's answer is checked for its status and for what it must show.
// 1. one at a time on one connection: CORVALE_BENCH_ROUNDS rounds of CORVALE_BENCH_REPS calls of
//    each case (the cases alternate within a round), the median of each round;
// 2. 8 clients at once (8 connections, each calling again as soon as it has its answer) for
//    CORVALE_BENCH_SECONDS per case and round: answers per second; the server's peak resident
//    memory over these runs (VmHWM, set back before them);
// 3. a mailbox create in big.example (JSON API, HTTP Basic, a plain password), one at a time,
//    against one Argon2id hash at the server's cost in this process.
// The cases: the domain list (first page of 50), big.example's first page, the page of
// big.example that starts at user49990 (a jump by prefix), a 50-mailbox domain's page, and the
// search of every domain for "user123", the home page, and the log (its first page, one
// domain's, one day's and the page from a moment), all HTML pages with a signed-in session.
// Environment: CORVALE_BENCH_PORT, CORVALE_BENCH_PID, CORVALE_BENCH_ROUNDS (3),
// CORVALE_BENCH_REPS (200), CORVALE_BENCH_SECONDS (3), CORVALE_BENCH_CLIENTS (8),
// CORVALE_BENCH_SMALL (the 50-mailbox domain, domain0001.example).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/http_client.hpp"
#include "bench/measure.hpp"
#include "lib/auth/password.hpp"

namespace {

using namespace corvale;
using bench::Clock;
using bench::Http;

using bench::Get;
using bench::Post;

void Expect(const std::string& answer, const std::string& status, const std::string& shows,
            const std::string& what) {
  if (!answer.starts_with("HTTP/1.1 " + status) || answer.find(shows) == std::string::npos)
    throw std::runtime_error(what + ": " + answer.substr(0, 300));
}

struct Case {
  std::string name, target, shows;
};

std::string Range(const std::vector<double>& v, const char* unit, double scale) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  std::string rounds;
  for (double x : v) rounds += (rounds.empty() ? "" : " ") + std::to_string(x / scale).substr(0, 6);
  return "median " + std::to_string(bench::Median(v) / scale).substr(0, 7) + " " + unit +
         " (rounds: " + rounds + "; range " + std::to_string(*lo / scale).substr(0, 6) + "-" +
         std::to_string(*hi / scale).substr(0, 6) + ")";
}

}  // namespace

int main() {
  const int port = std::stoi(bench::Env("CORVALE_BENCH_PORT"));
  const std::string pid = bench::Env("CORVALE_BENCH_PID");
  const int rounds = std::stoi(bench::EnvOr("CORVALE_BENCH_ROUNDS", "3"));
  const int reps = std::stoi(bench::EnvOr("CORVALE_BENCH_REPS", "200"));
  const double seconds = std::stod(bench::EnvOr("CORVALE_BENCH_SECONDS", "3"));
  const int clients = std::stoi(bench::EnvOr("CORVALE_BENCH_CLIENTS", "8"));
  const std::string small = bench::EnvOr("CORVALE_BENCH_SMALL", "domain0001.example");
  const std::string session = bench::SignIn(port);

  const std::vector<Case> cases{
      {"domain list, first page", "/domains", "big.example"},
      {"big.example, first page", "/domains/big.example/mailboxes", "user0@big.example"},
      {"big.example, page from user49990", "/domains/big.example/mailboxes?from=user49990",
       "user49990@big.example"},
      {"a 50-mailbox domain", "/domains/" + small + "/mailboxes", "@" + small},
      {"search user123 over every domain", "/mailboxes?q=user123", ">user123"},
      {"home page", "/home", "Nearest their limits"},
      {"log, first page", "/log", "More than 1000 in all"},
      {"log of big.example", "/log?domain=big.example", "mailbox.update"},
      {"log of one day", "/log?since=2026-10-01&until=2026-10-01", "1000 in all"},
      {"log from a moment", "/log?from=2026-10-15T12:00", "2026-10-15"},
  };

  std::printf("one at a time (%d rounds of %d calls, each round's median):\n", rounds, reps);
  std::vector<std::vector<double>> medians(cases.size());
  {
    Http h(port);
    for (int r = 0; r < rounds; ++r) {
      std::vector<std::vector<double>> us(cases.size());
      for (int i = 0; i < reps; ++i) {
        for (std::size_t c = 0; c < cases.size(); ++c) {
          const auto t0 = Clock::now();
          const std::string answer = h.Call(Get(cases[c].target, session));
          us[c].push_back(bench::Micros(Clock::now() - t0));
          Expect(answer, "200", cases[c].shows, cases[c].name);
        }
      }
      for (std::size_t c = 0; c < cases.size(); ++c) medians[c].push_back(bench::Median(us[c]));
    }
  }
  for (std::size_t c = 0; c < cases.size(); ++c)
    std::printf("  %-36s %s\n", cases[c].name.c_str(), Range(medians[c], "ms", 1000).c_str());

  std::printf("%d clients at once (%d rounds of %.0f s per case):\n", clients, rounds, seconds);
  bench::ResetPeak(pid);
  const long idle = bench::RssKiB(pid);
  for (const Case& c : cases) {
    std::vector<double> per_second;
    for (int r = 0; r < rounds; ++r) {
      std::atomic<long> done{0};
      std::atomic<bool> stop{false}, failed{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&] {
          try {
            Http h(port);
            while (!stop.load()) {
              Expect(h.Call(Get(c.target, session)), "200", c.shows, c.name);
              done.fetch_add(1);
            }
          } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            failed = true;
          }
        });
      }
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      stop = true;
      for (auto& t : threads) t.join();
      const double elapsed = bench::Micros(Clock::now() - t0) / 1e6;
      if (failed) throw std::runtime_error(c.name + ": a client failed");
      per_second.push_back(static_cast<double>(done.load()) / elapsed);
    }
    std::printf("  %-36s %s\n", c.name.c_str(), Range(per_second, "answers/s", 1).c_str());
  }
  std::printf("  memory: %ld KiB resident before, at most %ld KiB during these runs\n", idle,
              bench::StatusKiB(pid, "VmHWM"));

  std::printf("a mailbox create in big.example (%d rounds of 20), against one hash alone:\n",
              rounds);
  auth::Hasher hasher;
  std::vector<double> creates, hashes;
  {
    Http h(port);
    const std::string basic = "Authorization: Basic " + bench::Base64("root:root-pass-123");
    int n = 0;
    for (int r = 0; r < rounds; ++r) {
      std::vector<double> create_us, hash_us;
      for (int i = 0; i < 20; ++i) {
        const std::string body = "{\"local_part\":\"bench" + std::to_string(getpid()) + "-" +
                                 std::to_string(n++) + "\",\"password\":\"a-long-bench-pass\"}";
        auto t0 = Clock::now();
        const std::string answer =
            h.Call(Post("/api/v1/domains/big.example/mailboxes", basic, "application/json", body));
        create_us.push_back(bench::Micros(Clock::now() - t0));
        Expect(answer, "201", "\"username\"", "create");
        t0 = Clock::now();
        auto hashed = hasher.Hash("a-long-bench-pass");
        hash_us.push_back(bench::Micros(Clock::now() - t0));
        if (!hashed) throw std::runtime_error("hash: " + hashed.error().message());
      }
      creates.push_back(bench::Median(create_us));
      hashes.push_back(bench::Median(hash_us));
    }
  }
  std::printf("  create %s\n  hash   %s\n  ratio of the medians: %.2f\n",
              Range(creates, "ms", 1000).c_str(), Range(hashes, "ms", 1000).c_str(),
              bench::Median(creates) / bench::Median(hashes));
  return 0;
}
