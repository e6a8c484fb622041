// lib/auth: the cost of one Argon2id hash and check at the stored cost, of 50 sign-ins arriving
// at once (wall time and the peak of resident memory above what the process held before, with
// the default number of slots and with one slot for each sign-in), and of the cheap steps every
// request takes: opening a session token, checking a CSRF token, asking the throttle.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/measure.hpp"
#include "lib/auth/csrf.hpp"
#include "lib/auth/password.hpp"
#include "lib/auth/throttle.hpp"
#include "lib/auth/token.hpp"

namespace {

using namespace corvale::auth;
using corvale::bench::ResetPeak;
using corvale::bench::StatusKiB;

void BM_Hash(benchmark::State& state) {
  const Hasher hasher;
  for (auto _ : state) benchmark::DoNotOptimize(hasher.Hash("correct horse battery staple"));
}
BENCHMARK(BM_Hash)->Unit(benchmark::kMillisecond);

void BM_Verify(benchmark::State& state) {
  const Hasher hasher;
  const std::string stored = *hasher.Hash("correct horse battery staple");
  for (auto _ : state) {
    benchmark::DoNotOptimize(hasher.Verify("correct horse battery staple", stored));
  }
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond);

// 50 sign-ins at once through a hasher with state.range(0) slots.
void BM_FiftySignIns(benchmark::State& state) {
  constexpr int kSignIns = 50;
  const Hasher hasher(std::make_shared<Limiter>(static_cast<std::size_t>(state.range(0)),
                                                std::chrono::seconds(60)));
  const std::string stored = *hasher.Hash("correct horse battery staple");
  long peak_above = 0;
  for (auto _ : state) {
    ResetPeak("self");
    const long before = StatusKiB("self", "VmRSS");
    {
      std::vector<std::jthread> sign_ins;
      for (int i = 0; i < kSignIns; ++i) {
        sign_ins.emplace_back([&] {
          benchmark::DoNotOptimize(hasher.Verify("correct horse battery staple", stored));
        });
      }
    }
    peak_above = std::max(peak_above, StatusKiB("self", "VmHWM") - before);
  }
  state.counters["peak_MiB"] = static_cast<double>(peak_above) / 1024;
}
BENCHMARK(BM_FiftySignIns)
    ->Arg(kDefaultHashSlots)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_OpenSessionToken(benchmark::State& state) {
  const Key key = Key::Generate().Derive("session");
  const auto now = std::chrono::system_clock::now();
  const std::string token =
      Sign(key, "account=17;nonce=Qx1vT0bq3kXzG5cA8oWm2w", now + std::chrono::hours(8));
  for (auto _ : state) benchmark::DoNotOptimize(Open(key, token, now));
}
BENCHMARK(BM_OpenSessionToken);

void BM_CheckCsrf(benchmark::State& state) {
  const Key key = Key::Generate().Derive("csrf");
  const std::string token = CsrfToken(key, "Qx1vT0bq3kXzG5cA8oWm2w");
  for (auto _ : state) benchmark::DoNotOptimize(CheckCsrf(key, "Qx1vT0bq3kXzG5cA8oWm2w", token));
}
BENCHMARK(BM_CheckCsrf);

// A failed sign-in (Admit, then Failed) for ever new usernames and addresses, the tables full
// after the first 65536.
void BM_ThrottleAdmit(benchmark::State& state) {
  Throttle throttle;
  const auto now = Throttle::Clock::now();
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(n++);
    auto attempt =
        throttle.Admit("user" + id, "2001:db8:" + std::to_string(n % 65536) + "::1", now);
    benchmark::DoNotOptimize(attempt.allowed());
    attempt.Failed(now);
  }
}
BENCHMARK(BM_ThrottleAdmit);

// What every API call with credentials verified a moment ago asks the throttle (Waits), with
// the tables full.
void BM_ThrottleWaits(benchmark::State& state) {
  Throttle throttle;
  const auto now = Throttle::Clock::now();
  for (int n = 0; n < 70000; ++n) {
    const std::string id = std::to_string(n);
    throttle.Admit("user" + id, "2001:db8:" + std::to_string(n % 65536) + "::1", now).Failed(now);
  }
  for (auto _ : state) benchmark::DoNotOptimize(throttle.Waits("root", "192.0.2.1", now));
}
BENCHMARK(BM_ThrottleWaits);

}  // namespace

BENCHMARK_MAIN();
