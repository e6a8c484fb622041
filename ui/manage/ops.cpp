#include "ui/manage/ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "lib/mysql/error_code.hpp"
#include "store/additions.hpp"

namespace corvale::ui::manage::detail {

void ReportRetry(const Failure& f, int attempt, int attempts) {
  const std::string line =
      attempt < attempts
          ? fmt::format("ui: a change met another one and runs again (attempt {} of {}): {}\n",
                        attempt + 1, attempts, f.cause)
          : fmt::format("ui: a change gave up after {} attempts: {}\n", attempts, f.cause);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void WaitBeforeAttempt(int attempt) {
  // Spread apart, so that two changes that met do not meet again at once, and further apart at
  // each attempt, so that many changes of one domain through several cluster nodes (which all
  // write its counts row) thin out: up to 10 ms before the second attempt, then twice as long
  // each time, at most 400 ms (about a second in all).
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<int> ms(0, std::min(400, 10 << std::min(attempt - 2, 6)));
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(random)));
}

void RereadTriggers(App& app) {
  auto done = store::RereadTriggerTables(*app.store);
  if (done) return;
  // Without the privilege it fails so every time: said once, with what to do.
  static std::atomic<bool> said{false};
  const bool privilege = mysql::error_number(done.error()) == 1227;
  if (privilege && said.exchange(true)) return;
  const std::string line = fmt::format(
      "ui: the database server keeps a trigger unreadable and could not be made to read it "
      "anew{}: {}\n",
      privilege ? " (grant corvale's database user RELOAD, or run FLUSH LOCAL TABLES on that "
                  "server)"
                : "",
      done.error().message());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void ReportTurnLeft(const base::Error& e) {
  const std::string line =
      fmt::format("ui: an import's turn stays until it lapses ({} s): {}\n",
                  store::kDomainTurnStale.count(), e.message());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace corvale::ui::manage::detail

namespace corvale::ui::manage {

std::optional<Failure> DomainTurnRefusal(store::Tx& tx, std::int64_t domain_id) {
  auto held = tx.ChangeLocks.Held(store::DomainTurn(domain_id), store::kDomainTurnStale);
  if (!held) return StoreFailure(held.error());
  if (!*held) return std::nullopt;
  return Failure{.status = 503,
                 .message = "an import into the domain is under way; try again in a moment",
                 .retry_after = std::chrono::seconds(2)};
}

}  // namespace corvale::ui::manage
